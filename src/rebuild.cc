#include "rebuild.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "byte_search.h"
#include "rom_layout.h"

namespace imgfsrom {
namespace {

// Where the trailer of sector `index` stands for a prefix of `prefix_size`
// bytes: the records' trailers 8 bytes apart, a block gap after every 64th.
std::uint64_t trailer_offset(std::uint64_t prefix_size, std::uint64_t index) {
  return prefix_size + index * SECTOR_TRAILER_SIZE + index / SECTORS_PER_BLOCK * BLOCK_GAP_SIZE;
}

// The trailers of a whole block and the block gap after them.
constexpr std::uint64_t BLOCK_OF_TRAILERS = SECTORS_PER_BLOCK * SECTOR_TRAILER_SIZE + BLOCK_GAP_SIZE;
// From the start of a block's first trailer to its last marker.
constexpr std::uint64_t LAST_MARKER_IN_BLOCK = (SECTORS_PER_BLOCK - 1) * SECTOR_TRAILER_SIZE + MARKER_OFFSET_IN_TRAILER;
constexpr std::size_t MARKER_SIZE = TRAILER_MARKER.size();
constexpr std::uint64_t NO_MARKER = UINT64_MAX;

// The trailers that a raw-data file of `raw_size` bytes needs before a
// terminating record, if it can have one. One trailer before a terminating
// record is no marker pair: such a start is never a candidate.
std::optional<std::uint64_t> trailers_before_record(std::uint64_t raw_size) {
  if (raw_size == UNKNOWN_SIZE || raw_size % SECTOR_DATA_SIZE != 0 || raw_size / SECTOR_DATA_SIZE < 2) return {};
  return raw_size / SECTOR_DATA_SIZE;
}

}  // namespace

ImgfsStartScan::ImgfsStartScan(std::uint64_t raw_size)
    : raw_size_(raw_size), trailers_before_record_(trailers_before_record(raw_size)) {}

ImgfsStartScan::ImgfsStartScan(RawSizeAtFinish) : raw_size_(UNKNOWN_SIZE), any_trailer_count_(true) {}

void ImgfsStartScan::scan(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return;
  // Markers that begin in the last bytes of the previous piece and end in
  // this one.
  const std::size_t carried = std::min(last_size_, MARKER_SIZE - 1);
  const std::size_t joined = std::min(size, MARKER_SIZE - 1);
  std::uint8_t seam[2 * (MARKER_SIZE - 1)];
  std::memcpy(seam, last_ + last_size_ - carried, carried);
  std::memcpy(seam + carried, bytes, joined);
  for (std::size_t at = 0; at < carried && at + MARKER_SIZE <= carried + joined; ++at) {
    if (std::memcmp(seam + at, TRAILER_MARKER.data(), MARKER_SIZE) == 0) marker_at(scanned_ - carried + at);
  }
  for (std::size_t at = 0; at + MARKER_SIZE <= size; ++at) {
    at += find_bytes(bytes + at, size - at, TRAILER_MARKER.data(), MARKER_SIZE);
    if (at + MARKER_SIZE > size) break;
    marker_at(scanned_ + at);
  }
  // Keeps the last MARKER_PAIR_WINDOW bytes of the file so far.
  if (size >= MARKER_PAIR_WINDOW) {
    std::memcpy(last_, bytes + size - MARKER_PAIR_WINDOW, MARKER_PAIR_WINDOW);
    last_size_ = MARKER_PAIR_WINDOW;
  } else {
    const std::size_t kept = std::min(last_size_, MARKER_PAIR_WINDOW - size);
    std::memmove(last_, last_ + last_size_ - kept, kept);
    std::memcpy(last_ + kept, bytes, size);
    last_size_ = kept + size;
  }
  scanned_ += size;
}

bool ImgfsStartScan::is_marker(std::uint64_t offset) const {
  return markers_[offset % MARKER_RING] == offset + 1;
}

std::uint64_t ImgfsStartScan::markers_in_a_row(std::uint64_t offset) const {
  const Entry& entry = runs_[offset % RUN_RING];
  return entry.tag == offset + 1 ? entry.value : 0;
}

std::uint64_t ImgfsStartScan::blocks_in_a_row(std::uint64_t offset) const {
  const Entry& entry = blocks_[offset % BLOCK_RING];
  return entry.tag == offset + 1 ? entry.value : 0;
}

std::uint64_t ImgfsStartScan::whole_blocks_before(std::uint64_t block) const {
  return block >= BLOCK_OF_TRAILERS ? blocks_in_a_row(block - BLOCK_OF_TRAILERS) : 0;
}

// Markers come here in the order of their offsets, each once. Every ring
// entry that a marker reads back was written at most a block of trailers
// and a few bytes before it, well inside its ring; a pending start is
// settled before the marker that could overwrite what it reads.
void ImgfsStartScan::marker_at(std::uint64_t offset) {
  if (last_marker_) add_starts_ending_at(*last_marker_, offset);
  settle_pending(offset);
  markers_[offset % MARKER_RING] = offset + 1;
  std::uint64_t run = 1;
  if (offset >= SECTOR_TRAILER_SIZE) {
    run = std::min<std::uint64_t>(markers_in_a_row(offset - SECTOR_TRAILER_SIZE) + 1, SECTORS_PER_BLOCK);
  }
  runs_[offset % RUN_RING] = {offset + 1, run};
  if (run == SECTORS_PER_BLOCK && offset >= LAST_MARKER_IN_BLOCK) {
    const std::uint64_t block = offset - LAST_MARKER_IN_BLOCK;
    const std::uint64_t before = whole_blocks_before(block);
    blocks_[block % BLOCK_RING] = {block + 1, before + 1};
  }

  if (!first_pair_ && offset >= MARKER_OFFSET_IN_TRAILER + SECTOR_TRAILER_SIZE &&
      is_marker(offset - SECTOR_TRAILER_SIZE)) {
    first_pair_ = offset - SECTOR_TRAILER_SIZE - MARKER_OFFSET_IN_TRAILER;
    first_pair_trailers_ = 2;
    next_first_pair_marker_ = trailer_offset(*first_pair_, 2) + MARKER_OFFSET_IN_TRAILER;
    following_first_pair_ = true;
  } else if (following_first_pair_ && offset >= next_first_pair_marker_) {
    following_first_pair_ = offset == next_first_pair_marker_;
    if (following_first_pair_) {
      ++first_pair_trailers_;
      next_first_pair_marker_ = trailer_offset(*first_pair_, first_pair_trailers_) + MARKER_OFFSET_IN_TRAILER;
    }
  }

  // A RawSizeAtFinish scan has no count yet: its starts wait for the next
  // marker.
  std::uint64_t prefix_size = 0;
  if (trailers_before_record_ && ends_trailers(offset, *trailers_before_record_, &prefix_size)) {
    pending_.push_back({prefix_size, trailer_offset(prefix_size, *trailers_before_record_), *trailers_before_record_});
  } else if (any_trailer_count_) {
    last_marker_ = offset;
  }
}

// The counts that ends_trailers() accepts at `offset`, each with the one
// start it gives: with k trailers in the last block, begun (k from 1 to 63)
// or whole (k = 64), the whole blocks in a row before that block. A marker
// 8 bytes on (12 more after a whole block) stands in the slot after the
// trailers: those starts cannot fit, and are not kept.
void ImgfsStartScan::add_starts_ending_at(std::uint64_t offset, std::uint64_t next_marker) {
  if (next_marker != offset + SECTOR_TRAILER_SIZE) {
    const std::uint64_t in_a_row = std::min<std::uint64_t>(markers_in_a_row(offset), SECTORS_PER_BLOCK - 1);
    for (std::uint64_t in_last_block = 1; in_last_block <= in_a_row; ++in_last_block) {
      const std::uint64_t back = (in_last_block - 1) * SECTOR_TRAILER_SIZE + MARKER_OFFSET_IN_TRAILER;
      if (offset < back) break;
      const std::uint64_t last_block = offset - back;
      const std::uint64_t blocks = whole_blocks_before(last_block);
      const std::uint64_t trailers = blocks * SECTORS_PER_BLOCK + in_last_block;
      if (trailers < 2) continue;
      const std::uint64_t prefix_size = last_block - blocks * BLOCK_OF_TRAILERS;
      pending_.push_back({prefix_size, trailer_offset(prefix_size, trailers), trailers});
    }
  }
  if (next_marker != offset + SECTOR_TRAILER_SIZE + BLOCK_GAP_SIZE && offset >= LAST_MARKER_IN_BLOCK &&
      blocks_in_a_row(offset - LAST_MARKER_IN_BLOCK) > 0) {
    const std::uint64_t last_block = offset - LAST_MARKER_IN_BLOCK;
    const std::uint64_t before = whole_blocks_before(last_block);
    const std::uint64_t trailers = (before + 1) * SECTORS_PER_BLOCK;
    const std::uint64_t prefix_size = last_block - before * BLOCK_OF_TRAILERS;
    pending_whole_blocks_.push_back({prefix_size, trailer_offset(prefix_size, trailers), trailers});
  }
}

bool ImgfsStartScan::ends_trailers(std::uint64_t offset, std::uint64_t trailers, std::uint64_t* prefix_size) const {
  const std::uint64_t in_last_block = trailers % SECTORS_PER_BLOCK;
  std::uint64_t blocks_before = trailers / SECTORS_PER_BLOCK;
  // Where the last block's first trailer starts, the block whole or begun.
  std::uint64_t last_block = 0;
  if (in_last_block > 0) {
    const std::uint64_t back = (in_last_block - 1) * SECTOR_TRAILER_SIZE + MARKER_OFFSET_IN_TRAILER;
    if (markers_in_a_row(offset) < in_last_block || offset < back) return false;
    last_block = offset - back;
  } else {
    if (offset < LAST_MARKER_IN_BLOCK) return false;
    last_block = offset - LAST_MARKER_IN_BLOCK;
    if (blocks_in_a_row(last_block) == 0) return false;
    --blocks_before;
  }
  // The whole blocks before it, and not one more: a start a whole block
  // inside the trailers of an earlier one is that start with sectors
  // missing from the raw-data file.
  if (blocks_before * BLOCK_OF_TRAILERS > last_block) return false;
  *prefix_size = last_block - blocks_before * BLOCK_OF_TRAILERS;
  return whole_blocks_before(last_block) == blocks_before;
}

bool ImgfsStartScan::record_fits(const Pending& start) const {
  return !is_marker(start.end + MARKER_OFFSET_IN_TRAILER) && !is_marker(start.end + TRAILER_MARKER_OFFSET);
}

// Settles the pending starts whose terminating record ends before `offset`,
// where the next marker stands: every marker inside the record has come.
void ImgfsStartScan::settle_pending(std::uint64_t offset) {
  settle_pending(&pending_, offset);
  if (!pending_whole_blocks_.empty()) settle_pending(&pending_whole_blocks_, offset);
}

void ImgfsStartScan::settle_pending(std::deque<Pending>* pending, std::uint64_t offset) {
  while (!pending->empty() && pending->front().end + TRAILER_MARKER_OFFSET < offset) {
    const Pending& start = pending->front();
    if (record_fits(start)) fits_of(start.trailers).add(start.prefix_size, start.trailers, false);
    pending->pop_front();
  }
}

ImgfsStartScan::Fits& ImgfsStartScan::fits_of(std::uint64_t trailers) {
  if (!any_trailer_count_) return fits_;
  if (trailers < SECTORS_PER_BLOCK) return fits_below_a_block_[trailers];
  return fits_of_blocks_[trailers];
}

void ImgfsStartScan::Fits::add(std::uint64_t prefix_size, std::uint64_t trailers, bool ends_file) {
  if (first && prefix_size > first->prefix_size) {
    if (!other || prefix_size < *other) other = prefix_size;
    return;
  }
  if (first && prefix_size < first->prefix_size) other = first->prefix_size;
  if (first && prefix_size == first->prefix_size) return;
  first.emplace();
  first->found = true;
  first->prefix_size = prefix_size;
  first->trailer_count = trailers;
  first->files_match = true;
  first->trailers_end_file = ends_file;
}

ImgfsStart ImgfsStartScan::finish(std::uint64_t raw_size) {
  if (last_marker_) add_starts_ending_at(*last_marker_, NO_MARKER);
  last_marker_.reset();
  raw_size_ = raw_size;
  trailers_before_record_ = trailers_before_record(raw_size);
  return finish();
}

ImgfsStart ImgfsStartScan::finish() {
  const std::uint64_t size = scanned_;
  // Every marker has come: a pending start whose record lies whole inside
  // the file fits where the record's marker bytes are not the marker.
  for (std::deque<Pending>* pending : {&pending_, &pending_whole_blocks_}) {
    for (const Pending& start : *pending) {
      if (start.end + SECTOR_RECORD_SIZE <= size && record_fits(start)) {
        fits_of(start.trailers).add(start.prefix_size, start.trailers, false);
      }
    }
    pending->clear();
  }
  // A RawSizeAtFinish scan has kept the starts of every count: those of the
  // raw-data file's count are the ones that fit.
  if (any_trailer_count_) {
    fits_ = trailers_before_record_ ? fits_of(*trailers_before_record_) : Fits{};
    any_trailer_count_ = false;
  }
  // Starts whose trailers the file ends right after, with the block gap
  // where one is due or without it: the raw-data file then holds the bytes
  // of a short end, fewer than SECTOR_RECORD_SIZE, after their sectors.
  if (raw_size_ != UNKNOWN_SIZE) {
    const std::uint64_t most = raw_size_ / SECTOR_DATA_SIZE;
    for (std::uint64_t trailers = most; trailers >= 1 && trailers + 1 >= most; --trailers) {
      if (raw_size_ - trailers * SECTOR_DATA_SIZE >= SECTOR_RECORD_SIZE) break;
      for (const std::uint64_t gap : {std::uint64_t{0}, std::uint64_t{BLOCK_GAP_SIZE}}) {
        if (gap > 0 && !block_gap_before(trailers)) continue;
        std::uint64_t prefix_size = 0;
        if (size >= MARKER_SIZE + gap && is_marker(size - MARKER_SIZE - gap) &&
            ends_trailers(size - MARKER_SIZE - gap, trailers, &prefix_size)) {
          fits_.add(prefix_size, trailers, true);
        }
      }
    }
  }
  // A pair whose second marker the end of the file cuts short, or leaves
  // out whole: the bytes that are there must be the marker's.
  const std::uint64_t last_bytes_start = size - last_size_;
  for (std::uint64_t marker = size > MARKER_PAIR_WINDOW ? size - MARKER_PAIR_WINDOW + 1 : 0;
       !first_pair_ && marker + MARKER_SIZE <= size; ++marker) {
    if (marker < MARKER_OFFSET_IN_TRAILER || !is_marker(marker)) continue;
    const std::uint64_t second = marker + SECTOR_TRAILER_SIZE;
    const std::uint64_t present = second < size ? size - second : 0;
    const std::uint8_t* bytes = last_ + (size - present - last_bytes_start);
    if (std::memcmp(bytes, TRAILER_MARKER.data(), static_cast<std::size_t>(present)) == 0) {
      first_pair_ = marker - MARKER_OFFSET_IN_TRAILER;
      first_pair_trailers_ = 1;
    }
  }

  if (!first_pair_) return {};
  if (fits_.first) {
    ImgfsStart start = *fits_.first;
    start.other_fitting_start = fits_.other;
    return start;
  }
  ImgfsStart start;
  start.found = true;
  start.prefix_size = *first_pair_;
  start.trailer_count = first_pair_trailers_;
  const std::uint64_t end = trailer_offset(start.prefix_size, start.trailer_count);
  start.trailers_end_file = size == end || (block_gap_before(start.trailer_count) && size + BLOCK_GAP_SIZE == end);
  return start;
}

Status find_imgfs_start(Reader& removed, std::uint64_t raw_size, ImgfsStart* start) {
  *start = {};
  if (!removed.seek(0)) return first_failure(removed);
  // One pass, to the end of the file; a removed-data file is small beside
  // the ROM, so it is read without a second buffer.
  ImgfsStartScan scan(raw_size);
  for (std::size_t size = removed.fill(removed.capacity()); size > 0 && !removed.failed();
       size = removed.fill(removed.capacity())) {
    scan.scan(removed.data(), size);
    removed.consume(size);
  }
  if (removed.failed()) return first_failure(removed);
  *start = scan.finish();
  return Status::ok();
}

RoundTrip check_round_trip(const ImgfsStart& start, std::uint64_t signature_offset, bool block_gap_cut) {
  if (!start.found) return RoundTrip::no_pair;
  if (!start.files_match) return RoundTrip::no_fit;
  if (start.prefix_size != signature_offset) return RoundTrip::other_start;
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
  raw.start_reading_ahead();
  removed.start_reading_ahead();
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
