// Runs the built tool as a process, for the tests of its command line.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "rom_builder.h"

namespace imgfsrom::test {

// The tool's failed exit status as run_tool() reports it: the low eight
// bits on POSIX, the whole exit code on Windows.
extern const int FAILED_EXIT_STATUS;

struct ProcessResult {
  // As the parent process sees it; -1000 when the tool could not be run or,
  // on POSIX, was ended by a signal.
  int exit_status = 0;
  std::string out;
  std::string err;
};

// Runs the tool with `arguments` in `directory` and collects its streams,
// byte for byte. Each argument reaches the tool's argv unchanged. With
// `piped_input`, standard input is that file's content through a pipe;
// without, it is the null device.
ProcessResult run_tool(const std::filesystem::path& directory, const std::vector<std::string>& arguments,
                       const std::filesystem::path& piped_input = {});

// The files a test puts in its directory and looks at afterwards; a failure
// throws, which fails the test.
void write_file(const std::filesystem::path& path, const Bytes& bytes);
Bytes read_file(const std::filesystem::path& path);
// Writes `bytes` at offset `at` of a new file through the tool's own file
// layer; the bytes before stay a hole, so that a file of gibibytes takes
// no room.
void write_file_at(const std::filesystem::path& path, const Bytes& bytes, std::uint64_t at);
// What a file holds, as text; empty where it cannot be read.
std::string read_text(const std::filesystem::path& path);

// This test process's id, which keeps its scratch directories apart.
int current_process_id();

// The system's text for `error`, as the tool reports it.
std::string system_text(int error);

// The path of the tool under test.
std::string tool_path();

// The usage text that the tool prints when run as `program_name`.
std::string usage_text(const std::string& program_name);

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

// The temporary files of unfinished outputs that are left in `directory`.
std::vector<std::string> leftovers(const std::filesystem::path& directory);
inline std::vector<std::string> leftovers(const ScratchDirectory& directory) {
  return leftovers(directory.path());
}
// What marks the name of such a file.
inline constexpr const char* PARTIAL_OUTPUT_MARK = ".imgfsrom-partial-";

// Puts the split files of `rom` in `directory`, extracted there by the tool;
// throws when the extraction fails.
void extract_split_files(const ScratchDirectory& directory, const Bytes& rom);

}  // namespace imgfsrom::test
