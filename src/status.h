// How a step ended: it ran to its end, or it failed, with the line that
// says why or after printing its own.
#pragma once

#include <string>
#include <utility>

namespace imgfsrom {

class Status {
 public:
  static Status ok() { return Status(false, {}); }
  // `error`: the line that reports the failure, and any lines that follow it.
  static Status file_failure(std::string error) { return Status(true, std::move(error)); }
  // A failure that the step has said in its own lines (a fatal line).
  static Status failure_said() { return Status(true, {}); }

  bool is_ok() const { return !failed_; }
  // The failing file's line: its name, ": " and the system's text; empty
  // for a failure already said.
  const std::string& error() const { return error_; }

 private:
  Status(bool failed, std::string error) : failed_(failed), error_(std::move(error)) {}

  bool failed_;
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
