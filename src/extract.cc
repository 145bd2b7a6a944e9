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

// The split's slow path, where no whole record with its block gap is at hand
// before the buffer's end and the next refill: the due block gap, then the
// records at hand, or the end of the sector area. Returns false once the
// sector area has ended or a file failed.
bool split_across_refill(Reader& rom, Writer& raw, Writer& removed, SectorSplit* split) {
  if (block_gap_before(split->sector_count)) {
    const std::uint64_t gap = copy_bytes(rom, removed, BLOCK_GAP_SIZE);
    if (gap < BLOCK_GAP_SIZE) {
      removed.write_repeated(BLOCK_GAP_FILL, BLOCK_GAP_SIZE - gap);
      split->block_gap_cut = true;
    }
  }
  const std::size_t size = rom.fill(SECTOR_RECORD_SIZE);
  if (rom.failed() || raw.failed() || removed.failed()) return false;
  const std::size_t at_hand = std::min(size / SECTOR_RECORD_SIZE, records_before_block_gap(split->sector_count));
  std::array<Piece, SECTORS_PER_BLOCK> sector_data;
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
    return true;
  }
  if (size < SECTOR_RECORD_SIZE) {
    raw.write(rom.data(), size);
    rom.consume(size);
    split->end = SectorAreaEnd::short_end;
    split->short_end_size = size;
    return false;
  }
  // The terminating record goes to the removed-data file with the tail.
  split->end = SectorAreaEnd::terminating_record;
  return false;
}

}  // namespace

Status find_imgfs_signature(Reader& rom, Writer& removed, std::uint64_t rom_size, ImgfsSignature* signature) {
  *signature = {};
  // The scan and the split read the ROM once, front to back.
  rom.start_reading_ahead(rom_size);
  const char* tag = nullptr;
  // The prefix goes to `removed` as the scan passes it, so that the ROM is
  // read once, front to back, as a pipe gives it. A failure of `removed`
  // sticks and is reported once the signature is found.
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
      rom_size,
      [&](const std::uint8_t* bytes, std::size_t size) {
        const Piece passed{bytes, size};
        removed.write_gathered(&passed, 1);
      });
  if (!found) return first_failure(rom);

  signature->found = true;
  signature->offset = rom.position();
  signature->compression = tag;
  return first_failure(rom, removed);
}

Status split_sectors(Reader& rom, Writer& raw, Writer& removed, SectorSplit* split) {
  *split = {};
  std::array<Piece, MAX_GATHERED_PIECES - 1> sector_data;
  for (;;) {
    // The whole records at hand, with the block gaps between them, up to the
    // first without the marker: their sector data goes out in one gathered
    // write, before the next refill moves the buffer's bytes.
    const std::size_t size = rom.fill(rom.capacity());
    if (rom.failed() || raw.failed() || removed.failed()) break;
    std::size_t taken = 0;
    std::size_t records = 0;
    for (std::uint64_t sector = split->sector_count; records < sector_data.size(); ++sector, ++records) {
      const std::size_t gap = block_gap_before(sector) ? BLOCK_GAP_SIZE : 0;
      if (size - taken < gap + SECTOR_RECORD_SIZE) break;
      const std::uint8_t* record = rom.data() + taken + gap;
      if (!has_trailer_marker(record)) break;
      removed.write(rom.data() + taken, gap);
      removed.write(record + SECTOR_DATA_SIZE, SECTOR_TRAILER_SIZE);
      sector_data[records] = {record, SECTOR_DATA_SIZE};
      taken += gap + SECTOR_RECORD_SIZE;
    }
    if (records > 0) {
      raw.write_gathered(sector_data.data(), records);
      rom.consume(taken);
      split->sector_count += records;
      continue;
    }
    // What is left is not a whole record with its block gap: the end of the
    // sector area, or a record or gap that straddles the buffer's end.
    if (!split_across_refill(rom, raw, removed, split)) break;
  }
  const std::uint64_t rest = copy_bytes(rom, removed, TO_THE_END);
  if (split->end == SectorAreaEnd::terminating_record && rest >= SECTOR_RECORD_SIZE) {
    split->tail_size = rest - SECTOR_RECORD_SIZE;
  }
  return first_failure(rom, raw, removed);
}

const char* archive_kind(const std::uint8_t* bytes, std::size_t size) {
  struct Magic {
    const char* kind;
    std::array<std::uint8_t, ARCHIVE_MAGIC_SIZE> bytes;
    std::size_t size;
  };
  static constexpr Magic MAGICS[] = {
      {"zip", {'P', 'K', 0x03, 0x04}, 4},
      {"zip", {'P', 'K', 0x05, 0x06}, 4},  // an empty one
      {"gzip", {0x1F, 0x8B}, 2},
      {"xz", {0xFD, '7', 'z', 'X', 'Z', 0x00}, 6},
      {"bzip2", {'B', 'Z', 'h'}, 3},
      {"7z", {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C}, 6},
      {"zstd", {0x28, 0xB5, 0x2F, 0xFD}, 4},
      {"rar", {'R', 'a', 'r', '!', 0x1A, 0x07}, 6},
  };
  for (const Magic& magic : MAGICS) {
    if (size >= magic.size && std::memcmp(bytes, magic.bytes.data(), magic.size) == 0) return magic.kind;
  }
  return nullptr;
}

}  // namespace imgfsrom
