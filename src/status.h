// How a step ended: it ran to its end, or a file failed.
#pragma once

#include <string>
#include <utility>

namespace imgfsrom {

class Status {
 public:
  static Status ok() { return Status({}); }
  static Status file_failure(std::string error) { return Status(std::move(error)); }

  bool is_ok() const { return error_.empty(); }
  // The failing file's line: its name, ": " and the system's text.
  const std::string& error() const { return error_; }

 private:
  explicit Status(std::string error) : error_(std::move(error)) {}

  std::string error_;
};

// The first failure among `streams`, or ok.
template <typename... Streams>
Status first_failure(const Streams&... streams) {
  const std::string* error = nullptr;
  ((error = error == nullptr && streams.failed() ? &streams.error() : error), ...);
  return error ? Status::file_failure(*error) : Status::ok();
}

}  // namespace imgfsrom
