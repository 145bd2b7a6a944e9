// What the mode steps share with the front end: where their lines go, and
// how a step ended.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

namespace imgfsrom {

// Progress and result lines go to `out`; warnings go to `err`.
struct Console {
  std::ostream& out;
  std::ostream& err;
};

// How a step ended: it ran to its end, it found nothing to work on (and has
// said so on the console), or a file failed (error() words it).
class Status {
 public:
  static Status ok() { return Status(Code::ok, {}); }
  static Status not_found() { return Status(Code::not_found, {}); }
  static Status file_failure(std::string error) { return Status(Code::file_failure, std::move(error)); }

  bool is_ok() const { return code_ == Code::ok; }
  bool is_not_found() const { return code_ == Code::not_found; }
  bool is_file_failure() const { return code_ == Code::file_failure; }
  const std::string& error() const { return error_; }

 private:
  enum class Code { ok, not_found, file_failure };
  Status(Code code, std::string error) : code_(code), error_(std::move(error)) {}

  Code code_;
  std::string error_;
};

// The first failure among `streams`, or ok.
template <typename... Streams>
Status first_failure(const Streams&... streams) {
  const std::string* error = nullptr;
  ((error = error == nullptr && streams.failed() ? &streams.error() : error), ...);
  return error ? Status::file_failure(*error) : Status::ok();
}

// An offset as the tool prints it: upper-case hexadecimal, at least eight digits.
std::string hex_offset(std::uint64_t offset);

}  // namespace imgfsrom
