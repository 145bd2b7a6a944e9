// Extraction's two steps: the signature scan with the prefix copy, and the
// sector split. They print nothing; the extraction mode says what they found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "byte_stream.h"
#include "status.h"

namespace imgfsrom {

struct ImgfsSignature {
  bool found = false;
  std::uint64_t offset = 0;  // G: where the IMGFS partition, and the sector area, begins
  std::string compression;   // "XPR" or "LZX"
};

// Finds the first offset G below `rom_size` at which the IMGFS signature
// stands with an accepted compression tag 44 bytes after its start, and
// copies the G bytes before it from `rom` to `removed` as it passes them,
// reading `rom` once from its position on and never seeking, so that a pipe
// will do; then `rom` is positioned at G. Without a signature, some of the
// bytes scanned may have been written, all below `rom_size` (none of a ROM
// that fits in the reader's buffer); the mode then keeps no split file. The
// scan reads no more than one stream buffer past `rom_size`, so a device that
// never ends is no hang. `rom` reads ahead from here on, up to `rom_size`
// (Reader::start_reading_ahead).
Status find_imgfs_signature(Reader& rom, Writer& removed, std::uint64_t rom_size, ImgfsSignature* signature);

enum class SectorAreaEnd {
  not_reached,         // a file failed first
  terminating_record,  // a whole record without the marker
  short_end,           // fewer bytes than a record were left
};

struct SectorSplit {
  std::uint64_t sector_count = 0;
  SectorAreaEnd end = SectorAreaEnd::not_reached;
  // The ROM ended at or inside a due block gap, whose missing bytes were
  // written as BLOCK_GAP_FILL.
  bool block_gap_cut = false;
  // What followed the last sector record: the bytes of a short end, which
  // went to the raw-data file, or the tail after a terminating record.
  std::uint64_t short_end_size = 0;
  std::uint64_t tail_size = 0;
};

// Splits the sector area at the position of `rom`, and everything after it:
// sector data to `raw`, trailers, block gaps, the terminating record and the
// tail to `removed`.
Status split_sectors(Reader& rom, Writer& raw, Writer& removed, SectorSplit* split);

// The kind of archive whose magic bytes `bytes` begin with ("zip", "gzip",
// "xz", "bzip2", "7z", "zstd", "rar"), or nullptr: a ROM packed for a
// download, which the signature scan cannot see into.
const char* archive_kind(const std::uint8_t* bytes, std::size_t size);
// How many bytes archive_kind() looks at.
inline constexpr std::size_t ARCHIVE_MAGIC_SIZE = 6;

}  // namespace imgfsrom
