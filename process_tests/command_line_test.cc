// The command line, run as a process: streams, exit status, and which files
// exist afterwards. What the tool refuses before it changes anything is in
// refusals_test.cc.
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

std::string usage() {
  return usage_text(tool_path());
}

// The small plain ROM as `change` makes it.
Bytes small_rom_changed_by(const std::function<void(RomShape&)>& change) {
  // `change` works on a shape that is already filled in, so it can compute a cut with
  // sector_record_offset(). A change that also sets the fields which that offset depends on must
  // set them first.
  RomShape shape = small_plain_shape();
  change(shape);
  return build_rom(shape);
}

// Puts `rom` in `directory` as rom.img and runs the tool on it in `mode`.
ProcessResult run_on_rom(const ScratchDirectory& directory, const Bytes& rom, const std::string& mode) {
  // The tool gets the bare file name and runs in the scratch directory, so its messages say
  // rom.img whatever the directory is called.
  write_file(directory / "rom.img", rom);
  return run_tool(directory.path(), {"rom.img", mode});
}

TEST(CommandLine, HelpAndVersionEndWithSuccessAndTouchNothing) {
  struct Case {
    std::vector<std::string> arguments;
    std::string out;
  };
  // The rom.img named here does not exist in the directory, so these cases also show that help and
  // version are answered before the ROM is opened, even when a mode is given as well.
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

// A ROM packed for a download: the scan cannot see into it, and says so.
TEST(CommandLine, SaysWhenTheRomIsAnArchive) {
  struct Case {
    const char* kind;
    Bytes magic;
  };
  // Only the leading bytes are those of an archive, and the file name rom.pack tells nothing, so
  // the hint has to come from the content. The kind is also the word that the hint must use.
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
    // plain_bytes() gives no signature by chance, so the scan must fail and the hint is due.
    const Bytes rest = plain_bytes(5000, 6);
    archive.insert(archive.end(), rest.begin(), rest.end());
    write_file(directory / "rom.pack", archive);
    // Both modes search for the signature and must end alike; of their output only the mode line
    // differs.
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
  // Each case changes one thing about a ROM with 256 bytes of prefix, 130 sector records, a
  // terminating record and a tail of 300 bytes. Record 100 is not the last of a block of 64, so a
  // ROM that ends after it lacks no block gap and can be given back. One that ends inside a due
  // gap cannot.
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
                           // These are the marker's own bytes, so a trailer reads as two markers
                           // in a row and the place where the trailers start is no longer clear.
                           return TrailerWord{0xFF, 0xFF, 0xFB, 0xFF};
                         }; },
       "End: a terminating record", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes rom = small_rom_changed_by(c.change);
    // The listing and the extraction run in separate directories, so a file that the listing wrote
    // could not be taken for one of the extraction's.
    ScratchDirectory listed;
    const auto listing = run_on_rom(listed, rom, "-l");
    EXPECT_EQ(listing.exit_status, EXIT_OK);
    std::vector<std::string> files;
    // The whole directory is compared, so a split file or a temporary file would fail the case
    // alike.
    for (const auto& entry : fs::directory_iterator(listed.path())) files.push_back(entry.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"rom.img"});

    ScratchDirectory extracted;
    const auto extraction = run_on_rom(extracted, rom, "-x");
    // The sizes of the written files are read below, which makes no sense after a failed
    // extraction, so the case stops here.
    ASSERT_EQ(extraction.exit_status, EXIT_OK);
    // The extraction is the measure here: the cases need not spell out the warnings, and the two
    // modes cannot drift apart.
    EXPECT_EQ(listing.err, extraction.err);
    // Looks for a piece of the output and prints all of it on failure. Callers put a newline in
    // front where the piece must begin a line.
    const auto says = [&](const std::string& line) {
      EXPECT_NE(listing.out.find(line), std::string::npos) << line << " in\n" << listing.out;
    };
    // This piece ends in a closing bracket and has no newline in front, because the file name
    // stands further along its line.
    says(std::string(RAW_DATA_FILE_NAME) + ": " + std::to_string(fs::file_size(extracted / RAW_DATA_FILE_NAME)) +
         " bytes)\n");
    says(std::string("\n") + REMOVED_DATA_FILE_NAME + ": " +
         std::to_string(fs::file_size(extracted / REMOVED_DATA_FILE_NAME)) + " bytes\n");
    // The text from the case is only the start of the End line, so no newline follows it here.
    says(std::string("\n") + c.end);
    says(c.gives_the_rom_back ? "\nA rebuild from these files gives back this ROM byte for byte.\n"
                              : "\nA rebuild from these files does not give back this ROM byte for byte.\n");
    // The name is made a string because comparing two char pointers would compare addresses. For
    // this one ROM the full output is checked, which also pins the order of the lines; changing
    // the case's name would silently skip that.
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
  // The last case ends right after the compression tag, so the signature is still found but not a
  // byte of record 0 follows. Both warnings are due then, the one about the cut first.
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
    ScratchDirectory directory;
    const Bytes rom = small_rom_changed_by(c.change);
    const auto result = run_on_rom(directory, rom, "-x");
    EXPECT_EQ(result.exit_status, EXIT_OK);
    EXPECT_EQ(result.err, c.err);
    // Every byte of the ROM goes to one of the two files and none is added, so a sector that is
    // cut short is not filled up. A cut inside a block gap would not fit this test, since the
    // gap's missing bytes are written too.
    EXPECT_EQ(read_file(directory / RAW_DATA_FILE_NAME).size() + read_file(directory / REMOVED_DATA_FILE_NAME).size(),
              rom.size());
  }
}

TEST(CommandLine, ExtractsAndRebuildsTheRomByteForByte) {
  ScratchDirectory directory;
  const Bytes rom = build_rom(small_plain_shape());
  write_file(directory / "rom.img", rom);

  auto result = run_tool(directory.path(), {"rom.img", "-x"});
  EXPECT_EQ(result.exit_status, EXIT_OK);
  EXPECT_EQ(result.out, extraction_lines(0x100));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(fs::file_size(directory / RAW_DATA_FILE_NAME), 130u * SECTOR_DATA_SIZE);
  // The prefix, 130 trailers of 8 bytes, the gaps of 12 bytes after records 64 and 128, the whole
  // terminating record and the tail: 256 + 1040 + 24 + 2056 + 300 = 3676 bytes.
  EXPECT_EQ(fs::file_size(directory / REMOVED_DATA_FILE_NAME), 256u + 8 * 130 + 12 * 2 + 2056 + 300);

  // The rebuild reads the split files that the run above left in this directory. It writes under
  // another name, so an untouched rom.img cannot pass for a rebuilt one.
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
    // Captures by value, since the returned function runs after `raw` and `removed` are gone.
    return [=](const ScratchDirectory& directory) {
      // In create mode this is the output file; its ten bytes show afterwards whether a failed run
      // touched it.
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
    // A directory is iterated in no fixed order; files_after is written in sorted order to match.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.files_after);
    // The cases for extraction do not create this file. Where it exists, a run that fails for want
    // of a split file must not have emptied or replaced it.
    if (fs::exists(directory / "rom.img")) {
      EXPECT_EQ(read_file(directory / "rom.img"), Bytes(10, 0x42));
    }
  }
}

// The split files of an earlier extraction, edited or not, stay as they were
// whatever the ROM given next.
TEST(CommandLine, AnExtractionWithoutASignatureKeepsTheOldSplitFiles) {
  RomShape cut = small_plain_shape();
  // The prefix is 256 bytes long, so ten bytes of the signature remain and the search must not
  // take them for a whole one.
  cut.size_limit = 256 + 10;  // inside the signature
  struct Case {
    const char* what;
    std::string rom;
    Bytes bytes;  // written to `rom` unless it is a device
  };
  // The device has no end to reach, so its case passes only if the search gives up on its own.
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
    // The old split files are in place before the run, and their contents are kept here to compare
    // with afterwards.
    const auto [raw, removed] = small_split_files_in(directory);
    // A name that begins with a slash is the device, which is read as it is.
    if (c.rom[0] != '/') write_file(directory / c.rom, c.bytes);

    const auto result = run_tool(directory.path(), {c.rom, "-x"});
    EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
    EXPECT_EQ(result.out, signature_not_found_lines());
    // None of these files begins like an archive, so no hint may appear.
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(read_file(directory / RAW_DATA_FILE_NAME), raw));
    EXPECT_TRUE(same_bytes(read_file(directory / REMOVED_DATA_FILE_NAME), removed));
    EXPECT_EQ(leftovers(directory), std::vector<std::string>{});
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
  // The output up to the splitting stage, for the case whose ROM has no terminating record; that
  // case adds its own last lines.
  const std::string found = extraction_lines(0x100, ExtractionEnd::splitting);
  const Case cases[] = {
      {"one record and a terminating record", [](RomShape& r) { r.sector_count = 1; }, extraction_lines(0x100),
       "imgfs_removed_data_r5.bin holds no pair of sector trailers to find the imgfs by.", ""},
      {"a short end at a due block gap",
       [](RomShape& r) {
         // The offset of record 64 lies behind the block gap, so going back by the gap's size
         // gives its first byte. Three of its 12 bytes remain and nine are missing. The count is
         // set before the offset is taken from the shape.
         r.sector_count = 64;
         r.terminating_record = false;
         r.size_limit = sector_record_offset(r, 64) - BLOCK_GAP_SIZE + 3;
       },
       found + "EOF!\nRom extracted OK!\n",
       "the ROM ends at or inside a block gap, whose missing bytes were written as FF.",
       cut_short_warning("rom.img", 64)},
      {"trailer words equal to the marker",
       [](RomShape& r) { r.trailer_word = [](std::uint64_t) {
                           // The first trailer's word at 00000100 looks like the marker of a
                           // trailer that began four bytes earlier, in the prefix: 100 - 4 = FC in
                           // hexadecimal.
                           return TrailerWord{0xFF, 0xFF, 0xFB, 0xFF};
                         }; },
       extraction_lines(0x100), "it would place the imgfs at 000000FC instead of 00000100.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    const auto result = run_on_rom(directory, small_rom_changed_by(c.change), "-x");
    // The files were written, so the warning does not change the exit status.
    EXPECT_EQ(result.exit_status, EXIT_OK);
    EXPECT_EQ(result.out, c.out);
    // The whole of stderr is compared, which also fixes the order: a warning about a cut ROM comes
    // before this one.
    EXPECT_EQ(result.err, c.before + warning + c.reason + "\n");
  }
}

}  // namespace
}  // namespace imgfsrom::test
