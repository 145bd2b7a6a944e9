// What the fuzz targets and the seed-corpus generator share: how a fuzz
// input is read as the files or the ROM shape it stands for, and the two
// modes run on files in memory.
//
// Every decoder takes any bytes: a field that the input is too short for
// reads as zero, so each mutation still means some case.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "byte_stream.h"
#include "extract.h"
#include "in_memory_modes.h"
#include "memory_files.h"
#include "modes.h"
#include "rebuild.h"
#include "rom_builder.h"
#include "status.h"

namespace imgfsrom::fuzzing {

using test::Bytes;

// Stream buffer sizes an input may choose: the smallest a Reader may have
// (one sector record), odd sizes that put buffer ends anywhere in a record,
// and the tool's own.
inline constexpr std::array<std::size_t, 4> CAPACITIES = {SECTOR_RECORD_SIZE, SECTOR_RECORD_SIZE + 1,
                                                          3 * SECTOR_RECORD_SIZE + 1001, READ_BUFFER_SIZE};

// Ends the run as a crash, which the fuzzer reports with the input, when
// `holds` is false.
void check(bool holds, const char* what);

// The two modes run on files in memory, as the tests run them.
using test::Extraction;
using test::Rebuild;
using test::ROM_NAME;

// Writes to the raw-data or the removed-data file that would reach past the
// given size fail.
struct ExtractionFaults {
  std::optional<std::uint64_t> raw_fails_at;
  std::optional<std::uint64_t> removed_fails_at;
};

Extraction extract(const Bytes& rom, std::size_t capacity, const ExtractionFaults& faults = {});
// Writes to the ROM that would reach past `rom_fails_at` fail.
Rebuild rebuild(const Bytes& raw, const Bytes& removed, std::size_t capacity,
                std::optional<std::uint64_t> rom_fails_at = {});
// Whether a run failed with the line of `name`'s injected failure last.
bool failed_on(bool succeeded, const std::string& err, const char* name);

// What the start scan of `removed` finds and reads, when it is told that the
// raw-data file has `raw_size` bytes.
struct StartScan {
  ImgfsStart start;
  std::uint64_t bytes_read = 0;
};

StartScan scan_start(const Bytes& removed, std::uint64_t raw_size, std::size_t capacity);

// The rebuild target's input, field by field: a capacity choice; the size of
// the raw-data file (4 bytes, little-endian); a repeat count (2 bytes); and
// the removed-data file's bytes, which stand that many times more, up to
// MAX_FUZZ_REMOVED_SIZE, so that a short input can make a file of many
// trailers. The start scan takes only the raw-data file's size, and the
// merge never looks into its bytes, so they are made up rather than taken
// from the input, and only up to MAX_FUZZ_RAW_SIZE: past that only the start
// scan runs.
struct RebuildInput {
  std::size_t capacity = READ_BUFFER_SIZE;
  std::uint64_t raw_size = 0;
  Bytes removed;
};

// Three blocks of sectors and a short end, so every kind of block gap comes up.
inline constexpr std::uint64_t MAX_FUZZ_RAW_SIZE = (3 * SECTORS_PER_BLOCK + 1) * SECTOR_DATA_SIZE + 1000;
inline constexpr std::size_t MAX_FUZZ_REMOVED_SIZE = std::size_t{1} << 19;

RebuildInput decode_rebuild_input(const std::uint8_t* data, std::size_t size);
Bytes encode_rebuild_input(std::uint8_t capacity_choice, std::uint64_t raw_size, std::uint16_t repeats,
                           const Bytes& removed);
// The made-up content of a raw-data file of `size` bytes.
Bytes made_up_raw(std::uint64_t size);

// The round-trip target's input, field by field in this order. Counts are
// bytes, so a shape stays small enough to build, split and merge many times
// a second.
struct ShapeChoice {
  // bit 0: a terminating record; bit 1: cut the image at `cut`; bits 2-3:
  // the compression tag (LZX, XPR, none, or one that is not accepted);
  // bits 4-5: the stream buffer size, from CAPACITIES.
  std::uint8_t flags = 1;
  std::uint8_t sector_count = 0;
  std::uint32_t sector_seed = 1;
  std::uint16_t plain_prefix_size = 0;           // pseudo-random bytes without a marker or a signature byte
  Bytes prefix_bytes;                            // then these, up to 255
  std::vector<test::TrailerWord> trailer_words;  // used in turn; none: the builder's own
  std::vector<test::BlockGap> block_gaps;        // used in turn; none: zeros
  Bytes tail;                                    // up to 255 bytes
  std::uint32_t cut = 0;                         // taken modulo the image size plus one

  bool operator==(const ShapeChoice& other) const;
};

ShapeChoice decode_shape_choice(const std::uint8_t* data, std::size_t size);
Bytes encode_shape_choice(const ShapeChoice& choice);
test::RomShape rom_shape_of(const ShapeChoice& choice);
std::size_t capacity_of(const ShapeChoice& choice);

}  // namespace imgfsrom::fuzzing
