#include "reference_start.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "platform.h"
#include "rom_layout.h"

namespace imgfsrom::test {
namespace {

bool marker_at(const Bytes& file, std::uint64_t offset) {
  return offset + TRAILER_MARKER.size() <= file.size() &&
         std::memcmp(file.data() + offset, TRAILER_MARKER.data(), TRAILER_MARKER.size()) == 0;
}

// A candidate: a marker whose trailer starts inside the file, with a second
// marker 8 bytes later, of which the bytes past the end of the file match.
bool pair_at(const Bytes& file, std::uint64_t marker) {
  if (marker < TRAILER_WORD_SIZE || !marker_at(file, marker)) return false;
  const std::uint64_t second = marker + SECTOR_TRAILER_SIZE;
  for (std::size_t i = 0; i < TRAILER_MARKER.size(); ++i) {
    if (second + i >= file.size()) return true;
    if (file[second + i] != TRAILER_MARKER[i]) return false;
  }
  return true;
}

struct Walk {
  std::uint64_t trailers = 0;
  std::uint64_t end = 0;  // the offset after the last trailer, and after a block gap that stands whole after it
  bool gap_cut = false;   // the file ends inside a due block gap
};

Walk walk(const Bytes& file, std::uint64_t start) {
  Walk walk;
  std::uint64_t at = start;
  for (;; ++walk.trailers) {
    if (block_gap_before(walk.trailers)) {
      if (at == file.size()) break;
      if (at + BLOCK_GAP_SIZE > file.size()) {
        walk.gap_cut = true;
        break;
      }
      at += BLOCK_GAP_SIZE;
    }
    if (!marker_at(file, at + TRAILER_WORD_SIZE)) break;
    at += SECTOR_TRAILER_SIZE;
  }
  walk.end = at;
  return walk;
}

// Whether the 64 trailers and the block gap of a whole block stand before
// `start`: then it is an earlier start with sectors missing.
bool whole_block_before(const Bytes& file, std::uint64_t start) {
  constexpr std::uint64_t BLOCK = SECTORS_PER_BLOCK * SECTOR_TRAILER_SIZE + BLOCK_GAP_SIZE;
  if (start < BLOCK) return false;
  for (std::uint64_t i = 0; i < SECTORS_PER_BLOCK; ++i) {
    if (!marker_at(file, start - BLOCK + i * SECTOR_TRAILER_SIZE + TRAILER_WORD_SIZE)) return false;
  }
  return true;
}

bool fits(const Bytes& file, const Walk& walk, std::uint64_t raw_size) {
  if (raw_size == UNKNOWN_SIZE || walk.gap_cut) return false;
  const std::uint64_t sector_data = walk.trailers * SECTOR_DATA_SIZE;
  const std::uint64_t left = file.size() - walk.end;
  if (left == 0) return raw_size >= sector_data && raw_size - sector_data < SECTOR_RECORD_SIZE;
  return raw_size == sector_data && left >= SECTOR_RECORD_SIZE && !marker_at(file, walk.end + TRAILER_MARKER_OFFSET);
}

}  // namespace

ImgfsStart reference_start(const Bytes& removed, std::uint64_t raw_size) {
  ImgfsStart first_pair;
  std::vector<ImgfsStart> fitting;
  for (std::uint64_t marker = 0; marker < removed.size() && fitting.size() < 2; ++marker) {
    if (!pair_at(removed, marker)) continue;
    const std::uint64_t start = marker - TRAILER_WORD_SIZE;
    const Walk run = walk(removed, start);
    ImgfsStart candidate;
    candidate.found = true;
    candidate.prefix_size = start;
    candidate.trailer_count = run.trailers;
    candidate.trailers_end_file = !run.gap_cut && run.end == removed.size();
    candidate.files_match = fits(removed, run, raw_size) && !whole_block_before(removed, start);
    if (!first_pair.found) first_pair = candidate;
    if (candidate.files_match) fitting.push_back(candidate);
  }
  if (fitting.empty()) return first_pair;
  ImgfsStart start = fitting[0];
  if (fitting.size() > 1) start.other_fitting_start = fitting[1].prefix_size;
  return start;
}

}  // namespace imgfsrom::test
