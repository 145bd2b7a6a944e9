// Outputs where there is no room beside their targets, run as a process on
// POSIX: where no new file can be made beside an existing one (a directory
// the user may not write into, a file system without a free inode, a ROM
// whose name leaves no room for a temporary name's mark on a nearly full
// file system) the run is refused and nothing is changed; where a file
// system fills under an output, the old files stay. Mounting a small file
// system and running the tool as another user need the superuser; without,
// these are skipped.
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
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

using Mounts = std::vector<std::shared_ptr<SmallFileSystem>>;

const std::string& EXTRACTING = EXTRACTING_MODE_LINE;

TEST(Room, AnExistingFileIsRefusedWhereNoNewFileCanBeMadeBesideIt) {
  if (!is_superuser()) GTEST_SKIP() << "needs the superuser, to mount and to run the tool as another user";
  const std::string nothing_changed = "no new file can be made beside it (";
  struct Case {
    const char* what;
    // Makes the directory `work` of the run, with the split files in it
    // and, for a rebuild, the old ROM; false where that cannot be done here.
    std::function<bool(const ScratchDirectory&, const fs::path& work, Mounts& mounts)> make;
    const char* mode;
    std::string rom;     // the ROM argument
    std::string before;  // what runs the tool
    std::string out;
    std::string err;
  };
  const Bytes rom = build_rom(plain_shape(70, 256));
  const std::string long_name = std::string(240, 'r') + ".img";
  const Case cases[] = {
      {"a directory the user may not write into, with split files that may be written",
       [&](const ScratchDirectory& d, const fs::path& work, Mounts&) {
         fs::create_directory(work);
         extract_split_files(d, rom);
         for (const char* name : {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}) {
           fs::rename(d / name, work / name);
           fs::permissions(work / name,
                           fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
         }
         write_file(d / "rom.img", rom);
         fs::permissions(d.path(), fs::perms::all);
         return chown(work.c_str(), USER, USER) == 0 && chmod(work.c_str(), 0555) == 0;
       },
       "-x", "../rom.img", as_user(USER, USER), EXTRACTING,
       std::string(RAW_DATA_FILE_NAME) + ": " + nothing_changed + system_text(EACCES) + "); nothing was changed\n"},
      {"a file system without a free inode",
       [&](const ScratchDirectory& d, const fs::path& work, Mounts& mounts) {
         extract_split_files(d, rom);
         write_file(d / "rom.img", rom);
         // Room for the directory and the two split files only.
         auto small = std::make_shared<SmallFileSystem>(work, "size=4m,nr_inodes=3");
         if (!small->mounted()) return false;
         fs::copy_file(d / RAW_DATA_FILE_NAME, work / RAW_DATA_FILE_NAME);
         fs::copy_file(d / REMOVED_DATA_FILE_NAME, work / REMOVED_DATA_FILE_NAME);
         mounts.push_back(small);
         return true;
       },
       "-x", "../rom.img", "", EXTRACTING,
       std::string(RAW_DATA_FILE_NAME) + ": " + nothing_changed + system_text(ENOSPC) + "); nothing was changed\n"},
      {"a ROM whose name leaves no room for a temporary name's mark, on a nearly full file system",
       [&](const ScratchDirectory& d, const fs::path& work, Mounts& mounts) {
         auto small = std::make_shared<SmallFileSystem>(work, "size=1m");
         if (!small->mounted()) return false;
         mounts.push_back(small);
         extract_split_files(d, build_rom(plain_shape(300, 256)));
         fs::rename(d / RAW_DATA_FILE_NAME, d / "raw");
         fs::rename(d / REMOVED_DATA_FILE_NAME, d / "removed");
         fs::create_symlink(d / "raw", work / RAW_DATA_FILE_NAME);
         fs::create_symlink(d / "removed", work / REMOVED_DATA_FILE_NAME);
         write_file(work / long_name, Bytes(700 * 1024, 0x42));
         return true;
       },
       "-c", long_name, "", rebuild_lines(0x100, RebuildEnd::start_found),
       long_name + ": " + system_text(ENOSPC) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    const fs::path work = directory / "work";
    Mounts mounts;
    if (!c.make(directory, work, mounts)) GTEST_SKIP() << "no small file system can be mounted here";
    const auto before = contents(work);
    const auto result = run_tool_in_shell(work, {c.rom, c.mode}, c.before);
    EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    expect_unchanged(work, before);
    EXPECT_EQ(leftovers(work), std::vector<std::string>{});
    EXPECT_EQ(chmod(work.c_str(), 0755), 0);
  }
}

TEST(Room, AFullFileSystemUnderEachOutputLeavesTheOldOne) {
  struct Case {
    const char* what;
    const char* mode;
    RomShape shape;         // the ROM that the run extracts, or whose split files it rebuilds
    std::string full_file;  // the output that does not fit
    std::string out;
  };
  const Case cases[] = {
      {"the raw-data file", "-x", plain_shape(1200, 256), RAW_DATA_FILE_NAME,
       extraction_lines(0x100, ExtractionEnd::splitting)},
      {"the removed-data file", "-x", plain_shape(2, 3 << 20), REMOVED_DATA_FILE_NAME,
       extraction_lines(3 << 20, ExtractionEnd::signature_found)},
      {"the ROM", "-c", plain_shape(700, 256), "rom.img", rebuild_lines(0x100, RebuildEnd::start_found)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    // 2 MiB: room for the earlier files and for the split files of the
    // rebuild, not for the new output.
    SmallFileSystem small(directory / "small", "size=2048k");
    if (!small.mounted()) GTEST_SKIP() << "no file system can be mounted here: " << system_text(errno);
    const fs::path work = directory / "small";
    const Bytes rom = build_rom(c.shape);
    const Bytes old_rom = build_rom(plain_shape(3, 256));
    if (std::string(c.mode) == "-c") {
      write_file(directory / "source.img", rom);
      ASSERT_EQ(run_tool(work, {(directory / "source.img").string(), "-x"}).exit_status, EXIT_OK);
      write_file(work / "rom.img", old_rom);
    } else {
      write_file(directory / "rom.img", rom);
      write_file(work / "old.img", old_rom);
      ASSERT_EQ(run_tool(work, {"old.img", "-x"}).exit_status, EXIT_OK);
    }
    const auto before = contents(work);

    const std::string rom_argument = std::string(c.mode) == "-c" ? "rom.img" : (directory / "rom.img").string();
    const auto result = run_tool(work, {rom_argument, c.mode});
    EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.full_file + ": " + system_text(ENOSPC) + "\n");
    // No temporary file is left, and every earlier file is as it was.
    expect_unchanged(work, before);
  }
}

}  // namespace
}  // namespace imgfsrom::test
