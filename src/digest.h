// A 64-bit digest of a file's bytes, taken while they are written, by
// which a later run tells the file it wrote from any other: one edited in
// place, cut short or put there by another program. It guards against
// accidents, not against someone who means to forge a file of the same
// digest; what another account may do is kept apart by owners and rights.
#pragma once

#include <cstddef>
#include <cstdint>

namespace imgfsrom {

// The digest of a stream of bytes given in pieces of any size: the same
// bytes give the same value however they are cut. Four lanes of
// multiply-and-rotate over 32-byte stripes, so that it keeps up with a copy.
class Digest {
 public:
  Digest();
  void add(const std::uint8_t* data, std::size_t size);
  // The digest of every byte added so far; more may be added after.
  std::uint64_t value() const;

 private:
  static constexpr std::size_t STRIPE_SIZE = 32;
  void add_stripe(const std::uint8_t* stripe);

  std::uint64_t lanes_[4];
  std::uint8_t carry_[STRIPE_SIZE];
  std::size_t carried_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace imgfsrom
