// The two modes, each from its first line to its last: the guards, the files
// opened in their order, the steps, the closes and every line the mode
// prints. The tool runs them on the system's files; the tests and fuzzers on
// files in memory.
#pragma once

#include <cstddef>
#include <string>

#include "byte_stream.h"
#include "console.h"
#include "extract.h"
#include "platform.h"
#include "rebuild.h"

namespace imgfsrom {

// The tool's exit status after a mode that did not run to its end, and after
// a wrong command line.
inline constexpr int EXIT_FAILED = -1;

struct ExtractionRun {
  bool succeeded = false;  // every file was written whole and closed
  ImgfsSignature signature;
  SectorSplit split;
  // What a rebuild from the files would give; known once they are whole.
  RoundTrip round_trip = RoundTrip::exact;
};

// Extracts the ROM at `rom_path` into the two split files, with stream
// buffers of `buffer_size` bytes.
ExtractionRun run_extraction(FileSystem& files, const std::string& rom_path, const Console& console,
                             std::size_t buffer_size = READ_BUFFER_SIZE);

struct RebuildRun {
  bool succeeded = false;  // the ROM was written whole and closed
  ImgfsStart start;
};

// Rebuilds the ROM at `rom_path` from the two split files.
RebuildRun run_rebuild(FileSystem& files, const std::string& rom_path, const Console& console,
                       std::size_t buffer_size = READ_BUFFER_SIZE);

}  // namespace imgfsrom
