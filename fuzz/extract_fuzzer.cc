// Extraction on any bytes as the ROM. It must not crash, and the raw-data
// file and the removed-data file together hold exactly the ROM's bytes, in
// ROM order, plus only the BLOCK_GAP_FILL bytes that stand for the missing
// part of a block gap cut by the end. A walk over the ROM, simpler than the
// streamed split, takes the two files apart again byte by byte to show it.
// This must hold with every stream buffer size, and a failing write to
// either file must end in that file's error.
#include <algorithm>
#include <cstring>

#include "fuzz_support.h"
#include "rom_layout.h"

namespace imgfsrom::fuzzing {
namespace {

// The first offset at which the signature and an accepted tag stand whole
// inside `rom`, by looking at every offset.
std::optional<std::uint64_t> first_signature(const Bytes& rom) {
  for (std::size_t at = 0; at + COMPRESSION_TAG_OFFSET + COMPRESSION_TAG_SIZE <= rom.size(); ++at) {
    if (!std::equal(IMGFS_SIGNATURE.begin(), IMGFS_SIGNATURE.end(), rom.begin() + static_cast<std::ptrdiff_t>(at)))
      continue;
    for (const char* tag : COMPRESSION_TAGS) {
      if (std::memcmp(rom.data() + at + COMPRESSION_TAG_OFFSET, tag, COMPRESSION_TAG_SIZE) == 0) return at;
    }
  }
  return std::nullopt;
}

// Takes one of the split files apart front to back.
class Taker {
 public:
  explicit Taker(const Bytes& file) : file_(file) {}

  // The next `size` bytes of the file are `expected`.
  void take(const std::uint8_t* expected, std::size_t size, const char* what) {
    check(size <= file_.size() - at_ &&
              std::equal(expected, expected + size, file_.begin() + static_cast<std::ptrdiff_t>(at_)),
          what);
    at_ += size;
  }
  void take_fill(std::size_t size, const char* what) {
    check(size <= file_.size() - at_, what);
    check(std::all_of(file_.begin() + static_cast<std::ptrdiff_t>(at_),
                      file_.begin() + static_cast<std::ptrdiff_t>(at_ + size),
                      [](std::uint8_t byte) { return byte == BLOCK_GAP_FILL; }),
          what);
    at_ += size;
  }
  bool at_end() const { return at_ == file_.size(); }

 private:
  const Bytes& file_;
  std::size_t at_ = 0;
};

// Walks the ROM's layout from the signature on and takes each piece from the
// file it belongs in.
void check_split(const Bytes& rom, const Extraction& extraction, std::uint64_t signature_offset) {
  check(extraction.run.signature.offset == signature_offset, "the signature was found at another offset");
  Taker raw(extraction.raw);
  Taker removed(extraction.removed);
  const std::uint8_t* const bytes = rom.data();
  std::size_t at = static_cast<std::size_t>(signature_offset);
  removed.take(bytes, at, "the removed-data file does not begin with the prefix");

  std::uint64_t sectors = 0;
  bool gap_cut = false;
  for (;; ++sectors) {
    if (block_gap_before(sectors)) {
      const std::size_t present = std::min(BLOCK_GAP_SIZE, rom.size() - at);
      removed.take(bytes + at, present, "a block gap is not in the removed-data file");
      removed.take_fill(BLOCK_GAP_SIZE - present, "a cut block gap is not filled up");
      gap_cut = present < BLOCK_GAP_SIZE;
      at += present;
    }
    const std::size_t left = rom.size() - at;
    if (left < SECTOR_RECORD_SIZE) {
      raw.take(bytes + at, left, "a short end is not at the end of the raw-data file");
      at += left;
      break;
    }
    if (std::memcmp(bytes + at + TRAILER_MARKER_OFFSET, TRAILER_MARKER.data(), TRAILER_MARKER.size()) != 0) break;
    raw.take(bytes + at, SECTOR_DATA_SIZE, "a sector's data is not in the raw-data file");
    removed.take(bytes + at + SECTOR_DATA_SIZE, SECTOR_TRAILER_SIZE, "a trailer is not in the removed-data file");
    at += SECTOR_RECORD_SIZE;
  }
  removed.take(bytes + at, rom.size() - at, "the end of the ROM is not at the end of the removed-data file");
  check(raw.at_end(), "the raw-data file holds more than the ROM's sector data");
  check(removed.at_end(), "the removed-data file holds more than the rest of the ROM");
  check(extraction.run.split.sector_count == sectors, "the split counted another number of sector records");
  check(extraction.run.split.block_gap_cut == gap_cut, "the split's cut block gap is not the ROM's");
}

}  // namespace
}  // namespace imgfsrom::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace imgfsrom;
  using namespace imgfsrom::fuzzing;
  const Bytes rom(data, data + size);
  const std::optional<std::uint64_t> signature_offset = first_signature(rom);

  // The stream buffer size goes with the input's size, so that every size
  // meets every buffer end somewhere.
  const std::size_t capacity = CAPACITIES[size % CAPACITIES.size()];
  const Extraction extraction = extract(rom, capacity);
  if (!signature_offset) {
    check(!extraction.run.succeeded && !extraction.run.signature.found,
          "an extraction without a signature did not end as not found");
    check(extraction.raw.empty() && extraction.removed.empty(), "an extraction without a signature wrote something");
    return 0;
  }
  check(extraction.run.succeeded, "an extraction from memory failed");
  check_split(rom, extraction, *signature_offset);

  // A write that fails on the last byte of either file, or a third into it,
  // is reported as that file's failure.
  const bool raw = (size / CAPACITIES.size()) % 2 == 0;
  const Bytes& output = raw ? extraction.raw : extraction.removed;
  if (output.empty()) return 0;
  ExtractionFaults faults;
  (raw ? faults.raw_fails_at : faults.removed_fails_at) =
      (size / CAPACITIES.size() / 2) % 2 == 0 ? output.size() - 1 : output.size() / 3;
  const Extraction failed = extract(rom, capacity, faults);
  const char* const name = raw ? RAW_DATA_FILE_NAME : REMOVED_DATA_FILE_NAME;
  check(failed_on(failed.run.succeeded, failed.err, name), "a failing write was not reported as that file's failure");
  return 0;
}
