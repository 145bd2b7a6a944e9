// What must hold alike on Linux and on Windows: real files with 64-bit
// offsets, images past 2 GiB, untranslated bytes in every file and stream,
// the same message for a directory, and the same-file guard. Where Windows
// has a form of its own (its spellings of one file), the test says so.
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "byte_stream.h"
#include "process.h"
#include "rom_builder.h"
#include "rom_layout.h"
#include "status.h"

namespace imgfsrom {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::FAILED_EXIT_STATUS;
using testing::RomShape;
using testing::run_tool;
using testing::ScratchDirectory;

// Writes `bytes` at offset `at` of a new file; the bytes before stay a hole.
void write_file(const fs::path& path, const Bytes& bytes, std::uint64_t at = 0) {
  std::string error_text;
  const auto file = create_file(path.string(), &error_text);
  ASSERT_TRUE(file) << file_error(path.string(), error_text);
  ASSERT_TRUE(file->seek(at)) << file->error_text();
  Writer writer(*file, path.string());
  writer.write(bytes.data(), bytes.size());
  ASSERT_TRUE(writer.close()) << writer.error();
}

Bytes read_file(const fs::path& path) {
  std::string error_text;
  const auto file = open_file_for_reading(path.string(), &error_text);
  if (!file) {
    ADD_FAILURE() << file_error(path.string(), error_text);
    return {};
  }
  Reader reader(*file, path.string());
  Bytes bytes;
  while (reader.fill(1) > 0) {
    bytes.insert(bytes.end(), reader.data(), reader.data() + reader.available());
    reader.consume(reader.available());
  }
  EXPECT_FALSE(reader.failed()) << reader.error();
  return bytes;
}

// Compares two files of any size a buffer at a time; the offset of the first
// difference, or "equal".
std::string compare_files(const fs::path& a, const fs::path& b) {
  std::string error_text;
  const auto first_file = open_file_for_reading(a.string(), &error_text);
  const auto second_file = open_file_for_reading(b.string(), &error_text);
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

TEST(SystemFile, SeeksReadsAndSizesPastTwoAndFourGibibytes) {
  const Bytes marker = {0x11, 0x22, 0x33, 0x44};
  for (const std::uint64_t offset : {(std::uint64_t{1} << 31) + 5, (std::uint64_t{1} << 32) + 7}) {
    SCOPED_TRACE(offset);
    ScratchDirectory directory;
    const fs::path path = directory / "sparse.bin";
    write_file(path, marker, offset);

    std::string error_text;
    const auto file = open_file_for_reading(path.string(), &error_text);
    ASSERT_TRUE(file) << error_text;
    std::uint64_t end = 0;
    ASSERT_TRUE(file->seek_to_end(&end)) << file->error_text();
    EXPECT_EQ(end, offset + marker.size());
    Reader reader(*file, path.string(), 4096);
    ASSERT_TRUE(reader.seek(offset - 1));
    ASSERT_EQ(reader.fill(5), 5u);
    EXPECT_EQ(reader.position(), offset - 1);
    EXPECT_EQ(Bytes(reader.data(), reader.data() + 5), (Bytes{0x00, 0x11, 0x22, 0x33, 0x44}));
  }
}

// The signature lies past 2 GiB, so every offset the two modes keep, print
// and copy by is one that 32 bits would wrap.
TEST(LargeImage, ExtractsAndCreatesARomWhoseImgfsStartsPastTwoGibibytes) {
  constexpr std::uint64_t imgfs_offset = (std::uint64_t{1} << 31) + 4096;
  RomShape shape;
  shape.sector_count = 130;
  shape.tail = testing::plain_bytes(300, 4);
  ScratchDirectory directory;
  // The removed-data file and the rebuilt ROM are real bytes on the disk.
  if (fs::space(directory.path()).available < 3 * imgfs_offset) {
    GTEST_SKIP() << "needs " << 3 * imgfs_offset / (1 << 20) << " MiB free beside " << directory.path();
  }
  // The prefix is the hole before the sector area: zeros, which hold no marker.
  write_file(directory / "rom.img", testing::build_rom(shape), imgfs_offset);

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
  const Bytes plain = testing::plain_bytes(59, 8);
  shape.prefix.insert(shape.prefix.end(), plain.begin(), plain.end());
  shape.sector_count = 70;
  shape.trailer_word = [](std::uint64_t) { return testing::TrailerWord{0x0D, 0x0A, 0x1A, 0x0A}; };
  shape.tail = text_mode_bytes;
  const Bytes rom = testing::build_rom(shape);
  ScratchDirectory directory;
  write_file(directory / "rom.img", rom);

  auto result = run_tool(directory.path(), {"rom.img", "-x"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, extracted_lines(64));
  EXPECT_EQ(result.err, "");
  Bytes raw;
  for (std::uint64_t sector = 0; sector < 70; ++sector) {
    const auto record = rom.begin() + static_cast<std::ptrdiff_t>(testing::sector_record_offset(shape, sector));
    raw.insert(raw.end(), record, record + SECTOR_DATA_SIZE);
  }
  EXPECT_TRUE(read_file(directory / RAW_DATA_FILE_NAME) == raw);
  const Bytes removed = read_file(directory / REMOVED_DATA_FILE_NAME);
  ASSERT_GE(removed.size(), shape.prefix.size());
  EXPECT_EQ(Bytes(removed.begin(), removed.begin() + 64), shape.prefix);

  result = run_tool(directory.path(), {"rebuilt.img", "-c"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, created_lines(64));
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(read_file(directory / "rebuilt.img") == rom);
}

// Windows will not open a directory as a file at all, and says only "access
// denied"; the tool names the reason as on POSIX.
TEST(DirectoryAsRom, IsReportedAsADirectoryInBothModes) {
  struct Case {
    const char* mode;
    std::string out;
  };
  const Case cases[] = {
      {"-x", "Extracting mode\n"},
      {"-c", "Creating mode\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ScratchDirectory directory;
    RomShape shape;
    shape.sector_count = 3;
    testing::extract_split_files(directory, testing::build_rom(shape));
    fs::create_directory(directory / "rom.img");

    const auto result = run_tool(directory.path(), {"rom.img", c.mode});
    EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "rom.img: " + testing::system_text(EISDIR) + "\n");
  }
}

TEST(SameFile, TellsOneFileByAnyNameFromTwoFiles) {
  ScratchDirectory directory;
  const auto at = [&](const std::string& name) { return (directory / name).string(); };
  write_file(at("a.bin"), Bytes(16, 0x61));
  write_file(at("b.bin"), Bytes(16, 0x61));
  fs::create_hard_link(at("a.bin"), at("a-link.bin"));
  fs::create_directory(at("sub"));

  struct Case {
    const char* what;
    std::string first;
    std::string second;
    bool same;
  };
  std::vector<Case> cases = {
      {"one name", at("a.bin"), at("a.bin"), true},
      {"with ./", at("a.bin"), at("./a.bin"), true},
      {"through ..", at("a.bin"), at("sub/../a.bin"), true},
      {"a hard link", at("a.bin"), at("a-link.bin"), true},
      {"two files of equal bytes", at("a.bin"), at("b.bin"), false},
      {"a file and no file", at("a.bin"), at("missing.bin"), false},
      {"no file twice", at("missing.bin"), at("missing.bin"), false},
  };
#ifdef _WIN32
  // Windows spellings of one file; its symbolic links need a privilege that a
  // test cannot count on.
  const std::string absolute = fs::absolute(at("a.bin")).string();
  cases.push_back({"another case", at("a.bin"), at("A.BIN"), true});
  cases.push_back({"a trailing dot", at("a.bin"), at("a.bin."), true});
  cases.push_back({"forward slashes", at("a.bin"), fs::path(absolute).generic_string(), true});
  cases.push_back({"a \\\\?\\ path", at("a.bin"), "\\\\?\\" + absolute, true});
#else
  fs::create_symlink("a.bin", at("a-symlink.bin"));
  cases.push_back({"a symbolic link", at("a.bin"), at("a-symlink.bin"), true});
  cases.push_back({"another case", at("a.bin"), at("A.BIN"), false});
#endif
  for (const auto& c : cases) {
    EXPECT_EQ(same_file(c.first, c.second), c.same) << c.what << ": " << c.first << " and " << c.second;
  }
}

#ifdef _WIN32
// Only Windows takes these spellings for the split file itself.
TEST(SameFile, TheToolRefusesWindowsSpellingsOfASplitFile) {
  struct Case {
    const char* what;
    std::function<std::string(const ScratchDirectory&)> rom;
  };
  const Case cases[] = {
      {"another case", [](const ScratchDirectory&) { return std::string("IMGFS_RAW_DATA.BIN"); }},
      {"a trailing dot", [](const ScratchDirectory&) { return std::string("imgfs_raw_data.bin."); }},
      {"a \\\\?\\ path",
       [](const ScratchDirectory& d) { return "\\\\?\\" + fs::absolute(d / RAW_DATA_FILE_NAME).string(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    RomShape shape;
    shape.sector_count = 3;
    testing::extract_split_files(directory, testing::build_rom(shape));
    const Bytes raw = read_file(directory / RAW_DATA_FILE_NAME);
    const std::string rom = c.rom(directory);

    const auto result = run_tool(directory.path(), {rom, "-x"});
    EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
    EXPECT_EQ(result.out, "Extracting mode\n");
    EXPECT_EQ(result.err, rom + ": is the same file as imgfs_raw_data.bin; refusing to empty it\n");
    EXPECT_TRUE(read_file(directory / RAW_DATA_FILE_NAME) == raw);
  }
}
#endif

}  // namespace
}  // namespace imgfsrom
