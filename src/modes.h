// The three modes, each from its first line to its last: the guards, the
// files opened in their order, the steps, the closes and every line the mode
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
#include "rom_layout.h"

namespace imgfsrom {

// The stream buffer size that the modes are given by default, which their
// readers take whole and their writers up to WRITE_BUFFER_SIZE of: four
// whole blocks. Once the split runs on block edges, each refill holds 256
// records whose sector data, 512 KiB, goes out in one gathered write that
// ends on a WRITE_ALIGNMENT offset, so that the writer keeps nothing back.
inline constexpr std::size_t READ_BUFFER_SIZE = 4 * RECORD_BLOCK_SIZE;
// What a rebuild's reader of the removed-data file takes of it: two whole
// blocks. The file gives 8 bytes of each record, so this lasts the merge
// for 500 blocks of sector data, and its prefix and tail, read ahead, go
// through it about as fast as through four blocks, with half a MiB less
// held by the reader and the buffer it reads ahead into.
inline constexpr std::size_t REMOVED_DATA_BUFFER_SIZE = 2 * RECORD_BLOCK_SIZE;

struct ExtractionRun {
  // An extraction: both split files were written whole and put in place. A
  // listing: the ROM was read whole and what it holds was printed.
  bool succeeded = false;
  ImgfsSignature signature;
  SectorSplit split;
  // The sizes of the two split files.
  std::uint64_t raw_size = 0;
  std::uint64_t removed_size = 0;
  // What a rebuild from the files would give; known once they are whole,
  // unless an extraction's removed-data file cannot be read again (a
  // device, a pipe). A listing always knows it.
  std::optional<RoundTrip> round_trip;
  std::uint64_t rebuild_prefix_size = 0;  // where a rebuild from them would place the imgfs
};

// Extracts the ROM at `rom_path` into the two split files, with stream
// buffers of `buffer_size` bytes. Unless it succeeded, no file was replaced
// (but where putting one back failed, which its last line tells).
ExtractionRun run_extraction(FileSystem& files, const std::string& rom_path, const Console& console,
                             std::size_t buffer_size = READ_BUFFER_SIZE);

// Reads the ROM at `rom_path` as an extraction would and prints what the
// extraction would find and write, writing nothing: no file is opened for
// writing, no lock is taken.
ExtractionRun run_listing(FileSystem& files, const std::string& rom_path, const Console& console,
                          std::size_t buffer_size = READ_BUFFER_SIZE);

struct RebuildRun {
  bool succeeded = false;  // the ROM was written whole and put in place
  ImgfsStart start;
};

// Rebuilds the ROM at `rom_path` from the two split files. Unless it
// succeeded, the ROM file was left as it was.
RebuildRun run_rebuild(FileSystem& files, const std::string& rom_path, const Console& console,
                       std::size_t buffer_size = READ_BUFFER_SIZE);

// Whether `place` still names the file that `file` is, opened by it: false
// where the name has been given to another file since, or to none, and
// where either identity cannot be read. A pipe or a device is named still.
bool still_at(const File& file, const Place& place);

}  // namespace imgfsrom
