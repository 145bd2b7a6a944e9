// Runs the two modes on files in memory, as the front end runs them on disk.
#pragma once

#include <cstddef>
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

// Runs the signature scan and, when it finds the signature, the sector
// split, with stream buffers of `capacity` bytes.
Extraction extract_in_memory(const Bytes& rom, std::size_t capacity = STREAM_BUFFER_SIZE);

struct Rebuild {
  Status status = Status::ok();
  std::string out;
  std::string err;
  ImgfsStart start;
  Bytes rom;
};

// Runs the start scan and, when it finds a pair, the rebuild.
Rebuild rebuild_in_memory(const Bytes& raw, const Bytes& removed, std::size_t capacity = STREAM_BUFFER_SIZE);

// Whether the extraction's own files would rebuild the ROM byte for byte.
RoundTrip round_trip_of(const Extraction& extraction);

}  // namespace imgfsrom::testing
