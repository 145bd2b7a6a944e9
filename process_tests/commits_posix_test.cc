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

#include "commit_record.h"
#include "disk_files.h"
#include "exit_status.h"
#include "file_systems_posix.h"
#include "platform.h"
#include "platform_features.h"
#include "rom_builder.h"
#include "same_bytes.h"
#include "tool_process.h"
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

namespace imgfsrom::test {
namespace {

// The names in `directory` that a run of the tool made and did not remove:
// its partial and old files, and the records of its commits.
std::vector<std::string> marked_names(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    for (const char* mark : {PARTIAL_OUTPUT_MARK, OLD_FILE_MARK, COMMIT_RECORD_MARK}) {
      if (name.find(mark) != std::string::npos) names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// An extraction over the split files of another ROM, killed at each step of
// its commit of the two files, on each way that a file system lets a target
// be replaced; then the next run. Whatever step the kill picked, the next
// run that reads or writes the split files finds the record of the commit,
// says what it does, and leaves the whole old pair or the whole new pair,
// never one of each, and nothing of the cut run beside them.
TEST(Commits, TheNextRunFinishesOrUndoesAPairCommitThatAKillCutShort) {
  if (!has_command("strace")) GTEST_SKIP() << "needs strace, to stop the run at a chosen system call";
  struct Case {
    const char* what;
    std::string strace;
    bool new_pair;       // the next run finds both new files in place
    bool swaps = false;  // the row needs renameat2, which a portable build does not use
  };
  const std::string no_links = "-e inject=linkat:error=EPERM ";
  const std::string no_swap = no_links + "-e inject=renameat2:error=EINVAL ";
  const Case cases[] = {
      // Hard links: a second name for each old file, then a rename over it.
      {"killed as the first old file gets its second name", "-e inject=linkat:signal=SIGKILL:when=1", false},
      {"killed as the first new file takes its name", "-e inject=renameat:signal=SIGKILL:when=1", false},
      {"killed between the two files", "-e inject=linkat:signal=SIGKILL:when=2", false},
      {"killed as the second new file takes its name", "-e inject=renameat:signal=SIGKILL:when=2", false},
      {"killed as the first old file is dropped", "-e inject=unlinkat:signal=SIGKILL:when=1", true},
      {"killed as the second old file is dropped", "-e inject=unlinkat:signal=SIGKILL:when=2", true},
      {"killed as the first record is removed", "-e inject=unlinkat:signal=SIGKILL:when=3", true},
      // No hard links: the names are swapped, and each old file then takes
      // its mark.
      {"no links, killed at the first swap", no_links + "-e inject=renameat2:signal=SIGKILL:when=1", false, true},
      {"no links, killed as the first old file takes its mark", no_links + "-e inject=renameat2:signal=SIGKILL:when=2",
       false, true},
      {"no links, killed between the two swaps", no_links + "-e inject=renameat2:signal=SIGKILL:when=3", false, true},
      {"no links, killed once both are swapped", no_links + "-e inject=unlinkat:signal=SIGKILL:when=1", true, true},
      // Neither: each old file is moved aside, and for a moment its name
      // holds no file.
      {"no links or swaps, killed with the first name empty", no_swap + "-e inject=renameat:signal=SIGKILL:when=2",
       false},
      {"no links or swaps, killed with the second name empty", no_swap + "-e inject=renameat:signal=SIGKILL:when=4",
       false},
      {"no links or swaps, killed once both are in place", no_swap + "-e inject=unlinkat:signal=SIGKILL:when=1", true},
  };
  const Bytes new_rom = build_rom(plain_shape(70, 256));
  const Bytes old_rom = build_rom(plain_shape(5, 100));
  ScratchDirectory old_pair;
  extract_split_files(old_pair, old_rom);
  ScratchDirectory new_pair;
  extract_split_files(new_pair, new_rom);
  std::string passed_over;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.swaps && !IMGFSROM_HAVE_RENAMEAT2) {
      passed_over += std::string(passed_over.empty() ? "" : "; ") + c.what;
      continue;
    }
    ScratchDirectory directory;
    extract_split_files(directory, old_rom);
    write_file(directory / "new.img", new_rom);
    const auto cut = run_tool_in_shell(directory.path(), {"new.img", "-x"}, under_strace(c.strace));
    ASSERT_NE(cut.exit_status, EXIT_OK) << "the run was not cut short";

    // A listing says what it finds, and changes nothing.
    const std::vector<std::string> left = marked_names(directory.path());
    const auto listed = run_tool_in_shell(directory.path(), {"new.img", "-l"}, "");
    EXPECT_EQ(listed.exit_status, EXIT_OK) << listed.err;
    EXPECT_NE(listed.err.find("a run of imgfsrom was cut short while it put"), std::string::npos) << listed.err;
    EXPECT_EQ(marked_names(directory.path()), left);

    const auto next = run_tool_in_shell(directory.path(), {"rebuilt.img", "-c"}, "");
    EXPECT_EQ(next.exit_status, EXIT_OK) << next.err;
    const std::string said =
        std::string("A run of imgfsrom was cut short ") + (c.new_pair ? "after it put " : "while it put ") +
        RAW_DATA_FILE_NAME + " and " + REMOVED_DATA_FILE_NAME +
        " in place: " + (c.new_pair ? "the new files stay, their old ones are dropped" : "the old files are back") +
        "\n";
    EXPECT_EQ(next.err.substr(0, said.size()), said);
    const ScratchDirectory& pair = c.new_pair ? new_pair : old_pair;
    for (const char* split_file : {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}) {
      EXPECT_TRUE(same_bytes(read_file(directory / split_file), read_file(pair / split_file))) << split_file;
    }
    EXPECT_TRUE(same_bytes(read_file(directory / "rebuilt.img"), c.new_pair ? new_rom : old_rom));
    EXPECT_EQ(marked_names(directory.path()), std::vector<std::string>());
  }
  if (!passed_over.empty()) {
    GTEST_SKIP() << "this build swaps no two names in one step; passed over: " << passed_over;
  }
}

// A rebuild over an existing ROM, killed at each step of its commit; then
// an extraction of that ROM, which finds the record beside it, puts the old
// ROM back or drops it, and extracts the ROM that then stands there. Where
// the ROM was moved aside, its name held no file for a moment: the
// extraction finds it again all the same.
TEST(Commits, TheNextRunThatReadsARomFinishesOrUndoesItsCommit) {
  if (!has_command("strace")) GTEST_SKIP() << "needs strace, to stop the run at a chosen system call";
  struct Case {
    const char* what;
    std::string strace;
    bool new_rom;
  };
  const std::string no_swap = "-e inject=linkat:error=EPERM -e inject=renameat2:error=EINVAL ";
  const Case cases[] = {
      {"killed as the new ROM takes its name", "-e inject=renameat:signal=SIGKILL", false},
      {"killed as the old ROM is dropped", "-e inject=unlinkat:signal=SIGKILL:when=1", true},
      {"no links or swaps, killed with the name empty", no_swap + "-e inject=renameat:signal=SIGKILL:when=2", false},
  };
  const Bytes new_rom = build_rom(plain_shape(70, 256));
  const Bytes old_rom = build_rom(plain_shape(5, 100));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    extract_split_files(directory, new_rom);
    write_file(directory / "rom.img", old_rom);
    const auto cut = run_tool_in_shell(directory.path(), {"rom.img", "-c"}, under_strace(c.strace));
    ASSERT_NE(cut.exit_status, EXIT_OK) << "the run was not cut short";

    fs::create_directory(directory / "again");
    const auto next = run_tool_in_shell(directory / "again", {"../rom.img", "-x"}, "");
    EXPECT_EQ(next.exit_status, EXIT_OK) << next.err;
    EXPECT_EQ(next.err.substr(0, 27), "A run of imgfsrom was cut s") << next.err;
    EXPECT_TRUE(same_bytes(read_file(directory / "rom.img"), c.new_rom ? new_rom : old_rom));
    ScratchDirectory expected;
    extract_split_files(expected, c.new_rom ? new_rom : old_rom);
    EXPECT_TRUE(
        same_bytes(read_file(directory / "again" / RAW_DATA_FILE_NAME), read_file(expected / RAW_DATA_FILE_NAME)));
    EXPECT_EQ(marked_names(directory.path()), std::vector<std::string>());
  }
}

// Split files that are links into two other directories: a kill between
// the two commits leaves a record beside each, naming both directories, and
// the next run puts both old files back, wherever it runs from.
TEST(Commits, APairInTwoDirectoriesIsPutBackWhole) {
  if (!has_command("strace")) GTEST_SKIP() << "needs strace, to stop the run at a chosen system call";
  const Bytes new_rom = build_rom(plain_shape(70, 256));
  const Bytes old_rom = build_rom(plain_shape(5, 100));
  ScratchDirectory old_pair;
  extract_split_files(old_pair, old_rom);
  ScratchDirectory directory;
  const fs::path work = directory / "work";
  for (const char* folder : {"work", "raw", "removed"}) fs::create_directory(directory / folder);
  fs::copy_file(old_pair / RAW_DATA_FILE_NAME, directory / "raw" / "raw.bin");
  fs::copy_file(old_pair / REMOVED_DATA_FILE_NAME, directory / "removed" / "removed.bin");
  fs::create_symlink("../raw/raw.bin", work / RAW_DATA_FILE_NAME);
  fs::create_symlink("../removed/removed.bin", work / REMOVED_DATA_FILE_NAME);
  write_file(work / "new.img", new_rom);
  const auto cut = run_tool_in_shell(work, {"new.img", "-x"}, under_strace("-e inject=renameat:signal=SIGKILL:when=2"));
  ASSERT_NE(cut.exit_status, EXIT_OK) << "the run was not cut short";
  EXPECT_EQ(marked_names(directory / "removed").size(), 3u);  // the record, the new file, the old one's second name

  const auto next = run_tool_in_shell(work, {"rebuilt.img", "-c"}, "");
  EXPECT_EQ(next.exit_status, EXIT_OK) << next.err;
  EXPECT_EQ(next.err.find("A run of imgfsrom was cut short while it put "), 0u) << next.err;
  EXPECT_TRUE(same_bytes(read_file(directory / "raw" / "raw.bin"), read_file(old_pair / RAW_DATA_FILE_NAME)));
  EXPECT_TRUE(
      same_bytes(read_file(directory / "removed" / "removed.bin"), read_file(old_pair / REMOVED_DATA_FILE_NAME)));
  EXPECT_TRUE(same_bytes(read_file(work / "rebuilt.img"), old_rom));
  for (const char* folder : {"raw", "removed"}) EXPECT_EQ(marked_names(directory / folder), std::vector<std::string>());
}

// Where the file system can neither link nor swap, the old ROM is moved
// aside first; where the new one then cannot take its name, nor the old one
// go back, the run says where the old ROM is, and the next run that reads it
// puts it back.
TEST(Commits, AnOldFileMovedAsideThatCannotGoBackIsNamedAndPutBackNextTime) {
  if (!has_command("strace")) GTEST_SKIP() << "needs strace, to make a chosen system call fail";
  const Bytes new_rom = build_rom(plain_shape(70, 256));
  const Bytes old_rom = build_rom(plain_shape(5, 100));
  ScratchDirectory directory;
  extract_split_files(directory, new_rom);
  write_file(directory / "rom.img", old_rom);
  const auto failed = run_tool_in_shell(
      directory.path(), {"rom.img", "-c"},
      under_strace(
          "-e inject=linkat:error=EPERM -e inject=renameat2:error=EINVAL -e inject=renameat:error=EIO:when=2+"));
  EXPECT_EQ(failed.exit_status, FAILED_EXIT_STATUS);
  const std::vector<std::string> left = marked_names(directory.path());
  std::string kept;
  for (const std::string& name : left) {
    if (name.find(OLD_FILE_MARK) != std::string::npos) kept = name;
  }
  ASSERT_FALSE(kept.empty());
  EXPECT_FALSE(fs::exists(directory / "rom.img"));
  EXPECT_TRUE(same_bytes(read_file(directory / kept), old_rom));
  EXPECT_EQ(failed.err, "rom.img: " + system_text(EIO) +
                            "; its old file could not take its name again: it is kept as " + kept +
                            "; the next run of imgfsrom on these files puts the old ones back\n");

  // A listing cannot read the ROM until then, and says why.
  const auto listed = run_tool_in_shell(directory.path(), {"rom.img", "-l"}, "");
  EXPECT_EQ(listed.exit_status, FAILED_EXIT_STATUS);
  EXPECT_EQ(listed.err, "Warning: rom.img" + std::string(COMMIT_RECORD_MARK) +
                            ": a run of imgfsrom was cut short while it put rom.img in place; the next run that "
                            "writes or reads it puts the old file back\nrom.img: " +
                            system_text(ENOENT) + "\n");
  const auto again = run_tool_in_shell(directory.path(), {"rom.img", "-x"}, "");
  EXPECT_EQ(again.exit_status, EXIT_OK) << again.err;
  EXPECT_EQ(again.err.find("A run of imgfsrom was cut short while it put rom.img in place: the old file is back\n"), 0u)
      << again.err;
  EXPECT_TRUE(same_bytes(read_file(directory / "rom.img"), old_rom));
  EXPECT_EQ(marked_names(directory.path()), std::vector<std::string>());
}

// A run killed while it writes leaves its partial files; the next run that
// writes those files, and so holds their lock, removes them and names each.
TEST(Commits, TheNextRunRemovesThePartialFilesOfARunKilledWhileItWrote) {
  if (!has_command("strace")) GTEST_SKIP() << "needs strace, to stop the run at a chosen system call";
  const Bytes rom = build_rom(plain_shape(70, 256));
  ScratchDirectory directory;
  write_file(directory / "rom.img", rom);
  const auto cut =
      run_tool_in_shell(directory.path(), {"rom.img", "-x"}, under_strace("-e inject=fsync:signal=SIGKILL"));
  ASSERT_NE(cut.exit_status, EXIT_OK);
  const std::vector<std::string> left = marked_names(directory.path());
  ASSERT_EQ(left.size(), 2u);

  const auto next = run_tool_in_shell(directory.path(), {"rom.img", "-x"}, "");
  EXPECT_EQ(next.exit_status, EXIT_OK) << next.err;
  std::string said;
  for (const std::string& name : left) {
    said += "Removed " + name + ", an unfinished new " + name.substr(0, name.find(PARTIAL_OUTPUT_MARK)) +
            " that a run of imgfsrom cut short left\n";
  }
  EXPECT_EQ(next.err, said);
  EXPECT_EQ(marked_names(directory.path()), std::vector<std::string>());
}

}  // namespace
}  // namespace imgfsrom::test
