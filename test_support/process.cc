/*
 * Runs the executable under test through the shell and hands back its exit status and both output
 * streams. One quoted command line changes directory and starts the tool with its output sent to
 * two files, which are read back and then removed. ScratchDirectory gives a test a directory that
 * lives as long as the object.
 */
#include "process.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace imgfsrom::testing {
namespace {

// Single quotes keep the shell from expanding anything. A quote inside closes the string, adds an
// escaped one and reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string tool_path() {
  return IMGFSROM_EXECUTABLE;
}

ProcessResult run_tool(const std::filesystem::path& directory, const std::vector<std::string>& arguments,
                       const std::filesystem::path& piped_input) {
  // Beside the directory, so that the tool sees only what the test put there.
  const std::filesystem::path out = directory.string() + ".stdout";
  const std::filesystem::path err = directory.string() + ".stderr";
  std::string command = "cd " + quoted(directory.string()) + " && ";
  if (!piped_input.empty()) command += "cat " + quoted(piped_input.string()) + " | ";
  command += quoted(tool_path());
  for (const auto& argument : arguments) command += " " + quoted(argument);
  command += " >" + quoted(out.string()) + " 2>" + quoted(err.string());
  // Without piped input the tool meets end of file at once instead of waiting on the terminal.
  if (piped_input.empty()) command += " </dev/null";

  const int status = std::system(command.c_str());
  ProcessResult result;
  // Exit statuses lie in 0 to 255, so -1000 cannot be mistaken for one.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
  result.out = read_file(out);
  result.err = read_file(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return result;
}

ScratchDirectory::ScratchDirectory() {
  static std::atomic<int> counter{0};
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    // create_directory() returns false for a name already there, and the loop then tries the next
    // number.
    path_ = base / ("imgfsrom-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    if (std::filesystem::create_directory(path_)) break;
  }
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace imgfsrom::testing
