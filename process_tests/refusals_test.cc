// The runs the tool refuses, run as a process: a wrong command line, a ROM
// named like a mode, a ROM that is one of the split files, split files that
// are one file, standard streams that go to the run's own files (named so,
// or sent there by the shell), a target that may not be written, a raw-data
// file of other sectors than the removed-data file has trailers for; and on
// Windows, files that another program holds open and names that Windows
// keeps for its devices. Each is refused before the run changes anything:
// the failed exit status, the reason, and the files that the run would read
// or write as they were.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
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
#ifdef _WIN32
#include "tool_process_windows.h"
#else
#include "tool_process_posix.h"
#endif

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
// mode, runs no mode: the usage, the failed status, and no file made.
TEST(Refusals, AWrongCommandLineGetsTheUsageAndTouchesNothing) {
  const std::vector<std::vector<std::string>> command_lines = {
      {},
      {"rom.img"},
      {"rom.img", "-X"},
      {"rom.img", "x"},
      {"rom.img", "-xc"},
      {"rom.img", "-C"},
      {"rom.img", ""},
      {"rom.img", "-x", "ignored"},
      // A guess at naming the ROM to write, which would overwrite orig.img.
      {"orig.img", "-c", "new.img"},
      {"-x", "rom.img"},
      {"--list"},
  };
  for (const auto& arguments : command_lines) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    ScratchDirectory directory;
    const auto result = run_tool(directory.path(), arguments);
    EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
    EXPECT_EQ(result.out, usage_text(tool_path()));
    EXPECT_EQ(result.err, "");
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
    EXPECT_EQ(result.err, c.rom + ": is the same file as " + c.same_as + "; refusing to empty it\n");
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

#ifndef _WIN32
// `streams` with {out} and {err} put as the files beside `directory` that
// run_tool_in_shell collects standard output and standard error from.
std::string collected(std::string streams, const fs::path& directory) {
  const std::pair<std::string, std::string> places[] = {
      {"{out}", shell_quoted(directory.string() + ".stdout")},
      {"{err}", shell_quoted(directory.string() + ".stderr")},
  };
  for (const auto& [placeholder, path] : places) {
    for (std::size_t at; (at = streams.find(placeholder)) != std::string::npos;) {
      streams.replace(at, placeholder.size(), path);
    }
  }
  return streams;
}

// Every row's directory holds rom.img, an older keep.img, nosig.img (no
// signature) and the split files of rom.img. A refused run leaves each of
// them byte for byte as it was, and a file that the shell made for a
// stream as the shell made it, empty: it is refused before a byte of its
// lines reaches them.
TEST(Refusals, StandardStreamsThatTheShellSendsToTheRunsOwnFiles) {
  // A row is refused unless it says otherwise.
  struct Case {
    const char* what;
    const char* rom;
    const char* mode;
    std::string streams;  // the redirections, {out} and {err} where the streams are collected
    std::string out;
    std::string err;
    int exit_status = FAILED_EXIT_STATUS;
    std::function<void(const ScratchDirectory&)> prepare = nullptr;  // adds to the directory
    std::string before = "";                                         // in front of the tool in the shell's command
    const char* made_by_the_shell = nullptr;                         // a file that the shell makes for a stream
  };
  const auto refusal = standard_stream_refusal;
  using S = StandardStream;
  using U = RunFileUse;
  const int refused = FAILED_EXIT_STATUS;
  const Case cases[] = {
      {"-c appending its lines to the ROM it writes", "keep.img", "-c", ">> keep.img 2>{err}", "",
       refusal("keep.img", S::output, U::rom_written)},
      {"-c through a link to the ROM that its lines are appended to", "link.img", "-c", ">> keep.img 2>{err}", "",
       refusal("link.img", S::output, U::rom_written), refused,
       [](const ScratchDirectory& d) { fs::create_symlink("keep.img", d / "link.img"); }},
      {"-x appending its lines to the raw-data file it replaces", "nosig.img", "-x", ">> imgfs_raw_data.bin 2>{err}",
       "", refusal(RAW_DATA_FILE_NAME, S::output, U::split_file_replaced)},
      {"-x appending its warnings to the removed-data file it replaces", "rom.img", "-x",
       ">{out} 2>> imgfs_removed_data_r5.bin", refusal(REMOVED_DATA_FILE_NAME, S::error, U::split_file_replaced), ""},
      {"-x appending its lines to the ROM it reads", "rom.img", "-x", ">> rom.img 2>{err}", "",
       refusal("rom.img", S::output, U::rom_read)},
      {"-c into /dev/stderr, with standard error the new ROM", "/dev/stderr", "-c", ">{out} 2> o.img",
       refusal("/dev/stderr", S::error, U::rom_written), "", refused, nullptr, "", "o.img"},
      {"-c with standard output the raw-data file it reads", "keep.img", "-c", ">> imgfs_raw_data.bin 2>{err}", "",
       refusal(RAW_DATA_FILE_NAME, S::output, U::split_file_read)},
      {"-c with standard error the removed-data file it reads", "keep.img", "-c",
       ">{out} 2>> imgfs_removed_data_r5.bin", refusal(REMOVED_DATA_FILE_NAME, S::error, U::split_file_read), ""},
      // Reads would stop at the size the ROM had when it was opened, but the
      // listing's lines would be added to the ROM it only looks at.
      {"-l appending its lines to the ROM it lists", "rom.img", "-l", ">> rom.img 2>{err}", "",
       refusal("rom.img", S::output, U::rom_read)},
      {"-x with its two streams on its two split files, with no stream left to say it on", "rom.img", "-x",
       ">> imgfs_raw_data.bin 2>> imgfs_removed_data_r5.bin", "", ""},
      {"-l with both streams on the ROM it lists", "rom.img", "-l", ">> rom.img 2>&1", "", ""},
      // A reader in the background takes what the pipe carries, and the
      // shell waits for it before it ends with the tool's status.
      {"-c into a named pipe that is also standard output", "pipe", "-c",
       "> pipe 2>{err}; status=$?; wait; exit $status", "", refusal("pipe", S::output, U::rom_written), refused,
       [](const ScratchDirectory& d) { ASSERT_EQ(mkfifo((d / "pipe").c_str(), 0600), 0); },
       "{ cat pipe > carried & } && ", "carried"},
      // A device keeps no bytes that the lines could spoil.
      {"-c into /dev/null, with standard output /dev/null too", "/dev/null", "-c", "> /dev/null 2>{err}", "", "",
       EXIT_OK},
  };
  RomShape no_signature = small_plain_shape();
  no_signature.compression_tag.clear();
  const Bytes rom = build_rom(small_plain_shape());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    extract_split_files(directory, rom);
    write_file(directory / "rom.img", rom);
    write_file(directory / "keep.img", build_rom(plain_shape(5, 100)));
    write_file(directory / "nosig.img", build_rom(no_signature));
    if (c.prepare) c.prepare(directory);
    auto expected = contents(directory.path());
    if (c.made_by_the_shell != nullptr) expected.emplace_back(c.made_by_the_shell, Bytes());
    std::sort(expected.begin(), expected.end());

    const auto result =
        run_tool_in_shell(directory.path(), {c.rom, c.mode}, c.before, collected(c.streams, directory.path()));
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    expect_unchanged(directory.path(), expected);
  }
}
#endif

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
TEST(Refusals, ACreationFromARawDataFileOfOtherSectorsThanTrailers) {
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

#ifdef _WIN32
// A file that another program holds open in a way that stops its
// replacement (without delete sharing, as editors and scanners open files) or
// its reading is refused as that, before anything is replaced: the split
// files of an extraction are both the old ones still, and an old ROM stays.
TEST(Refusals, FilesHeldOpenByAnotherProgramAndNothingIsReplaced) {
  struct Case {
    const char* what;
    std::string mode;
    std::string held;
    DWORD sharing;
    std::string out;
  };
  constexpr DWORD READ_AND_WRITE = FILE_SHARE_READ | FILE_SHARE_WRITE;
  const Case cases[] = {
      {"the raw-data file, by an extraction", "-x", RAW_DATA_FILE_NAME, READ_AND_WRITE, EXTRACTING_MODE_LINE},
      {"the removed-data file, by an extraction", "-x", REMOVED_DATA_FILE_NAME, READ_AND_WRITE, EXTRACTING_MODE_LINE},
      {"the raw-data file, shared with nobody", "-x", RAW_DATA_FILE_NAME, 0, EXTRACTING_MODE_LINE},
      {"the ROM, by a rebuild", "-c", "rom.img", READ_AND_WRITE, CREATING_MODE_LINE},
      {"the ROM, shared with nobody, by an extraction", "-x", "rom.img", 0, EXTRACTING_MODE_LINE},
  };
  const Bytes rom = build_rom(small_plain_shape());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    // Old split files of another ROM, and an old ROM file of other bytes.
    extract_split_files(directory, build_rom(plain_shape(70, 512)));
    write_file(directory / "rom.img", c.mode == "-x" ? rom : plain_bytes(9000, 5));
    const auto before = contents(directory.path());

    ProcessResult result;
    {
      const HeldFile held(directory / c.held, GENERIC_READ, c.sharing);
      ASSERT_TRUE(held.held());
      result = run_tool(directory.path(), {"rom.img", c.mode});
    }
    EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, held_by_another_program(c.held, ERROR_SHARING_VIOLATION));
    expect_unchanged(directory.path(), before);
    EXPECT_EQ(leftovers(directory), std::vector<std::string>{});
  }
}

// A name that reads as a file's but that Windows keeps for a device, as the
// ROM written or read: refused before anything is written, read or put in
// place, and the directories stay as they were. The console named as a
// device is refused as standard output is. Names that lead to COM1 (AUX
// does too) are written only where that is the null device.
TEST(Refusals, DeviceNamesThatReadAsFileNamesAndNothingIsTouched) {
  struct Case {
    const char* what;
    std::string rom;
    std::string mode;
    bool on_com1;
    std::string out;
    std::string err;
  };
  const auto kept_for = [](const std::string& name, const std::string& device) {
    return file_error(name, device_name_text(device)) + "\n";
  };
  const Case cases[] = {
      {"AUX with an extension", "aux.img", "-c", true, CREATING_MODE_LINE, kept_for("aux.img", "AUX")},
      {"NUL with an extension", "nul.img", "-c", false, CREATING_MODE_LINE, kept_for("nul.img", "NUL")},
      {"COM1 with an extension", "com1.img", "-c", true, CREATING_MODE_LINE, kept_for("com1.img", "COM1")},
      {"CON in a folder", "sub\\con.txt", "-c", false, CREATING_MODE_LINE, kept_for("sub\\con.txt", "CON")},
      // Which Windows strips.
      {"AUX with a trailing dot and space", "aux. ", "-c", true, CREATING_MODE_LINE, kept_for("aux. ", "AUX")},
      {"NUL with an extension, read by an extraction", "nul.img", "-x", false, EXTRACTING_MODE_LINE,
       kept_for("nul.img", "NUL")},
      {"AUX with an extension, read by a listing", "aux.img", "-l", true, LISTING_MODE_LINE,
       kept_for("aux.img", "AUX")},
      {"the console as the ROM written", "CON", "-c", false, "",
       standard_stream_refusal("CON", StandardStream::output, RunFileUse::rom_written)},
      {"the console's screen as the ROM written", "CONOUT$", "-c", false, "",
       standard_stream_refusal("CONOUT$", StandardStream::output, RunFileUse::rom_written)},
      {"the console as the ROM read", "CON", "-x", false, "",
       standard_stream_refusal("CON", StandardStream::output, RunFileUse::rom_read)},
  };
  std::string com1_not_null;
  const bool com1_null = com1_is_the_null_device(&com1_not_null);
  bool passed_over = false;
  const Bytes rom = build_rom(small_plain_shape());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.on_com1 && !com1_null) {
      passed_over = true;
      continue;
    }
    ScratchDirectory directory;
    extract_split_files(directory, rom);
    fs::create_directory(directory / "sub");
    const auto before = contents(directory.path());

    const auto result = run_tool(directory.path(), {c.rom, c.mode});
    EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    expect_unchanged(directory.path(), before);
    EXPECT_TRUE(fs::is_empty(directory / "sub"));
  }
  if (passed_over) GTEST_SKIP() << "the names that lead to COM1 were not run: " << com1_not_null;
}
#endif

}  // namespace
}  // namespace imgfsrom::test
