// Runs the built tool as a process, for the process tests.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "exit_status.h"
#include "file_lock.h"
#include "platform.h"
#include "rom_builder.h"
#include "scratch_directory.h"

namespace imgfsrom::test {

// The tool's failed exit status (EXIT_FAILED) as run_tool() reports it: the
// low eight bits on POSIX, the whole exit code on Windows.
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

// The path of the tool under test.
std::string tool_path();

// This test process's id, which keeps its scratch directories apart; each
// system's runner (tool_process_posix.cc, tool_process_windows.cc) tells it.
int current_process_id();

// The files that one run of the tool in `directory` has its standard
// output and error written to: beside the directory, so that the tool sees
// only what the test put there, as DIRECTORY.stdout and DIRECTORY.stderr,
// where the tests that name them look. A run that starts while another run
// of this process has those names gets names of its own (DIRECTORY.stdout-1
// and so on), so that runs at once in one directory keep their streams
// apart. The names are free again once the object is gone.
class StreamFiles {
 public:
  explicit StreamFiles(const std::filesystem::path& directory);
  ~StreamFiles();
  StreamFiles(const StreamFiles&) = delete;
  StreamFiles& operator=(const StreamFiles&) = delete;

  const std::filesystem::path& out() const { return out_; }
  const std::filesystem::path& err() const { return err_; }

 private:
  std::filesystem::path out_;
  std::filesystem::path err_;
};

// Puts the split files of `rom` in `directory`, extracted there by the tool,
// and nothing else (not the lock file that the run leaves); throws when the
// extraction fails.
void extract_split_files(const ScratchDirectory& directory, const Bytes& rom);
// Puts the split files of the small plain ROM in `directory`, as
// extract_split_files() does, and returns their bytes, raw data first, for a
// test to hold them to afterwards.
std::pair<Bytes, Bytes> small_split_files_in(const ScratchDirectory& directory);

// What another run that takes the lock of `files` without waiting gets:
// whether it took it, and the report. It runs in a process of its own on
// POSIX, whose locks are a process's, and on a thread of its own on
// Windows, whose locks are a handle's; its lock is let go of at once.
struct LockElsewhere {
  bool taken = false;
  LockReport report;
};
LockElsewhere lock_files_elsewhere(const std::vector<LockedPath>& files);

}  // namespace imgfsrom::test
