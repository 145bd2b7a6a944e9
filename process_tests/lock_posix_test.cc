// The lock of the files that a run reads and writes, as a run of the tool
// meets it on POSIX: held by the test itself on bytes of a lock file, as
// another run would hold them, by another run of the tool, by another user
// who may only read the directory, or refused by the system.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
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

// The locks of `files` of `directory`, held as another run of the tool
// holds them (a read lock or a write lock on each file's byte of the lock
// file), for the object's life or until released.
class HeldLock {
 public:
  HeldLock(const fs::path& directory, const std::vector<LockedPath>& files)
      : fd_(::open((directory / LOCK_FILE_NAME).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    held_ = fd_ >= 0;
    for (const LockedPath& file : files) {
      struct flock wanted {};
      wanted.l_type = file.written ? F_WRLCK : F_RDLCK;
      wanted.l_whence = SEEK_SET;
      wanted.l_start = static_cast<off_t>(lock_byte_of(file.path));
      wanted.l_len = 1;
      held_ = held_ && fcntl(fd_, F_SETLK, &wanted) == 0;
    }
  }
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  bool held() const { return held_; }
  // Closing the lock file lets go of every lock that this process holds on it.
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

// A run that waits names the file, its lock file and the process that holds
// it, and Ctrl-C ends it there, with every file as it was.
TEST(Lock, ARunThatWaitsSaysForWhomAndCtrlCEndsItWithNoFileTouched) {
#ifdef __SANITIZE_THREAD__
  // Its runtime holds a signal back until the blocking call that it lands
  // in returns, and fcntl() returns only when the lock is free.
  GTEST_SKIP() << "under ThreadSanitizer, Ctrl-C cannot end a wait in fcntl()";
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
    // As an extraction holds it: the rebuild reads it, the extraction writes it.
    HeldLock lock(directory.path(), {{RAW_DATA_FILE_NAME, true}});
    ASSERT_TRUE(lock.held());
    const LockedRun run =
        run_reading_errors(directory.path(), pipes.path(), {"rom.img", mode}, [](pid_t tool) { ::kill(tool, SIGINT); });
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGINT) << run.status;
    EXPECT_EQ(run.err, waiting_line(RAW_DATA_FILE_NAME, lock_file_of("."), ::getpid()));
    expect_unchanged(directory.path(), before);
  }
}

// A run whose inputs cannot be opened fails at once, and does not wait for
// the run that holds the lock; were it to wait, the lock is let go when its
// A run that waited a second or more says, once the other run let go of
// its files, how long it waited, and goes on.
TEST(Lock, ARunThatWaitedSaysForHowLong) {
  const Bytes rom = build_rom(plain_shape(70, 256));
  ScratchDirectory directory;
  ScratchDirectory pipes;
  write_file(directory / "rom.img", rom);
  HeldLock lock(directory.path(), {{RAW_DATA_FILE_NAME, true}});
  ASSERT_TRUE(lock.held());
  const LockedRun run = run_reading_errors(directory.path(), pipes.path(), {"rom.img", "-x"}, [&](pid_t) {
    // Held for more than a second after the run began to wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    lock.release();
  });
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == EXIT_OK) << run.status;
  const std::string waiting = waiting_line(RAW_DATA_FILE_NAME, lock_file_of("."), ::getpid());
  EXPECT_TRUE(is_waiting_line_of(run.err, waiting)) << run.err;
  EXPECT_GT(run.err.size(), waiting.size()) << run.err;
  EXPECT_EQ(leftovers(directory), std::vector<std::string>());
}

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
    HeldLock lock(
        directory.path(),
        {{"missing.img", true}, {"rom.img", true}, {RAW_DATA_FILE_NAME, true}, {REMOVED_DATA_FILE_NAME, true}});
    ASSERT_TRUE(lock.held());
    const LockedRun run =
        run_reading_errors(directory.path(), pipes.path(), c.arguments, [&lock](pid_t) { lock.release(); });
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == FAILED_EXIT_STATUS) << run.status;
    EXPECT_EQ(run.err, c.err);
    expect_unchanged(directory.path(), before);
  }
}

// Which of the fcntl() calls of the tool's main thread take its locks, as
// strace's `when=` counts them: "first..last", from a traced run of
// `arguments` in `directory`; empty where the trace shows none. The lock of
// a whole lock file, which a run takes at its end to remove it, is none of
// them.
std::string lock_calls_of(const fs::path& directory, const std::vector<std::string>& arguments, const fs::path& trace) {
  run_tool_in_shell(directory, arguments, under_strace("-e trace=fcntl", trace));
  std::istringstream lines(read_text(trace));
  std::string line;
  std::string main_thread;
  int count = 0;
  int first = 0;
  int last = 0;
  while (std::getline(lines, line)) {
    const std::string pid = line.substr(0, line.find(' '));
    if (main_thread.empty()) main_thread = pid;
    if (pid != main_thread || line.find(" fcntl(") == std::string::npos) continue;
    ++count;
    if (line.find("F_SETLK") == std::string::npos || line.find("F_UNLCK") != std::string::npos ||
        line.find("l_len=0") != std::string::npos) {
      continue;
    }
    if (first == 0) first = count;
    last = count;
  }
  return first == 0 ? std::string() : std::to_string(first) + ".." + std::to_string(last);
}

// A directory where fcntl() cannot lock otherwise than for a lock held
// elsewhere (ENOLCK, as on some network file systems) is said, once, and the
// run goes on.
TEST(Lock, ARunWhereNoLockCanBeTakenSaysSoAndGoesOn) {
  if (!has_command("strace")) GTEST_SKIP() << "needs strace, to make fcntl() fail";
  const Bytes rom = build_rom(plain_shape(70, 256));
  ScratchDirectory alone;
  extract_split_files(alone, rom);
  for (const char* mode : {"-x", "-c"}) {
    SCOPED_TRACE(mode);
    ScratchDirectory directory;
    ScratchDirectory traces;
    if (std::string(mode) == "-x") {
      write_file(directory / "rom.img", rom);
    } else {
      extract_split_files(directory, rom);
    }
    const std::string calls = lock_calls_of(directory.path(), {"rom.img", mode}, traces / "fcntl");
    ASSERT_FALSE(calls.empty()) << "the run took no lock";
    const auto result = run_tool_in_shell(directory.path(), {"rom.img", mode},
                                          under_strace("-e inject=fcntl:error=ENOLCK:when=" + calls));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, std::string(mode) == "-x" ? extraction_lines(0x100) : rebuild_lines(0x100));
    EXPECT_EQ(result.err, no_lock_warning(".", system_text(ENOLCK)));
    EXPECT_TRUE(same_bytes(read_file(directory / "rom.img"), rom));
    EXPECT_TRUE(same_bytes(read_file(directory / RAW_DATA_FILE_NAME), read_file(alone / RAW_DATA_FILE_NAME)));
    EXPECT_TRUE(same_bytes(read_file(directory / REMOVED_DATA_FILE_NAME), read_file(alone / REMOVED_DATA_FILE_NAME)));
  }
}

// Runs wait for each other where one writes a file that the other reads or
// writes, and not where both only read it: here another run holds files of
// the directory, and a run that waits is let go of when its line is out.
TEST(Lock, ARunWaitsOnlyForARunThatWritesWhatItReadsOrWrites) {
  const Bytes rom = build_rom(plain_shape(70, 256));
  const std::vector<std::string> split_files = {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME};
  struct Case {
    const char* what;
    const char* mode;
    std::vector<LockedPath> other_run;   // what the other run holds, and whether it writes it
    std::vector<std::string> waits_for;  // the files it may be said to wait for; empty: no wait
  };
  const Case cases[] = {
      {"a rebuild beside a rebuild of another ROM from the same split files",
       "-c",
       {{RAW_DATA_FILE_NAME, false}, {REMOVED_DATA_FILE_NAME, false}, {"other.img", true}},
       {}},
      {"a rebuild beside an extraction of another ROM",
       "-c",
       {{"other.img", false}, {RAW_DATA_FILE_NAME, true}, {REMOVED_DATA_FILE_NAME, true}},
       split_files},
      {"an extraction beside a rebuild of another ROM",
       "-x",
       {{RAW_DATA_FILE_NAME, false}, {REMOVED_DATA_FILE_NAME, false}, {"other.img", true}},
       split_files},
      {"an extraction of a ROM that another run reads", "-x", {{"rom.img", false}}, {}},
      {"an extraction of a ROM that a rebuild writes", "-x", {{"rom.img", true}}, {"rom.img"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    ScratchDirectory pipes;
    ScratchDirectory alone;
    write_file(alone / "rom.img", rom);
    ASSERT_EQ(run_tool(alone.path(), {"rom.img", "-x"}).exit_status, EXIT_OK);
    if (std::string(c.mode) == "-x") {
      write_file(directory / "rom.img", rom);
    } else {
      extract_split_files(directory, rom);
    }
    HeldLock lock(directory.path(), c.other_run);
    ASSERT_TRUE(lock.held());
    const LockedRun run =
        run_reading_errors(directory.path(), pipes.path(), {"rom.img", c.mode}, [&lock](pid_t) { lock.release(); });
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == EXIT_OK) << run.status;
    if (c.waits_for.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_TRUE(is_waiting_line(run.err, c.waits_for, lock_file_of("."))) << run.err;
    }
    for (const char* name : {"rom.img", RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}) {
      EXPECT_TRUE(same_bytes(read_file(directory / name), read_file(alone / name))) << name;
    }
  }
}

// Two working directories whose split files are symbolic links into one
// shared directory: the two extractions lock the shared directory's files,
// so that the second waits for the first and names the shared lock file,
// and the shared directory holds one ROM's pair. The first is made to hold
// the shared files while it waits itself: the test holds its ROM as a
// rebuild would, and the first run takes the shared directory's locks
// before those of its own directory, since every run takes them in the
// order of the directories' inodes.
TEST(Lock, ExtractionsThroughLinksIntoOneDirectoryWaitForEachOther) {
  ScratchDirectory scratch;
  std::vector<fs::path> made;
  for (const char* name : {"d1", "d2", "d3"}) {
    fs::create_directory(scratch / name);
    made.push_back(scratch / name);
  }
  const auto inode = [](const fs::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_ino;
  };
  std::sort(made.begin(), made.end(), [&](const fs::path& a, const fs::path& b) { return inode(a) < inode(b); });
  const fs::path shared = made[0];
  const fs::path first = made[1];
  const fs::path second = made[2];
  const Bytes first_rom = build_rom(plain_shape(600, 256));
  const Bytes second_rom = build_rom(plain_shape(900, 4096));
  write_file(first / "rom.img", first_rom);
  write_file(second / "rom.img", second_rom);
  ScratchDirectory alone;
  write_file(alone / "rom.img", second_rom);
  ASSERT_EQ(run_tool(alone.path(), {"rom.img", "-x"}).exit_status, EXIT_OK);
  for (const fs::path& directory : {first, second}) {
    for (const char* name : {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}) {
      fs::create_symlink(fs::path("..") / shared.filename() / name, directory / name);
    }
  }
  const std::string shared_lock_file = lock_file_of("../" + shared.filename().string());
  HeldLock rebuild_of_the_first_rom(first, {{"rom.img", true}});
  ASSERT_TRUE(rebuild_of_the_first_rom.held());
  ScratchDirectory first_pipes;
  ScratchDirectory second_pipes;
  LockedRun second_run;
  const LockedRun first_run = run_reading_errors(first, first_pipes.path(), {"rom.img", "-x"}, [&](pid_t first_tool) {
    // The first run holds the shared files now, and waits for its ROM.
    second_run = run_reading_errors(second, second_pipes.path(), {"rom.img", "-x"},
                                    [&](pid_t) { rebuild_of_the_first_rom.release(); });
    EXPECT_TRUE(is_waiting_line_of(second_run.err, waiting_line(RAW_DATA_FILE_NAME, shared_lock_file, first_tool)))
        << second_run.err;
  });
  EXPECT_TRUE(is_waiting_line_of(first_run.err, waiting_line("rom.img", lock_file_of("."), ::getpid())))
      << first_run.err;
  EXPECT_TRUE(WIFEXITED(first_run.status) && WEXITSTATUS(first_run.status) == EXIT_OK) << first_run.status;
  EXPECT_TRUE(WIFEXITED(second_run.status) && WEXITSTATUS(second_run.status) == EXIT_OK) << second_run.status;
  for (const char* name : {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}) {
    EXPECT_TRUE(same_bytes(read_file(shared / name), read_file(alone / name))) << name;
  }
}

// What another user who may only read a directory can do to block the runs
// there: hold flock(2) on the directory (`how`), and open its lock file for
// reading, where the file's rights let them, with a read lock on all of it;
// for the object's life, in a process of its own.
class ReaderHold {
 public:
  ReaderHold(const fs::path& directory, int how) {
    // Made before the fork, so that the child only makes system calls.
    const std::string directory_path = directory.string();
    const std::string lock_file_path = (directory / LOCK_FILE_NAME).string();
    int ready[2];
    if (pipe(ready) != 0 || pipe(hold_) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      ::close(ready[0]);
      ::close(hold_[1]);
      if (setgroups(0, nullptr) != 0 || setgid(OTHER_USER) != 0 || setuid(OTHER_USER) != 0) _exit(1);
      const int held_directory = ::open(directory_path.c_str(), O_RDONLY | O_DIRECTORY);
      const int lock_file = ::open(lock_file_path.c_str(), O_RDONLY);
      struct flock all {};
      all.l_type = F_RDLCK;
      all.l_whence = SEEK_SET;
      const char said[] = {held_directory >= 0 && flock(held_directory, how | LOCK_NB) == 0 ? '1' : '0',
                           lock_file >= 0 ? '1' : '0',
                           lock_file >= 0 && fcntl(lock_file, F_SETLK, &all) == 0 ? '1' : '0'};
      if (::write(ready[1], said, sizeof said) != static_cast<ssize_t>(sizeof said)) _exit(1);
      char ignored;
      while (::read(hold_[0], &ignored, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    ::close(ready[1]);
    ::close(hold_[0]);
    char said[3] = {};
    std::size_t got = 0;
    ssize_t count;
    while (got < sizeof said &&
           ((count = ::read(ready[0], said + got, sizeof said - got)) > 0 || (count < 0 && errno == EINTR))) {
      if (count > 0) got += static_cast<std::size_t>(count);
    }
    ::close(ready[0]);
    directory_held_ = said[0] == '1';
    opened_lock_file_ = said[1] == '1';
  }
  ~ReaderHold() { release(); }
  ReaderHold(const ReaderHold&) = delete;
  ReaderHold& operator=(const ReaderHold&) = delete;
  bool directory_held() const { return directory_held_; }
  bool opened_lock_file() const { return opened_lock_file_; }
  void release() {
    if (child_ <= 0) return;
    ::close(hold_[1]);
    while (waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
    child_ = -1;
  }

 private:
  pid_t child_ = -1;
  int hold_[2] = {-1, -1};
  bool directory_held_ = false;
  bool opened_lock_file_ = false;
};

// A user who may only read the directory cannot keep a run there waiting:
// neither with flock(2) on the directory, nor with a read lock through the
// lock file, which they can neither open nor make. Were the run to wait,
// the hold is let go of when its line is out.
TEST(Lock, AUserWhoMayOnlyReadTheDirectoryKeepsNoRunWaiting) {
  if (!is_superuser()) GTEST_SKIP() << "needs the superuser, to hold the directory as another user";
  const Bytes rom = build_rom(plain_shape(70, 256));
  struct Case {
    const char* what;
    int how;
    bool lock_file_there;  // made by an earlier run
  };
  const Case cases[] = {
      {"flock -s, the lock file made by an earlier run", LOCK_SH, true},
      {"flock -x, no lock file yet", LOCK_EX, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* mode : {"-x", "-c"}) {
      SCOPED_TRACE(mode);
      ScratchDirectory directory;
      ScratchDirectory pipes;
      ASSERT_EQ(chmod(directory.path().c_str(), 0755), 0);
      write_file(directory / "rom.img", rom);
      ASSERT_EQ(run_tool(directory.path(), {"rom.img", "-x"}).exit_status, EXIT_OK);
      if (!c.lock_file_there) fs::remove(directory / LOCK_FILE_NAME);
      ReaderHold hold(directory.path(), c.how);
      ASSERT_TRUE(hold.directory_held());
      EXPECT_FALSE(hold.opened_lock_file());
      const LockedRun run =
          run_reading_errors(directory.path(), pipes.path(), {"rom.img", mode}, [&hold](pid_t) { hold.release(); });
      EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == EXIT_OK) << run.status;
      EXPECT_EQ(run.err, "");
    }
  }
}

// The lock file gets the rights of those who may write its directory, set
// whatever the umask, and the directory's group where the user is in it,
// for as long as a run holds it (the run is stopped as it would remove it);
// in a directory where anyone may make files but not remove another's (the
// sticky bit), the lock is one of the user's own, and no lock file is made
// there at all. A user who may not write a directory whose files they only
// read makes no lock file there, and the run says nothing of it.
TEST(Lock, TheLockFileHasTheRightsOfThoseWhoMayWriteTheDirectory) {
  if (!is_superuser()) GTEST_SKIP() << "needs the superuser, to give the directory owners and to run as another user";
  if (!has_command("strace")) GTEST_SKIP() << "needs strace, to stop the run as it removes its lock file";
  const Bytes rom = build_rom(plain_shape(70, 256));
  struct Case {
    const char* what;
    mode_t directory_mode;
    unsigned owner;
    unsigned group;
    std::string user;       // whom the run runs as; the superuser where empty
    mode_t lock_file_mode;  // 0 where no lock file is made in the directory
  };
  const Case cases[] = {
      {"a private directory", 0700, 0, 0, "", 0600},
      {"a directory that its group may write", 0770, 0, TEAM, "", 0660},
      {"a directory that its group may only read", 0750, 0, TEAM, "", 0600},
      {"a directory that anyone may write, with the sticky bit", 01777, 0, 0, "", 0},
      {"a directory that anyone may write and replace files in", 0777, 0, 0, "", 0666},
      {"a user's directory in a group of theirs", 0770, USER, TEAM, as_user(USER, USER, {TEAM}), 0660},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    write_file(directory / "rom.img", rom);
    ASSERT_EQ(chown(directory.path().c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(directory.path().c_str(), c.directory_mode), 0);
    const auto result =
        run_tool_in_shell(directory.path(), {"rom.img", "-x"},
                          "umask 077; " + c.user +
                              under_strace(std::string("-P ") + LOCK_FILE_NAME + " -e inject=unlinkat:signal=SIGKILL"));
    struct stat status {};
    if (c.lock_file_mode == 0) {
      EXPECT_EQ(result.exit_status, EXIT_OK) << result.err;
      EXPECT_EQ(result.out, extraction_lines(0x100));
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(directory.path())) names.push_back(entry.path().filename());
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME, "rom.img"}));
      continue;
    }
    ASSERT_EQ(::lstat((directory / LOCK_FILE_NAME).c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, c.lock_file_mode);
    EXPECT_EQ(status.st_uid, c.owner);
    EXPECT_EQ(status.st_gid, c.group);
    EXPECT_EQ(status.st_size, 0);
  }

  ScratchDirectory split;
  ScratchDirectory built;
  extract_split_files(split, rom);
  ASSERT_EQ(chmod(split.path().c_str(), 0755), 0);
  ASSERT_EQ(chown(built.path().c_str(), USER, USER), 0);
  const auto result = run_tool_in_shell(split.path(), {(built / "rom.img").string(), "-c"}, as_user(USER, USER));
  EXPECT_EQ(result.exit_status, EXIT_OK);
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(fs::exists(split / LOCK_FILE_NAME));
  EXPECT_TRUE(same_bytes(read_file(built / "rom.img"), rom));
}

}  // namespace
}  // namespace imgfsrom::test
