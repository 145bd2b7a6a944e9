/*
 * Generates ROM images from a RomShape, repeatable from its seed, and passes them to a sink front
 * to back: prefix, sector records with their block gaps, then the optional terminating record and
 * tail. LimitedSink stands between the builder and the caller's sink and cuts the image at the
 * size limit. The offset and size functions compute the same layout without building anything, so
 * a change to the order or size of the pieces must be made in both places.
 */
#include "rom_builder.h"

#include <algorithm>
#include <cstring>

namespace imgfsrom::test {
namespace {

// xorshift32: cheap, and the same bytes on every platform.
std::uint32_t next_random(std::uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

void fill_random(std::uint8_t* bytes, std::size_t size, std::uint32_t seed) {
  // Xorshift never leaves a state of zero, so a zero seed would fill the buffer with zeros.
  std::uint32_t state = seed != 0 ? seed : 0x9E3779B9u;
  for (std::size_t i = 0; i < size; i += 4) {
    const std::uint32_t word = next_random(state);
    // The last word is cut to what is left: a size of 6 takes 4 bytes, then 2.
    std::memcpy(bytes + i, &word, std::min<std::size_t>(4, size - i));
  }
}

TrailerWord default_trailer_word(std::uint64_t index) {
  const auto word = static_cast<std::uint32_t>(index);
  return {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word >> 16),
          static_cast<std::uint8_t>(word >> 24)};
}

// Passes bytes on until the size limit, then drops them.
class LimitedSink {
 public:
  LimitedSink(const ByteSink& sink, std::optional<std::uint64_t> limit) : sink_(sink), limit_(limit) {}

  void put(const std::uint8_t* data, std::size_t size) {
    if (limit_) {
      // With a limit of 10 and 8 bytes written, a piece of 5 is cut to 2, and later pieces are
      // dropped.
      const std::uint64_t room = *limit_ > written_ ? *limit_ - written_ : 0;
      size = static_cast<std::size_t>(std::min<std::uint64_t>(size, room));
    }
    if (size == 0) return;
    sink_(data, size);
    written_ += size;
  }
  void put(const Bytes& bytes) { put(bytes.data(), bytes.size()); }
  bool full() const { return limit_ && written_ >= *limit_; }

 private:
  // Held by reference, so the caller's sink must outlive this object.
  const ByteSink& sink_;
  std::optional<std::uint64_t> limit_;
  std::uint64_t written_ = 0;
};

}  // namespace

std::uint64_t sector_record_offset(const RomShape& shape, std::uint64_t index) {
  // The division comes first and drops the remainder, which counts the whole blocks before the
  // record: with 64 records to a block, index 130 has two gaps before it.
  return shape.prefix.size() + index * SECTOR_RECORD_SIZE + index / SECTORS_PER_BLOCK * BLOCK_GAP_SIZE;
}

std::uint64_t full_rom_size(const RomShape& shape) {
  // The offset one past the last record already counts the gap that follows a full last block.
  std::uint64_t size = sector_record_offset(shape, shape.sector_count);
  if (shape.terminating_record) size += SECTOR_RECORD_SIZE + shape.tail.size();
  return size;
}

void build_rom(const RomShape& shape, const ByteSink& sink) {
  LimitedSink out(sink, shape.size_limit);
  out.put(shape.prefix);

  std::uint8_t record[SECTOR_RECORD_SIZE];
  const auto stamp_signature = [&] {
    if (shape.compression_tag.empty()) return;
    std::memcpy(record, IMGFS_SIGNATURE.data(), IMGFS_SIGNATURE.size());
    std::memcpy(record + COMPRESSION_TAG_OFFSET, shape.compression_tag.data(),
                std::min(shape.compression_tag.size(), SECTOR_RECORD_SIZE - COMPRESSION_TAG_OFFSET));
  };
  for (std::uint64_t index = 0; index < shape.sector_count && !out.full(); ++index) {
    if (block_gap_before(index)) {
      // Gaps are numbered from 0, so the one before record 64 is number 0.
      const BlockGap gap = shape.block_gap ? shape.block_gap(index / SECTORS_PER_BLOCK - 1) : BlockGap{};
      out.put(gap.data(), gap.size());
    }
    // Each record has its own seed, so its contents depend on sector_seed and its index, not on
    // the records before it.
    fill_random(record, SECTOR_DATA_SIZE, shape.sector_seed + static_cast<std::uint32_t>(index) * 2654435761u);
    // Must follow the fill, which would overwrite the signature.
    if (index == 0) stamp_signature();
    const TrailerWord word = shape.trailer_word ? shape.trailer_word(index) : default_trailer_word(index);
    std::memcpy(record + SECTOR_DATA_SIZE, word.data(), word.size());
    std::memcpy(record + TRAILER_MARKER_OFFSET, TRAILER_MARKER.data(), TRAILER_MARKER.size());
    out.put(record, sizeof record);
  }
  // A full last block is followed by its gap even when no terminating record comes after.
  if (block_gap_before(shape.sector_count)) {
    const BlockGap gap = shape.block_gap ? shape.block_gap(shape.sector_count / SECTORS_PER_BLOCK - 1) : BlockGap{};
    out.put(gap.data(), gap.size());
  }
  if (!shape.terminating_record) return;
  // Clears the marker that the last sector record left in the shared buffer.
  std::memset(record, 0, sizeof record);
  if (shape.sector_count == 0) stamp_signature();
  out.put(record, sizeof record);
  out.put(shape.tail);
}

Bytes build_rom(const RomShape& shape) {
  Bytes image;
  build_rom(shape, [&](const std::uint8_t* data, std::size_t size) { image.insert(image.end(), data, data + size); });
  return image;
}

Bytes plain_bytes(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  fill_random(bytes.data(), size, seed);
  for (auto& byte : bytes) {
    // Without their first bytes, neither the marker nor the signature can begin anywhere in the
    // result.
    if (byte == TRAILER_MARKER[0] || byte == IMGFS_SIGNATURE[0]) byte = 0x5A;
  }
  return bytes;
}

RomShape plain_shape(std::uint64_t sectors, std::size_t prefix_size) {
  RomShape shape;
  shape.prefix = plain_bytes(prefix_size, 3);
  shape.sector_count = sectors;
  shape.tail = plain_bytes(300, 4);
  return shape;
}

const Bytes& replacing_rom() {
  static const Bytes bytes = build_rom(plain_shape(70, 256));
  return bytes;
}

const Bytes& replaced_rom() {
  static const Bytes bytes = build_rom(plain_shape(3, 256));
  return bytes;
}

}  // namespace imgfsrom::test
