// How a replaced target takes its new file, run as a process on POSIX: the
// old file keeps a second name of its own while the new one takes the
// target's name in one step, so that whichever system call of the commit a
// kill -9 or a failure picks, the target's name holds the whole old file or
// the whole new one; and where the file system has no hard links or cannot
// swap two names, the ways that remain give the same files.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk_files.h"
#include "file_systems_posix.h"
#include "platform.h"
#include "platform_features.h"
#include "rom_builder.h"
#include "same_bytes.h"
#include "tool_process_posix.h"

namespace imgfsrom::test {
namespace {

namespace fs = std::filesystem;

// The files of `directory` whose names hold `mark`.
std::vector<fs::path> files_marked(const fs::path& directory, const char* mark) {
  std::vector<fs::path> marked;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().filename().string().find(mark) != std::string::npos) marked.push_back(entry.path());
  }
  return marked;
}

// Nothing is lost wherever the run stops: the target holds the whole old
// ROM or the whole new one, and the other stands whole beside it, the old
// one under its own mark once the new one is in place.
TEST(Commits, TheTargetHoldsTheWholeOldOrNewFileWhereverTheCommitIsCut) {
  if (!has_command("strace")) GTEST_SKIP() << "needs strace, to stop the run at a chosen system call";
  struct Case {
    const char* what;
    std::string strace;  // what strace does to the run
    bool new_in_place;   // the target then holds the new ROM; else the old one
    // The mark of the file that holds the other ROM; none after a run that
    // ended by itself.
    const char* other_under;
    std::size_t left = 1;  // the files left with either mark
    // The row shows the swap of two names in one step (renameat2), which a
    // build without it does not make: it moves the old file aside instead.
    bool swaps = false;
  };
  const Case cases[] = {
      {"killed before the old file gets its second name", "-e inject=linkat:signal=SIGKILL", false,
       PARTIAL_OUTPUT_MARK},
      {"killed once the old file has its second name", "-e inject=renameat:signal=SIGKILL", false, PARTIAL_OUTPUT_MARK},
      {"killed once the new file is in place", "-e inject=unlinkat:signal=SIGKILL", true, OLD_FILE_MARK},
      {"no hard links: the two names are swapped", "-e inject=linkat:error=EPERM", true, nullptr, 0},
      {"no hard links, killed at the swap", "-e inject=linkat:error=EPERM -e inject=renameat2:signal=SIGKILL:when=1",
       false, PARTIAL_OUTPUT_MARK, 1, true},
      // The one moment at which the old file stands under the partial mark.
      {"no hard links, killed once swapped", "-e inject=linkat:error=EPERM -e inject=renameat2:signal=SIGKILL:when=2",
       true, PARTIAL_OUTPUT_MARK, 1, true},
      {"no hard links, the old file marked and killed",
       "-e inject=linkat:error=EPERM -e inject=unlinkat:signal=SIGKILL", true, OLD_FILE_MARK, 1, true},
      {"no hard links and no swap: the old file is moved aside first",
       "-e inject=linkat:error=EPERM -e inject=renameat2:error=EINVAL", true, nullptr, 0},
  };
  const Bytes new_rom = build_rom(plain_shape(70, 256));
  const Bytes old_rom = build_rom(plain_shape(5, 100));
  std::string passed_over;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.swaps && !IMGFSROM_HAVE_RENAMEAT2) {
      passed_over += std::string(passed_over.empty() ? "" : "; ") + c.what;
      continue;
    }
    ScratchDirectory directory;
    extract_split_files(directory, new_rom);
    write_file(directory / "rom.img", old_rom);

    const auto result = run_tool_in_shell(directory.path(), {"rom.img", "-c"}, under_strace(c.strace));
    EXPECT_TRUE(same_bytes(read_file(directory / "rom.img"), c.new_in_place ? new_rom : old_rom));
    const std::vector<fs::path> partial = files_marked(directory.path(), PARTIAL_OUTPUT_MARK);
    const std::vector<fs::path> old = files_marked(directory.path(), OLD_FILE_MARK);
    if (c.other_under == nullptr) {
      EXPECT_EQ(result.exit_status, EXIT_OK) << result.err;
      EXPECT_EQ(result.err, "");
      EXPECT_TRUE(partial.empty());
      EXPECT_TRUE(old.empty());
      continue;
    }
    const std::vector<fs::path>& other = std::string(c.other_under) == OLD_FILE_MARK ? old : partial;
    ASSERT_EQ(other.size(), 1u);
    EXPECT_TRUE(same_bytes(read_file(other[0]), c.new_in_place ? old_rom : new_rom));
    // A second name that the old file got before the run was cut holds it
    // too, and nothing else is left.
    for (const fs::path& name : old) EXPECT_TRUE(same_bytes(read_file(name), old_rom));
    EXPECT_EQ(partial.size() + old.size(),
              std::string(c.what) == "killed once the old file has its second name" ? 2u : 1u);
  }
  if (!passed_over.empty()) {
    GTEST_SKIP() << "this build swaps no two names in one step (it has no renameat2, or IMGFSROM_LINUX_EXTRAS is "
                    "off); passed over: "
                 << passed_over;
  }
}

// Through a symbolic link to no file, the file is made beside the name that
// the link gives and takes that name once whole: a run killed before then
// leaves no file under it, only the partial file beside it; a run that ends
// leaves the link, and the whole new ROM under its name.
TEST(Commits, AFileMadeThroughALinkToNoFileTakesItsNameOnlyWhole) {
  if (!has_command("strace")) GTEST_SKIP() << "needs strace, to stop the run at a chosen system call";
  struct Case {
    const char* what;
    std::string strace;
    bool finished;
  };
  const Case cases[] = {
      {"killed as the new file takes its name", "-e inject=renameat,renameat2:signal=SIGKILL", false},
      {"killed as the new file is synced", "-e inject=fsync:signal=SIGKILL", false},
      {"left to end", "", true},
  };
  const Bytes rom = build_rom(plain_shape(70, 256));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    extract_split_files(directory, rom);
    fs::create_directory(directory / "roms");
    fs::create_symlink("roms/made.img", directory / "rom.img");

    const auto result =
        run_tool_in_shell(directory.path(), {"rom.img", "-c"}, c.strace.empty() ? "" : under_strace(c.strace));
    EXPECT_TRUE(fs::is_symlink(directory / "rom.img"));
    const std::vector<fs::path> partial = files_marked(directory / "roms", PARTIAL_OUTPUT_MARK);
    if (c.finished) {
      EXPECT_EQ(result.exit_status, EXIT_OK) << result.err;
      EXPECT_TRUE(same_bytes(read_file(directory / "roms" / "made.img"), rom));
      EXPECT_TRUE(partial.empty());
      continue;
    }
    EXPECT_FALSE(fs::exists(directory / "roms" / "made.img"));
    ASSERT_EQ(partial.size(), 1u);
  }
}

}  // namespace
}  // namespace imgfsrom::test
