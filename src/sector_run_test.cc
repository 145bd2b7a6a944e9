// Extraction and rebuild move the sector records in runs: the whole records
// at hand in the reader's buffer, up to the next block gap. Where a run ends
// (the buffer's end, a block gap, the terminating record, the end of the
// file) must change no byte and no line.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "byte_stream.h"
#include "extract.h"
#include "memory_file.h"
#include "rebuild.h"
#include "rom_builder.h"
#include "rom_layout.h"

namespace imgfsrom::testing {
namespace {

struct Split {
  Bytes raw;
  Bytes removed;
  std::string lines;
};

// Extracts `image` with streams of `capacity` bytes.
Split extract(const Bytes& image, std::size_t capacity) {
  MemoryFile rom_file(image);
  MemoryFile raw_file;
  MemoryFile removed_file;
  Reader rom(rom_file, "rom", capacity);
  Writer raw(raw_file, RAW_DATA_FILE_NAME, capacity);
  Writer removed(removed_file, REMOVED_DATA_FILE_NAME, capacity);
  std::ostringstream out;
  const Console console{out, out};
  ImgfsSignature signature;
  SectorSplit split;
  EXPECT_TRUE(find_imgfs_signature(rom, removed, image.size(), console, &signature).is_ok());
  EXPECT_TRUE(split_sectors(rom, raw, removed, console, &split).is_ok());
  EXPECT_TRUE(raw.close());
  EXPECT_TRUE(removed.close());
  return {raw_file.bytes(), removed_file.bytes(), out.str()};
}

// Rebuilds from `split` with streams of `capacity` bytes.
Bytes rebuild(const Split& split, std::size_t capacity) {
  MemoryFile raw_file(split.raw);
  MemoryFile removed_file(split.removed);
  MemoryFile rom_file;
  Reader raw(raw_file, RAW_DATA_FILE_NAME, capacity);
  Reader removed(removed_file, REMOVED_DATA_FILE_NAME, capacity);
  Writer rom(rom_file, "rom", capacity);
  std::ostringstream out;
  const Console console{out, out};
  ImgfsStart start;
  EXPECT_TRUE(find_imgfs_start(removed, split.raw.size(), &start).is_ok());
  EXPECT_TRUE(start.fits);
  EXPECT_TRUE(rebuild_rom(rom, raw, removed, start, console).is_ok());
  EXPECT_TRUE(rom.close());
  return rom_file.bytes();
}

RomShape shape_of(std::uint64_t sector_count, bool terminating_record, std::optional<std::uint64_t> size_limit = {}) {
  RomShape shape;
  shape.prefix = plain_bytes(300, 21);
  shape.sector_count = sector_count;
  shape.terminating_record = terminating_record;
  shape.tail = plain_bytes(70, 22);
  shape.size_limit = size_limit;
  return shape;
}

TEST(SectorRunTest, WhereARunEndsChangesNothing) {
  const RomShape base = shape_of(130, true);
  struct Case {
    const char* what;
    RomShape shape;
    bool round_trips;  // false where the extraction had to make up the bytes of a block gap
  };
  const Case cases[] = {
      {"blocks and a part block, then the terminating record", base, true},
      {"whole blocks: a block gap before the terminating record", shape_of(128, true), true},
      {"the file ends after a trailer", shape_of(130, false), true},
      {"the file ends inside a sector record", shape_of(130, true, sector_record_offset(base, 100) + 1000), true},
      {"the file ends inside a block gap", shape_of(130, true, sector_record_offset(base, 64) - 5), false},
      {"the file ends where a block gap is due", shape_of(130, true, sector_record_offset(base, 64) - BLOCK_GAP_SIZE),
       false},
  };
  // The least that a sector record needs; a few records and some bytes,
  // so that runs end inside records; and the tool's own.
  const std::size_t capacities[] = {SECTOR_RECORD_SIZE, 3 * SECTOR_RECORD_SIZE + 5, STREAM_BUFFER_SIZE};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes image = build_rom(c.shape);
    const Split expected = extract(image, STREAM_BUFFER_SIZE);
    // The sector data of every record, or as much of it as the file holds.
    Bytes sector_data;
    for (std::uint64_t index = 0; index < c.shape.sector_count; ++index) {
      const std::uint64_t offset = sector_record_offset(c.shape, index);
      if (offset >= image.size()) break;
      const auto end = std::min<std::uint64_t>(offset + SECTOR_DATA_SIZE, image.size());
      sector_data.insert(sector_data.end(), image.begin() + static_cast<std::ptrdiff_t>(offset),
                         image.begin() + static_cast<std::ptrdiff_t>(end));
    }
    EXPECT_EQ(expected.raw, sector_data);
    for (const std::size_t capacity : capacities) {
      SCOPED_TRACE("streams of " + std::to_string(capacity) + " bytes");
      const Split split = extract(image, capacity);
      EXPECT_EQ(split.raw, expected.raw);
      EXPECT_EQ(split.removed, expected.removed);
      EXPECT_EQ(split.lines, expected.lines);
      if (c.round_trips) {
        EXPECT_EQ(rebuild(split, capacity), image);
      }
    }
  }
}

}  // namespace
}  // namespace imgfsrom::testing
