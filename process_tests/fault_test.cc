// Faults of the machine and of the files, run as a process: a full disk
// under each file the tool writes, a ROM that is not a regular file, and a
// removed-data file that is not one. Each ends in its error or its defined
// result, with the exit status that says so, no "OK" line after a failure,
// and no file emptied that the mode had no business emptying.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "byte_stream.h"
#include "console.h"
#include "platform.h"
#include "rom_builder.h"
#include "rom_layout.h"
#include "same_bytes.h"
#include "tool_process.h"

namespace imgfsrom {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::extract_split_files;
using test::read_file;
using test::RomShape;
using test::run_tool;
using test::same_bytes;
using test::ScratchDirectory;
using test::system_text;
using test::write_file;

const int FAILED = test::FAILED_EXIT_STATUS;
// Larger than one stream buffer, so that a write fails before the file is
// closed.
constexpr std::uint64_t SECTORS_PAST_ONE_BUFFER = READ_BUFFER_SIZE / SECTOR_DATA_SIZE + 88;

const std::string EXTRACTING = "Extracting mode\nSearching for imgfs signature ...\n";
const std::string FOUND_AT_100 = "Imgfs found at 00000100. Compression type LZX\n";

#ifndef _WIN32
// A link to /dev/full stands for a full disk; Windows has neither.
TEST(Faults, AFullDiskUnderEachWrittenFileFailsThatFile) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  struct Case {
    const char* what;
    const char* mode;
    RomShape shape;
    std::string full_file;  // a link to /dev/full
    std::string out;
  };
  const Case cases[] = {
      {"the raw-data file, at its close", "-x", test::plain_shape(3, 256), RAW_DATA_FILE_NAME,
       EXTRACTING + FOUND_AT_100 + "Extracting rom ...\nAll sectors read.\n"},
      {"the raw-data file, in the sector split", "-x", test::plain_shape(SECTORS_PAST_ONE_BUFFER, 256),
       RAW_DATA_FILE_NAME, EXTRACTING + FOUND_AT_100 + "Extracting rom ...\n"},
      {"the removed-data file, at its close", "-x", test::plain_shape(3, 256), REMOVED_DATA_FILE_NAME,
       EXTRACTING + FOUND_AT_100 + "Extracting rom ...\nAll sectors read.\n"},
      {"the removed-data file, in the prefix", "-x", test::plain_shape(2, READ_BUFFER_SIZE + 0x100),
       REMOVED_DATA_FILE_NAME,
       EXTRACTING + "Imgfs found at " + hex_offset(READ_BUFFER_SIZE + 0x100) + ". Compression type LZX\n"},
      {"the ROM, at its close", "-c", test::plain_shape(3, 256), "rom.img",
       "Creating mode\nImgfs would start at 00000100\n"},
      {"the ROM, in the merge", "-c", test::plain_shape(SECTORS_PAST_ONE_BUFFER, 256), "rom.img",
       "Creating mode\nImgfs would start at 00000100\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    const Bytes rom = test::build_rom(c.shape);
    Bytes raw;
    Bytes removed;
    if (std::string(c.mode) == "-c") {
      extract_split_files(directory, rom);
      raw = read_file(directory / RAW_DATA_FILE_NAME);
      removed = read_file(directory / REMOVED_DATA_FILE_NAME);
    } else {
      write_file(directory / "rom.img", rom);
    }
    fs::create_symlink("/dev/full", directory / c.full_file);

    const auto result = run_tool(directory.path(), {"rom.img", c.mode});
    EXPECT_EQ(result.exit_status, FAILED);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.full_file + ": " + system_text(ENOSPC) + "\n");
    // What the mode reads is left as it was.
    if (std::string(c.mode) == "-c") {
      EXPECT_TRUE(same_bytes(read_file(directory / RAW_DATA_FILE_NAME), raw));
      EXPECT_TRUE(same_bytes(read_file(directory / REMOVED_DATA_FILE_NAME), removed));
    } else {
      EXPECT_TRUE(same_bytes(read_file(directory / "rom.img"), rom));
    }
  }
}
#endif

#ifdef _WIN32
// Under Wine, Z: is the Unix root, and its /dev/full a device that is always
// full; the rebuild writes to it in place, as to any device.
TEST(Faults, AFullDiskUnderTheRomFailsIt) {
  const std::string full = "Z:\\dev\\full";
  // The C runtime's stat() does not see devices; the tool's own opening does.
  std::uint64_t size = 0;
  std::string error_text;
  if (!system_file_system().open_for_reading(full, &size, &error_text)) {
    GTEST_SKIP() << full << ", Wine's view of /dev/full: " << error_text;
  }
  struct Case {
    const char* what;
    RomShape shape;
  };
  const Case cases[] = {
      {"at its close", test::plain_shape(3, 256)},
      {"in the merge", test::plain_shape(SECTORS_PAST_ONE_BUFFER, 256)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    extract_split_files(directory, test::build_rom(c.shape));
    const Bytes raw = read_file(directory / RAW_DATA_FILE_NAME);
    const Bytes removed = read_file(directory / REMOVED_DATA_FILE_NAME);

    const auto result = run_tool(directory.path(), {full, "-c"});
    EXPECT_EQ(result.exit_status, FAILED);
    EXPECT_EQ(result.out, "Creating mode\nImgfs would start at 00000100\n");
    EXPECT_EQ(result.err, full + ": " + system_text(ENOSPC) + "\n");
    EXPECT_TRUE(same_bytes(read_file(directory / RAW_DATA_FILE_NAME), raw));
    EXPECT_TRUE(same_bytes(read_file(directory / REMOVED_DATA_FILE_NAME), removed));
  }
}
#endif

TEST(Faults, ARomThatIsNotARegularFile) {
  struct Case {
    const char* what;
    const char* mode;
    std::string rom;
    std::function<void(const ScratchDirectory&)> make_rom;
    bool piped;  // the ROM is standard input, a pipe from a file
    int exit_status;
    std::string out;
    std::string err;
    // An extraction that gets as far as the signature scan has emptied them.
    bool keeps_split_files;
  };
  const auto directory_rom = [](const ScratchDirectory& d) { fs::create_directory(d / "rom.img"); };
  const auto empty_rom = [](const ScratchDirectory& d) { write_file(d / "rom.img", {}); };
  std::vector<Case> cases = {
      {"extracting a directory", "-x", "rom.img", directory_rom, false, FAILED, "Extracting mode\n",
       "rom.img: " + system_text(EISDIR) + "\n", true},
      {"creating over a directory", "-c", "rom.img", directory_rom, false, FAILED, "Creating mode\n",
       "rom.img: " + system_text(EISDIR) + "\n", true},
      {"extracting an empty file", "-x", "rom.img", empty_rom, false, FAILED,
       EXTRACTING + "Fatal error: imgfs signature was not found!\n", "", false},
      {"creating over an empty file", "-c", "rom.img", empty_rom, false, 0,
       "Creating mode\nImgfs would start at 00000100\nRom created OK!\n", "", true},
  };
#ifndef _WIN32
  // The same split files as from the file.
  cases.push_back({"extracting a pipe", "-x", "/dev/stdin", [](const ScratchDirectory&) {}, true, 0,
                   EXTRACTING + FOUND_AT_100 + "Extracting rom ...\nAll sectors read.\nRom extracted OK!\n", "", true});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    const Bytes rom = test::build_rom(test::plain_shape(3, 256));
    extract_split_files(directory, rom);
    const Bytes raw = read_file(directory / RAW_DATA_FILE_NAME);
    const Bytes removed = read_file(directory / REMOVED_DATA_FILE_NAME);
    c.make_rom(directory);
    const fs::path piped = directory.path().string() + ".rom";
    if (c.piped) write_file(piped, rom);

    const auto result = run_tool(directory.path(), {c.rom, c.mode}, c.piped ? piped : fs::path());
    if (c.piped) fs::remove(piped);
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    if (c.piped) {
    } else if (c.exit_status == 0) {
      EXPECT_TRUE(same_bytes(read_file(directory / "rom.img"), rom));
    } else {
      EXPECT_TRUE(fs::exists(directory / "rom.img"));
    }
    if (c.keeps_split_files) {
      EXPECT_TRUE(same_bytes(read_file(directory / RAW_DATA_FILE_NAME), raw));
      EXPECT_TRUE(same_bytes(read_file(directory / REMOVED_DATA_FILE_NAME), removed));
    }
  }
}

#ifndef _WIN32
// A prefix of several reader buffers, which the scan must copy as it passes
// it: a pipe cannot be read again. With and without a signature, the tool
// run on standard input does what it does on the file: the same lines, exit
// status and split files. (Whether a failed run leaves the split files of an
// earlier one is up to the outputs; here the pipe only has to match the file.)
TEST(Faults, APipedRomWithAPrefixOfSeveralBuffersSplitsAsTheFileDoes) {
  struct Case {
    const char* what;
    std::string tag;  // empty: no signature
    int exit_status;
  };
  const Case cases[] = {
      {"with a signature", "LZX", 0},
      {"without a signature", "", FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RomShape shape = test::plain_shape(200, 3 * READ_BUFFER_SIZE + 1234);
    shape.compression_tag = c.tag;
    const Bytes rom = test::build_rom(shape);
    const Bytes earlier = test::build_rom(test::plain_shape(3, 256));
    ScratchDirectory from_file;
    ScratchDirectory from_pipe;
    extract_split_files(from_file, earlier);
    extract_split_files(from_pipe, earlier);
    write_file(from_file / "rom.img", rom);
    const fs::path piped = from_pipe.path().string() + ".rom";
    write_file(piped, rom);

    const auto file_result = run_tool(from_file.path(), {"rom.img", "-x"});
    const auto pipe_result = run_tool(from_pipe.path(), {"/dev/stdin", "-x"}, piped);
    fs::remove(piped);
    EXPECT_EQ(file_result.exit_status, c.exit_status);
    EXPECT_EQ(pipe_result.exit_status, c.exit_status);
    EXPECT_EQ(pipe_result.out, file_result.out);
    EXPECT_EQ(pipe_result.err, file_result.err);
    if (c.exit_status == 0) {
      EXPECT_EQ(pipe_result.out,
                EXTRACTING + "Imgfs found at " + hex_offset(shape.prefix.size()) +
                    ". Compression type LZX\nExtracting rom ...\nAll sectors read.\nRom extracted OK!\n");
      EXPECT_EQ(fs::file_size(from_pipe / RAW_DATA_FILE_NAME), 200 * SECTOR_DATA_SIZE);
    } else {
      EXPECT_EQ(pipe_result.out, EXTRACTING + "Fatal error: imgfs signature was not found!\n");
    }
    for (const char* split_file : {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}) {
      SCOPED_TRACE(split_file);
      EXPECT_EQ(fs::exists(from_pipe / split_file), fs::exists(from_file / split_file));
      if (fs::exists(from_file / split_file)) {
        EXPECT_TRUE(same_bytes(read_file(from_pipe / split_file), read_file(from_file / split_file)));
      }
    }
  }
}
#endif

TEST(Faults, ARemovedDataFileThatIsNotOne) {
  std::mt19937 random(2024);
  Bytes random_bytes(5000);
  for (auto& byte : random_bytes) byte = static_cast<std::uint8_t>(random());
  const Bytes marker(TRAILER_MARKER.begin(), TRAILER_MARKER.end());
  Bytes trailer(SECTOR_TRAILER_SIZE, 0x00);
  std::copy(marker.begin(), marker.end(), trailer.begin() + TRAILER_WORD_SIZE);

  const std::string refused =
      "Creating mode\nFatal error: no pair of sector trailers was found in imgfs_removed_data_r5.bin!\n";
  struct Case {
    const char* what;
    Bytes removed;
    int exit_status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"empty", {}, FAILED, refused, ""},
      {"random bytes", random_bytes, FAILED, refused, ""},
      {"all FF", Bytes(5000, 0xFF), FAILED, refused, ""},
      {"all zero", Bytes(5000, 0x00), FAILED, refused, ""},
      // Its trailer word would stand before the file's start.
      {"a single marker", marker, FAILED, refused, ""},
      // Found as a start, but it has no trailer for the second sector.
      {"a single trailer", trailer, 0, "Creating mode\nImgfs would start at 00000000\nRom created OK!\n",
       "Warning: imgfs_raw_data.bin and imgfs_removed_data_r5.bin do not belong together; the rebuilt ROM may be "
       "damaged.\nWarning: imgfs_raw_data.bin holds 3 sectors; imgfs_removed_data_r5.bin has trailers for 1.\n"},
  };
  const Bytes raw = test::plain_bytes(3 * SECTOR_DATA_SIZE, 8);
  const Bytes old_rom(10, 0x42);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    write_file(directory / RAW_DATA_FILE_NAME, raw);
    write_file(directory / REMOVED_DATA_FILE_NAME, c.removed);
    write_file(directory / "rom.img", old_rom);

    const auto result = run_tool(directory.path(), {"rom.img", "-c"});
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_TRUE(same_bytes(read_file(directory / RAW_DATA_FILE_NAME), raw));
    EXPECT_TRUE(same_bytes(read_file(directory / REMOVED_DATA_FILE_NAME), c.removed));
    if (c.exit_status == FAILED) {
      EXPECT_TRUE(same_bytes(read_file(directory / "rom.img"), old_rom));
    } else {
      // Every byte of both files, in the order the merge takes them.
      EXPECT_EQ(fs::file_size(directory / "rom.img"), raw.size() + c.removed.size());
    }
  }
}

}  // namespace
}  // namespace imgfsrom
