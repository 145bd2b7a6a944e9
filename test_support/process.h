// Runs the built tool as a process, for the tests of its command line.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace imgfsrom::testing {

struct ProcessResult {
  int exit_status = 0;
  std::string out;
  std::string err;
};

// Runs the tool with `arguments` in `directory` and collects its streams.
// With `piped_input`, standard input is that file's content through a pipe.
ProcessResult run_tool(const std::filesystem::path& directory, const std::vector<std::string>& arguments,
                       const std::filesystem::path& piped_input = {});

// The path of the tool under test.
std::string tool_path();

// A fresh directory for one test, removed with everything in it afterwards.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace imgfsrom::testing
