// A system object that is closed with its holder: a descriptor, a handle.
#pragma once

#include <utility>

namespace imgfsrom {

// Owns one `Traits::Value`, which `Traits::none()` stands for none of.
// Closing one quietly (`Traits::close_quietly`, on reset and destruction)
// leaves the system's last error as it was; close() returns what the system
// said (`Traits::close`, which fails with its error set where none is
// held). Any thread may use one that it alone holds.
template <typename Traits>
class Owned {
 public:
  using Value = typename Traits::Value;

  Owned() = default;
  explicit Owned(Value value) : value_(value) {}
  ~Owned() { reset(); }
  Owned(Owned&& other) noexcept : value_(other.release()) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

  Value get() const { return value_; }
  bool valid() const { return value_ != Traits::none(); }
  // The value, which the caller then owns.
  Value release() { return std::exchange(value_, Traits::none()); }
  // Closes the one held, whose close can say nothing that matters (it was
  // only read, or its bytes are dropped), and holds `value` instead.
  void reset(Value value = Traits::none()) {
    const Value held = std::exchange(value_, value);
    if (held != Traits::none()) Traits::close_quietly(held);
  }
  // Closes the one held, for a file whose close has to succeed: false, with
  // the system's error set, where it fails.
  bool close() { return Traits::close(release()); }

 private:
  Value value_ = Traits::none();
};

}  // namespace imgfsrom
