// Byte layout of a ROM image and of the two files an extraction splits it into.
//
// ROM image, front to back:
//
//   prefix          any bytes, up to the IMGFS signature
//   sector area     sector records of SECTOR_RECORD_SIZE bytes:
//                     sector data      SECTOR_DATA_SIZE bytes; the first one begins
//                                      with IMGFS_SIGNATURE and holds the
//                                      compression tag at COMPRESSION_TAG_OFFSET
//                     sector trailer   a trailer word (TRAILER_WORD_SIZE bytes, any
//                                      value), then TRAILER_MARKER
//                   and after every SECTORS_PER_BLOCK records a block gap of
//                   BLOCK_GAP_SIZE bytes, any value
//   end             a terminating record (a whole record without the marker), or
//                   a short end (fewer than SECTOR_RECORD_SIZE bytes left)
//   tail            every byte after the terminating record
//
// Raw-data file: the sector data of every record, back to back, then the bytes
// of a short end.
// Removed-data file: the prefix, every trailer with the block gaps where they
// stood, the terminating record and the tail.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace imgfsrom {

inline constexpr std::array<std::uint8_t, 16> IMGFS_SIGNATURE = {0xF8, 0xAC, 0x2C, 0x9D, 0xE3, 0xD4, 0x2B, 0x4D,
                                                                 0xBD, 0x30, 0x91, 0x6E, 0xD8, 0x4F, 0x31, 0xDC};

// The compression tag stands this many bytes after the first signature byte.
inline constexpr std::size_t COMPRESSION_TAG_OFFSET = 44;
inline constexpr std::size_t COMPRESSION_TAG_SIZE = 3;
inline constexpr std::array<const char*, 2> COMPRESSION_TAGS = {"XPR", "LZX"};

inline constexpr std::size_t SECTOR_DATA_SIZE = 2048;
inline constexpr std::size_t TRAILER_WORD_SIZE = 4;
inline constexpr std::array<std::uint8_t, 4> TRAILER_MARKER = {0xFF, 0xFF, 0xFB, 0xFF};
inline constexpr std::size_t SECTOR_TRAILER_SIZE = TRAILER_WORD_SIZE + TRAILER_MARKER.size();
inline constexpr std::size_t SECTOR_RECORD_SIZE = SECTOR_DATA_SIZE + SECTOR_TRAILER_SIZE;
// Offset of the trailer marker inside a sector record, and inside its trailer.
inline constexpr std::size_t TRAILER_MARKER_OFFSET = SECTOR_RECORD_SIZE - TRAILER_MARKER.size();
inline constexpr std::size_t MARKER_OFFSET_IN_TRAILER = TRAILER_WORD_SIZE;

// What the signature scan must see of a candidate: the signature up to the
// end of the compression tag.
inline constexpr std::size_t SIGNATURE_WINDOW = COMPRESSION_TAG_OFFSET + COMPRESSION_TAG_SIZE;
// What the start scan of a removed-data file must see of a marker pair: a
// trailer marker, the next trailer's word, and its marker.
inline constexpr std::size_t MARKER_PAIR_WINDOW = TRAILER_MARKER.size() + SECTOR_TRAILER_SIZE;

inline constexpr std::size_t SECTORS_PER_BLOCK = 64;
inline constexpr std::size_t BLOCK_GAP_SIZE = 12;
// A whole block of the sector area: its records and the block gap after them.
inline constexpr std::size_t RECORD_BLOCK_SIZE = SECTORS_PER_BLOCK * SECTOR_RECORD_SIZE + BLOCK_GAP_SIZE;

// What stands where a block gap's missing bytes were, when the ROM ended inside it.
inline constexpr std::uint8_t BLOCK_GAP_FILL = 0xFF;
// What fills a short sector that a trailer still follows.
inline constexpr std::uint8_t SECTOR_FILL = 0xFF;

inline constexpr const char* RAW_DATA_FILE_NAME = "imgfs_raw_data.bin";
inline constexpr const char* REMOVED_DATA_FILE_NAME = "imgfs_removed_data_r5.bin";

// Whether a block gap comes before sector record `index` (counted from 0).
inline constexpr bool block_gap_before(std::uint64_t index) {
  return index != 0 && index % SECTORS_PER_BLOCK == 0;
}

// How many sector records, from record `index` on, come before the next
// block gap.
inline constexpr std::size_t records_before_block_gap(std::uint64_t index) {
  return static_cast<std::size_t>(SECTORS_PER_BLOCK - index % SECTORS_PER_BLOCK);
}

}  // namespace imgfsrom
