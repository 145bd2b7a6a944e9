// The lock that lets one run at a time write into a directory, as a run of
// the tool meets it on POSIX: held by the test itself with flock(2) on the
// directory, as another run would hold it, or refused by the system.
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "disk_files.h"
#include "expected_lines.h"
#include "file_systems_posix.h"
#include "rom_builder.h"
#include "rom_layout.h"
#include "same_bytes.h"
#include "tool_process_posix.h"

namespace imgfsrom::test {
namespace {

namespace fs = std::filesystem;

// The lock of a directory, taken as a run of the tool takes it, for the
// object's life or until released.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& directory) : fd_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    held_ = fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  bool held() const { return held_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool held_ = false;
};

struct LockedRun {
  int status = -1;  // as waitpid() gives it
  std::string err;
};

// Runs the tool in `directory` with its standard error read through a named
// pipe in `pipes`, and calls `on_waiting` with its process id as soon as its
// whole waiting line is out, if it ever is.
LockedRun run_reading_errors(const fs::path& directory, const fs::path& pipes,
                             const std::vector<std::string>& arguments, const std::function<void(pid_t)>& on_waiting) {
  LockedRun run;
  const fs::path errors = pipes / "stderr";
  if (mkfifo(errors.c_str(), 0600) != 0) return run;
  const pid_t tool = start_tool_in_shell(directory, arguments, "exec 2>" + shell_quoted(errors.string()) + ";");
  if (tool < 0) return run;
  // The open waits for the shell's, and the reads end with the tool. A
  // tool that says nothing more for a minute has hung: it is ended, and
  // the test fails on its status instead of hanging too.
  const int fd = ::open(errors.c_str(), O_RDONLY | O_CLOEXEC);
  bool said = false;
  char buffer[4096];
  ssize_t got = 0;
  const auto readable = [&] {
    pollfd wanted{fd, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&wanted, 1, 60 * 1000)) < 0 && errno == EINTR) {
    }
    if (ready == 0) ::kill(tool, SIGKILL);
    return ready > 0;
  };
  while (fd >= 0 && readable() && ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))) {
    if (got > 0) run.err.append(buffer, static_cast<std::size_t>(got));
    const std::size_t waiting = run.err.find("Waiting for another run");
    if (!said && waiting != std::string::npos && run.err.find('\n', waiting) != std::string::npos) {
      said = true;
      on_waiting(tool);
    }
  }
  if (fd >= 0) ::close(fd);
  while (waitpid(tool, &run.status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

// A run that waits names the directory and the process that holds its
// lock, and Ctrl-C ends it there, with every file as it was.
TEST(Lock, ARunThatWaitsSaysForWhomAndCtrlCEndsItWithNoFileTouched) {
#ifdef __SANITIZE_THREAD__
  // Its runtime holds a signal back until the blocking call that it lands
  // in returns, and flock() returns only when the lock is free.
  GTEST_SKIP() << "under ThreadSanitizer, Ctrl-C cannot end a wait in flock()";
#endif
  const Bytes rom = build_rom(plain_shape(70, 256));
  for (const char* mode : {"-x", "-c"}) {
    SCOPED_TRACE(mode);
    ScratchDirectory directory;
    ScratchDirectory pipes;
    write_file(directory / "rom.img", build_rom(plain_shape(5, 100)));
    extract_split_files(directory, rom);
    if (std::string(mode) == "-x") write_file(directory / "rom.img", build_rom(plain_shape(900, 4096)));
    const auto before = contents(directory.path());
    HeldLock lock(directory.path());
    ASSERT_TRUE(lock.held());
    const LockedRun run =
        run_reading_errors(directory.path(), pipes.path(), {"rom.img", mode}, [](pid_t tool) { ::kill(tool, SIGINT); });
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGINT) << run.status;
    // Linux lists the holders of flock() locks in /proc/locks.
    EXPECT_EQ(run.err, waiting_line(RAW_DATA_FILE_NAME, lock_file_of("."), ::getpid()));
    expect_unchanged(directory.path(), before);
  }
}

// A run whose inputs cannot be opened fails at once, and does not wait for
// the run that holds the lock; were it to wait, the lock is let go when its
// line is out, so that the test ends all the same.
TEST(Lock, ARunWhoseInputIsMissingDoesNotWait) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::string err;
  };
  const Case cases[] = {
      {"an extraction of a missing ROM", {"missing.img", "-x"}, "missing.img: " + system_text(ENOENT) + "\n"},
      {"a rebuild without split files",
       {"rom.img", "-c"},
       std::string(RAW_DATA_FILE_NAME) + ": " + system_text(ENOENT) + "\n" + split_files_hint()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    ScratchDirectory pipes;
    write_file(directory / "rom.img", build_rom(plain_shape(5, 100)));
    const auto before = contents(directory.path());
    HeldLock lock(directory.path());
    ASSERT_TRUE(lock.held());
    const LockedRun run =
        run_reading_errors(directory.path(), pipes.path(), c.arguments, [&lock](pid_t) { lock.release(); });
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == FAILED_EXIT_STATUS) << run.status;
    EXPECT_EQ(run.err, c.err);
    expect_unchanged(directory.path(), before);
  }
}

// A directory where flock() fails otherwise than for a lock held elsewhere
// (ENOLCK, as on some network file systems) is said, and the run goes on.
TEST(Lock, ARunWhereNoLockCanBeTakenSaysSoAndGoesOn) {
  if (!has_command("strace")) GTEST_SKIP() << "needs strace, to make flock() fail";
  const Bytes rom = build_rom(plain_shape(70, 256));
  ScratchDirectory alone;
  extract_split_files(alone, rom);
  for (const char* mode : {"-x", "-c"}) {
    SCOPED_TRACE(mode);
    ScratchDirectory directory;
    if (std::string(mode) == "-x") {
      write_file(directory / "rom.img", rom);
    } else {
      extract_split_files(directory, rom);
    }
    const auto result =
        run_tool_in_shell(directory.path(), {"rom.img", mode}, under_strace("-e inject=flock:error=ENOLCK"));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, std::string(mode) == "-x" ? extraction_lines(0x100) : creation_lines(0x100));
    EXPECT_EQ(result.err, no_lock_warning(".", system_text(ENOLCK)));
    EXPECT_TRUE(same_bytes(read_file(directory / "rom.img"), rom));
    EXPECT_TRUE(same_bytes(read_file(directory / RAW_DATA_FILE_NAME), read_file(alone / RAW_DATA_FILE_NAME)));
    EXPECT_TRUE(same_bytes(read_file(directory / REMOVED_DATA_FILE_NAME), read_file(alone / REMOVED_DATA_FILE_NAME)));
  }
}

}  // namespace
}  // namespace imgfsrom::test
