// The two modes, each from its first line to its last: the guards, the files
// opened in their order, the steps, the closes and every line the mode
// prints. The tool runs them on the system's files; the tests and fuzzers on
// files in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "byte_stream.h"
#include "console.h"
#include "extract.h"
#include "platform.h"
#include "rebuild.h"

namespace imgfsrom {

struct ExtractionRun {
  bool succeeded = false;  // both split files were written whole and put in place
  ImgfsSignature signature;
  SectorSplit split;
  // What a rebuild from the files would give; known once they are whole,
  // unless the removed-data file cannot be read again (a device, a pipe).
  std::optional<RoundTrip> round_trip;
  std::uint64_t rebuild_prefix_size = 0;  // where a rebuild from them would place the imgfs
};

// Extracts the ROM at `rom_path` into the two split files, with stream
// buffers of `buffer_size` bytes. Unless it succeeded, no file was replaced
// (but where putting one back failed, which its last line tells).
ExtractionRun run_extraction(FileSystem& files, const std::string& rom_path, const Console& console,
                             std::size_t buffer_size = READ_BUFFER_SIZE);

struct RebuildRun {
  bool succeeded = false;  // the ROM was written whole and put in place
  ImgfsStart start;
};

// Rebuilds the ROM at `rom_path` from the two split files. Unless it
// succeeded, the ROM file was left as it was.
RebuildRun run_rebuild(FileSystem& files, const std::string& rom_path, const Console& console,
                       std::size_t buffer_size = READ_BUFFER_SIZE);

}  // namespace imgfsrom
