// The rebuild's steps: the start scan that finds the prefix length again,
// and the merge of the two split files back into a ROM image. They print
// nothing; the rebuild mode says what they found.
#pragma once

#include <cstdint>

#include "byte_stream.h"
#include "status.h"

namespace imgfsrom {

// Where the start scan puts the IMGFS partition.
struct ImgfsStart {
  // Some offset of the removed-data file holds a trailer marker with another
  // one 8 bytes later; without one there is nothing to rebuild from.
  bool found = false;
  // P: the prefix length, from the first such pair at which the files
  // match, or else from the first pair.
  std::uint64_t prefix_size = 0;
  // The trailers in a row from P on, with their block gaps.
  std::uint64_t trailer_count = 0;
  // The two files match at P: they are what one extraction writes.
  bool files_match = false;
};

// At most this many marker pairs are tried, which keeps the scan linear in
// the size of the files whatever they hold.
inline constexpr int MAX_CHECKED_PAIRS = 64;

// Scans `removed` for the prefix length; `raw_size` is the size of the
// raw-data file. Leaves the position of `removed` anywhere.
Status find_imgfs_start(Reader& removed, std::uint64_t raw_size, ImgfsStart* start);

// Why a rebuild from the files of one extraction would not give the ROM back
// byte for byte.
enum class RoundTrip {
  exact,
  no_pair,        // the start scan finds nothing to rebuild from
  other_start,    // it finds a prefix length other than the signature offset
  cut_block_gap,  // the ROM ended at or inside a due block gap, filled up with FF
};

// `signature_offset` and `block_gap_cut` come from the extraction;
// `start` from the start scan of its removed-data file.
RoundTrip check_round_trip(const ImgfsStart& start, std::uint64_t signature_offset, std::uint64_t raw_size,
                           bool block_gap_cut);

// Writes the ROM image to `rom`: the first `prefix_size` bytes of
// `removed`, the sectors of `raw` with the trailers and block gaps of
// `removed` that follow, and the rest of `removed`. Writes only bytes that
// came from the two files, but for filling a short sector that a trailer
// follows. Both readers read ahead from here on (Reader::read_ahead).
Status rebuild_rom(Writer& rom, Reader& raw, Reader& removed, std::uint64_t prefix_size);

}  // namespace imgfsrom
