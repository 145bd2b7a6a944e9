// Starts a program as a child process on POSIX, for the process runner
// (and through it the process tests that signal a run) and the benchmark.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace imgfsrom::test {

// The files a child's standard streams are put on; an empty path leaves
// that stream the parent's.
struct ChildStreams {
  std::filesystem::path in;   // opened for reading
  std::filesystem::path out;  // made or emptied, as the shell's `>` does
  std::filesystem::path err;  // likewise
};

// Starts `argv` (its first word looked up as execvp() does) in `directory`,
// or in this process's directory where that is empty, with every signal at
// its default and none blocked. The child's id, or -1 with errno set where
// no child could be made; a child that cannot put its streams in place
// exits with 126, one that cannot run `argv` with 127.
pid_t launch_process(const std::vector<std::string>& argv, const std::filesystem::path& directory,
                     const ChildStreams& streams);

// Reads from `fd` (a pipe, a terminal) until what came, after `came`, holds
// `expected`, or for at most half a minute, which only a child that never
// sends it takes: all that came.
std::string read_until(int fd, const std::string& expected, std::string came = {});

}  // namespace imgfsrom::test
