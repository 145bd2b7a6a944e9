#include "extract.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "byte_search.h"
#include "rom_layout.h"

namespace imgfsrom {
namespace {

// The accepted compression tag at `tag`, or nullptr.
const char* compression_tag_at(const std::uint8_t* tag) {
  for (const char* accepted : COMPRESSION_TAGS) {
    if (std::memcmp(tag, accepted, COMPRESSION_TAG_SIZE) == 0) return accepted;
  }
  return nullptr;
}

bool has_trailer_marker(const std::uint8_t* record) {
  return std::memcmp(record + TRAILER_MARKER_OFFSET, TRAILER_MARKER.data(), TRAILER_MARKER.size()) == 0;
}

}  // namespace

Status find_imgfs_signature(Reader& rom, Writer& removed, std::uint64_t rom_size, ImgfsSignature* signature) {
  *signature = {};
  const char* tag = nullptr;
  const bool found = rom.find_first(
      SIGNATURE_WINDOW,
      [&](const std::uint8_t* bytes, std::size_t size, std::size_t starts) {
        // Only a candidate whose tag lies inside the ROM can match.
        const std::uint64_t room = rom_size > rom.position() ? rom_size - rom.position() : 0;
        const auto whole = static_cast<std::size_t>(std::min<std::uint64_t>(size, room));
        const std::size_t checkable = whole >= SIGNATURE_WINDOW ? std::min(starts, whole - SIGNATURE_WINDOW + 1) : 0;
        for (std::size_t start = 0; start < checkable; ++start) {
          start += find_bytes(bytes + start, checkable - start + IMGFS_SIGNATURE.size() - 1, IMGFS_SIGNATURE.data(),
                              IMGFS_SIGNATURE.size());
          if (start >= checkable) break;
          tag = compression_tag_at(bytes + start + COMPRESSION_TAG_OFFSET);
          if (tag != nullptr) return start;
        }
        return starts;
      },
      rom_size);
  if (!found) return first_failure(rom);

  signature->found = true;
  signature->offset = rom.position();
  signature->compression = tag;
  rom.seek(0);
  copy_bytes(rom, removed, signature->offset);
  return first_failure(rom, removed);
}

Status split_sectors(Reader& rom, Writer& raw, Writer& removed, SectorSplit* split) {
  *split = {};
  std::array<Piece, SECTORS_PER_BLOCK> sector_data;
  for (;;) {
    if (block_gap_before(split->sector_count)) {
      const std::uint64_t gap = copy_bytes(rom, removed, BLOCK_GAP_SIZE);
      if (gap < BLOCK_GAP_SIZE) {
        removed.write_repeated(BLOCK_GAP_FILL, BLOCK_GAP_SIZE - gap);
        split->block_gap_cut = true;
      }
    }
    const std::size_t size = rom.fill(SECTOR_RECORD_SIZE);
    if (rom.failed() || raw.failed() || removed.failed()) break;
    // The whole records at hand before the next block gap, up to the first
    // without the marker, go out together.
    const std::size_t at_hand = std::min(size / SECTOR_RECORD_SIZE, records_before_block_gap(split->sector_count));
    std::size_t records = 0;
    for (; records < at_hand && has_trailer_marker(rom.data() + records * SECTOR_RECORD_SIZE); ++records) {
      const std::uint8_t* record = rom.data() + records * SECTOR_RECORD_SIZE;
      sector_data[records] = {record, SECTOR_DATA_SIZE};
      removed.write(record + SECTOR_DATA_SIZE, SECTOR_TRAILER_SIZE);
    }
    if (records > 0) {
      raw.write_gathered(sector_data.data(), records);
      rom.consume(records * SECTOR_RECORD_SIZE);
      split->sector_count += records;
      continue;
    }
    if (size < SECTOR_RECORD_SIZE) {
      raw.write(rom.data(), size);
      rom.consume(size);
      split->end = SectorAreaEnd::short_end;
      break;
    }
    // The terminating record goes to the removed-data file with the tail.
    split->end = SectorAreaEnd::terminating_record;
    break;
  }
  copy_bytes(rom, removed, TO_THE_END);
  return first_failure(rom, raw, removed);
}

}  // namespace imgfsrom
