// What a user sees on a terminal, run as a process on a pseudo-terminal
// that the test makes: how far a run is, on one line of standard error
// that is drawn while the run goes on and wiped before the run's own lines.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "disk_files.h"
#include "expected_lines.h"
#include "posix_process.h"
#include "rom_builder.h"
#include "rom_layout.h"
#include "tool_process.h"

namespace imgfsrom::test {
namespace {

namespace fs = std::filesystem;

// The run is held by its ROM, a named pipe that the test feeds, for as long
// as the test waits to see its progress: once the run has gone on for about
// a second, a line on the terminal says how far it is (from a pipe, the
// bytes alone); it is wiped before the run's next line, and the run ends
// with its own lines, as without a terminal. On a pseudo-terminal each line
// ends in a carriage return and a line feed.
TEST(Terminal, ARunThatGoesOnShowsHowFarItIsAndWipesItBeforeItsLines) {
  ScratchDirectory directory;
  const Bytes rom = build_rom(plain_shape(600, 0x1000));
  const std::size_t held_back = SECTOR_RECORD_SIZE + 256;
  ASSERT_EQ(mkfifo((directory / "rom.img").c_str(), 0600), 0);
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  const fs::path screen = ptsname(terminal);
  const pid_t tool = launch_process({tool_path(), "rom.img", "-x"}, directory.path(), {"", screen, screen});
  ASSERT_GT(tool, 0);
  const int feed = ::open((directory / "rom.img").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(feed, 0);
  ASSERT_EQ(::write(feed, rom.data(), rom.size() - held_back), static_cast<ssize_t>(rom.size() - held_back));
  std::string shown = read_until(terminal, ", reading and writing");
  EXPECT_NE(shown.find("\rimgfsrom: "), std::string::npos) << shown;
  ASSERT_EQ(::write(feed, rom.data() + rom.size() - held_back, held_back), static_cast<ssize_t>(held_back));
  ::close(feed);
  shown = read_until(terminal, "Rom extracted OK!\r\n", shown);
  int status = 0;
  ASSERT_EQ(waitpid(tool, &status, 0), tool);
  ::close(terminal);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == EXIT_OK);
  // The run's lines, with the progress taken out: each drawing of it is a
  // carriage return and the line, and each wipe blanks between two carriage
  // returns. A drawing not wiped before a line would take that line with it.
  std::string lines;
  for (std::size_t at = 0; at < shown.size();) {
    if (shown.compare(at, 2, "\r\n") == 0) {
      lines += '\n';
      at += 2;
    } else if (shown[at] != '\r') {
      lines += shown[at++];
    } else {
      ++at;
      if (shown.compare(at, 10, "imgfsrom: ") == 0) at = std::min(shown.find_first_of("\r\n", at), shown.size());
      const std::size_t blanks_end = std::min(shown.find_first_not_of(' ', at), shown.size());
      if (blanks_end > at && blanks_end < shown.size() && shown.compare(blanks_end, 2, "\r\n") != 0 &&
          shown[blanks_end] == '\r') {
        at = blanks_end + 1;
      }
    }
  }
  EXPECT_EQ(lines, extraction_lines(0x1000)) << shown;
}

// Where standard error is a file, nothing of the progress goes there,
// however long the run goes on: the run is held past the second after which
// a terminal would show it.
TEST(Terminal, ARunWhoseStandardErrorIsAFileShowsNoProgress) {
  ScratchDirectory directory;
  const Bytes rom = build_rom(plain_shape(600, 0x1000));
  const std::size_t held_back = SECTOR_RECORD_SIZE + 256;
  ASSERT_EQ(mkfifo((directory / "rom.img").c_str(), 0600), 0);
  const pid_t tool =
      launch_process({tool_path(), "rom.img", "-x"}, directory.path(), {"", directory / "lines", directory / "errors"});
  ASSERT_GT(tool, 0);
  const int feed = ::open((directory / "rom.img").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(feed, 0);
  ASSERT_EQ(::write(feed, rom.data(), rom.size() - held_back), static_cast<ssize_t>(rom.size() - held_back));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(::write(feed, rom.data() + rom.size() - held_back, held_back), static_cast<ssize_t>(held_back));
  ::close(feed);
  int status = 0;
  ASSERT_EQ(waitpid(tool, &status, 0), tool);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == EXIT_OK);
  EXPECT_EQ(read_text(directory / "errors"), "");
  EXPECT_EQ(read_text(directory / "lines"), extraction_lines(0x1000));
}

}  // namespace
}  // namespace imgfsrom::test
