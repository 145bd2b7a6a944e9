// Runs the tool's modes on files in memory and collects what they leave.
#pragma once

#include <cstddef>
#include <string>

#include "byte_stream.h"
#include "memory_files.h"
#include "modes.h"
#include "rom_builder.h"

namespace imgfsrom::test {

// Stream buffer capacities that put the ends of records, trailers and block
// gaps anywhere against the refills: the least that a sector record needs, a
// few records and some bytes, a page; and the tool's own.
inline constexpr std::size_t STREAM_CAPACITIES[] = {SECTOR_RECORD_SIZE, SECTOR_RECORD_SIZE + 1,
                                                    3 * SECTOR_RECORD_SIZE + 5, 4096, READ_BUFFER_SIZE};

// The name the runs give the ROM file.
inline constexpr const char* ROM_NAME = "rom.img";

// How a run in memory ended, and what it printed on each stream.
template <typename Run>
struct ModeOutcome {
  Run run;
  std::string out;
  std::string err;
};

struct Extraction : ModeOutcome<ExtractionRun> {
  Bytes raw;      // empty where the run left no raw-data file
  Bytes removed;  // likewise
};

// Extracts ROM_NAME in `files`, with stream buffers of `capacity` bytes.
Extraction extract_in_memory(MemoryFileSystem& files, std::size_t capacity = READ_BUFFER_SIZE);
Extraction extract_in_memory(const Bytes& rom, std::size_t capacity = READ_BUFFER_SIZE);

using Listing = ModeOutcome<ExtractionRun>;

// Lists ROM_NAME in `files`, with stream buffers of `capacity` bytes.
Listing list_in_memory(MemoryFileSystem& files, std::size_t capacity = READ_BUFFER_SIZE);
Listing list_in_memory(const Bytes& rom, std::size_t capacity = READ_BUFFER_SIZE);

struct Rebuild : ModeOutcome<RebuildRun> {
  Bytes rom;  // empty where the run left no ROM
  std::uint64_t raw_bytes_read = 0;
  std::uint64_t removed_bytes_read = 0;
};

// Rebuilds ROM_NAME from the split files in `files`.
Rebuild rebuild_in_memory(MemoryFileSystem& files, std::size_t capacity = READ_BUFFER_SIZE);
Rebuild rebuild_in_memory(const Bytes& raw, const Bytes& removed, std::size_t capacity = READ_BUFFER_SIZE);

}  // namespace imgfsrom::test
