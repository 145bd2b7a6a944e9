// What the targets of a run's outputs are, run as a process on POSIX: a
// link that the kernel guards, followed only where the kernel allows it; a
// named pipe, written in place, with a reader that leaves early or reads
// it whole; a listing in a directory that may not be written; and an
// existing target that stays what it was (its permission bits, a symbolic
// link to a file or to none, a device). Setting the kernel's link rule and
// running the tool as other users need the superuser; without, those tests
// are skipped.
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <fcntl.h>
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

// A link that another user planted in a sticky directory open to all: the
// kernel refuses to follow it for a write, and so does the tool, with the
// kernel's reason; the file it names is left as it was.
TEST(Targets, ALinkIsFollowedOnlyWhereTheKernelAllowsIt) {
  if (!is_superuser()) GTEST_SKIP() << "needs the superuser, to set the kernel's link rule and to own a link";
  KernelSetting protected_symlinks("/proc/sys/fs/protected_symlinks");
  if (!protected_symlinks.set("1")) GTEST_SKIP() << "fs.protected_symlinks cannot be set here";
  struct Case {
    const char* what;
    const char* mode;
    std::string link;  // in the sticky directory, to the precious file
    std::string rom;   // the ROM argument, from the sticky directory
  };
  const Case cases[] = {
      {"the ROM of a rebuild", "-c", "new.img", "new.img"},
      {"the raw-data file of an extraction", "-x", RAW_DATA_FILE_NAME, "../rom.img"},
  };
  const Bytes rom = build_rom(plain_shape(70, 256));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    fs::permissions(directory.path(), fs::perms::all);
    const fs::path shared = directory / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    write_file(directory / "rom.img", rom);
    extract_split_files(directory, rom);
    for (const char* name : {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}) {
      if (name != c.link) fs::rename(directory / name, shared / name);
    }
    const fs::path precious = directory / "notes.txt";
    write_file(precious, Bytes{'m', 'i', 'n', 'e'});
    ASSERT_EQ(chown(precious.c_str(), USER, USER), 0);
    fs::create_symlink(precious, shared / c.link);
    ASSERT_EQ(lchown((shared / c.link).c_str(), OTHER_USER, OTHER_USER), 0);

    const auto result = run_tool_in_shell(shared, {c.rom, c.mode}, as_user(USER, USER));
    EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
    EXPECT_EQ(result.err, c.link + ": " + system_text(EACCES) + "\n");
    EXPECT_TRUE(same_bytes(read_file(precious), Bytes{'m', 'i', 'n', 'e'}));
    EXPECT_EQ(leftovers(shared), std::vector<std::string>{});
    EXPECT_EQ(leftovers(directory), std::vector<std::string>{});
  }
}

// A named pipe is written in place; a reader that leaves early ends the run
// with the pipe named, and the split files of an extraction into pipes are
// read by their readers whole, without the tool reading them again.
TEST(Targets, ANamedPipeIsWrittenInPlaceAndAReaderThatLeavesEndsTheRun) {
  const Bytes rom = build_rom(plain_shape(700, 256));
  struct Case {
    const char* what;
    const char* mode;
    std::string pipe;
    std::size_t read_only;  // what the reader takes before it leaves; 0 for all
    int exit_status;
    std::string err;
  };
  const Case cases[] = {
      {"a rebuild whose reader leaves", "-c", "rom.img", 1000, FAILED_EXIT_STATUS,
       "rom.img: " + system_text(EPIPE) + "\n"},
      {"an extraction into a removed-data pipe read whole", "-x", REMOVED_DATA_FILE_NAME, 0, 0, ""},
      {"a rebuild into a ROM pipe read whole", "-c", "rom.img", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    if (std::string(c.mode) == "-c") {
      extract_split_files(directory, rom);
    } else {
      write_file(directory / "source.img", rom);
    }
    ASSERT_EQ(mkfifo((directory / c.pipe).c_str(), 0600), 0);
    auto reader = std::async(std::launch::async, [&] {
      Bytes piped;
      const int fd = ::open((directory / c.pipe).c_str(), O_RDONLY);
      if (fd < 0) return piped;
      std::uint8_t chunk[4096];
      for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) {
        piped.insert(piped.end(), chunk, chunk + got);
        if (c.read_only > 0 && piped.size() >= c.read_only) break;
      }
      ::close(fd);
      return piped;
    });
    const auto result = run_tool(directory.path(), {std::string(c.mode) == "-c" ? "rom.img" : "source.img", c.mode});
    const Bytes piped = reader.get();
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.err, c.err);
    if (c.read_only == 0 && c.pipe == "rom.img") {
      EXPECT_TRUE(same_bytes(piped, rom));
    } else if (c.read_only == 0) {
      // The same split files as an extraction of the ROM into regular files.
      ScratchDirectory regular;
      extract_split_files(regular, rom);
      EXPECT_TRUE(same_bytes(piped, read_file(regular / REMOVED_DATA_FILE_NAME)));
      EXPECT_TRUE(same_bytes(read_file(directory / RAW_DATA_FILE_NAME), read_file(regular / RAW_DATA_FILE_NAME)));
    }
    EXPECT_EQ(leftovers(directory), std::vector<std::string>{});
  }
}

// A listing writes nothing, so it works where nothing may be written: a
// directory of another user's, read-only to this one, holding split files.
TEST(Targets, AListingWorksInADirectoryThatMayNotBeWritten) {
  if (!is_superuser()) GTEST_SKIP() << "needs the superuser, to run the tool as another user";
  ScratchDirectory directory;
  fs::permissions(directory.path(), fs::perms::all);
  write_file(directory / "rom.img", build_rom(small_plain_shape()));
  extract_split_files(directory, build_rom(plain_shape(5, 100)));
  ASSERT_EQ(chmod(directory.path().c_str(), 0555), 0);
  const auto before = contents(directory.path());

  const auto result = run_tool_in_shell(directory.path(), {"rom.img", "-l"}, as_user(USER, USER));
  EXPECT_EQ(result.exit_status, EXIT_OK);
  EXPECT_EQ(result.out, listing_lines(0x100, 130, 300));
  EXPECT_EQ(result.err, "");
  expect_unchanged(directory.path(), before);
  fs::permissions(directory.path(), fs::perms::all);
}

TEST(Targets, AnExistingTargetStaysWhatItWas) {
  const Bytes rom = build_rom(plain_shape(70, 256));
  struct Case {
    const char* what;
    std::function<void(const ScratchDirectory&)> make_target;  // of rom.img
    std::function<void(const ScratchDirectory&)> check;
  };
  const Case cases[] = {
      {"its permission bits",
       [](const ScratchDirectory& d) {
         write_file(d / "rom.img", Bytes(10, 0x42));
         fs::permissions(d / "rom.img", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
       },
       [&](const ScratchDirectory& d) {
         EXPECT_EQ(fs::status(d / "rom.img").permissions() & fs::perms::all,
                   fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
         EXPECT_TRUE(same_bytes(read_file(d / "rom.img"), rom));
       }},
      {"a symbolic link, whose file is replaced",
       [](const ScratchDirectory& d) {
         fs::create_directory(d / "roms");
         write_file(d / "roms" / "real.img", Bytes(10, 0x42));
         fs::create_symlink("roms/real.img", d / "rom.img");
       },
       [&](const ScratchDirectory& d) {
         EXPECT_TRUE(fs::is_symlink(d / "rom.img"));
         EXPECT_EQ(fs::read_symlink(d / "rom.img"), "roms/real.img");
         EXPECT_TRUE(same_bytes(read_file(d / "roms" / "real.img"), rom));
         // The lock is taken where the file is, and its lock file goes with
         // the run.
         std::vector<std::string> beside;
         for (const auto& entry : fs::directory_iterator(d / "roms"))
           beside.push_back(entry.path().filename().string());
         std::sort(beside.begin(), beside.end());
         EXPECT_EQ(beside, (std::vector<std::string>{"real.img"}));
       }},
      {"a symbolic link to no file, through which the file is made",
       [](const ScratchDirectory& d) { fs::create_symlink("made.img", d / "rom.img"); },
       [&](const ScratchDirectory& d) {
         EXPECT_TRUE(fs::is_symlink(d / "rom.img"));
         EXPECT_TRUE(same_bytes(read_file(d / "made.img"), rom));
       }},
      {"a device, written in place", [](const ScratchDirectory& d) { fs::create_symlink("/dev/null", d / "rom.img"); },
       [](const ScratchDirectory& d) {
         EXPECT_TRUE(fs::is_character_file(d / "rom.img"));
         EXPECT_TRUE(fs::is_character_file("/dev/null"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    extract_split_files(directory, rom);
    c.make_target(directory);
    const auto result = run_tool(directory.path(), {"rom.img", "-c"});
    EXPECT_EQ(result.exit_status, EXIT_OK);
    EXPECT_EQ(result.out, rebuild_lines(0x100));
    EXPECT_EQ(result.err, "");
    c.check(directory);
    EXPECT_EQ(leftovers(directory), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace imgfsrom::test
