// The tool's inputs, run as a process, on every system: a ROM that is not a
// regular file, a removed-data file that is not one, images past 2 GiB,
// untranslated bytes in every file and stream, and names in any script.
// Each ends in its error or its defined result, with the exit status that
// says so, and no file emptied that the mode had no business emptying. What
// only a POSIX system can show is in inputs_posix_test.cc.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "byte_stream.h"
#include "console.h"
#include "disk_files.h"
#include "expected_lines.h"
#include "modes.h"
#include "platform.h"
#include "rom_builder.h"
#include "rom_layout.h"
#include "same_bytes.h"
#include "tool_process.h"

namespace imgfsrom::test {
namespace {

namespace fs = std::filesystem;

TEST(Inputs, ARomThatIsNotARegularFile) {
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
      {"extracting a directory", "-x", "rom.img", directory_rom, false, FAILED_EXIT_STATUS, EXTRACTING_MODE_LINE,
       "rom.img: " + system_text(EISDIR) + "\n", true},
      {"creating over a directory", "-c", "rom.img", directory_rom, false, FAILED_EXIT_STATUS, CREATING_MODE_LINE,
       "rom.img: " + system_text(EISDIR) + "\n", true},
      {"extracting an empty file", "-x", "rom.img", empty_rom, false, FAILED_EXIT_STATUS, signature_not_found_lines(),
       "", false},
      {"creating over an empty file", "-c", "rom.img", empty_rom, false, 0, rebuild_lines(0x100), "", true},
  };
#ifndef _WIN32
  // The same split files as from the file.
  cases.push_back({"extracting a pipe", "-x", "/dev/stdin", [](const ScratchDirectory&) {}, true, 0,
                   extraction_lines(0x100), "", true});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    const Bytes rom = build_rom(plain_shape(3, 256));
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

TEST(Inputs, ARemovedDataFileThatIsNotOne) {
  std::mt19937 random(2024);
  Bytes random_bytes(5000);
  for (auto& byte : random_bytes) byte = static_cast<std::uint8_t>(random());
  const Bytes marker(TRAILER_MARKER.begin(), TRAILER_MARKER.end());
  Bytes trailer(SECTOR_TRAILER_SIZE, 0x00);
  std::copy(marker.begin(), marker.end(), trailer.begin() + TRAILER_WORD_SIZE);

  const std::string refused = no_trailer_pair_lines();
  struct Case {
    const char* what;
    Bytes removed;
    int exit_status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"empty", {}, FAILED_EXIT_STATUS, refused, ""},
      {"random bytes", random_bytes, FAILED_EXIT_STATUS, refused, ""},
      {"all FF", Bytes(5000, 0xFF), FAILED_EXIT_STATUS, refused, ""},
      {"all zero", Bytes(5000, 0x00), FAILED_EXIT_STATUS, refused, ""},
      // Its trailer word would stand before the file's start.
      {"a single marker", marker, FAILED_EXIT_STATUS, refused, ""},
      // Found as a start, but it has no trailer for the second sector.
      {"a single trailer", trailer, FAILED_EXIT_STATUS, CREATING_MODE_LINE,
       sizes_do_not_fit_refusal(3 * SECTOR_DATA_SIZE, 1, true)},
  };
  const Bytes raw = plain_bytes(3 * SECTOR_DATA_SIZE, 8);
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
    if (c.exit_status == FAILED_EXIT_STATUS) {
      EXPECT_TRUE(same_bytes(read_file(directory / "rom.img"), old_rom));
    } else {
      // Every byte of both files, in the order the merge takes them.
      EXPECT_EQ(fs::file_size(directory / "rom.img"), raw.size() + c.removed.size());
    }
  }
}

// Compares two files of any size a buffer at a time; the offset of the first
// difference, or "equal".
std::string compare_files(const fs::path& a, const fs::path& b) {
  SystemError failure;
  std::uint64_t file_size = 0;
  const auto first_file = system_file_system().open_for_reading(a.string(), &file_size, &failure);
  const auto second_file = system_file_system().open_for_reading(b.string(), &file_size, &failure);
  if (!first_file || !second_file) return failure.text;
  Reader first(*first_file, a.string(), READ_BUFFER_SIZE);
  Reader second(*second_file, b.string(), READ_BUFFER_SIZE);
  for (;;) {
    const std::size_t size = std::min(first.fill(1), second.fill(1));
    if (first.failed() || second.failed()) return first.error() + second.error();
    if (size == 0) break;
    if (std::memcmp(first.data(), second.data(), size) != 0) return "differ near " + hex_offset(first.position());
    first.consume(size);
    second.consume(size);
  }
  return first.available() == second.available() ? "equal" : "differ in size";
}

// The signature lies past 2 GiB, so every offset the two modes keep, print
// and copy by is one that 32 bits would wrap.
TEST(Inputs, ExtractsAndRebuildsARomWhoseImgfsStartsPastTwoGibibytes) {
  constexpr std::uint64_t imgfs_offset = (std::uint64_t{1} << 31) + 4096;
  RomShape shape;
  shape.sector_count = 130;
  shape.tail = plain_bytes(300, 4);
  ScratchDirectory directory;
  // The removed-data file and the rebuilt ROM are real bytes on the disk.
  if (fs::space(directory.path()).available < 3 * imgfs_offset) {
    GTEST_SKIP() << "needs " << 3 * imgfs_offset / (1 << 20) << " MiB free beside " << directory.path();
  }
  // The prefix is the hole before the sector area: zeros, which hold no marker.
  write_file_at(directory / "rom.img", build_rom(shape), imgfs_offset);

  auto result = run_tool(directory.path(), {"rom.img", "-x"});
  EXPECT_EQ(result.exit_status, EXIT_OK);
  EXPECT_EQ(result.out, extraction_lines(imgfs_offset));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(fs::file_size(directory / RAW_DATA_FILE_NAME), 130 * SECTOR_DATA_SIZE);
  EXPECT_EQ(fs::file_size(directory / REMOVED_DATA_FILE_NAME),
            imgfs_offset + 130 * SECTOR_TRAILER_SIZE + 2 * BLOCK_GAP_SIZE + SECTOR_RECORD_SIZE + 300);

  result = run_tool(directory.path(), {"rebuilt.img", "-c"});
  EXPECT_EQ(result.exit_status, EXIT_OK);
  EXPECT_EQ(result.out, rebuild_lines(imgfs_offset));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(compare_files(directory / "rom.img", directory / "rebuilt.img"), "equal");
}

// Carriage returns, line feeds and Ctrl-Z are what text mode would add,
// drop or stop at; here they stand in the prefix, every trailer word and the
// tail.
TEST(Inputs, EveryFileAndStandardOutputKeepTheirBytes) {
  const Bytes text_mode_bytes = {0x0D, 0x0A, 0x1A, 0x0A, 0x0D};
  RomShape shape;
  shape.prefix = text_mode_bytes;
  const Bytes plain = plain_bytes(59, 8);
  shape.prefix.insert(shape.prefix.end(), plain.begin(), plain.end());
  shape.sector_count = 70;
  shape.trailer_word = [](std::uint64_t) { return TrailerWord{0x0D, 0x0A, 0x1A, 0x0A}; };
  shape.tail = text_mode_bytes;
  const Bytes rom = build_rom(shape);
  ScratchDirectory directory;
  write_file(directory / "rom.img", rom);

  auto result = run_tool(directory.path(), {"rom.img", "-x"});
  EXPECT_EQ(result.exit_status, EXIT_OK);
  EXPECT_EQ(result.out, extraction_lines(64));
  EXPECT_EQ(result.err, "");
  Bytes raw;
  for (std::uint64_t sector = 0; sector < 70; ++sector) {
    const auto record = rom.begin() + static_cast<std::ptrdiff_t>(sector_record_offset(shape, sector));
    raw.insert(raw.end(), record, record + SECTOR_DATA_SIZE);
  }
  EXPECT_TRUE(same_bytes(read_file(directory / RAW_DATA_FILE_NAME), raw));
  const Bytes removed = read_file(directory / REMOVED_DATA_FILE_NAME);
  ASSERT_GE(removed.size(), shape.prefix.size());
  EXPECT_EQ(Bytes(removed.begin(), removed.begin() + 64), shape.prefix);

  result = run_tool(directory.path(), {"rebuilt.img", "-c"});
  EXPECT_EQ(result.exit_status, EXIT_OK);
  EXPECT_EQ(result.out, rebuild_lines(64));
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(same_bytes(read_file(directory / "rebuilt.img"), rom));
}

// Names outside the ANSI code page of Windows reach the tool whole, name its
// file on the disk, and come back in its lines as the UTF-8 they came in.
TEST(Inputs, ARomNamedInAnyScriptIsExtractedRebuiltAndReported) {
  const Bytes rom = build_rom(small_plain_shape());
  for (const std::string name : {"прошивка.img", "日本.img", "café.img"}) {
    SCOPED_TRACE(name);
    ScratchDirectory directory;
    const fs::path rom_path = directory.path() / fs::u8path(name);
    write_file(rom_path, rom);

    auto result = run_tool(directory.path(), {name, "-x"});
    EXPECT_EQ(result.exit_status, EXIT_OK);
    EXPECT_EQ(result.out, extraction_lines(256));
    EXPECT_EQ(result.err, "");

    fs::remove(rom_path);
    result = run_tool(directory.path(), {name, "-c"});
    EXPECT_EQ(result.exit_status, EXIT_OK);
    EXPECT_EQ(result.out, rebuild_lines(256));
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(read_file(rom_path), rom));

    result = run_tool(directory.path(), {"missing-" + name, "-x"});
    EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
    EXPECT_EQ(result.out, EXTRACTING_MODE_LINE);
    EXPECT_EQ(result.err, "missing-" + name + ": " + system_text(ENOENT) + "\n");
  }
}

}  // namespace
}  // namespace imgfsrom::test
