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
#include "in_memory_modes.h"
#include "rom_builder.h"
#include "rom_layout.h"

namespace imgfsrom::testing {
namespace {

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
    const Extraction expected = extract_in_memory(image);
    ASSERT_TRUE(expected.status.is_ok());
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
      const Extraction split = extract_in_memory(image, capacity);
      EXPECT_EQ(split.raw, expected.raw);
      EXPECT_EQ(split.removed, expected.removed);
      EXPECT_EQ(split.out, expected.out);
      if (c.round_trips) {
        const Rebuild rebuild = rebuild_in_memory(split.raw, split.removed, capacity);
        EXPECT_TRUE(rebuild.start.fits);
        EXPECT_EQ(rebuild.rom, image);
      }
    }
  }
}

}  // namespace
}  // namespace imgfsrom::testing
