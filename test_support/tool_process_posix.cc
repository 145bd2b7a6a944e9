// Runs the tool as a process on POSIX, through the shell.
#include "tool_process_posix.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <system_error>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "disk_files.h"
#include "exit_status.h"
#include "posix_process.h"
#include "tool_process.h"

namespace imgfsrom::test {

std::string shell_quoted(const std::string& text) {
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

std::string as_user(unsigned uid, unsigned gid, const std::vector<unsigned>& groups) {
  std::string command = "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid);
  if (groups.empty()) return command + " --clear-groups ";
  command += " --groups=";
  for (std::size_t i = 0; i < groups.size(); ++i) command += (i > 0 ? "," : "") + std::to_string(groups[i]);
  return command + " ";
}

// The low eight bits of the status, as a POSIX parent sees them.
const int FAILED_EXIT_STATUS = EXIT_FAILED & 0xFF;

int current_process_id() {
  return static_cast<int>(::getpid());
}

std::string tool_path() {
  return IMGFSROM_EXECUTABLE;
}

namespace {

ProcessResult run_in_shell(const std::filesystem::path& directory, const std::vector<std::string>& arguments,
                           const std::string& before, const std::string& streams,
                           const std::filesystem::path& piped_input) {
  const StreamFiles streams_beside(directory);
  const std::filesystem::path& out = streams_beside.out();
  const std::filesystem::path& err = streams_beside.err();
  std::string command = "cd " + shell_quoted(directory.string()) + " && ";
  if (!piped_input.empty()) command += "cat " + shell_quoted(piped_input.string()) + " | ";
  command += before + shell_quoted(tool_path());
  for (const auto& argument : arguments) command += " " + shell_quoted(argument);
  if (!streams.empty()) {
    command += " " + streams;
  } else {
    command += " >" + shell_quoted(out.string()) + " 2>" + shell_quoted(err.string());
    if (piped_input.empty()) command += " </dev/null";
  }

  // The shell's own streams are this process's, as under system().
  const pid_t shell = launch_process({"/bin/sh", "-c", command}, {}, {});
  int status = 0;
  bool ended = false;
  if (shell > 0) {
    pid_t waited;
    while ((waited = waitpid(shell, &status, 0)) < 0 && errno == EINTR) {
    }
    ended = waited == shell;
  }
  ProcessResult result;
  result.exit_status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
  result.out = read_text(out);
  result.err = read_text(err);
  std::error_code ignored;
  std::filesystem::remove(out, ignored);
  std::filesystem::remove(err, ignored);
  return result;
}

}  // namespace

pid_t start_tool_in_shell(const std::filesystem::path& directory, const std::vector<std::string>& arguments,
                          const std::string& before) {
  std::string command =
      "cd " + shell_quoted(directory.string()) + " || exit 126; " + before + " exec " + shell_quoted(tool_path());
  for (const auto& argument : arguments) command += " " + shell_quoted(argument);
  return launch_process({"/bin/sh", "-c", command}, {}, {"/dev/null", "/dev/null", "/dev/null"});
}

pid_t start_tool(const std::filesystem::path& directory, const std::vector<std::string>& arguments,
                 const std::string& limits) {
  return start_tool_in_shell(directory, arguments, "ulimit -c 0; " + limits);
}

bool wait_for_a_temporary(const std::filesystem::path& directory, std::size_t count) {
  for (int tries = 0; tries < 6000; ++tries) {
    if (leftovers(directory).size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool feed_until_the_reader_goes(int feed, const Bytes& chunk) {
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGPIPE, &ignore, &before) != 0) return false;
  bool gone = false;
  for (std::uint64_t fed = 0; fed < (std::uint64_t{256} << 30);) {
    const ssize_t put = ::write(feed, chunk.data(), chunk.size());
    if (put >= 0) {
      fed += static_cast<std::uint64_t>(put);
    } else if (errno != EINTR) {
      gone = errno == EPIPE;
      break;
    }
  }
  return sigaction(SIGPIPE, &before, nullptr) == 0 && gone;
}

ProcessResult run_tool_in_shell(const std::filesystem::path& directory, const std::vector<std::string>& arguments,
                                const std::string& before, const std::string& streams) {
  return run_in_shell(directory, arguments, before, streams, {});
}

ProcessResult run_tool(const std::filesystem::path& directory, const std::vector<std::string>& arguments,
                       const std::filesystem::path& piped_input) {
  return run_in_shell(directory, arguments, "", "", piped_input);
}

// The child takes the lock and sends what it got back through a pipe, a
// line for each part of it, the names last, since they may hold anything but
// a line feed.
LockElsewhere lock_files_elsewhere(const std::vector<LockedPath>& files) {
  LockElsewhere got;
  int ends[2];
  if (pipe(ends) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  const pid_t child = fork();
  if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (child == 0) {
    ::close(ends[0]);
    LockReport report;
    const bool taken = lock_files(system_file_system(), files, false, &report) != nullptr;
    const std::string said = std::to_string(taken) + "\n" + std::to_string(report.holder) + "\n" +
                             std::to_string(report.unlockable.size()) + "\n" + report.held_file + "\n" +
                             report.lock_file + "\n";
    std::size_t done = 0;
    while (done < said.size()) {
      const ssize_t wrote = ::write(ends[1], said.data() + done, said.size() - done);
      if (wrote <= 0) _exit(1);
      done += static_cast<std::size_t>(wrote);
    }
    _exit(0);
  }
  ::close(ends[1]);
  std::string said;
  char buffer[4096];
  ssize_t got_bytes;
  while ((got_bytes = ::read(ends[0], buffer, sizeof buffer)) > 0 || (got_bytes < 0 && errno == EINTR)) {
    if (got_bytes > 0) said.append(buffer, static_cast<std::size_t>(got_bytes));
  }
  ::close(ends[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the locking child failed");
  std::istringstream lines(said);
  std::size_t unlockable = 0;
  std::string empty;
  lines >> got.taken >> got.report.holder >> unlockable;
  std::getline(lines, empty);
  std::getline(lines, got.report.held_file);
  std::getline(lines, got.report.lock_file);
  got.report.unlockable.resize(unlockable);
  return got;
}

}  // namespace imgfsrom::test
