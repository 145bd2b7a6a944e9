// Runs the two modes on files in memory, as the front end runs them on disk.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "byte_stream.h"
#include "extract.h"
#include "rebuild.h"
#include "rom_builder.h"
#include "status.h"

namespace imgfsrom::testing {

struct Extraction {
  Status status = Status::ok();
  std::string out;
  std::string err;
  ImgfsSignature signature;
  SectorSplit split;
  Bytes raw;
  Bytes removed;
};

// The name the runs give the ROM file.
inline constexpr const char* ROM_NAME = "rom.img";

// Writes to the raw-data or the removed-data file that would reach past the
// given size fail.
struct ExtractionFaults {
  std::optional<std::uint64_t> raw_fails_at;
  std::optional<std::uint64_t> removed_fails_at;
};

// Runs the signature scan and, when it finds the signature, the sector
// split, with stream buffers of `capacity` bytes, then closes every file.
Extraction extract_in_memory(const Bytes& rom, std::size_t capacity = STREAM_BUFFER_SIZE,
                             const ExtractionFaults& faults = {});

struct Rebuild {
  Status status = Status::ok();
  std::string out;
  std::string err;
  ImgfsStart start;
  Bytes rom;
  std::uint64_t raw_bytes_read = 0;
  std::uint64_t removed_bytes_read = 0;
};

// Runs the start scan and, when it finds a pair, the rebuild, then closes
// every file. Writes to the ROM that would reach past `rom_fails_at` fail.
Rebuild rebuild_in_memory(const Bytes& raw, const Bytes& removed, std::size_t capacity = STREAM_BUFFER_SIZE,
                          std::optional<std::uint64_t> rom_fails_at = {});

// Whether the extraction's own files would rebuild the ROM byte for byte.
RoundTrip round_trip_of(const Extraction& extraction);

}  // namespace imgfsrom::testing
