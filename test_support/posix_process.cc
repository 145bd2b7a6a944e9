#include "posix_process.h"

#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace imgfsrom::test {
namespace {

// Puts `path` on descriptor `target`; in the child, so only system calls.
bool put_stream(const char* path, int flags, int target) {
  if (*path == '\0') return true;
  const int fd = ::open(path, flags, 0666);
  if (fd < 0) return false;
  if (fd != target) {
    if (dup2(fd, target) < 0) return false;
    ::close(fd);
  }
  return true;
}

}  // namespace

pid_t launch_process(const std::vector<std::string>& argv, const std::filesystem::path& directory,
                     const ChildStreams& streams) {
  // Everything the child needs is made before the fork: after it, a child of
  // a process with threads may only make system calls.
  std::vector<std::string> words = argv;
  std::vector<char*> pointers;
  for (auto& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  const std::string in = streams.in.string();
  const std::string out = streams.out.string();
  const std::string err = streams.err.string();
  const std::string where = directory.string();

  const pid_t child = fork();
  if (child != 0) return child;
  // Whatever this process was started with (nohup ignores SIGHUP), the
  // child has no signal ignored or blocked, so that a signal a test sends
  // reaches it. The shell cannot undo what it inherits ignored.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    // Refused for SIGKILL, SIGSTOP and those the C library keeps.
    sigaction(signal_number, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) _exit(126);
  if (!put_stream(in.c_str(), O_RDONLY, STDIN_FILENO) ||
      !put_stream(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, STDOUT_FILENO) ||
      !put_stream(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, STDERR_FILENO) ||
      (!where.empty() && chdir(where.c_str()) != 0)) {
    _exit(126);
  }
  execvp(pointers[0], pointers.data());
  _exit(127);
}

std::string read_until(int fd, const std::string& expected, std::string came) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (came.find(expected) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    came.append(buffer, static_cast<std::size_t>(got));
  }
  return came;
}

}  // namespace imgfsrom::test
