#include "extract.h"

#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "in_memory_modes.h"
#include "memory_file.h"
#include "rom_builder.h"

namespace imgfsrom {
namespace {

using testing::build_rom;
using testing::Bytes;
using testing::extract_in_memory;
using testing::plain_bytes;
using testing::RomShape;

// Stream buffers small enough that records, candidates and block gaps
// straddle refills, and the default.
constexpr std::size_t CAPACITIES[] = {SECTOR_RECORD_SIZE + 1, 4096, STREAM_BUFFER_SIZE};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes bytes;
  for (const auto& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  return bytes;
}

// The first `size` bytes of a sector area that begins with the signature
// and `tag`: a candidate that the tag decides.
Bytes candidate(const std::string& tag, std::size_t size) {
  RomShape shape;
  shape.compression_tag = tag;
  shape.size_limit = size;
  return build_rom(shape);
}

Bytes slice(const Bytes& bytes, std::uint64_t offset, std::uint64_t size) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
               bytes.begin() + static_cast<std::ptrdiff_t>(offset + size));
}

TEST(FindImgfsSignature, FindsTheFirstSignatureWithAnAcceptedTag) {
  struct Case {
    const char* what;
    RomShape shape;
    std::optional<std::uint64_t> offset;  // none: not found
    const char* tag;
  };
  const auto shape = [](Bytes prefix, std::string tag = "LZX", std::optional<std::uint64_t> size_limit = {}) {
    RomShape rom;
    rom.prefix = std::move(prefix);
    rom.compression_tag = std::move(tag);
    rom.sector_count = 3;
    rom.size_limit = size_limit;
    return rom;
  };
  const Case cases[] = {
      {"signature at 0", shape({}), 0, "LZX"},
      {"signature at 256 with XPR", shape(plain_bytes(256, 1), "XPR"), 256, "XPR"},
      {"rejected tag, then a later signature", shape(concat({candidate("LZW", 47), plain_bytes(100, 2)})), 147, "LZX"},
      {"a tag in lower case is rejected", shape(concat({candidate("lzx", 60)}), "XPR"), 60, "XPR"},
      {"F8 F8 AC 2C ...: the second F8 starts the signature", shape({IMGFS_SIGNATURE[0]}), 1, "LZX"},
      {"a signature inside a rejected candidate's 47 bytes",
       shape(concat({candidate("", 0), Bytes(IMGFS_SIGNATURE.begin(), IMGFS_SIGNATURE.end()), plain_bytes(8, 3)})), 24,
       "LZX"},
      {"a 16-byte ROM that is the signature", shape({}, "LZX", 16), std::nullopt, ""},
      {"a tag cut short by the end", shape({}, "LZX", COMPRESSION_TAG_OFFSET + 2), std::nullopt, ""},
      {"a tag that ends the ROM", shape({}, "XPR", COMPRESSION_TAG_OFFSET + 3), 0, "XPR"},
      {"no signature at all", shape(plain_bytes(5000, 4), ""), std::nullopt, ""},
  };
  for (const std::size_t capacity : CAPACITIES) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", buffer " + std::to_string(capacity));
      const Bytes rom = build_rom(c.shape);
      const auto result = extract_in_memory(rom, capacity);
      if (!c.offset) {
        EXPECT_TRUE(result.status.is_not_found());
        EXPECT_EQ(result.out, "Searching for imgfs signature ...\nFatal error: imgfs signature was not found!\n");
        EXPECT_TRUE(result.removed.empty());
        EXPECT_TRUE(result.raw.empty());
        continue;
      }
      ASSERT_TRUE(result.status.is_ok()) << result.status.error();
      EXPECT_EQ(result.signature.offset, *c.offset);
      EXPECT_EQ(result.signature.compression, c.tag);
      EXPECT_EQ(result.out.substr(0, result.out.find("Extracting rom")),
                "Searching for imgfs signature ...\nImgfs found at " + hex_offset(*c.offset) + ". Compression type " +
                    c.tag + "\n");
      EXPECT_EQ(slice(result.removed, 0, *c.offset), slice(rom, 0, *c.offset)) << "the prefix";
      EXPECT_EQ(slice(result.raw, 0, 16), Bytes(IMGFS_SIGNATURE.begin(), IMGFS_SIGNATURE.end()));
    }
  }
}

TEST(FindImgfsSignature, LooksNoFurtherThanTheSizeItIsGiven) {
  RomShape shape;
  shape.prefix = plain_bytes(100, 5);
  shape.sector_count = 1;
  const Bytes rom = build_rom(shape);
  testing::MemoryFile rom_file(rom);
  testing::MemoryFile removed_file;
  Reader reader(rom_file, "rom.img");
  Writer removed(removed_file, REMOVED_DATA_FILE_NAME);
  std::ostringstream out;
  ImgfsSignature signature;
  const Console console{out, out};
  EXPECT_TRUE(
      find_imgfs_signature(reader, removed, 100 + COMPRESSION_TAG_OFFSET + 2, console, &signature).is_not_found());
}

TEST(SplitSectors, EndsWhereTheSectorAreaEnds) {
  struct Case {
    const char* what;
    std::uint64_t sector_count;
    bool terminating_record;
    std::optional<std::uint64_t> cut_after;  // bytes of the sector area past the last whole record
    const char* end_line;
    std::uint64_t sectors_split;
    std::uint64_t short_end_bytes;    // bytes after the sector data in the raw-data file
    std::uint64_t gap_bytes_written;  // block-gap bytes after the trailers
    std::uint64_t gap_fill_bytes;     // of them, FF written for bytes the ROM lacked
    bool rest_in_removed;             // the terminating record and the tail
  };
  const Case cases[] = {
      {"3 records, a terminating record", 3, true, {}, "All sectors read.", 3, 0, 0, 0, true},
      {"63 records: no block gap", 63, true, {}, "All sectors read.", 63, 0, 0, 0, true},
      {"64 records: the block gap before the terminating record",
       64,
       true,
       {},
       "All sectors read.",
       64,
       0,
       12,
       0,
       true},
      {"130 records: two block gaps", 130, true, {}, "All sectors read.", 130, 0, 0, 0, true},
      {"the first slot fails the marker test", 0, true, {}, "All sectors read.", 0, 0, 0, 0, true},
      {"ends right after record 3", 3, false, {}, "EOF!", 3, 0, 0, 0, false},
      {"ends right after record 64: the whole gap is FF", 64, false, 0, "EOF!", 64, 0, 12, 12, false},
      {"ends 5 bytes into a block gap", 64, false, 5, "EOF!", 64, 0, 12, 7, false},
      {"ends 100 bytes into a record", 3, true, 100, "EOF!", 3, 100, 0, 0, false},
      {"ends one byte short of a whole record", 3, true, SECTOR_RECORD_SIZE - 1, "EOF!", 3, SECTOR_RECORD_SIZE - 1, 0,
       0, false},
      {"ends 20 bytes past a block gap", 64, true, BLOCK_GAP_SIZE + 20, "EOF!", 64, 20, 12, 0, false},
  };
  for (const std::size_t capacity : CAPACITIES) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", buffer " + std::to_string(capacity));
      RomShape shape;
      shape.prefix = plain_bytes(300, 6);
      shape.sector_count = c.sector_count;
      shape.terminating_record = c.terminating_record;
      shape.tail = plain_bytes(77, 7);
      shape.block_gap = [](std::uint64_t gap) {
        testing::BlockGap bytes;
        bytes.fill(static_cast<std::uint8_t>(0xA0 + gap));
        return bytes;
      };
      const std::uint64_t area_end = testing::sector_record_offset(shape, c.sector_count) -
                                     (block_gap_before(c.sector_count) ? BLOCK_GAP_SIZE : 0);
      if (c.cut_after) shape.size_limit = area_end + *c.cut_after;
      const Bytes rom = build_rom(shape);
      const auto result = extract_in_memory(rom, capacity);
      ASSERT_TRUE(result.status.is_ok()) << result.status.error();

      EXPECT_EQ(result.out.substr(result.out.find("Extracting rom")),
                std::string("Extracting rom ...\n") + c.end_line + "\n");
      EXPECT_EQ(result.split.sector_count, c.sectors_split);
      EXPECT_EQ(result.split.block_gap_cut, c.gap_fill_bytes > 0);

      Bytes raw;
      for (std::uint64_t k = 0; k < c.sectors_split; ++k) {
        const Bytes sector = slice(rom, testing::sector_record_offset(shape, k), SECTOR_DATA_SIZE);
        raw.insert(raw.end(), sector.begin(), sector.end());
      }
      const Bytes short_end = slice(rom, rom.size() - c.short_end_bytes, c.short_end_bytes);
      raw.insert(raw.end(), short_end.begin(), short_end.end());
      EXPECT_EQ(result.raw, raw);

      const std::uint64_t rest = c.rest_in_removed ? SECTOR_RECORD_SIZE + shape.tail.size() : 0;
      const std::uint64_t gaps_between = c.sectors_split > 0 ? (c.sectors_split - 1) / SECTORS_PER_BLOCK : 0;
      EXPECT_EQ(result.removed.size(), shape.prefix.size() + SECTOR_TRAILER_SIZE * c.sectors_split +
                                           BLOCK_GAP_SIZE * gaps_between + c.gap_bytes_written + rest);
      EXPECT_EQ(slice(result.removed, 0, shape.prefix.size()), shape.prefix);
      EXPECT_EQ(slice(result.removed, result.removed.size() - rest, rest), slice(rom, rom.size() - rest, rest));
      const Bytes fill(c.gap_fill_bytes, BLOCK_GAP_FILL);
      EXPECT_EQ(slice(result.removed, result.removed.size() - fill.size(), fill.size()), fill);
    }
  }
}

TEST(SplitSectors, WithoutSectorRecordsTheRemovedDataFileIsTheRom) {
  RomShape shape;
  shape.prefix = plain_bytes(1000, 8);
  shape.tail = plain_bytes(5000, 9);
  const Bytes rom = build_rom(shape);
  const auto result = extract_in_memory(rom);
  EXPECT_TRUE(result.raw.empty());
  EXPECT_EQ(result.removed, rom);
}

TEST(Extraction, ReportsTheFileThatFails) {
  RomShape shape;
  shape.prefix = plain_bytes(3000, 10);
  shape.sector_count = 100;
  shape.tail = plain_bytes(3000, 11);
  const Bytes rom = build_rom(shape);
  struct Case {
    const char* what;
    std::optional<std::uint64_t> rom_read_fails_at;
    std::optional<std::uint64_t> raw_write_fails_at;
    std::optional<std::uint64_t> removed_write_fails_at;
    const char* error;
  };
  const Case cases[] = {
      {"reading the ROM, in the scan", 1000, {}, {}, "rom.img: injected failure"},
      {"reading the ROM, in the split", 100000, {}, {}, "rom.img: injected failure"},
      {"reading the ROM, in the tail", rom.size() - 10, {}, {}, "rom.img: injected failure"},
      {"writing the raw-data file", {}, 10000, {}, "imgfs_raw_data.bin: injected failure"},
      {"writing the removed-data file, the prefix", {}, {}, 100, "imgfs_removed_data_r5.bin: injected failure"},
      {"writing the removed-data file, the tail", {}, {}, 4000, "imgfs_removed_data_r5.bin: injected failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ostringstream out;
    const Console console{out, out};
    testing::MemoryFile rom_file(rom);
    testing::MemoryFile raw_file;
    testing::MemoryFile removed_file;
    rom_file.fail_reads_at = c.rom_read_fails_at;
    raw_file.fail_writes_at = c.raw_write_fails_at;
    removed_file.fail_writes_at = c.removed_write_fails_at;
    Reader rom_reader(rom_file, "rom.img", 4096);
    Writer raw(raw_file, RAW_DATA_FILE_NAME, 4096);
    Writer removed(removed_file, REMOVED_DATA_FILE_NAME, 4096);
    ImgfsSignature signature;
    SectorSplit split;
    Status status = find_imgfs_signature(rom_reader, removed, rom.size(), console, &signature);
    if (status.is_ok()) status = split_sectors(rom_reader, raw, removed, console, &split);
    if (status.is_ok()) {
      raw.close();
      removed.close();
      status = first_failure(raw, removed);
    }
    ASSERT_TRUE(status.is_file_failure());
    EXPECT_EQ(status.error(), c.error);
  }
}

}  // namespace
}  // namespace imgfsrom
