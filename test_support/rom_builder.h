// Builds ROM images of a chosen shape, for the tests, the demo and the
// benchmark.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rom_layout.h"

namespace imgfsrom::test {

using Bytes = std::vector<std::uint8_t>;
using TrailerWord = std::array<std::uint8_t, TRAILER_WORD_SIZE>;
using BlockGap = std::array<std::uint8_t, BLOCK_GAP_SIZE>;

struct RomShape {
  Bytes prefix;
  // Stamped on the first slot of the sector area, whatever that slot is;
  // an empty tag leaves the signature out.
  std::string compression_tag = "LZX";
  std::uint64_t sector_count = 0;
  // The trailer word of sector record `index`; by default the index, little-endian.
  std::function<TrailerWord(std::uint64_t index)> trailer_word;
  // The block gap after the `index`th block of 64 records; by default zeros.
  std::function<BlockGap(std::uint64_t index)> block_gap;
  // Sector contents are pseudo-random bytes from this seed.
  std::uint32_t sector_seed = 1;
  // A whole slot after the last sector record, its last bytes not the
  // marker; without it the sector area ends in a short end.
  bool terminating_record = true;
  Bytes tail;
  // Cuts the image to this many bytes: a short end wherever it falls.
  std::optional<std::uint64_t> size_limit;
};

// Receives the image in pieces, front to back.
using ByteSink = std::function<void(const std::uint8_t* data, std::size_t size)>;

void build_rom(const RomShape& shape, const ByteSink& sink);
Bytes build_rom(const RomShape& shape);
// The size of the image, before any size limit.
std::uint64_t full_rom_size(const RomShape& shape);
// The offset at which sector record `index` starts.
std::uint64_t sector_record_offset(const RomShape& shape, std::uint64_t index);

// A prefix of `size` pseudo-random bytes that holds no trailer marker and
// no signature byte.
Bytes plain_bytes(std::size_t size, std::uint32_t seed);

// A plain prefix of `prefix_size` bytes, `sectors` sector records, a
// terminating record and a plain tail of 300 bytes: a ROM that any test can
// take apart and put together again.
RomShape plain_shape(std::uint64_t sectors, std::size_t prefix_size);

// The plain ROM that tests share: 130 records after a 256-byte prefix, so
// two block gaps, and the imgfs at 00000100.
inline RomShape small_plain_shape() {
  return plain_shape(130, 256);
}

// Two plain ROMs of other sizes, built once, for the tests that put one in
// the other's place: the new ROM (70 records) and the old one it replaces
// (3 records), both with the imgfs at 00000100.
const Bytes& replacing_rom();
const Bytes& replaced_rom();

}  // namespace imgfsrom::test
