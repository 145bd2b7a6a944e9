// The runs the tool refuses, run as a process: a wrong command line, a ROM
// named like a mode, a ROM that is one of the split files, split files that
// are one file, standard streams that go to the run's own files, a target
// that may not be written, a raw-data file of other sectors than the
// removed-data file has trailers for. Each is refused before the run
// changes anything: the failed exit status, the reason, and the files that
// the run would read or write as they were. What only one system refuses
// is in refusals_posix_test.cc (streams that the shell sends to the run's
// own files) and refusals_windows_test.cc (files held open by other
// programs, and device names).
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "disk_files.h"
#include "expected_lines.h"
#include "messages.h"
#include "rom_builder.h"
#include "rom_layout.h"
#include "same_bytes.h"
#include "tool_process.h"

namespace imgfsrom::test {
namespace {

namespace fs = std::filesystem;

// Puts the small plain ROM in `directory` as rom.img, with its split files
// beside it, and returns its bytes.
Bytes small_rom_with_split_files_in(const ScratchDirectory& directory) {
  const Bytes rom = build_rom(small_plain_shape());
  extract_split_files(directory, rom);
  write_file(directory / "rom.img", rom);
  return rom;
}

// A command line that names no mode the tool has, or more than a ROM and a
// mode, runs no mode: the usage, the failed status, and no file made; a
// line on standard error before the usage names the argument that is wrong
// and what was expected (none where there is no argument at all).
TEST(Refusals, AWrongCommandLineGetsTheUsageAndTouchesNothing) {
  const struct {
    std::vector<std::string> arguments;
    std::string reason;
  } cases[] = {
      {{}, ""},
      {{"rom.img"}, mode_missing_line("rom.img")},
      {{"rom.img", "-X"}, not_a_mode_line("-X")},
      {{"rom.img", "x"}, not_a_mode_line("x")},
      {{"rom.img", "-xc"}, not_a_mode_line("-xc")},
      {{"rom.img", "-C"}, not_a_mode_line("-C")},
      {{"rom.img", "--extract"}, not_a_mode_line("--extract")},
      {{"rom.img", ""}, not_a_mode_line("")},
      {{"rom.img", "-x", "ignored"}, argument_too_many_line("ignored")},
      // A guess at naming the ROM to write, which would overwrite orig.img.
      {{"orig.img", "-c", "new.img"}, argument_too_many_line("new.img")},
      {{"-x", "rom.img"}, file_name_first_line("-x", "rom.img")},
      {{"-l"}, file_name_first_line("-l", "ROM")},
      {{"--list"}, not_a_mode_line("--list")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    ScratchDirectory directory;
    const auto result = run_tool(directory.path(), c.arguments);
    EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
    EXPECT_EQ(result.out, usage_text(tool_path()));
    EXPECT_EQ(result.err, c.reason);
    EXPECT_TRUE(fs::is_empty(directory.path()));
  }
}

// The arguments swapped: a ROM named like a mode would be written or read.
TEST(Refusals, ARomNamedLikeAMode) {
  const std::vector<std::vector<std::string>> command_lines = {
      {"-x", "-c"}, {"-c", "-x"}, {"-l", "-c"}, {"-x", "-l"}, {"-c", "-c"}};
  for (const auto& arguments : command_lines) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    ScratchDirectory directory;
    extract_split_files(directory, build_rom(small_plain_shape()));
    write_file(directory / arguments[0], Bytes(10, 0x42));
    const auto before = contents(directory.path());

    const auto result = run_tool(directory.path(), arguments);
    EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, rom_named_like_a_mode_error(arguments[0], arguments[1]));
    expect_unchanged(directory.path(), before);
  }
}

TEST(Refusals, ARomThatIsOneOfTheSplitFilesIsNeverEmptied) {
  struct Case {
    const char* what;
    std::string mode;
    std::string rom;
    std::function<void(const ScratchDirectory&)> link;  // makes `rom` name a split file
    std::string same_as;
  };
  const auto nothing = [](const ScratchDirectory&) {};
  std::vector<Case> cases = {
      {"extracting the raw-data file", "-x", RAW_DATA_FILE_NAME, nothing, RAW_DATA_FILE_NAME},
      {"extracting ./imgfs_removed_data_r5.bin", "-x", "./imgfs_removed_data_r5.bin", nothing, REMOVED_DATA_FILE_NAME},
      {"extracting a hard link to the raw-data file", "-x", "rom.img",
       [](const ScratchDirectory& d) { fs::create_hard_link(d / RAW_DATA_FILE_NAME, d / "rom.img"); },
       RAW_DATA_FILE_NAME},
      {"creating over the raw-data file", "-c", RAW_DATA_FILE_NAME, nothing, RAW_DATA_FILE_NAME},
  };
#ifdef _WIN32
  // Only Windows takes these spellings for the split file itself.
  cases.push_back({"extracting another case", "-x", "IMGFS_RAW_DATA.BIN", nothing, RAW_DATA_FILE_NAME});
  cases.push_back({"extracting a trailing dot", "-x", "imgfs_raw_data.bin.", nothing, RAW_DATA_FILE_NAME});
#else
  // MinGW's runtime makes no symbolic links, and Wine's reports one made
  // without making it.
  cases.push_back({"extracting a symbolic link to the removed-data file", "-x", "rom.img",
                   [](const ScratchDirectory& d) { fs::create_symlink(REMOVED_DATA_FILE_NAME, d / "rom.img"); },
                   REMOVED_DATA_FILE_NAME});
  cases.push_back({"creating over a symbolic link to the removed-data file", "-c", "rom.img",
                   [](const ScratchDirectory& d) { fs::create_symlink(REMOVED_DATA_FILE_NAME, d / "rom.img"); },
                   REMOVED_DATA_FILE_NAME});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    const auto [raw, removed] = small_split_files_in(directory);
    c.link(directory);

    const auto result = run_tool(directory.path(), {c.rom, c.mode});
    EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
    EXPECT_EQ(result.out, c.mode == "-x" ? EXTRACTING_MODE_LINE : CREATING_MODE_LINE);
    EXPECT_EQ(result.err, same_file_refusal(c.rom, c.same_as));
    EXPECT_EQ(leftovers(directory), std::vector<std::string>{});
    EXPECT_TRUE(same_bytes(read_file(directory / RAW_DATA_FILE_NAME), raw));
    EXPECT_TRUE(same_bytes(read_file(directory / REMOVED_DATA_FILE_NAME), removed));
  }
}

TEST(Refusals, SplitFilesThatAreOneFileAndARomThatIsStandardOutput) {
  struct Case {
    const char* what;
    std::string mode;
    std::function<std::string(const ScratchDirectory&)> prepare;  // gives the ROM argument
    std::function<std::string(const std::string& rom)> err;
    // What standard output holds: the mode line, or, where it is the ROM,
    // nothing, as the refusal comes before the mode line.
    std::string out;
  };
  const auto one_file = [](const std::string&) {
    return std::string(REMOVED_DATA_FILE_NAME) + ": is the same file as " + RAW_DATA_FILE_NAME +
           "; the two split files must be two files\n";
  };
  const auto hard_link = [](const ScratchDirectory& d) {
    fs::remove(d / REMOVED_DATA_FILE_NAME);
    fs::create_hard_link(d / RAW_DATA_FILE_NAME, d / REMOVED_DATA_FILE_NAME);
    return std::string("rom.img");
  };
  const auto standard_output = [](const std::string& rom) {
    return standard_stream_refusal(rom, StandardStream::output, RunFileUse::rom_written);
  };
  std::vector<Case> cases = {
      {"extracting into split files that are hard links of one file", "-x", hard_link, one_file, EXTRACTING_MODE_LINE},
      {"creating from split files that are hard links of one file", "-c", hard_link, one_file, CREATING_MODE_LINE},
      // run_tool sends standard output to a file beside the directory.
      {"creating into the file that standard output goes to", "-c",
       [](const ScratchDirectory& d) { return d.path().string() + ".stdout"; }, standard_output, ""},
  };
#ifndef _WIN32
  const auto symbolic_link = [](const ScratchDirectory& d) {
    fs::remove(d / REMOVED_DATA_FILE_NAME);
    fs::create_symlink(RAW_DATA_FILE_NAME, d / REMOVED_DATA_FILE_NAME);
    return std::string("rom.img");
  };
  cases.push_back(
      {"extracting into a split file that links to the other", "-x", symbolic_link, one_file, EXTRACTING_MODE_LINE});
  cases.push_back({"creating into /dev/stdout", "-c",
                   [](const ScratchDirectory&) { return std::string("/dev/stdout"); }, standard_output, ""});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    const Bytes rom = small_rom_with_split_files_in(directory);
    const Bytes raw = read_file(directory / RAW_DATA_FILE_NAME);
    const std::string rom_argument = c.prepare(directory);

    const auto result = run_tool(directory.path(), {rom_argument, c.mode});
    EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err(rom_argument));
    EXPECT_TRUE(same_bytes(read_file(directory / RAW_DATA_FILE_NAME), raw));
    EXPECT_TRUE(same_bytes(read_file(directory / "rom.img"), rom));
    EXPECT_EQ(leftovers(directory), std::vector<std::string>{});
  }
}

// A run whose standard output or standard error goes to one of its own
// files is refused before its mode line, on the other stream. run_tool
// sends the streams to files beside the directory, which a row names as the
// ROM or makes a split file a hard link of: that file stays as run_tool
// made it, empty, and every file of the directory as it was.
TEST(Refusals, ARunWhoseStandardStreamGoesToOneOfItsFiles) {
  struct Case {
    const char* what;
    std::string mode;
    StandardStream stream;   // the one that goes to a file of the run
    const char* split_file;  // the file it goes to, where that is not the ROM
    RunFileUse use;
  };
  const Case cases[] = {
      {"extracting from the ROM that standard output goes to", "-x", StandardStream::output, nullptr,
       RunFileUse::rom_read},
      {"listing the ROM that standard error goes to", "-l", StandardStream::error, nullptr, RunFileUse::rom_read},
      {"creating into the file that standard error goes to", "-c", StandardStream::error, nullptr,
       RunFileUse::rom_written},
      {"extracting into a raw-data file that standard output goes to", "-x", StandardStream::output, RAW_DATA_FILE_NAME,
       RunFileUse::split_file_replaced},
      {"creating from a removed-data file that standard error goes to", "-c", StandardStream::error,
       REMOVED_DATA_FILE_NAME, RunFileUse::split_file_read},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    const Bytes rom = small_rom_with_split_files_in(directory);
    const bool output = c.stream == StandardStream::output;
    const std::string stream_file = directory.path().string() + (output ? ".stdout" : ".stderr");
    std::string rom_argument = "rom.img";
    if (c.split_file == nullptr) {
      rom_argument = stream_file;
    } else {
      // run_tool empties the stream's file as it opens it, as the shell's `>` does.
      write_file(stream_file, {});
      fs::remove(directory / c.split_file);
      fs::create_hard_link(stream_file, directory / c.split_file);
    }
    const auto before = contents(directory.path());

    const auto result = run_tool(directory.path(), {rom_argument, c.mode});
    const std::string refusal =
        standard_stream_refusal(c.split_file != nullptr ? c.split_file : rom_argument, c.stream, c.use);
    EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
    EXPECT_EQ(result.out, output ? "" : refusal);
    EXPECT_EQ(result.err, output ? refusal : "");
    expect_unchanged(directory.path(), before);
  }
}

// Makes `path` a file that may not be written; the reason the tool then
// gives, or empty where it cannot be made so. POSIX lets the superuser, whom
// tests may well run as, write a file of any mode: for it the file is made
// immutable.
std::string make_unwritable(const fs::path& path) {
  constexpr auto writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
#ifndef _WIN32
  if (geteuid() == 0) {
    const std::string command = "chattr +i '" + path.string() + "' 2>/dev/null";
    return std::system(command.c_str()) == 0 ? system_text(EPERM) : std::string();
  }
#endif
  fs::permissions(path, writable, fs::perm_options::remove);
  return system_text(EACCES);
}

// Undoes make_unwritable(), so that the file goes with its directory.
void make_writable(const fs::path& path) {
#ifndef _WIN32
  if (geteuid() == 0) {
    const std::string command = "chattr -i '" + path.string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "cannot make " << path << " writable again";
    return;
  }
#endif
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
}

// A target that may not be written is refused before anything is written:
// it stays as it was, with every other file, and no temporary file is left.
TEST(Refusals, ATargetThatMayNotBeWrittenIsLeftAsItWas) {
  struct Case {
    const char* what;
    std::string mode;
    std::string target;
  };
  const Case cases[] = {
      {"extracting over an unwritable removed-data file", "-x", REMOVED_DATA_FILE_NAME},
      {"extracting over an unwritable raw-data file", "-x", RAW_DATA_FILE_NAME},
      {"creating over an unwritable ROM", "-c", "rom.img"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    // A target longer than what would replace it.
    const Bytes rom = small_rom_with_split_files_in(directory);
    write_file(directory / c.target, plain_bytes(rom.size() + 5000, 7));
    const auto before = contents(directory.path());
    const std::string reason = make_unwritable(directory / c.target);
    if (reason.empty()) GTEST_SKIP() << "no file can be made unwritable here";

    const auto result = run_tool(directory.path(), {"rom.img", c.mode});
    make_writable(directory / c.target);
    EXPECT_EQ(result.out, c.mode == "-x" ? EXTRACTING_MODE_LINE : CREATING_MODE_LINE);
    EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
    EXPECT_EQ(result.err, c.target + ": " + reason + "\n");
    expect_unchanged(directory.path(), before);
    EXPECT_EQ(leftovers(directory), std::vector<std::string>{});
  }
}

// A raw-data file of other sectors than the removed-data file has trailers
// for (an IMGFS built again at another size, an empty file) would give a
// damaged ROM: it is refused, and the ROM that stands is left as it was.
TEST(Refusals, ARebuildFromARawDataFileOfOtherSectorsThanTrailers) {
  ScratchDirectory directory;
  const Bytes rom = build_rom(small_plain_shape());
  extract_split_files(directory, rom);
  const Bytes raw = read_file(directory / RAW_DATA_FILE_NAME);
  const Bytes old_rom(10, 0x42);
  struct Case {
    const char* what;
    std::int64_t size_change;
  };
  const Case cases[] = {
      {"one sector fewer", -static_cast<std::int64_t>(SECTOR_DATA_SIZE)},
      {"two sectors fewer", -2 * static_cast<std::int64_t>(SECTOR_DATA_SIZE)},
      {"a whole block of sectors fewer", -64 * static_cast<std::int64_t>(SECTOR_DATA_SIZE)},
      {"a single sector left", -129 * static_cast<std::int64_t>(SECTOR_DATA_SIZE)},
      {"empty", -static_cast<std::int64_t>(raw.size())},
      {"one sector more", static_cast<std::int64_t>(SECTOR_DATA_SIZE)},
      {"300 sectors more", 300 * static_cast<std::int64_t>(SECTOR_DATA_SIZE)},
      {"100 bytes more, where a terminating record follows the trailers", 100},
      {"1048 bytes fewer: whole sectors and the bytes left", -1048},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes changed = raw;
    changed.resize(static_cast<std::size_t>(static_cast<std::int64_t>(raw.size()) + c.size_change), 0x77);
    write_file(directory / RAW_DATA_FILE_NAME, changed);
    write_file(directory / "rebuilt.img", old_rom);

    const auto result = run_tool(directory.path(), {"rebuilt.img", "-c"});
    EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
    EXPECT_EQ(result.out, CREATING_MODE_LINE);
    EXPECT_EQ(result.err, sizes_do_not_fit_refusal(changed.size(), 130, false));
    EXPECT_EQ(read_file(directory / "rebuilt.img"), old_rom);
  }
}

}  // namespace
}  // namespace imgfsrom::test
