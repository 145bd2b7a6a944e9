// What another account that may write a directory can and cannot do to a
// user's runs there, as a run of the tool meets it on POSIX: whatever it
// puts at the names of a commit's record or of a lock file is not the
// user's, steers nothing and blocks nothing; and what a commit cut short
// leaves is put right by what the files hold, after an edit, a replacement
// or a disk that comes back under other numbers.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "commit_record.h"
#include "disk_files.h"
#include "exit_status.h"
#include "expected_lines.h"
#include "file_systems_posix.h"
#include "platform.h"
#include "rom_builder.h"
#include "rom_layout.h"
#include "same_bytes.h"
#include "tool_process.h"
#include "tool_process_posix.h"

namespace imgfsrom::test {
namespace {

namespace fs = std::filesystem;

// What is at `path`, to tell afterwards that it was not touched: its kind,
// its owner, its names and, for a file, its bytes.
struct Planted {
  fs::file_type kind;
  uid_t owner;
  nlink_t links;
  Bytes bytes;
};
Planted planted_at(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  Planted planted{fs::symlink_status(path).type(), status.st_uid, status.st_nlink, {}};
  if (planted.kind == fs::file_type::regular && status.st_size < (1 << 20)) planted.bytes = read_file(path);
  return planted;
}
bool operator==(const Planted& a, const Planted& b) {
  return a.kind == b.kind && a.owner == b.owner && a.links == b.links && a.bytes == b.bytes;
}

// In a scratch directory that anyone may enter: `shared`, which anyone may
// write, with the sticky bit (as /tmp), and `home`, the user's own.
struct SharedPlaces {
  SharedPlaces() {
    fs::permissions(directory.path(), fs::perms::all);
    fs::create_directory(shared);
    fs::create_directory(home);
    EXPECT_EQ(chmod(shared.c_str(), 01777), 0);
    EXPECT_EQ(chown(home.c_str(), USER, USER), 0);
  }
  ScratchDirectory directory;
  const fs::path shared = directory / "shared";
  const fs::path home = directory / "home";
};

// The lock file that a case holds every byte of, or -1.
int held_lock = -1;

// A record's name beside `target`, as a run makes it.
std::string record_name(const std::string& target, std::uint64_t number) {
  return made_name(target + COMMIT_RECORD_MARK, number);
}

// What another account puts in a shared directory where the user has run
// -x and then runs -x, -c and -l, at a name that a record of the user's
// could have, or at the lock file's: none of it is the user's, so each run
// says once of each such name that it leaves it alone, goes on as it would
// have, and touches nothing of it nor any other file. In a directory that
// anyone may write with the sticky bit (as /tmp), another account cannot
// remove or rename the user's files, and the user's runs exclude each
// other through a lock of their own, which no one else can hold.
TEST(Accounts, WhatAnotherAccountPutsAtARecordsOrTheLocksNameSteersNothing) {
  if (!is_superuser()) GTEST_SKIP() << "needs the superuser, to run the tool as two other users";
  struct Case {
    const char* what;
    // Puts it in `shared` as the other account would, beside `victim`, a
    // file of the user's elsewhere; returns its name, or empty for one
    // that no run says anything of.
    std::string (*plant)(const fs::path& shared, const fs::path& victim);
  };
  const Case cases[] = {
      {"a hard link to the user's own ROM",
       [](const fs::path& shared, const fs::path&) {
         const std::string name = record_name(RAW_DATA_FILE_NAME, 1);
         fs::create_hard_link(shared / "rom.img", shared / name);
         return name;
       }},
      {"a copy of the user's own ROM, renamed to a record's name (as a group may without the sticky bit)",
       [](const fs::path& shared, const fs::path&) {
         const std::string name = record_name(RAW_DATA_FILE_NAME, 7);
         fs::copy_file(shared / "rom.img", shared / name);
         EXPECT_EQ(chown((shared / name).c_str(), USER, USER), 0);
         return name;
       }},
      {"a record of the other account's that names the user's files elsewhere",
       [](const fs::path& shared, const fs::path& victim) {
         const std::string name = record_name(RAW_DATA_FILE_NAME, 2);
         const std::string kept = made_name(RAW_DATA_FILE_NAME + std::string(OLD_FILE_MARK), 2);
         const std::string text = "imgfsrom commit record 2\ncommit 9\ndirectories 1\nentries 2\n" +
                                  std::to_string(victim.string().size()) + ":" + victim.string() +
                                  "\n0:\n0:\nnew 1 1\n"
                                  "old 0 0\n18:imgfs_raw_data.bin\n" +
                                  std::to_string(kept.size()) + ":" + kept + "\n0:\nnew 1 1\nold 0 0\n";
         write_file(shared / name, Bytes(text.begin(), text.end()));
         EXPECT_EQ(chown((shared / name).c_str(), OTHER_USER, OTHER_USER), 0);
         return name;
       }},
      {"a symbolic link to the user's file elsewhere",
       [](const fs::path& shared, const fs::path& victim) {
         const std::string name = record_name(RAW_DATA_FILE_NAME, 3);
         fs::create_symlink(victim, shared / name);
         EXPECT_EQ(::lchown((shared / name).c_str(), OTHER_USER, OTHER_USER), 0);
         return name;
       }},
      {"a named pipe",
       [](const fs::path& shared, const fs::path&) {
         const std::string name = record_name(RAW_DATA_FILE_NAME, 4);
         EXPECT_EQ(mkfifo((shared / name).c_str(), 0666), 0);
         EXPECT_EQ(chown((shared / name).c_str(), OTHER_USER, OTHER_USER), 0);
         return name;
       }},
      {"a directory",
       [](const fs::path& shared, const fs::path&) {
         const std::string name = record_name(REMOVED_DATA_FILE_NAME, 5);
         fs::create_directory(shared / name);
         EXPECT_EQ(chown((shared / name).c_str(), OTHER_USER, OTHER_USER), 0);
         return name;
       }},
      {"a huge file",
       [](const fs::path& shared, const fs::path&) {
         const std::string name = record_name(REMOVED_DATA_FILE_NAME, 6);
         write_file_at(shared / name, Bytes(1, 1), std::uint64_t{10} << 30);
         EXPECT_EQ(chown((shared / name).c_str(), OTHER_USER, OTHER_USER), 0);
         return name;
       }},
      {"junk at a name that no run makes",
       [](const fs::path& shared, const fs::path&) {
         const std::string name = RAW_DATA_FILE_NAME + std::string(COMMIT_RECORD_MARK) + "abcdef";
         write_file(shared / name, Bytes(100, 7));
         EXPECT_EQ(chown((shared / name).c_str(), OTHER_USER, OTHER_USER), 0);
         return name;
       }},
      {"a lock file that anyone may write, every byte of it held",
       [](const fs::path& shared, const fs::path&) {
         const fs::path lock = shared / LOCK_FILE_NAME;
         held_lock = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
         EXPECT_GE(held_lock, 0);
         EXPECT_EQ(fchmod(held_lock, 0666), 0);
         EXPECT_EQ(fchown(held_lock, OTHER_USER, OTHER_USER), 0);
         // By this process, which no run of the tool is, until the case
         // ends.
         struct flock all {};
         all.l_type = F_WRLCK;
         all.l_whence = SEEK_SET;
         EXPECT_EQ(fcntl(held_lock, F_SETLK, &all), 0);
         return std::string();
       }},
      {"a lock file that only the other account may write",
       [](const fs::path& shared, const fs::path&) {
         write_file(shared / LOCK_FILE_NAME, Bytes());
         EXPECT_EQ(chmod((shared / LOCK_FILE_NAME).c_str(), 0644), 0);
         EXPECT_EQ(chown((shared / LOCK_FILE_NAME).c_str(), OTHER_USER, OTHER_USER), 0);
         return std::string();
       }},
  };
  const Bytes rom = build_rom(plain_shape(70, 256));
  ScratchDirectory expected;
  extract_split_files(expected, rom);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SharedPlaces places;
    const fs::path& shared = places.shared;
    const fs::path& home = places.home;
    write_file(home / "precious", Bytes(10, 0x42));
    write_file(shared / "rom.img", rom);
    ASSERT_EQ(chown((shared / "rom.img").c_str(), USER, USER), 0);
    ASSERT_EQ(run_tool_in_shell(shared, {"rom.img", "-x"}, as_user(USER, USER)).exit_status, EXIT_OK);
    const std::string name = c.plant(shared, home / "precious");
    const Planted before = name.empty() ? Planted{} : planted_at(shared / name);

    for (const char* mode : {"-x", "-c", "-l"}) {
      SCOPED_TRACE(mode);
      const std::string target = std::string(mode) == "-c" ? "rebuilt.img" : "rom.img";
      const auto run = run_tool_in_shell(shared, {target, mode}, as_user(USER, USER));
      EXPECT_EQ(run.exit_status, EXIT_OK) << run.err;
      if (name.empty()) {
        EXPECT_EQ(run.err, "");
      } else {
        EXPECT_EQ(run.err.find("Warning: " + name + ": this is not the record of a commit of imgfsrom of yours ("), 0u)
            << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_TRUE(planted_at(shared / name) == before);
      }
    }
    EXPECT_TRUE(same_bytes(read_file(shared / "rebuilt.img"), rom));
    for (const char* split_file : {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}) {
      EXPECT_TRUE(same_bytes(read_file(shared / split_file), read_file(expected / split_file))) << split_file;
    }
    EXPECT_TRUE(same_bytes(read_file(home / "precious"), Bytes(10, 0x42)));
    EXPECT_TRUE(fs::exists(shared / "rom.img"));
    if (held_lock >= 0) ::close(held_lock);
    held_lock = -1;
  }
}

// In a folder that a group shares, another member's extraction was cut
// short between its two split files: a rebuild by the user from those
// files, which are the other member's, is refused, for they may be of two
// extractions, and the other member's record is left for their next run.
TEST(Accounts, ARebuildFromAnotherUsersSplitFilesCutShortIsRefused) {
  if (!is_superuser()) GTEST_SKIP() << "needs the superuser, to run the tool as two other users";
  ScratchDirectory old_pair;
  ScratchDirectory new_pair;
  extract_split_files(old_pair, build_rom(plain_shape(5, 100)));
  extract_split_files(new_pair, build_rom(plain_shape(70, 256)));
  ScratchDirectory directory;
  fs::permissions(directory.path(), fs::perms::all);
  const fs::path shared = directory / "team";
  fs::create_directory(shared);
  ASSERT_EQ(chown(shared.c_str(), 0, TEAM), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0770), 0);
  std::vector<CutOutput> cut;
  cut.push_back(
      {RAW_DATA_FILE_NAME, read_file(old_pair / RAW_DATA_FILE_NAME), read_file(new_pair / RAW_DATA_FILE_NAME), true});
  cut.push_back({REMOVED_DATA_FILE_NAME, read_file(old_pair / REMOVED_DATA_FILE_NAME),
                 read_file(new_pair / REMOVED_DATA_FILE_NAME), false});
  lay_out_cut_commit(shared, cut);
  std::string record;
  for (const auto& entry : fs::directory_iterator(shared)) {
    ASSERT_EQ(chown(entry.path().c_str(), OTHER_USER, TEAM), 0);
    if (entry.path().filename().string().find(COMMIT_RECORD_MARK) == std::string::npos) {
      ASSERT_EQ(chmod(entry.path().c_str(), 0640), 0);
    } else {
      record = entry.path().filename();
    }
  }
  const auto before = contents(shared);

  const auto run = run_tool_in_shell(shared, {"../rom.img", "-c"}, as_user(USER, USER, {TEAM}));
  EXPECT_EQ(run.exit_status, FAILED_EXIT_STATUS);
  EXPECT_EQ(run.out, "Creating mode\n");
  EXPECT_EQ(run.err, std::string(RAW_DATA_FILE_NAME) + ": a run of imgfsrom of user " + std::to_string(OTHER_USER) +
                         " was cut short while it put it in place, as " + record +
                         " says: it may not be of one extraction with the other split file; nothing was changed; a "
                         "run of theirs here puts it right\n");
  expect_unchanged(shared, before);
  EXPECT_FALSE(fs::exists(directory / "rom.img"));
}

// In a directory with the sticky bit another user's split files are read
// under the user's own lock, which does not keep their runs out: where one
// of theirs puts a new split file in place while a rebuild reads them (the
// rebuild is held as it writes its ROM to a named pipe that the test reads
// no further for a while), the rebuild finds it replaced, and ends with -1.
TEST(Accounts, ARebuildWhoseSplitFileIsReplacedWhileItReadsThemFails) {
  if (!is_superuser()) GTEST_SKIP() << "needs the superuser, to run the tool as two other users";
  const SharedPlaces places;
  const fs::path& shared = places.shared;
  const fs::path& home = places.home;
  ScratchDirectory made_by_them;
  extract_split_files(made_by_them, build_rom(plain_shape(300, 256)));
  ScratchDirectory other;
  extract_split_files(other, build_rom(plain_shape(300, 4096)));
  for (const char* name : {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}) {
    fs::rename(made_by_them / name, shared / name);
    ASSERT_EQ(chown((shared / name).c_str(), OTHER_USER, OTHER_USER), 0);
  }
  const fs::path rom = home / "rom.fifo";
  ASSERT_EQ(mkfifo(rom.c_str(), 0666), 0);
  ASSERT_EQ(chown(rom.c_str(), USER, USER), 0);
  auto run = std::async(std::launch::async, [&] {
    return run_tool_in_shell(shared, {rom.string(), "-c"}, as_user(USER, USER));
  });
  const int reader = ::open(rom.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // The first bytes of the ROM: the rebuild has opened its split files.
  std::vector<char> buffer(4096);
  ASSERT_GT(::read(reader, buffer.data(), buffer.size()), 0);
  // As the other user's extraction puts its new removed-data file in place.
  const fs::path made = shared / "made.bin";
  fs::copy_file(other / REMOVED_DATA_FILE_NAME, made);
  ASSERT_EQ(chown(made.c_str(), OTHER_USER, OTHER_USER), 0);
  fs::rename(made, shared / REMOVED_DATA_FILE_NAME);
  while (::read(reader, buffer.data(), buffer.size()) > 0) {
  }
  ::close(reader);
  const auto result = run.get();
  EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
  EXPECT_EQ(result.err, std::string(REMOVED_DATA_FILE_NAME) +
                            ": was replaced while the ROM was rebuilt from it: the ROM could be of two extractions\n");
}

// After a run was cut short between the two split files (kill -9), the user
// edits the new raw-data file in place: the next run touches no file, says
// what each holds and what to do, and rebuilds no ROM from the mixed pair.
TEST(Accounts, ACommitWhoseFileWasEditedAfterTheCutIsLeftAsItIs) {
  if (!has_command("strace")) GTEST_SKIP() << "needs strace, to stop the run at a chosen system call";
  ScratchDirectory directory;
  extract_split_files(directory, build_rom(plain_shape(5, 100)));
  write_file(directory / "new.img", build_rom(plain_shape(70, 256)));
  // The first rename gives the record its name, the second the new raw-data
  // file its.
  const auto cut =
      run_tool_in_shell(directory.path(), {"new.img", "-x"}, under_strace("-e inject=renameat:signal=SIGKILL:when=3"));
  ASSERT_NE(cut.exit_status, EXIT_OK);
  Bytes edited = read_file(directory / RAW_DATA_FILE_NAME);
  edited[100] ^= 0xFF;
  write_file(directory / RAW_DATA_FILE_NAME, edited);
  const auto before = contents(directory.path());

  const auto next = run_tool_in_shell(directory.path(), {"edited.img", "-c"}, "");
  EXPECT_EQ(next.exit_status, FAILED_EXIT_STATUS);
  EXPECT_EQ(next.out, "Creating mode\n");
  EXPECT_EQ(next.err.find("A run of imgfsrom was cut short while it put imgfs_raw_data.bin and "
                          "imgfs_removed_data_r5.bin in place, and the files have changed since; nothing was changed:\n"
                          "  imgfs_raw_data.bin holds a file that the commit did not write, changed or put there "
                          "since; "),
            0u)
      << next.err;
  EXPECT_NE(next.err.find("\nTo go on with the files as they are, remove imgfs_raw_data.bin.imgfsrom-commit-"),
            std::string::npos)
      << next.err;
  expect_unchanged(directory.path(), before);
  EXPECT_FALSE(fs::exists(directory / "edited.img"));
}

// A first extraction into a directory without split files, ended after both
// are in place but before its record goes; the user then puts an edited
// raw-data file in its place through a new file, as editors do. The next
// rebuild finds nothing of that commit left to undo, keeps both files as
// they are, and rebuilds from them: the removed-data file, the only copy of
// everything outside the IMGFS, stays.
TEST(Accounts, AFileReplacedAfterAFinishedCommitIsKept) {
  if (!has_command("strace")) GTEST_SKIP() << "needs strace, to stop the run at a chosen system call";
  const Bytes rom = build_rom(plain_shape(70, 256));
  ScratchDirectory directory;
  write_file(directory / "rom.img", rom);
  // With no old files, the first removal is the record's.
  const auto cut =
      run_tool_in_shell(directory.path(), {"rom.img", "-x"}, under_strace("-e inject=unlinkat:signal=SIGKILL:when=1"));
  ASSERT_NE(cut.exit_status, EXIT_OK);
  const Bytes removed = read_file(directory / REMOVED_DATA_FILE_NAME);
  Bytes edited = read_file(directory / RAW_DATA_FILE_NAME);
  edited[100] ^= 0xFF;
  write_file(directory / "edited.bin", edited);
  fs::rename(directory / "edited.bin", directory / RAW_DATA_FILE_NAME);

  const auto next = run_tool_in_shell(directory.path(), {"rebuilt.img", "-c"}, "");
  EXPECT_EQ(next.exit_status, EXIT_OK) << next.err;
  EXPECT_EQ(next.err,
            "A run of imgfsrom was cut short after it put imgfs_raw_data.bin and imgfs_removed_data_r5.bin "
            "in place, and nothing of it is left to do: the files stay as they are\n");
  EXPECT_TRUE(same_bytes(read_file(directory / REMOVED_DATA_FILE_NAME), removed));
  EXPECT_TRUE(same_bytes(read_file(directory / RAW_DATA_FILE_NAME), edited));
  // The ROM with the edited byte of its first sector, 256 bytes in.
  Bytes rebuilt = rom;
  rebuilt[256 + 100] ^= 0xFF;
  EXPECT_TRUE(same_bytes(read_file(directory / "rebuilt.img"), rebuilt));
  EXPECT_EQ(leftovers(directory.path()), std::vector<std::string>());
}

// A run cut short between the two split files on a card that is then
// unplugged and comes back under another device number (a loop-mounted
// image mounted again on another loop device; on exFAT through FUSE, with
// other inode numbers too): the next run knows the files by their names,
// sizes, times and bytes, and puts the old pair back.
TEST(Accounts, ACommitCutShortIsPutRightAfterTheDiskComesBackUnderOtherNumbers) {
  if (!is_superuser()) GTEST_SKIP() << "needs the superuser, to mount file systems";
  if (!has_command("strace")) GTEST_SKIP() << "needs strace, to stop the run at a chosen system call";
  struct Case {
    const char* type;
    const char* make;
    const char* options;
  };
  const Case cases[] = {
      {"ext4", "mkfs.ext4 -q -F", "rw"},
      {"exfat-fuse", "mkfs.exfat", "rw"},
  };
  const Bytes old_rom = build_rom(plain_shape(5, 100));
  const Bytes new_rom = build_rom(plain_shape(70, 256));
  std::string not_shown;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ScratchDirectory directory;
    ImageFileSystem card(directory / "card.img", directory / "card", c.make, c.type, c.options);
    if (!card.mounted()) {
      not_shown += std::string(not_shown.empty() ? "" : "; ") + card.why_not();
      continue;
    }
    const fs::path work = directory / "card";
    ScratchDirectory old_pair;
    extract_split_files(old_pair, old_rom);
    for (const char* name : {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}) fs::copy_file(old_pair / name, work / name);
    write_file(work / "new.img", new_rom);
    // Killed as the second new file takes its name.
    ASSERT_NE(run_tool_in_shell(work, {"new.img", "-x"}, under_strace("-e inject=renameat:signal=SIGKILL:when=3"))
                  .exit_status,
              EXIT_OK);
    struct stat before {};
    ASSERT_EQ(::stat(work.c_str(), &before), 0);
    ASSERT_TRUE(card.mount_again_elsewhere()) << card.why_not();
    struct stat after {};
    ASSERT_EQ(::stat(work.c_str(), &after), 0);
    EXPECT_NE(before.st_dev, after.st_dev);

    const auto next = run_tool_in_shell(work, {"rebuilt.img", "-c"}, "");
    EXPECT_EQ(next.exit_status, EXIT_OK) << next.err;
    EXPECT_EQ(next.err.find("A run of imgfsrom was cut short while it put imgfs_raw_data.bin and "
                            "imgfs_removed_data_r5.bin in place: the old files are back\n"),
              0u)
        << next.err;
    EXPECT_TRUE(same_bytes(read_file(work / "rebuilt.img"), old_rom));
    EXPECT_EQ(leftovers(work), std::vector<std::string>());
  }
  if (!not_shown.empty()) GTEST_SKIP() << not_shown;
}

}  // namespace
}  // namespace imgfsrom::test
