// Runs cut short, run as a process on POSIX: a signal that ends the run,
// from the test or from a CPU-time limit, leaves the old files and removes
// the temporary ones, or names those it cannot remove, with what they hold;
// and with its standard streams closed or unwritable, or past a file-size
// limit, the exit status says whether the files were replaced. An
// append-only directory needs the superuser; without, that test is skipped.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "disk_files.h"
#include "file_systems_posix.h"
#include "posix_process.h"
#include "rom_builder.h"
#include "rom_layout.h"
#include "same_bytes.h"
#include "tool_process_posix.h"

namespace imgfsrom::test {
namespace {

namespace fs = std::filesystem;

// The input that a run reads is a named pipe that the test feeds half of the
// file and then holds open, so that the signal comes while the run is under
// way, wherever the machine is. Every signal that would end the process and
// that it can catch removes the run's temporary files first and then ends
// it as its own.
//
// A CPU-time limit ends a run that cannot end before it: an extraction fed a
// prefix without end, which it writes to a removed-data file that links to
// /dev/null, so that nothing fills the disk meanwhile. Its raw-data file's
// temporary stands from the start, and the run spends CPU time only once
// the test feeds it, after the temporary is there.
TEST(Signals, ARunEndedBySignalLeavesTheOldFiles) {
  // What ends the run: the test, with a signal that the tool can catch or
  // with SIGKILL, which it cannot and which leaves the temporary; or the
  // system, at a CPU-time limit of one second that the shell sets.
  enum class By { test, test_uncaught, cpu_time_limit };
  struct Case {
    const char* what;
    const char* mode;
    int signal_number;
    By by;
  };
  const Case cases[] = {
      {"a rebuild, SIGINT", "-c", SIGINT, By::test},
      {"a rebuild, SIGTERM", "-c", SIGTERM, By::test},
      {"a rebuild, SIGHUP", "-c", SIGHUP, By::test},
      {"a rebuild, SIGKILL", "-c", SIGKILL, By::test_uncaught},
      {"an extraction, SIGINT", "-x", SIGINT, By::test},
      {"an extraction, SIGKILL", "-x", SIGKILL, By::test_uncaught},
      {"a rebuild, SIGQUIT", "-c", SIGQUIT, By::test},
      {"a rebuild, SIGUSR1", "-c", SIGUSR1, By::test},
      {"a rebuild, SIGUSR2", "-c", SIGUSR2, By::test},
      {"a rebuild, SIGALRM", "-c", SIGALRM, By::test},
      {"a rebuild, SIGVTALRM", "-c", SIGVTALRM, By::test},
      {"a rebuild, SIGPROF", "-c", SIGPROF, By::test},
      {"a rebuild, SIGXCPU", "-c", SIGXCPU, By::test},
      {"a rebuild, SIGIO", "-c", SIGIO, By::test},
#ifdef SIGPWR
      {"a rebuild, SIGPWR", "-c", SIGPWR, By::test},
#endif
#ifdef SIGSTKFLT
      {"a rebuild, SIGSTKFLT", "-c", SIGSTKFLT, By::test},
#endif
      {"a rebuild, SIGRTMIN", "-c", SIGRTMIN, By::test},
      {"a rebuild, SIGRTMAX", "-c", SIGRTMAX, By::test},
      {"an extraction, SIGTERM", "-x", SIGTERM, By::test},
      {"an extraction, SIGUSR1", "-x", SIGUSR1, By::test},
      {"an extraction, SIGRTMIN + 1", "-x", SIGRTMIN + 1, By::test},
      {"an extraction, a CPU-time limit", "-x", SIGXCPU, By::cpu_time_limit},
  };
  const Bytes rom = build_rom(plain_shape(300, 256));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool limited = c.by == By::cpu_time_limit;
    ScratchDirectory directory;
    extract_split_files(directory, rom);
    const Bytes old_rom = build_rom(plain_shape(5, 100));
    write_file(directory / "rom.img", old_rom);
    if (limited) {
      fs::remove(directory / REMOVED_DATA_FILE_NAME);
      fs::create_symlink("/dev/null", directory / REMOVED_DATA_FILE_NAME);
    }
    const bool rebuild = std::string(c.mode) == "-c";
    // The rebuild reads the raw-data file from the pipe, the extraction the ROM.
    const fs::path piped = rebuild ? directory / RAW_DATA_FILE_NAME : directory / "piped.img";
    const Bytes fed = rebuild ? read_file(piped) : rom;
    fs::remove(piped);
    ASSERT_EQ(mkfifo(piped.c_str(), 0600), 0);
    std::vector<std::pair<std::string, Bytes>> before;
    for (const char* name : {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME, "rom.img"}) {
      if (fs::is_regular_file(directory / name)) before.emplace_back(name, read_file(directory / name));
    }

    const pid_t tool =
        start_tool(directory.path(), {rebuild ? "rom.img" : "piped.img", c.mode}, limited ? "ulimit -S -t 1;" : "");
    ASSERT_GT(tool, 0);
    const int feed = ::open(piped.c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    if (limited) {
      EXPECT_TRUE(wait_for_a_temporary(directory.path()));
      EXPECT_TRUE(feed_until_the_reader_goes(feed, plain_bytes(std::size_t{1} << 20, 7)));
    } else {
      const std::size_t half = fed.size() / 2;
      EXPECT_EQ(::write(feed, fed.data(), half), static_cast<ssize_t>(half));
      EXPECT_TRUE(wait_for_a_temporary(directory.path()));
      kill(tool, c.signal_number);
    }
    int status = 0;
    ASSERT_EQ(waitpid(tool, &status, 0), tool);
    ::close(feed);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number);

    for (const auto& [name, bytes] : before) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(same_bytes(read_file(directory / name), bytes));
    }
    EXPECT_EQ(leftovers(directory).empty(), c.by != By::test_uncaught);
  }
}

// Where a run ended by a signal cannot remove its partial files (an
// append-only directory), it names them on its way out, with what they hold.
TEST(Signals, ARunEndedBySignalNamesThePartialFilesItCannotRemove) {
  if (!is_superuser()) GTEST_SKIP() << "needs the superuser, to make a directory append-only";
  ScratchDirectory directory;
  const fs::path work = directory / "work";
  fs::create_directory(work);
  AppendOnlyDirectory append_only(work);
  if (!append_only.set()) GTEST_SKIP() << "no append-only directory can be made here";
  const fs::path piped = directory / "piped.img";
  ASSERT_EQ(mkfifo(piped.c_str(), 0600), 0);
  const fs::path err = directory / "err.txt";
  const pid_t tool =
      launch_process({tool_path(), "../piped.img", "-x"}, work, {"/dev/null", "/dev/null", err.string()});
  const int feed = ::open(piped.c_str(), O_WRONLY);
  ASSERT_GE(feed, 0);
  const Bytes rom = build_rom(plain_shape(300, 256));
  const std::size_t half = rom.size() / 2;
  EXPECT_EQ(::write(feed, rom.data(), half), static_cast<ssize_t>(half));
  EXPECT_TRUE(wait_for_a_temporary(work, 2));
  kill(tool, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(tool, &status, 0), tool);
  ::close(feed);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);

  auto left = left_by_target(work);
  const std::string stays = " is left here; it could not be removed (" + system_text(EPERM) + ")\n";
  EXPECT_EQ(read_text(err), left[RAW_DATA_FILE_NAME] + ": an unfinished new " + RAW_DATA_FILE_NAME + stays +
                                left[REMOVED_DATA_FILE_NAME] + ": an unfinished new " + REMOVED_DATA_FILE_NAME + stays);
  EXPECT_EQ(left.size(), 2u);
}

// Closed standard streams, a standard output that cannot be written, and a
// file-size limit: the exit status says whether files were replaced.
TEST(ExitStatus, TheExitStatusSaysWhetherTheFilesWereReplaced) {
  struct Case {
    const char* what;
    const char* mode;
    std::string before;
    std::string streams;
    int exit_status;
    std::string err;  // where standard error is collected
    bool replaced;
  };
  const fs::path err_file = "err.txt";
  const Case cases[] = {
      {"an extraction with every standard stream closed", "-x", "", "<&- >&- 2>&-", 0, "", true},
      {"a rebuild with every standard stream closed, that warns", "-c", "", "<&- >&- 2>&-", 0, "", true},
      {"a rebuild whose progress lines cannot be written", "-c", "", ">/dev/full 2>err.txt", FAILED_EXIT_STATUS,
       "standard output: the progress lines could not be written; no file was replaced\n", false},
      {"an extraction past a file-size limit", "-x", "ulimit -f 200; ", ">/dev/null 2>err.txt", FAILED_EXIT_STATUS,
       std::string(RAW_DATA_FILE_NAME) + ": " + system_text(EFBIG) + "\n", false},
  };
  const Bytes rom = build_rom(plain_shape(700, 256));
  RomShape unsure_start_shape = plain_shape(700, 256);
  unsure_start_shape.trailer_word = [](std::uint64_t) { return TrailerWord{0xFF, 0xFF, 0xFB, 0xFF}; };
  const Bytes unsure_start_rom = build_rom(unsure_start_shape);
  const Bytes old_rom = build_rom(plain_shape(5, 100));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    const bool rebuild = std::string(c.mode) == "-c";
    // Split files that fit at two starts: the rebuild warns on standard
    // error, which must not land in the ROM.
    extract_split_files(directory, rebuild && c.exit_status == 0 ? unsure_start_rom : rom);
    write_file(directory / "rom.img", rebuild ? old_rom : rom);
    Bytes expected;
    if (rebuild) {
      ScratchDirectory plain;
      fs::copy_file(directory / RAW_DATA_FILE_NAME, plain / RAW_DATA_FILE_NAME);
      fs::copy_file(directory / REMOVED_DATA_FILE_NAME, plain / REMOVED_DATA_FILE_NAME);
      run_tool(plain.path(), {"rom.img", "-c"});
      expected = read_file(plain / "rom.img");
    }
    const auto before = contents(directory.path());

    const auto result = run_tool_in_shell(directory.path(), {"rom.img", c.mode}, c.before, c.streams);
    EXPECT_EQ(result.exit_status, c.exit_status);
    if (fs::exists(directory / err_file)) {
      EXPECT_EQ(read_text(directory / err_file), c.err);
      fs::remove(directory / err_file);
    }
    if (!c.replaced) {
      expect_unchanged(directory.path(), before);
    } else if (rebuild) {
      EXPECT_TRUE(same_bytes(read_file(directory / "rom.img"), expected));
    } else {
      // The same split files as an extraction of the ROM with its streams open.
      ScratchDirectory plain;
      extract_split_files(plain, rom);
      for (const char* name : {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(same_bytes(read_file(directory / name), read_file(plain / name)));
      }
    }
    EXPECT_EQ(leftovers(directory), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace imgfsrom::test
