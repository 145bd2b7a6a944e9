// How the tool replaces its outputs at the edges that a POSIX system shows,
// run as a process: a full file system, where no new file can be made,
// a run ended by a signal, links and devices as targets, links that the
// kernel guards, a pair of split files that cannot both be put in place, two runs
// at once, pipes read whole or left by their reader,
// the rights of a replaced or new file, the files a run cannot remove and
// names with what they hold, the syncs before a name, closed standard
// streams and limits. Many of these need the superuser (to mount, to set
// the kernel's link rules, to run the tool as other users, to make a
// directory append-only) or strace; without, they are skipped.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "disk_files.h"
#include "expected_lines.h"
#include "file_systems_posix.h"
#include "platform.h"
#include "platform_features.h"
#include "posix_process.h"
#include "rom_builder.h"
#include "rom_layout.h"
#include "same_bytes.h"
#include "tool_process_posix.h"

namespace imgfsrom::test {
namespace {

namespace fs = std::filesystem;

// The files of a run's temporary names in `directory`, by the output each
// was made for: `left[name]` for the target `name`.
std::map<std::string, std::string> left_by_target(const fs::path& directory) {
  std::map<std::string, std::string> left;
  for (const std::string& name : leftovers(directory)) {
    const std::size_t mark = std::min(name.find(PARTIAL_OUTPUT_MARK), name.find(OLD_FILE_MARK));
    left[name.substr(0, mark)] = name;
  }
  return left;
}

// Sets a kernel setting for the test's life and then puts the old value
// back; where it cannot be set, set() says so.
class KernelSetting {
 public:
  explicit KernelSetting(std::string path) : path_(std::move(path)) { std::ifstream(path_) >> old_; }
  ~KernelSetting() {
    if (changed_) std::ofstream(path_) << old_;
  }
  KernelSetting(const KernelSetting&) = delete;
  KernelSetting& operator=(const KernelSetting&) = delete;
  bool set(const std::string& value) {
    if (old_.empty()) return false;
    std::ofstream(path_) << value;
    std::string now;
    std::ifstream(path_) >> now;
    changed_ = now == value;
    return changed_ || old_ == value;
  }

 private:
  std::string path_;
  std::string old_;
  bool changed_ = false;
};

using Mounts = std::vector<std::shared_ptr<SmallFileSystem>>;

const std::string& EXTRACTING = EXTRACTING_MODE_LINE;

TEST(Outputs, AnExistingFileIsRefusedWhereNoNewFileCanBeMadeBesideIt) {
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
       "-c", long_name, "", creation_lines(0x100, CreationEnd::start_found),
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

// A link that another user planted in a sticky directory open to all: the
// kernel refuses to follow it for a write, and so does the tool, with the
// kernel's reason; the file it names is left as it was.
TEST(Outputs, ALinkIsFollowedOnlyWhereTheKernelAllowsIt) {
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

// A listing writes nothing, so it works where nothing may be written: a
// directory of another user's, read-only to this one, holding split files.
TEST(Outputs, AListingWorksInADirectoryThatMayNotBeWritten) {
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

// In a sticky directory the user may write another user's file open to all
// but not rename over it: the removed-data file cannot be put in place, so
// the raw-data file, put in place first, goes back.
TEST(Outputs, BothSplitFilesArePutInPlaceOrNeither) {
  if (!is_superuser()) GTEST_SKIP() << "needs the superuser, to run the tool as two other users";
  KernelSetting protected_regular("/proc/sys/fs/protected_regular");
  protected_regular.set("0");
  ScratchDirectory directory;
  fs::permissions(directory.path(), fs::perms::all);
  const fs::path shared = directory / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  write_file(directory / "rom.img", build_rom(plain_shape(70, 256)));
  extract_split_files(directory, build_rom(plain_shape(5, 100)));
  for (const char* name : {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}) {
    fs::rename(directory / name, shared / name);
    ASSERT_EQ(chmod((shared / name).c_str(), 0666), 0);
  }
  ASSERT_EQ(chown((shared / RAW_DATA_FILE_NAME).c_str(), USER, USER), 0);
  ASSERT_EQ(chown((shared / REMOVED_DATA_FILE_NAME).c_str(), OTHER_USER, OTHER_USER), 0);
  const auto before = contents(shared);

  const auto result = run_tool_in_shell(shared, {"../rom.img", "-x"}, as_user(USER, USER));
  EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
  EXPECT_EQ(result.out, extraction_lines(0x100, ExtractionEnd::sectors_read));
  EXPECT_EQ(result.err, std::string(REMOVED_DATA_FILE_NAME) + ": " + system_text(EPERM) + "; nothing was changed\n");
  expect_unchanged(shared, before);
}

// Each run's pair is one ROM's: the second run waits for the first, and its
// round-trip check reads only its own files.
TEST(Outputs, TwoExtractionsAtOnceNeverMixTheirFiles) {
  ScratchDirectory directory;
  const Bytes first = build_rom(plain_shape(600, 256));
  const Bytes second = build_rom(plain_shape(900, 4096));
  write_file(directory / "first.img", first);
  write_file(directory / "second.img", second);
  std::vector<std::pair<Bytes, Bytes>> pairs;
  for (const char* name : {"first.img", "second.img"}) {
    ScratchDirectory alone;
    fs::copy_file(directory / name, alone / name);
    ASSERT_EQ(run_tool(alone.path(), {name, "-x"}).exit_status, EXIT_OK);
    pairs.emplace_back(read_file(alone / RAW_DATA_FILE_NAME), read_file(alone / REMOVED_DATA_FILE_NAME));
  }
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    auto other = std::async(std::launch::async, [&] { return run_tool(directory.path(), {"second.img", "-x"}); });
    const auto one = run_tool(directory.path(), {"first.img", "-x"});
    const auto two = other.get();
    EXPECT_EQ(one.exit_status, EXIT_OK);
    EXPECT_EQ(two.exit_status, EXIT_OK);
    const std::vector<std::string> split_files = {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME};
    EXPECT_TRUE(one.err.empty() || is_waiting_line(one.err, split_files, lock_file_of("."))) << one.err;
    EXPECT_TRUE(two.err.empty() || is_waiting_line(two.err, split_files, lock_file_of("."))) << two.err;
    const std::pair<Bytes, Bytes> left(read_file(directory / RAW_DATA_FILE_NAME),
                                       read_file(directory / REMOVED_DATA_FILE_NAME));
    EXPECT_TRUE(left == pairs[0] || left == pairs[1]) << "the split files are of two ROMs";
  }
  EXPECT_EQ(leftovers(directory), std::vector<std::string>{});
}

// A named pipe is written in place; a reader that leaves early ends the run
// with the pipe named, and the split files of an extraction into pipes are
// read by their readers whole, without the tool reading them again.
TEST(Outputs, ANamedPipeIsWrittenInPlaceAndAReaderThatLeavesEndsTheRun) {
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
      EXPECT_EQ(piped.size() + read_file(directory / RAW_DATA_FILE_NAME).size(), rom.size());
    }
    EXPECT_EQ(leftovers(directory), std::vector<std::string>{});
  }
}

TEST(Outputs, AFullFileSystemUnderEachOutputLeavesTheOldOne) {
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
      {"the ROM", "-c", plain_shape(700, 256), "rom.img", creation_lines(0x100, CreationEnd::start_found)},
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

// Starts the tool in `directory` with its streams on /dev/null, after
// `limits` (shell commands), and without a core file: SIGQUIT and SIGXCPU
// would leave one beside the outputs where the system dumps into the
// working directory.
pid_t start_tool(const fs::path& directory, const std::vector<std::string>& arguments, const std::string& limits) {
  return start_tool_in_shell(directory, arguments, "ulimit -c 0; " + limits);
}

// Waits, for at most a minute, until the run has made the temporary files
// of `count` outputs at least; the run is then held by the pipe it reads.
bool wait_for_a_temporary(const fs::path& directory, std::size_t count = 1) {
  for (int tries = 0; tries < 6000; ++tries) {
    if (leftovers(directory).size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Writes `chunk` to the pipe `feed` again and again until its reader has
// gone, which a write then says with EPIPE (SIGPIPE is ignored meanwhile);
// false where the reader is still there after 256 GiB.
bool feed_until_the_reader_goes(int feed, const Bytes& chunk) {
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGPIPE, &ignore, &before) != 0) return false;
  bool gone = false;
  for (std::uint64_t fed = 0; fed < (std::uint64_t{256} << 30);) {
    const ssize_t put = ::write(feed, chunk.data(), chunk.size());
    if (put >= 0) {
      fed += static_cast<std::uint64_t>(put);
    } else if (errno != EINTR) {
      gone = errno == EPIPE;
      break;
    }
  }
  return sigaction(SIGPIPE, &before, nullptr) == 0 && gone;
}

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
TEST(Outputs, ARunEndedBySignalLeavesTheOldFiles) {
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
TEST(Outputs, ARunEndedBySignalNamesThePartialFilesItCannotRemove) {
  if (!is_superuser()) GTEST_SKIP() << "needs the superuser, to make a directory append-only";
  ScratchDirectory directory;
  const fs::path work = directory / "work";
  fs::create_directory(work);
  AppendOnlyDirectory append_only(work);
  if (!append_only.set()) GTEST_SKIP() << "no append-only directory can be made here";
  const fs::path piped = directory / "piped.img";
  ASSERT_EQ(mkfifo(piped.c_str(), 0600), 0);
  const fs::path err = directory / "err.txt";
  const pid_t tool = start_process({tool_path(), "../piped.img", "-x"}, work, {"/dev/null", "/dev/null", err.string()});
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

TEST(Outputs, AnExistingTargetStaysWhatItWas) {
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
         // The lock is taken where the file is, and its lock file stays there.
         std::vector<std::string> beside;
         for (const auto& entry : fs::directory_iterator(d / "roms"))
           beside.push_back(entry.path().filename().string());
         std::sort(beside.begin(), beside.end());
         EXPECT_EQ(beside, (std::vector<std::string>{LOCK_FILE_NAME, "real.img"}));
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
    EXPECT_EQ(result.out, creation_lines(0x100));
    EXPECT_EQ(result.err, "");
    c.check(directory);
    EXPECT_EQ(leftovers(directory), std::vector<std::string>{});
  }
}

// What `getfacl` shows of a file's rights, without its name.
std::string access_control_list(const fs::path& path) {
  const std::string listing = path.string() + ".acl";
  const std::string command =
      "getfacl --omit-header --numeric " + shell_quoted(path.string()) + " >" + shell_quoted(listing) + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) return "getfacl failed";
  const std::string text = read_text(listing);
  fs::remove(listing);
  return text;
}

TEST(Outputs, AReplacedFileKeepsItsRightsAndANewFileGetsTheShells) {
  if (!shell("command -v setfacl && command -v getfacl")) GTEST_SKIP() << "needs setfacl and getfacl (the acl package)";
  const Bytes rom = build_rom(plain_shape(70, 256));
  struct Case {
    const char* what;
    bool needs_superuser;
    std::function<void(const ScratchDirectory&)> make;  // the split files, or none, and the directory
    std::string before;                                 // what runs the tool
    std::function<void(const ScratchDirectory&)> check;
    // The row needs the extended attributes, where the ACL is, copied.
    bool attributes_copied = false;
  };
  const Case cases[] = {
      {"an ACL entry of a replaced file", false,
       [&](const ScratchDirectory& d) {
         extract_split_files(d, build_rom(plain_shape(3, 256)));
         shell("setfacl -m u:" + std::to_string(OTHER_USER) + ":--- " + (d / RAW_DATA_FILE_NAME).string());
       },
       "",
       [&](const ScratchDirectory& d) {
         const std::string acl = access_control_list(d / RAW_DATA_FILE_NAME);
         EXPECT_NE(acl.find("user:" + std::to_string(OTHER_USER) + ":---"), std::string::npos) << acl;
       },
       true},
      {"the group of another user's file, where only the group may be kept", true,
       [&](const ScratchDirectory& d) {
         extract_split_files(d, build_rom(plain_shape(3, 256)));
         for (const char* name : {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}) {
           ASSERT_EQ(chown((d / name).c_str(), OTHER_USER, TEAM), 0);
           ASSERT_EQ(chmod((d / name).c_str(), 0660), 0);
         }
         ASSERT_EQ(chown(d.path().c_str(), 0, TEAM), 0);
         ASSERT_EQ(chmod(d.path().c_str(), 0775), 0);
       },
       as_user(USER, USER, {TEAM}),
       [&](const ScratchDirectory& d) {
         for (const char* name : {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}) {
           SCOPED_TRACE(name);
           struct stat status;
           ASSERT_EQ(::stat((d / name).c_str(), &status), 0);
           EXPECT_EQ(status.st_uid, USER);
           EXPECT_EQ(status.st_gid, TEAM);
           EXPECT_EQ(status.st_mode & 07777, 0660u);
         }
       }},
      {"a new file under a directory's default ACL, as the shell makes one", false,
       [&](const ScratchDirectory& d) {
         shell("setfacl -d -m u:" + std::to_string(OTHER_USER) + ":rw " + d.path().string());
         shell("echo made by the shell >" + (d / "shell.txt").string());
       },
       "",
       [&](const ScratchDirectory& d) {
         const std::string by_the_shell = access_control_list(d / "shell.txt");
         EXPECT_NE(by_the_shell.find("user:" + std::to_string(OTHER_USER) + ":rw-"), std::string::npos) << by_the_shell;
         EXPECT_EQ(access_control_list(d / RAW_DATA_FILE_NAME), by_the_shell);
         EXPECT_EQ(access_control_list(d / REMOVED_DATA_FILE_NAME), by_the_shell);
       }},
  };
  std::string passed_over;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_superuser && !is_superuser()) continue;
    if (c.attributes_copied && !IMGFSROM_HAVE_LINUX_XATTR) {
      passed_over += std::string(passed_over.empty() ? "" : "; ") + c.what;
      continue;
    }
    ScratchDirectory directory;
    write_file(directory.path().string() + ".rom", rom);
    c.make(directory);
    // A file system without ACLs cannot show them.
    if (access_control_list(directory.path()).find("getfacl failed") != std::string::npos) {
      GTEST_SKIP() << "no ACLs here";
    }
    const auto result = run_tool_in_shell(directory.path(), {directory.path().string() + ".rom", "-x"}, c.before);
    fs::remove(directory.path().string() + ".rom");
    EXPECT_EQ(result.exit_status, EXIT_OK) << result.err;
    c.check(directory);
  }
  if (!passed_over.empty()) {
    GTEST_SKIP() << "this build copies no extended attributes, where the ACL is (it has not Linux's xattr calls, or "
                    "IMGFSROM_LINUX_EXTRAS is off); passed over: "
                 << passed_over;
  }
}

// Every file that a run leaves behind is named, with what it holds: in an
// append-only directory (chattr +a), where files can be made but none
// removed or renamed, the new files that cannot take their targets' places;
// and, where strace makes unlinkat fail, the old files that cannot be
// dropped once the new ones are in place, named through a link by the path
// of the directory they are in.
TEST(Outputs, EveryFileThatARunLeavesIsNamedWithWhatItHolds) {
  if (!is_superuser()) GTEST_SKIP() << "needs the superuser, to make a directory append-only";
  const std::string stays = "; it could not be removed (" + system_text(EPERM) + ")\n";
  struct Case {
    const char* what;
    const char* mode;
    bool old_targets;    // the outputs' targets exist before the run
    bool append_only;    // the run's directory
    std::string traced;  // where not empty: run under strace with these options
    bool through_link;   // rom.img is a link to roms/real.img beside the run's directory
    int exit_status;
    std::string out;
    // Standard error, from the names of the files left as messages show
    // them, by target.
    std::function<std::string(std::map<std::string, std::string>& left)> err;
    // The run needs to see that a directory is append-only (FS_IOC_GETFLAGS),
    // which a build without it does not: the old file's second name stays.
    bool flags_seen = false;
  };
  const std::string raw = RAW_DATA_FILE_NAME;
  const std::string removed = REMOVED_DATA_FILE_NAME;
  const Case cases[] = {
      {"an extraction over split files in an append-only directory", "-x", true, true, "", false, FAILED_EXIT_STATUS,
       extraction_lines(0x100, ExtractionEnd::sectors_read),
       [&](std::map<std::string, std::string>& left) {
         return raw + ": " + system_text(EPERM) + "; nothing was changed\n" + left[raw] + ": the whole new " + raw +
                " is left here" + stays + left[removed] + ": the whole new " + removed + " is left here" + stays;
       },
       true},
      {"a new ROM in an append-only directory", "-c", false, true, "", false, FAILED_EXIT_STATUS,
       creation_lines(0x100, CreationEnd::start_found),
       [&](std::map<std::string, std::string>& left) {
         return "rom.img: " + system_text(EPERM) + "\n" + left["rom.img"] + ": the whole new rom.img is left here" +
                stays;
       }},
      {"old split files that cannot be dropped", "-x", true, false, "-e inject=unlinkat:error=EPERM", false, EXIT_OK,
       extraction_lines(0x100),
       [&](std::map<std::string, std::string>& left) {
         return "Warning: " + left[raw] + ": the old " + raw + " is kept here" + stays + "Warning: " + left[removed] +
                ": the old " + removed + " is kept here" + stays;
       }},
      {"an old ROM that cannot be dropped", "-c", true, false, "-e inject=unlinkat:error=EPERM", false, EXIT_OK,
       creation_lines(0x100),
       [&](std::map<std::string, std::string>& left) {
         return "Warning: " + left["rom.img"] + ": the old rom.img is kept here" + stays;
       }},
      {"an old ROM through a link into another directory that cannot be dropped", "-c", true, false,
       "-e inject=unlinkat:error=EPERM", true, EXIT_OK, creation_lines(0x100),
       [&](std::map<std::string, std::string>& left) {
         return "Warning: " + left["real.img"] + ": the old rom.img is kept here" + stays;
       }},
  };
  const Bytes rom = build_rom(plain_shape(70, 256));
  const Bytes old_rom = build_rom(plain_shape(3, 256));
  ScratchDirectory expected;
  extract_split_files(expected, rom);
  std::string passed_over;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.traced.empty() && !has_command("strace")) GTEST_SKIP() << "needs strace";
    if (c.flags_seen && !IMGFSROM_HAVE_FS_IOC_GETFLAGS) {
      passed_over += std::string(passed_over.empty() ? "" : "; ") + c.what;
      continue;
    }
    ScratchDirectory directory;
    const fs::path work = directory / "work";
    fs::create_directory(work);
    write_file(directory / "rom.img", rom);
    const bool rebuild = std::string(c.mode) == "-c";
    if (rebuild || c.old_targets) extract_split_files(directory, rebuild ? rom : old_rom);
    for (const char* name : {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}) {
      if (fs::exists(directory / name)) fs::rename(directory / name, work / name);
    }
    // Where the targets are.
    const fs::path where = c.through_link ? directory / "roms" : work;
    if (c.through_link) {
      fs::create_directory(where);
      fs::create_symlink("../roms/real.img", work / "rom.img");
    }
    if (rebuild && c.old_targets) write_file(where / (c.through_link ? "real.img" : "rom.img"), old_rom);
    const auto before = contents(where);
    AppendOnlyDirectory append_only(work);
    if (c.append_only && !append_only.set()) GTEST_SKIP() << "no append-only directory can be made here";

    const auto result = run_tool_in_shell(work, {rebuild ? "rom.img" : "../rom.img", c.mode},
                                          c.traced.empty() ? "" : under_strace(c.traced));
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.out, c.out);
    const auto left = left_by_target(where);
    std::map<std::string, std::string> shown;
    for (const auto& [target, name] : left)
      shown[target] = c.through_link ? (fs::canonical(where) / name).string() : name;
    EXPECT_EQ(result.err, c.err(shown));
    // What each file left holds, and what is in the targets' places: the
    // old files kept after a run that put the new ones in place, the new
    // ones left after a run that put none.
    std::map<std::string, Bytes> new_bytes = {{"rom.img", rom}, {"real.img", rom}};
    for (const char* name : {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}) new_bytes[name] = read_file(expected / name);
    for (const auto& [target, name] : left) {
      SCOPED_TRACE(name);
      const auto was =
          std::find_if(before.begin(), before.end(), [&](const auto& file) { return file.first == target; });
      if (c.exit_status == EXIT_OK) {
        ASSERT_NE(was, before.end());
        EXPECT_TRUE(same_bytes(read_file(where / name), was->second));
        EXPECT_TRUE(same_bytes(read_file(where / target), new_bytes[target]));
      } else {
        EXPECT_TRUE(same_bytes(read_file(where / name), new_bytes[target]));
        EXPECT_EQ(fs::exists(where / target), was != before.end());
        if (was != before.end()) {
          EXPECT_TRUE(same_bytes(read_file(where / target), was->second));
        }
      }
    }
    EXPECT_EQ(left.size(), rebuild ? 1u : 2u);
  }
  if (!passed_over.empty()) {
    GTEST_SKIP() << "this build cannot see that a directory is append-only (it has no FS_IOC_GETFLAGS, or "
                    "IMGFSROM_LINUX_EXTRAS is off); passed over: "
                 << passed_over;
  }
}

// A system call as a line of strace shows it: its name, its arguments as
// written, and what it returned.
struct SystemCall {
  std::string name;
  std::vector<std::string> arguments;
  std::string result;
};

// The call on `line` (`PID name(argument, ...) = result`); false for a line
// that holds none.
bool parse_system_call(const std::string& line, SystemCall* call) {
  const std::size_t open = line.find('(');
  const std::size_t equals = line.rfind(" = ");
  const std::size_t close = equals == std::string::npos ? equals : line.rfind(')', equals);
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  const std::size_t space = line.find_last_of(' ', open);
  const std::size_t start = space == std::string::npos ? 0 : space + 1;
  call->name = line.substr(start, open - start);
  const std::string arguments = line.substr(open + 1, close - open - 1);
  call->arguments.clear();
  for (std::size_t at = 0;;) {
    const std::size_t comma = arguments.find(", ", at);
    call->arguments.push_back(arguments.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 2;
  }
  const std::string after = line.substr(equals + 3);
  call->result = after.substr(0, after.find(' '));
  return true;
}

// Every output is on the disk before its name: strace shows that each
// temporary file's bytes are synced before it takes its target's name, and
// its directory after, for a new target as for a replaced one.
TEST(Outputs, EveryOutputIsSyncedBeforeItTakesItsName) {
  if (!has_command("strace")) GTEST_SKIP() << "needs strace";
  struct Case {
    const char* what;
    const char* mode;
    bool old_targets;
  };
  const Case cases[] = {
      {"a new ROM", "-c", false},
      {"a replaced ROM", "-c", true},
      {"new split files", "-x", false},
      {"replaced split files", "-x", true},
  };
  const Bytes rom = build_rom(plain_shape(70, 256));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    const bool rebuild = std::string(c.mode) == "-c";
    write_file(directory.path().string() + ".rom", rom);
    if (rebuild) extract_split_files(directory, rom);
    if (c.old_targets) {
      write_file(directory / "rom.img", Bytes(10, 0x42));
      if (!rebuild) extract_split_files(directory, build_rom(plain_shape(3, 256)));
    }
    const fs::path trace = directory.path().string() + ".trace";
    const auto result =
        run_tool_in_shell(directory.path(), {rebuild ? "rom.img" : directory.path().string() + ".rom", c.mode},
                          under_strace("-e trace=openat,fsync,fdatasync,rename,renameat,renameat2", trace));
    const std::string calls = read_text(trace);
    fs::remove(trace);
    fs::remove(directory.path().string() + ".rom");
    EXPECT_EQ(result.exit_status, EXIT_OK) << result.err;

    // Each temporary file's steps, by the line they are on.
    struct Steps {
      std::string fd;
      std::size_t made = 0, synced = 0, renamed = 0, directory_synced = 0;
      std::string directory;
    };
    std::map<std::string, Steps> outputs;  // by target
    std::istringstream lines(calls);
    std::string line;
    for (std::size_t number = 1; std::getline(lines, line); ++number) {
      SystemCall call;
      if (!parse_system_call(line, &call) || call.result.empty() || call.result[0] == '-') continue;
      // The target whose temporary file argument `index` names, or none.
      const auto temporary_of = [&](std::size_t index) {
        if (call.arguments.size() <= index) return std::string();
        const std::string& name = call.arguments[index];
        const std::size_t mark = name.find(PARTIAL_OUTPUT_MARK);
        return mark == std::string::npos || mark < 1 ? std::string() : name.substr(1, mark - 1);
      };
      if (call.name == "openat" && !temporary_of(1).empty() && call.arguments.size() > 2 &&
          call.arguments[2].find("O_CREAT") != std::string::npos) {
        outputs[temporary_of(1)] = {call.result, number, 0, 0, 0, call.arguments[0]};
      } else if (call.name.compare(0, 6, "rename") == 0 && outputs.count(temporary_of(1)) != 0) {
        if (outputs[temporary_of(1)].renamed == 0) outputs[temporary_of(1)].renamed = number;
      } else if ((call.name == "fsync" || call.name == "fdatasync") && call.arguments.size() == 1) {
        for (auto& [target, steps] : outputs) {
          if (call.arguments[0] == steps.fd && steps.synced == 0 && steps.renamed == 0) steps.synced = number;
          if (call.arguments[0] == steps.directory && steps.renamed != 0 && steps.directory_synced == 0) {
            steps.directory_synced = number;
          }
        }
      }
    }
    const std::vector<std::string> targets = rebuild
                                                 ? std::vector<std::string>{"rom.img"}
                                                 : std::vector<std::string>{RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME};
    EXPECT_EQ(outputs.size(), targets.size()) << calls;
    for (const std::string& target : targets) {
      SCOPED_TRACE(target);
      const Steps& steps = outputs[target];
      EXPECT_GT(steps.made, 0u) << calls;
      EXPECT_GT(steps.synced, steps.made) << calls;
      EXPECT_GT(steps.renamed, steps.synced) << calls;
      EXPECT_GT(steps.directory_synced, steps.renamed) << calls;
    }
  }
}

// Closed standard streams, a standard output that cannot be written, and a
// file-size limit: the exit status says whether files were replaced.
TEST(Outputs, TheExitStatusSaysWhetherTheFilesWereReplaced) {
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
      EXPECT_EQ(read_file(directory / RAW_DATA_FILE_NAME).size() + read_file(directory / REMOVED_DATA_FILE_NAME).size(),
                rom.size());
    }
    EXPECT_EQ(leftovers(directory), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace imgfsrom::test
