#include "rebuild.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "byte_search.h"
#include "rom_layout.h"

namespace imgfsrom {
namespace {

bool is_marker(const std::uint8_t* bytes) {
  return std::memcmp(bytes, TRAILER_MARKER.data(), TRAILER_MARKER.size()) == 0;
}

// Moves `removed` to the next marker pair at or after its position whose
// first trailer starts inside the file. Bytes of the second marker past the
// end of the file count as matching.
bool next_marker_pair(Reader& removed) {
  return removed.find_first(MARKER_PAIR_WINDOW, [&](const std::uint8_t* bytes, std::size_t size, std::size_t starts) {
    for (std::size_t start = 0; start < starts; ++start) {
      start += find_bytes(bytes + start, size - start, TRAILER_MARKER.data(), TRAILER_MARKER.size());
      if (start >= starts) break;
      if (removed.position() + start < MARKER_OFFSET_IN_TRAILER) continue;
      const std::size_t second = start + SECTOR_TRAILER_SIZE;
      const std::size_t present = second < size ? std::min(size - second, TRAILER_MARKER.size()) : 0;
      if (std::memcmp(bytes + second, TRAILER_MARKER.data(), present) == 0) return start;
    }
    return starts;
  });
}

struct TrailerRun {
  std::uint64_t start = 0;
  std::uint64_t trailers = 0;  // whole trailers in a row, with a block gap after every 64
  std::uint64_t end = 0;       // the offset after them
  bool files_match = false;
};

// Walks the trailers of `removed` from `prefix_size` on, and tells whether
// they are what one extraction writes there for a raw-data file of
// `raw_size` bytes: a trailer for each whole sector and a block gap after
// every 64, then either the end of the file (a short end, whose last sector
// may lack its trailer) or a terminating record. A trailer more or fewer
// than the sectors is a pair that does not belong together.
TrailerRun walk_trailers(Reader& removed, std::uint64_t prefix_size, std::uint64_t raw_size) {
  TrailerRun run;
  run.start = run.end = prefix_size;
  if (!removed.seek(prefix_size)) return run;
  for (;; ++run.trailers) {
    if (block_gap_before(run.trailers)) {
      const std::size_t gap = removed.fill(BLOCK_GAP_SIZE);
      if (gap == 0) break;
      if (gap < BLOCK_GAP_SIZE) return run;
      removed.consume(BLOCK_GAP_SIZE);
    }
    const std::size_t left = removed.fill(SECTOR_TRAILER_SIZE);
    if (left < SECTOR_TRAILER_SIZE || !is_marker(removed.data() + MARKER_OFFSET_IN_TRAILER)) break;
    removed.consume(SECTOR_TRAILER_SIZE);
  }
  run.end = removed.position();
  // Without sectors the merge copies the removed-data file whole, whatever
  // the prefix length.
  if (raw_size == 0) {
    run.files_match = true;
    return run;
  }
  const std::uint64_t sector_data = run.trailers * SECTOR_DATA_SIZE;
  const std::size_t left = removed.fill(SECTOR_RECORD_SIZE);
  if (left == 0) {
    run.files_match = raw_size >= sector_data && raw_size - sector_data < SECTOR_RECORD_SIZE;
  } else {
    run.files_match =
        raw_size == sector_data && left >= SECTOR_RECORD_SIZE && !is_marker(removed.data() + TRAILER_MARKER_OFFSET);
  }
  return run;
}

}  // namespace

Status find_imgfs_start(Reader& removed, std::uint64_t raw_size, ImgfsStart* start) {
  *start = {};
  if (!removed.seek(0)) return first_failure(removed);
  // A start a whole block or more inside the trailers of an earlier one is
  // that start with whole blocks of sectors missing from the raw-data file,
  // which fit again from there; a prefix that ends in a few trailer-like
  // bytes does not reach that far.
  constexpr std::uint64_t BLOCK_OF_TRAILERS = SECTORS_PER_BLOCK * SECTOR_TRAILER_SIZE + BLOCK_GAP_SIZE;
  std::vector<TrailerRun> earlier;
  for (int pair = 0; pair < MAX_CHECKED_PAIRS && next_marker_pair(removed); ++pair) {
    const std::uint64_t marker = removed.position();
    const std::uint64_t prefix_size = marker - MARKER_OFFSET_IN_TRAILER;
    TrailerRun run = walk_trailers(removed, prefix_size, raw_size);
    for (const TrailerRun& before : earlier) {
      if (before.start + BLOCK_OF_TRAILERS <= prefix_size && prefix_size < before.end) run.files_match = false;
    }
    earlier.push_back(run);
    if (!start->found || run.files_match) {
      start->found = true;
      start->prefix_size = prefix_size;
      start->trailer_count = run.trailers;
      start->files_match = run.files_match;
    }
    if (run.files_match) break;
    if (!removed.seek(marker + 1)) break;
  }
  return first_failure(removed);
}

RoundTrip check_round_trip(const ImgfsStart& start, std::uint64_t signature_offset, std::uint64_t raw_size,
                           bool block_gap_cut) {
  if (!start.found) return RoundTrip::no_pair;
  // Without sectors the prefix length makes no difference.
  if (start.prefix_size != signature_offset && raw_size > 0) return RoundTrip::other_start;
  if (block_gap_cut) return RoundTrip::cut_block_gap;
  return RoundTrip::exact;
}

// What one sector adds to a gathered write at most: the block gap before
// it, its sector data and its trailer.
constexpr std::size_t MOST_PIECES_PER_SECTOR = 3;

Status rebuild_rom(Writer& rom, Reader& raw, Reader& removed, std::uint64_t prefix_size) {
  raw.seek(0);
  removed.seek(0);
  // Both files are read once from here on, to their ends.
  raw.read_ahead();
  removed.read_ahead();
  copy_bytes(removed, rom, prefix_size);
  std::array<Piece, MAX_GATHERED_PIECES - 1> pieces;
  for (std::uint64_t sector = 0; !rom.failed() && !raw.failed() && !removed.failed();) {
    const std::size_t data_at_hand = raw.fill(SECTOR_DATA_SIZE);
    const std::size_t removed_at_hand =
        removed.fill((block_gap_before(sector) ? BLOCK_GAP_SIZE : 0) + SECTOR_TRAILER_SIZE);
    // The whole sectors at hand with their trailers and block gaps go out in
    // one gathered write, before the next refill moves the buffers' bytes. A
    // block gap joins the trailer before it, which it follows in both files.
    std::size_t count = 0;
    std::size_t data_taken = 0;
    std::size_t removed_taken = 0;
    std::uint64_t next = sector;
    for (; count + MOST_PIECES_PER_SECTOR <= pieces.size(); ++next) {
      const std::size_t gap = block_gap_before(next) ? BLOCK_GAP_SIZE : 0;
      if (data_at_hand - data_taken < SECTOR_DATA_SIZE || removed_at_hand - removed_taken < gap + SECTOR_TRAILER_SIZE) {
        break;
      }
      if (gap > 0 && count > 0) {
        pieces[count - 1].size += gap;
      } else if (gap > 0) {
        pieces[count++] = {removed.data(), gap};
      }
      removed_taken += gap;
      pieces[count++] = {raw.data() + data_taken, SECTOR_DATA_SIZE};
      pieces[count++] = {removed.data() + removed_taken, SECTOR_TRAILER_SIZE};
      data_taken += SECTOR_DATA_SIZE;
      removed_taken += SECTOR_TRAILER_SIZE;
    }
    if (next > sector) {
      rom.write_gathered(pieces.data(), count);
      raw.consume(data_taken);
      removed.consume(removed_taken);
      sector = next;
      continue;
    }
    // One of the files ends here: a short sector, or a sector without a
    // whole trailer or block gap.
    if (block_gap_before(sector)) copy_bytes(removed, rom, BLOCK_GAP_SIZE);
    const std::size_t data_size = std::min(raw.fill(SECTOR_DATA_SIZE), SECTOR_DATA_SIZE);
    if (data_size == 0) break;
    const std::size_t trailer_size = std::min(removed.fill(SECTOR_TRAILER_SIZE), SECTOR_TRAILER_SIZE);
    rom.write(raw.data(), data_size);
    if (trailer_size > 0) rom.write_repeated(SECTOR_FILL, SECTOR_DATA_SIZE - data_size);
    rom.write(removed.data(), trailer_size);
    raw.consume(data_size);
    removed.consume(trailer_size);
    ++sector;
  }
  copy_bytes(removed, rom, TO_THE_END);
  return first_failure(rom, raw, removed);
}

}  // namespace imgfsrom
