// The tool's files, run as a process, alike on Linux and on Windows: images
// past 2 GiB, untranslated bytes in every file and stream, names in any
// script, and outputs that replace their target whole or not at all.
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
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
using test::read_file;
using test::RomShape;
using test::run_tool;
using test::same_bytes;
using test::ScratchDirectory;

// Compares two files of any size a buffer at a time; the offset of the first
// difference, or "equal".
std::string compare_files(const fs::path& a, const fs::path& b) {
  std::string error_text;
  std::uint64_t file_size = 0;
  const auto first_file = system_file_system().open_for_reading(a.string(), &file_size, &error_text);
  const auto second_file = system_file_system().open_for_reading(b.string(), &file_size, &error_text);
  if (!first_file || !second_file) return error_text;
  Reader first(*first_file, a.string());
  Reader second(*second_file, b.string());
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

std::string extracted_lines(std::uint64_t imgfs_offset) {
  return "Extracting mode\n"
         "Searching for imgfs signature ...\n"
         "Imgfs found at " +
         hex_offset(imgfs_offset) +
         ". Compression type LZX\n"
         "Extracting rom ...\n"
         "All sectors read.\n"
         "Rom extracted OK!\n";
}

std::string created_lines(std::uint64_t imgfs_offset) {
  return "Creating mode\nImgfs would start at " + hex_offset(imgfs_offset) + "\nRom created OK!\n";
}

// The signature lies past 2 GiB, so every offset the two modes keep, print
// and copy by is one that 32 bits would wrap.
TEST(LargeImage, ExtractsAndCreatesARomWhoseImgfsStartsPastTwoGibibytes) {
  constexpr std::uint64_t imgfs_offset = (std::uint64_t{1} << 31) + 4096;
  RomShape shape;
  shape.sector_count = 130;
  shape.tail = test::plain_bytes(300, 4);
  ScratchDirectory directory;
  // The removed-data file and the rebuilt ROM are real bytes on the disk.
  if (fs::space(directory.path()).available < 3 * imgfs_offset) {
    GTEST_SKIP() << "needs " << 3 * imgfs_offset / (1 << 20) << " MiB free beside " << directory.path();
  }
  // The prefix is the hole before the sector area: zeros, which hold no marker.
  test::write_file_at(directory / "rom.img", test::build_rom(shape), imgfs_offset);

  auto result = run_tool(directory.path(), {"rom.img", "-x"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, extracted_lines(imgfs_offset));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(fs::file_size(directory / RAW_DATA_FILE_NAME), 130 * SECTOR_DATA_SIZE);
  EXPECT_EQ(fs::file_size(directory / REMOVED_DATA_FILE_NAME),
            imgfs_offset + 130 * SECTOR_TRAILER_SIZE + 2 * BLOCK_GAP_SIZE + SECTOR_RECORD_SIZE + 300);

  result = run_tool(directory.path(), {"rebuilt.img", "-c"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, created_lines(imgfs_offset));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(compare_files(directory / "rom.img", directory / "rebuilt.img"), "equal");
}

// Carriage returns, line feeds and Ctrl-Z are what text mode would add,
// drop or stop at; here they stand in the prefix, every trailer word and the
// tail.
TEST(BinaryStreams, EveryFileAndStandardOutputKeepTheirBytes) {
  const Bytes text_mode_bytes = {0x0D, 0x0A, 0x1A, 0x0A, 0x0D};
  RomShape shape;
  shape.prefix = text_mode_bytes;
  const Bytes plain = test::plain_bytes(59, 8);
  shape.prefix.insert(shape.prefix.end(), plain.begin(), plain.end());
  shape.sector_count = 70;
  shape.trailer_word = [](std::uint64_t) { return test::TrailerWord{0x0D, 0x0A, 0x1A, 0x0A}; };
  shape.tail = text_mode_bytes;
  const Bytes rom = test::build_rom(shape);
  ScratchDirectory directory;
  test::write_file(directory / "rom.img", rom);

  auto result = run_tool(directory.path(), {"rom.img", "-x"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, extracted_lines(64));
  EXPECT_EQ(result.err, "");
  Bytes raw;
  for (std::uint64_t sector = 0; sector < 70; ++sector) {
    const auto record = rom.begin() + static_cast<std::ptrdiff_t>(test::sector_record_offset(shape, sector));
    raw.insert(raw.end(), record, record + SECTOR_DATA_SIZE);
  }
  EXPECT_TRUE(same_bytes(read_file(directory / RAW_DATA_FILE_NAME), raw));
  const Bytes removed = read_file(directory / REMOVED_DATA_FILE_NAME);
  ASSERT_GE(removed.size(), shape.prefix.size());
  EXPECT_EQ(Bytes(removed.begin(), removed.begin() + 64), shape.prefix);

  result = run_tool(directory.path(), {"rebuilt.img", "-c"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, created_lines(64));
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(same_bytes(read_file(directory / "rebuilt.img"), rom));
}

RomShape small_shape() {
  RomShape shape;
  shape.prefix = test::plain_bytes(256, 3);
  shape.sector_count = 130;
  shape.tail = test::plain_bytes(300, 4);
  return shape;
}

// The names of the files left in `directory` that an output was written to
// and not renamed from.
std::vector<std::string> partial_files(const ScratchDirectory& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory.path())) {
    const std::string name = entry.path().filename().u8string();
    if (name.find(".imgfsrom-partial-") != std::string::npos) names.push_back(name);
  }
  return names;
}

// Names outside the ANSI code page of Windows reach the tool whole, name its
// file on the disk, and come back in its lines as the UTF-8 they came in.
TEST(FileNames, ARomNamedInAnyScriptIsExtractedCreatedAndReported) {
  const Bytes rom = test::build_rom(small_shape());
  for (const std::string name : {"прошивка.img", "日本.img", "café.img"}) {
    SCOPED_TRACE(name);
    ScratchDirectory directory;
    const fs::path rom_path = directory.path() / fs::u8path(name);
    test::write_file(rom_path, rom);

    auto result = run_tool(directory.path(), {name, "-x"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, extracted_lines(256));
    EXPECT_EQ(result.err, "");

    fs::remove(rom_path);
    result = run_tool(directory.path(), {name, "-c"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, created_lines(256));
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(read_file(rom_path), rom));

    result = run_tool(directory.path(), {"missing-" + name, "-x"});
    EXPECT_EQ(result.exit_status, test::FAILED_EXIT_STATUS);
    EXPECT_EQ(result.out, "Extracting mode\n");
    EXPECT_EQ(result.err, "missing-" + name + ": " + test::system_text(ENOENT) + "\n");
  }
}

// An output is written beside its target and renamed over it once whole: a
// longer old file goes whole, and one that may not be written is refused and
// kept as it was. Either way no partial file is left behind.
TEST(Outputs, ReplaceTheirTargetWholeOrLeaveItAsItWas) {
  struct Case {
    const char* what;
    std::string mode;
    std::string target;
    bool read_only;
    std::string out;
    std::string err;
  };
  std::vector<Case> cases = {
      {"a longer ROM, by a rebuild", "-c", "rom.img", false, created_lines(256), ""},
      {"a longer raw-data file, by an extraction", "-x", RAW_DATA_FILE_NAME, false, extracted_lines(256), ""},
  };
#ifdef _WIN32
  // POSIX lets the superuser, whom tests may well run as, write a file of
  // any mode.
  cases.push_back(
      {"a read-only ROM", "-c", "rom.img", true, "Creating mode\n", "rom.img: " + test::system_text(EACCES) + "\n"});
  cases.push_back({"a read-only raw-data file", "-x", RAW_DATA_FILE_NAME, true, "Extracting mode\n",
                   std::string(RAW_DATA_FILE_NAME) + ": " + test::system_text(EACCES) + "\n"});
#endif
  const Bytes rom = test::build_rom(small_shape());
  constexpr auto writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    test::extract_split_files(directory, rom);
    const Bytes raw = read_file(directory / RAW_DATA_FILE_NAME);
    if (c.mode == "-x") test::write_file(directory / "rom.img", rom);
    const Bytes old = test::plain_bytes(rom.size() + 5000, 7);
    test::write_file(directory / c.target, old);
    if (c.read_only) fs::permissions(directory / c.target, writable, fs::perm_options::remove);

    const auto result = run_tool(directory.path(), {"rom.img", c.mode});
    EXPECT_EQ(result.exit_status, c.read_only ? test::FAILED_EXIT_STATUS : 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    const Bytes& expected = c.read_only ? old : c.target == "rom.img" ? rom : raw;
    EXPECT_TRUE(same_bytes(read_file(directory / c.target), expected));
    EXPECT_EQ(partial_files(directory), std::vector<std::string>{});
    // Windows removes no read-only file with its directory.
    fs::permissions(directory / c.target, fs::perms::owner_write, fs::perm_options::add);
  }
}

}  // namespace
}  // namespace imgfsrom
