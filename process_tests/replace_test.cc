// How the tool replaces its outputs, run as a process on POSIX: a full file
// system, a target that may not be written, a run ended by a signal, and
// targets that are links, devices or pipes. Every earlier file is exactly as
// it was after a failure, and no temporary file is left but after SIGKILL.
#ifndef _WIN32
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "rom_builder.h"
#include "rom_layout.h"
#include "same_bytes.h"
#include "tool_process.h"

namespace imgfsrom {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::leftovers;
using test::read_file;
using test::RomShape;
using test::run_tool;
using test::same_bytes;
using test::ScratchDirectory;
using test::system_text;
using test::write_file;

const int FAILED = test::FAILED_EXIT_STATUS;

// A small file system of its own, mounted for the test's life; none where
// this test process may not mount one.
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& at, std::size_t kibibytes) : at_(at) {
    fs::create_directory(at_);
    const std::string options = "size=" + std::to_string(kibibytes) + "k";
    mounted_ = mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) umount(at_.c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST(Replace, AFullFileSystemUnderEachOutputLeavesTheOldOne) {
  struct Case {
    const char* what;
    const char* mode;
    RomShape shape;         // the ROM that the run extracts, or whose split files it rebuilds
    std::string full_file;  // the output that does not fit
    std::string out;
  };
  const std::string found = "Extracting mode\nSearching for imgfs signature ...\n";
  const Case cases[] = {
      {"the raw-data file", "-x", test::plain_shape(1200, 256), RAW_DATA_FILE_NAME,
       found + "Imgfs found at 00000100. Compression type LZX\nExtracting rom ...\n"},
      {"the removed-data file", "-x", test::plain_shape(2, 3 << 20), REMOVED_DATA_FILE_NAME,
       found + "Imgfs found at 00300000. Compression type LZX\n"},
      {"the ROM", "-c", test::plain_shape(700, 256), "rom.img", "Creating mode\nImgfs would start at 00000100\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    // 2 MiB: room for the earlier files and for the split files of the
    // rebuild, not for the new output.
    SmallFileSystem small(directory / "small", 2048);
    if (!small.mounted()) GTEST_SKIP() << "no file system can be mounted here: " << system_text(errno);
    const fs::path work = directory / "small";
    const Bytes rom = test::build_rom(c.shape);
    const Bytes old_rom = test::build_rom(test::plain_shape(3, 256));
    if (std::string(c.mode) == "-c") {
      write_file(directory / "source.img", rom);
      ASSERT_EQ(run_tool(work, {(directory / "source.img").string(), "-x"}).exit_status, 0);
      write_file(work / "rom.img", old_rom);
    } else {
      write_file(directory / "rom.img", rom);
      write_file(work / "old.img", old_rom);
      ASSERT_EQ(run_tool(work, {"old.img", "-x"}).exit_status, 0);
    }
    std::vector<std::pair<std::string, Bytes>> before;
    for (const auto& entry : fs::directory_iterator(work)) {
      before.emplace_back(entry.path().filename().string(), read_file(entry.path()));
    }

    const std::string rom_argument = std::string(c.mode) == "-c" ? "rom.img" : (directory / "rom.img").string();
    const auto result = run_tool(work, {rom_argument, c.mode});
    EXPECT_EQ(result.exit_status, FAILED);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.full_file + ": " + system_text(ENOSPC) + "\n");
    for (const auto& [name, bytes] : before) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(same_bytes(read_file(work / name), bytes));
    }
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(work)) ++files;
    EXPECT_EQ(files, before.size()) << "a temporary file is left";
  }
}

// Makes `path` a file that may not be written: immutable for the superuser,
// who may write any mode, else read-only. The reason it gives, or empty
// where it cannot be made so.
std::string make_unwritable(const fs::path& path) {
  if (geteuid() != 0) {
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    return system_text(EACCES);
  }
  const std::string command = "chattr +i '" + path.string() + "' 2>/dev/null";
  return std::system(command.c_str()) == 0 ? system_text(EPERM) : std::string();
}

void make_writable(const fs::path& path) {
  if (geteuid() == 0) {
    const std::string command = "chattr -i '" + path.string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "cannot make " << path << " writable again";
  }
}

TEST(Replace, ATargetThatMayNotBeWrittenIsRefusedAndLeftAsItWas) {
  struct Case {
    const char* what;
    const char* mode;
    std::string target;
    std::string out;
  };
  const Case cases[] = {
      {"extracting over a read-only removed-data file", "-x", REMOVED_DATA_FILE_NAME, "Extracting mode\n"},
      {"extracting over a read-only raw-data file", "-x", RAW_DATA_FILE_NAME, "Extracting mode\n"},
      {"creating over a read-only ROM", "-c", "old.img", "Creating mode\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    test::extract_split_files(directory, test::build_rom(test::plain_shape(3, 256)));
    write_file(directory / "old.img", test::build_rom(test::plain_shape(5, 100)));
    write_file(directory / "rom.img", test::build_rom(test::plain_shape(70, 256)));
    std::vector<std::pair<std::string, Bytes>> before;
    for (const char* name : {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME, "old.img"}) {
      before.emplace_back(name, read_file(directory / name));
    }
    const std::string reason = make_unwritable(directory / c.target);
    if (reason.empty()) GTEST_SKIP() << "no file can be made unwritable here";

    const auto result = run_tool(directory.path(), {std::string(c.mode) == "-c" ? "old.img" : "rom.img", c.mode});
    make_writable(directory / c.target);
    EXPECT_EQ(result.exit_status, FAILED);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.target + ": " + reason + "\n");
    for (const auto& [name, bytes] : before) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(same_bytes(read_file(directory / name), bytes));
    }
    EXPECT_EQ(leftovers(directory), std::vector<std::string>{});
  }
}

// Starts the tool in `directory` with its streams on /dev/null.
pid_t start_tool(const fs::path& directory, const std::vector<std::string>& arguments) {
  const pid_t child = fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || chdir(directory.c_str()) != 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) {
      _exit(126);
    }
    std::vector<char*> argv;
    std::string tool = test::tool_path();
    argv.push_back(tool.data());
    std::vector<std::string> copies = arguments;
    for (auto& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return child;
}

// Waits, for at most a minute, until the run has made the temporary file of
// one output at least; the run is then held by the pipe it reads.
bool wait_for_a_temporary(const ScratchDirectory& directory) {
  for (int tries = 0; tries < 6000; ++tries) {
    if (!leftovers(directory).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The input that a run reads is a named pipe that the test feeds half of the
// file and then holds open, so that the signal comes while the run is under
// way, wherever the machine is.
TEST(Replace, ARunEndedBySignalLeavesTheOldFiles) {
  struct Case {
    const char* what;
    const char* mode;
    int signal_number;
    bool leaves_its_temporary;  // SIGKILL cannot be caught
  };
  const Case cases[] = {
      {"a rebuild, SIGINT", "-c", SIGINT, false},     {"a rebuild, SIGTERM", "-c", SIGTERM, false},
      {"a rebuild, SIGHUP", "-c", SIGHUP, false},     {"a rebuild, SIGKILL", "-c", SIGKILL, true},
      {"an extraction, SIGINT", "-x", SIGINT, false}, {"an extraction, SIGKILL", "-x", SIGKILL, true},
  };
  const Bytes rom = test::build_rom(test::plain_shape(300, 256));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    test::extract_split_files(directory, rom);
    const Bytes old_rom = test::build_rom(test::plain_shape(5, 100));
    write_file(directory / "rom.img", old_rom);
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

    const pid_t tool = start_tool(directory.path(), {rebuild ? "rom.img" : "piped.img", c.mode});
    const int feed = ::open(piped.c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    const std::size_t half = fed.size() / 2;
    EXPECT_EQ(::write(feed, fed.data(), half), static_cast<ssize_t>(half));
    EXPECT_TRUE(wait_for_a_temporary(directory));
    kill(tool, c.signal_number);
    int status = 0;
    ASSERT_EQ(waitpid(tool, &status, 0), tool);
    ::close(feed);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number);

    for (const auto& [name, bytes] : before) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(same_bytes(read_file(directory / name), bytes));
    }
    EXPECT_EQ(leftovers(directory).empty(), !c.leaves_its_temporary);
  }
}

TEST(Replace, AnExistingTargetStaysWhatItWas) {
  const Bytes rom = test::build_rom(test::plain_shape(70, 256));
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
         std::vector<std::string> beside;
         for (const auto& entry : fs::directory_iterator(d / "roms"))
           beside.push_back(entry.path().filename().string());
         EXPECT_EQ(beside, std::vector<std::string>{"real.img"});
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
    test::extract_split_files(directory, rom);
    c.make_target(directory);
    const auto result = run_tool(directory.path(), {"rom.img", "-c"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "Creating mode\nImgfs would start at 00000100\nRom created OK!\n");
    EXPECT_EQ(result.err, "");
    c.check(directory);
    EXPECT_EQ(leftovers(directory), std::vector<std::string>{});
  }
}

// A named pipe as the ROM: written in place, read whole by its reader.
TEST(Replace, ANamedPipeTargetIsWrittenInPlace) {
  const Bytes rom = test::build_rom(test::plain_shape(70, 256));
  ScratchDirectory directory;
  test::extract_split_files(directory, rom);
  ASSERT_EQ(mkfifo((directory / "rom.img").c_str(), 0600), 0);
  Bytes piped;
  std::thread reader([&] {
    const int fd = ::open((directory / "rom.img").c_str(), O_RDONLY);
    if (fd < 0) return;
    std::uint8_t chunk[65536];
    for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) piped.insert(piped.end(), chunk, chunk + got);
    ::close(fd);
  });
  const auto result = run_tool(directory.path(), {"rom.img", "-c"});
  reader.join();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(same_bytes(piped, rom));
  EXPECT_EQ(leftovers(directory), std::vector<std::string>{});
}

}  // namespace
}  // namespace imgfsrom
#endif
