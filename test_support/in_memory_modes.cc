#include "in_memory_modes.h"

#include <sstream>

#include "memory_file.h"

namespace imgfsrom::testing {

Extraction extract_in_memory(const Bytes& rom, std::size_t capacity, const ExtractionFaults& faults) {
  Extraction result;
  std::ostringstream out;
  std::ostringstream err;
  const Console console{out, err};
  MemoryFile rom_file(rom);
  MemoryFile raw_file;
  MemoryFile removed_file;
  raw_file.fail_writes_at = faults.raw_fails_at;
  removed_file.fail_writes_at = faults.removed_fails_at;
  Reader rom_reader(rom_file, ROM_NAME, capacity);
  Writer raw(raw_file, RAW_DATA_FILE_NAME, capacity);
  Writer removed(removed_file, REMOVED_DATA_FILE_NAME, capacity);
  result.status = find_imgfs_signature(rom_reader, removed, rom.size(), console, &result.signature);
  if (result.status.is_ok()) result.status = split_sectors(rom_reader, raw, removed, console, &result.split);
  rom_reader.close();
  raw.close();
  removed.close();
  if (result.status.is_ok()) result.status = first_failure(rom_reader, raw, removed);
  result.out = out.str();
  result.err = err.str();
  result.raw = raw_file.bytes();
  result.removed = removed_file.bytes();
  return result;
}

Rebuild rebuild_in_memory(const Bytes& raw, const Bytes& removed, std::size_t capacity,
                          std::optional<std::uint64_t> rom_fails_at) {
  Rebuild result;
  std::ostringstream out;
  std::ostringstream err;
  const Console console{out, err};
  MemoryFile raw_file(raw);
  MemoryFile removed_file(removed);
  MemoryFile rom_file;
  rom_file.fail_writes_at = rom_fails_at;
  Reader raw_reader(raw_file, RAW_DATA_FILE_NAME, capacity);
  Reader removed_reader(removed_file, REMOVED_DATA_FILE_NAME, capacity);
  Writer rom(rom_file, ROM_NAME, capacity);
  result.status = find_imgfs_start(removed_reader, raw.size(), &result.start);
  if (result.status.is_ok() && result.start.found) {
    result.status = rebuild_rom(rom, raw_reader, removed_reader, result.start, console);
  }
  rom.close();
  raw_reader.close();
  removed_reader.close();
  if (result.status.is_ok()) result.status = first_failure(rom, raw_reader, removed_reader);
  result.out = out.str();
  result.err = err.str();
  result.rom = rom_file.bytes();
  result.raw_bytes_read = raw_file.bytes_read();
  result.removed_bytes_read = removed_file.bytes_read();
  return result;
}

RoundTrip round_trip_of(const Extraction& extraction) {
  MemoryFile removed_file(extraction.removed);
  Reader removed(removed_file, REMOVED_DATA_FILE_NAME);
  ImgfsStart start;
  find_imgfs_start(removed, extraction.raw.size(), &start);
  return check_round_trip(start, extraction.signature.offset, extraction.raw.size(), extraction.split.block_gap_cut);
}

}  // namespace imgfsrom::testing
