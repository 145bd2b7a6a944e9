// Runs the tool as a process on POSIX, through the shell.
#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

#include "exit_status.h"
#include "tool_process.h"

namespace imgfsrom::test {
namespace {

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

}  // namespace

// The low eight bits of the status, as a POSIX parent sees them.
const int FAILED_EXIT_STATUS = EXIT_FAILED & 0xFF;

int current_process_id() {
  return static_cast<int>(::getpid());
}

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
  if (piped_input.empty()) command += " </dev/null";

  const int status = std::system(command.c_str());
  ProcessResult result;
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
  result.out = read_text(out);
  result.err = read_text(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return result;
}

}  // namespace imgfsrom::test
