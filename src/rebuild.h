// The rebuild's steps: the start scan that finds the prefix length again,
// and the merge of the two split files back into a ROM image. They print
// nothing; the rebuild mode says what they found.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include "byte_stream.h"
#include "rom_layout.h"
#include "status.h"

namespace imgfsrom {

// Where the start scan puts the IMGFS partition.
struct ImgfsStart {
  // Some offset of the removed-data file holds a trailer marker with another
  // one 8 bytes later; without one there is nothing to rebuild from.
  bool found = false;
  // P: the prefix length. The first start from which the removed-data file
  // holds the trailers that the raw-data file's sectors need, each at its
  // place, and then what one extraction writes after them; else the first
  // marker pair.
  std::uint64_t prefix_size = 0;
  // The trailers in a row from P on, with their block gaps.
  std::uint64_t trailer_count = 0;
  // The two files fit at P: they are what one extraction writes.
  bool files_match = false;
  // The trailers from P are followed by the end of the removed-data file,
  // not by a terminating record: the raw-data file may then end in a short
  // sector.
  bool trailers_end_file = false;
  // A later start where the files fit as well, when there is one: then the
  // two files cannot tell where the imgfs starts.
  std::optional<std::uint64_t> other_fitting_start;
};

// The start scan, fed the removed-data file front to back in pieces of any
// size; `raw_size` is the size of the raw-data file, or UNKNOWN_SIZE. Told
// the size first, it holds a few kibibytes whatever the size of the file,
// and takes time linear in it whatever it holds: each trailer marker is
// looked at once, against the runs of markers 8 bytes apart and of whole
// blocks of them that end just before it.
class ImgfsStartScan {
 public:
  explicit ImgfsStartScan(std::uint64_t raw_size);
  // A scan for a raw-data file whose size is known only once the whole
  // removed-data file has been scanned, and is given to finish(): a listing
  // makes the bytes of both files in one pass over the ROM. It finds what
  // the scan for that size finds. It keeps the first two fitting starts of
  // each count of trailers that it meets, and may look at each marker once
  // for each count that its run ends (up to 64). The counts below a block's
  // take a fixed array; each larger one needs a run of that many trailers
  // of its own, so that a real removed-data file gives one or two, and one
  // of n bytes made to give many no more than a few times the square root
  // of n.
  struct RawSizeAtFinish {};
  explicit ImgfsStartScan(RawSizeAtFinish);

  void scan(const std::uint8_t* bytes, std::size_t size);
  // Once the whole file has been scanned.
  ImgfsStart finish();
  // The same, for a RawSizeAtFinish scan.
  ImgfsStart finish(std::uint64_t raw_size);

 private:
  // A start whose trailers end before a whole slot: it fits if that slot
  // and the terminating record in it lack the marker.
  struct Pending {
    std::uint64_t prefix_size;
    std::uint64_t end;  // the offset after its trailers and block gap
    std::uint64_t trailers;
  };
  // The first two fitting starts of one count of trailers.
  struct Fits {
    std::optional<ImgfsStart> first;
    std::optional<std::uint64_t> other;

    void add(std::uint64_t prefix_size, std::uint64_t trailers, bool ends_file);
  };
  struct Entry {
    std::uint64_t tag = 0;  // the offset it is for, plus one; 0: none
    std::uint64_t value = 0;
  };
  static constexpr std::size_t RUN_RING = 16;
  static constexpr std::size_t BLOCK_RING = 2048;
  static constexpr std::size_t MARKER_RING = 4096;

  void marker_at(std::uint64_t offset);
  bool is_marker(std::uint64_t offset) const;
  // Markers 8 bytes apart ending at `offset`, counted up to a block's worth.
  std::uint64_t markers_in_a_row(std::uint64_t offset) const;
  // Whole blocks in a row, 64 markers and a block gap each, ending with the
  // one that starts at `offset`.
  std::uint64_t blocks_in_a_row(std::uint64_t offset) const;
  // Whole blocks in a row that end just before the block at `block`.
  std::uint64_t whole_blocks_before(std::uint64_t block) const;
  // Whether the marker at `offset` is the last of `trailers` trailers in a
  // row that start at *prefix_size and follow no whole block of trailers.
  bool ends_trailers(std::uint64_t offset, std::uint64_t trailers, std::uint64_t* prefix_size) const;
  // A RawSizeAtFinish scan's pending starts for every count of trailers
  // that the marker at `offset` ends, now that the next marker is known to
  // stand at `next_marker` (NO_MARKER: none) and rules some out.
  void add_starts_ending_at(std::uint64_t offset, std::uint64_t next_marker);
  bool record_fits(const Pending& start) const;
  void settle_pending(std::uint64_t offset);
  void settle_pending(std::deque<Pending>* pending, std::uint64_t offset);
  Fits& fits_of(std::uint64_t trailers);

  std::uint64_t raw_size_;
  // Fitting starts are kept for every count of trailers (RawSizeAtFinish).
  bool any_trailer_count_ = false;
  std::uint64_t scanned_ = 0;
  // The last bytes scanned, for a marker across two pieces and the pair at
  // the end of the file.
  std::uint8_t last_[MARKER_PAIR_WINDOW] = {};
  std::size_t last_size_ = 0;
  std::array<Entry, RUN_RING> runs_{};
  std::array<Entry, BLOCK_RING> blocks_{};
  std::array<std::uint64_t, MARKER_RING> markers_{};  // the offset of each marker, plus one

  // The first marker pair, and the trailers that follow it.
  std::optional<std::uint64_t> first_pair_;
  std::uint64_t first_pair_trailers_ = 0;
  std::uint64_t next_first_pair_marker_ = 0;
  bool following_first_pair_ = false;

  // The trailers a fitting start needs before a terminating record, if any.
  std::optional<std::uint64_t> trailers_before_record_;
  // In the order of their ends: those whose last block of trailers is
  // begun, and (RawSizeAtFinish) those whose last block is whole.
  std::deque<Pending> pending_;
  std::deque<Pending> pending_whole_blocks_;
  Fits fits_;
  // RawSizeAtFinish: the marker whose starts wait for the next marker, and
  // the fitting starts by count of trailers, fewer than a block's or more.
  std::optional<std::uint64_t> last_marker_;
  std::array<Fits, SECTORS_PER_BLOCK> fits_below_a_block_{};
  std::map<std::uint64_t, Fits> fits_of_blocks_;
};

// Scans `removed` from its start for the prefix length; `raw_size` is the
// size of the raw-data file. Leaves the position of `removed` anywhere.
Status find_imgfs_start(Reader& removed, std::uint64_t raw_size, ImgfsStart* start);

// Why a rebuild from the files of one extraction would not give the ROM back
// byte for byte.
enum class RoundTrip {
  exact,
  no_pair,        // the start scan finds nothing to rebuild from
  no_fit,         // the files do not fit at any start: a rebuild refuses them
  other_start,    // it finds a prefix length other than the signature offset
  cut_block_gap,  // the ROM ended at or inside a due block gap, filled up with FF
};

// `signature_offset` and `block_gap_cut` come from the extraction;
// `start` from the start scan of its removed-data file.
RoundTrip check_round_trip(const ImgfsStart& start, std::uint64_t signature_offset, bool block_gap_cut);

// Writes the ROM image to `rom`: the first `prefix_size` bytes of
// `removed`, the sectors of `raw` with the trailers and block gaps of
// `removed` that follow, and the rest of `removed`. Writes only bytes that
// came from the two files, but for filling a short sector that a trailer
// follows. Both readers read ahead from here on (Reader::start_reading_ahead).
Status rebuild_rom(Writer& rom, Reader& raw, Reader& removed, std::uint64_t prefix_size);

}  // namespace imgfsrom
