// The command line, run as a process: streams, exit status, and which files
// exist afterwards.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "disk_files.h"
#include "expected_lines.h"
#include "rom_builder.h"
#include "rom_layout.h"
#include "same_bytes.h"
#include "tool_process.h"

namespace imgfsrom::test {
namespace {

namespace fs = std::filesystem;

// Puts the split files of the small plain ROM in `directory`, and returns
// their bytes, raw data first, for a test to hold them to afterwards.
// Puts the small plain ROM in `directory` as rom.img, with its split files
// beside it, and returns its bytes.
Bytes small_rom_with_split_files_in(const ScratchDirectory& directory) {
  const Bytes rom = build_rom(small_plain_shape());
  extract_split_files(directory, rom);
  write_file(directory / "rom.img", rom);
  return rom;
}

std::pair<Bytes, Bytes> small_split_files_in(const ScratchDirectory& directory) {
  extract_split_files(directory, build_rom(small_plain_shape()));
  return {read_file(directory / RAW_DATA_FILE_NAME), read_file(directory / REMOVED_DATA_FILE_NAME)};
}

std::string usage() {
  return usage_text(tool_path());
}

TEST(CommandLine, PrintsTheUsageForAWrongCommandLineAndTouchesNothing) {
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
    EXPECT_EQ(result.out, usage());
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(fs::is_empty(directory.path()));
  }
}

TEST(CommandLine, HelpAndVersionEndWithSuccessAndTouchNothing) {
  struct Case {
    std::vector<std::string> arguments;
    std::string out;
  };
  const Case cases[] = {
      {{"--help"}, usage()},           {{"-h"}, usage()},        {{"rom.img", "--help"}, usage()},
      {{"--version"}, version_line()}, {{"-V"}, version_line()}, {{"rom.img", "-x", "--version"}, version_line()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    ScratchDirectory directory;
    const auto result = run_tool(directory.path(), c.arguments);
    EXPECT_EQ(result.exit_status, EXIT_OK);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(fs::is_empty(directory.path()));
  }
}

// The arguments swapped: a ROM named like a mode would be written or read.
TEST(CommandLine, RefusesARomNamedLikeAMode) {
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

// A ROM packed for a download: the scan cannot see into it, and says so.
TEST(CommandLine, SaysWhenTheRomIsAnArchive) {
  struct Case {
    const char* kind;
    Bytes magic;
  };
  const Case cases[] = {
      {"zip", {'P', 'K', 0x03, 0x04}},
      {"gzip", {0x1F, 0x8B, 0x08}},
      {"xz", {0xFD, '7', 'z', 'X', 'Z', 0x00}},
      {"bzip2", {'B', 'Z', 'h', '9'}},
      {"7z", {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C}},
      {"zstd", {0x28, 0xB5, 0x2F, 0xFD}},
      {"rar", {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ScratchDirectory directory;
    Bytes archive = c.magic;
    const Bytes rest = plain_bytes(5000, 6);
    archive.insert(archive.end(), rest.begin(), rest.end());
    write_file(directory / "rom.pack", archive);
    for (const char* mode : {"-x", "-l"}) {
      const auto result = run_tool(directory.path(), {"rom.pack", mode});
      EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
      const std::string mode_line = std::string(mode) == "-x" ? EXTRACTING_MODE_LINE : LISTING_MODE_LINE;
      EXPECT_EQ(result.out, signature_not_found_lines(mode_line));
      EXPECT_EQ(result.err, archive_hint("rom.pack", c.kind));
    }
    EXPECT_EQ(leftovers(directory), std::vector<std::string>{});
  }
}

// A listing tells what an extraction would find and write: its figures are
// the sizes of the files that the extraction then writes, it warns as the
// extraction does, and it writes nothing.
TEST(CommandLine, ListsWhatARomHoldsAndWritesNothing) {
  struct Case {
    const char* what;
    std::function<void(RomShape&)> change;
    const char* end;  // the start of the listing's End line
    bool gives_the_rom_back;
  };
  const Case cases[] = {
      {"the shared plain ROM", [](RomShape&) {}, "End: a terminating record and a tail of 300 bytes", true},
      {"the signature at offset 0", [](RomShape& r) { r.prefix.clear(); }, "End: a terminating record", true},
      {"64 records and a block gap before the terminating record", [](RomShape& r) { r.sector_count = 64; },
       "End: a terminating record", true},
      {"a short end right after record 100",
       [](RomShape& r) {
         r.sector_count = 100;
         r.terminating_record = false;
       },
       "End: the ROM ends right after its last sector record", true},
      {"a short end 1000 bytes into a record", [](RomShape& r) { r.size_limit = sector_record_offset(r, 70) + 1000; },
       "End: the ROM ends 1000 bytes into", true},
      {"a short end inside a due block gap",
       [](RomShape& r) { r.size_limit = sector_record_offset(r, 64) - BLOCK_GAP_SIZE + 5; },
       "End: the ROM ends at or inside the block gap", false},
      {"no sector record after the signature", [](RomShape& r) { r.sector_count = 0; }, "End: a terminating record",
       false},
      {"trailer words equal to the marker",
       [](RomShape& r) { r.trailer_word = [](std::uint64_t) {
                           return TrailerWord{0xFF, 0xFF, 0xFB, 0xFF};
                         }; },
       "End: a terminating record", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RomShape shape = small_plain_shape();
    c.change(shape);
    const Bytes rom = build_rom(shape);
    ScratchDirectory listed;
    write_file(listed / "rom.img", rom);
    const auto listing = run_tool(listed.path(), {"rom.img", "-l"});
    EXPECT_EQ(listing.exit_status, EXIT_OK);
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(listed.path())) files.push_back(entry.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"rom.img"});

    ScratchDirectory extracted;
    write_file(extracted / "rom.img", rom);
    const auto extraction = run_tool(extracted.path(), {"rom.img", "-x"});
    ASSERT_EQ(extraction.exit_status, EXIT_OK);
    EXPECT_EQ(listing.err, extraction.err);
    const auto says = [&](const std::string& line) {
      EXPECT_NE(listing.out.find(line), std::string::npos) << line << " in\n" << listing.out;
    };
    says(std::string(RAW_DATA_FILE_NAME) + ": " + std::to_string(fs::file_size(extracted / RAW_DATA_FILE_NAME)) +
         " bytes)\n");
    says(std::string("\n") + REMOVED_DATA_FILE_NAME + ": " +
         std::to_string(fs::file_size(extracted / REMOVED_DATA_FILE_NAME)) + " bytes\n");
    says(std::string("\n") + c.end);
    says(c.gives_the_rom_back ? "\nA rebuild from these files gives back this ROM byte for byte.\n"
                              : "\nA rebuild from these files does not give back this ROM byte for byte.\n");
    if (std::string(c.what) == "the shared plain ROM") {
      EXPECT_EQ(listing.out, listing_lines(0x100, 130, 300));
    }
  }
}

// What an extraction cannot see in the files it writes is said after its
// last line; the files are still written, and the status is 0.
TEST(CommandLine, ExtractionSaysWhereTheRomIsCutShortOrHasNoSectorRecord) {
  struct Case {
    const char* what;
    std::function<void(RomShape&)> change;
    std::string err;
  };
  const Case cases[] = {
      {"a ROM cut 1000 bytes into record 100", [](RomShape& r) { r.size_limit = sector_record_offset(r, 100) + 1000; },
       cut_short_warning("rom.img", 100)},
      {"a signature and a terminating record", [](RomShape& r) { r.sector_count = 0; },
       no_sector_record_warning(0x100)},
      {"a signature cut short after its tag",
       [](RomShape& r) { r.size_limit = r.prefix.size() + COMPRESSION_TAG_OFFSET + COMPRESSION_TAG_SIZE; },
       cut_short_warning("rom.img", 0) + no_sector_record_warning(0x100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RomShape shape = small_plain_shape();
    c.change(shape);
    const Bytes rom = build_rom(shape);
    ScratchDirectory directory;
    write_file(directory / "rom.img", rom);
    const auto result = run_tool(directory.path(), {"rom.img", "-x"});
    EXPECT_EQ(result.exit_status, EXIT_OK);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(read_file(directory / RAW_DATA_FILE_NAME).size() + read_file(directory / REMOVED_DATA_FILE_NAME).size(),
              rom.size());
  }
}

TEST(CommandLine, ExtractsAndCreatesTheRomByteForByte) {
  ScratchDirectory directory;
  const Bytes rom = build_rom(small_plain_shape());
  write_file(directory / "rom.img", rom);

  auto result = run_tool(directory.path(), {"rom.img", "-x"});
  EXPECT_EQ(result.exit_status, EXIT_OK);
  EXPECT_EQ(result.out, extraction_lines(0x100));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(fs::file_size(directory / RAW_DATA_FILE_NAME), 130u * SECTOR_DATA_SIZE);
  EXPECT_EQ(fs::file_size(directory / REMOVED_DATA_FILE_NAME), 256u + 8 * 130 + 12 * 2 + 2056 + 300);

  result = run_tool(directory.path(), {"rebuilt.img", "-c"});
  EXPECT_EQ(result.exit_status, EXIT_OK);
  EXPECT_EQ(result.out, rebuild_lines(0x100));
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(same_bytes(read_file(directory / "rebuilt.img"), rom));
}

TEST(CommandLine, ReportsAFileThatCannotBeOpened) {
  struct Case {
    const char* what;
    std::function<void(const ScratchDirectory&)> setup;
    std::vector<std::string> arguments;
    std::string out;
    std::string err;
    std::vector<std::string> files_after;  // every file in the directory afterwards
  };
  const auto with_split_files = [](bool raw, bool removed) {
    return [=](const ScratchDirectory& directory) {
      write_file(directory / "rom.img", Bytes(10, 0x42));
      if (raw) write_file(directory / RAW_DATA_FILE_NAME, Bytes(2048, 0x01));
      if (removed) write_file(directory / REMOVED_DATA_FILE_NAME, Bytes(8, 0x02));
    };
  };
  std::vector<Case> cases = {
      {"a ROM that does not exist",
       [](const ScratchDirectory&) {},
       {"missing.img", "-x"},
       EXTRACTING_MODE_LINE,
       "missing.img: " + system_text(ENOENT) + "\n",
       {}},
      {"an empty ROM name",
       [](const ScratchDirectory&) {},
       {"", "-x"},
       EXTRACTING_MODE_LINE,
       "'': " + system_text(ENOENT) + "\n",
       {}},
      {"creating without the raw-data file",
       with_split_files(false, true),
       {"rom.img", "-c"},
       CREATING_MODE_LINE,
       "imgfs_raw_data.bin: " + system_text(ENOENT) + "\n" + split_files_hint(),
       {"imgfs_removed_data_r5.bin", "rom.img"}},
      {"creating without the removed-data file",
       with_split_files(true, false),
       {"rom.img", "-c"},
       CREATING_MODE_LINE,
       "imgfs_removed_data_r5.bin: " + system_text(ENOENT) + "\n" + split_files_hint(),
       {"imgfs_raw_data.bin", "rom.img"}},
  };
#ifndef _WIN32
  // Windows takes no such name for a file, and says so otherwise.
  cases.push_back({"a ROM name whose control characters would colour the terminal and forge a line",
                   [](const ScratchDirectory&) {},
                   {"a\033[31mb\nc.img", "-x"},
                   EXTRACTING_MODE_LINE,
                   "a\\033[31mb\\nc.img: " + system_text(ENOENT) + "\n",
                   {}});
  // Nor, through its UTF-16 command line, a name that is not UTF-8.
  cases.push_back({"a ROM name that a right-to-left override, a C1 control and a byte outside UTF-8 would hide",
                   [](const ScratchDirectory&) {},
                   {"rom\xe2\x80\xaegmi.\xc2\x9b[31m\x9b[1m.img", "-x"},
                   EXTRACTING_MODE_LINE,
                   "rom\\u202egmi.\\u009b[31m\\x9b[1m.img: " + system_text(ENOENT) + "\n",
                   {}});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    c.setup(directory);
    const auto result = run_tool(directory.path(), c.arguments);
    EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(directory.path()))
      files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.files_after);
    if (fs::exists(directory / "rom.img")) {
      EXPECT_EQ(read_file(directory / "rom.img"), Bytes(10, 0x42));
    }
  }
}

// The split files of an earlier extraction, edited or not, stay as they were
// whatever the ROM given next.
TEST(CommandLine, AnExtractionWithoutASignatureKeepsTheOldSplitFiles) {
  RomShape cut = small_plain_shape();
  cut.size_limit = 256 + 10;  // inside the signature
  struct Case {
    const char* what;
    std::string rom;
    Bytes bytes;  // written to `rom` unless it is a device
  };
  const Case cases[] = {
      {"a text file", "notes.txt", Bytes{'n', 'o', 't', 'e', 's', '\n'}},
      {"an empty file", "empty.img", {}},
      {"a ROM cut short in its signature", "cut.img", build_rom(cut)},
      {"random bytes", "random.img", plain_bytes(100000, 5)},
#ifndef _WIN32
      {"a device that never ends", "/dev/zero", {}},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    const auto [raw, removed] = small_split_files_in(directory);
    if (c.rom[0] != '/') write_file(directory / c.rom, c.bytes);

    const auto result = run_tool(directory.path(), {c.rom, "-x"});
    EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
    EXPECT_EQ(result.out, signature_not_found_lines());
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(read_file(directory / RAW_DATA_FILE_NAME), raw));
    EXPECT_TRUE(same_bytes(read_file(directory / REMOVED_DATA_FILE_NAME), removed));
    EXPECT_EQ(leftovers(directory), std::vector<std::string>{});
  }
}

TEST(CommandLine, NeverEmptiesItsOwnInput) {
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

TEST(CommandLine, RefusesSplitFilesThatAreOneFileAndARomThatIsStandardOutput) {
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
TEST(CommandLine, RefusesARunWhoseStandardStreamGoesToOneOfItsFiles) {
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

TEST(CommandLine, ExtractionWarnsWhenItsFilesWillNotGiveTheRomBack) {
  const std::string warning = "Warning: a rebuild from these files will not give back this ROM byte for byte: ";
  struct Case {
    const char* what;
    std::function<void(RomShape&)> change;
    std::string out;
    std::string reason;
    std::string before;  // what the warning follows
  };
  const std::string found = extraction_lines(0x100, ExtractionEnd::splitting);
  const Case cases[] = {
      {"one record and a terminating record", [](RomShape& r) { r.sector_count = 1; }, extraction_lines(0x100),
       "imgfs_removed_data_r5.bin holds no pair of sector trailers to find the imgfs by.", ""},
      {"a short end at a due block gap",
       [](RomShape& r) {
         r.sector_count = 64;
         r.terminating_record = false;
         r.size_limit = sector_record_offset(r, 64) - BLOCK_GAP_SIZE + 3;
       },
       found + "EOF!\nRom extracted OK!\n",
       "the ROM ends at or inside a block gap, whose missing bytes were written as FF.",
       cut_short_warning("rom.img", 64)},
      {"trailer words equal to the marker",
       [](RomShape& r) { r.trailer_word = [](std::uint64_t) {
                           return TrailerWord{0xFF, 0xFF, 0xFB, 0xFF};
                         }; },
       extraction_lines(0x100), "it would place the imgfs at 000000FC instead of 00000100.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    RomShape shape = small_plain_shape();
    c.change(shape);
    write_file(directory / "rom.img", build_rom(shape));
    const auto result = run_tool(directory.path(), {"rom.img", "-x"});
    EXPECT_EQ(result.exit_status, EXIT_OK);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.before + warning + c.reason + "\n");
  }
}

// A raw-data file of other sectors than the removed-data file has trailers
// for (an IMGFS built again at another size, an empty file) would give a
// damaged ROM: it is refused, and the ROM that stands is left as it was.
TEST(CommandLine, CreationRefusesARawDataFileOfOtherSectorsThanTrailers) {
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

}  // namespace
}  // namespace imgfsrom::test
