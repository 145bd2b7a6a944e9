#include "in_memory_modes.h"

#include <sstream>

#include "rom_layout.h"

namespace imgfsrom::test {

Extraction extract_in_memory(MemoryFileSystem& files, std::size_t capacity) {
  Extraction result;
  std::ostringstream out;
  std::ostringstream err;
  result.run = run_extraction(files, ROM_NAME, Console{out, err}, capacity);
  result.out = out.str();
  result.err = err.str();
  result.raw = files.bytes_of(RAW_DATA_FILE_NAME);
  result.removed = files.bytes_of(REMOVED_DATA_FILE_NAME);
  return result;
}

Extraction extract_in_memory(const Bytes& rom, std::size_t capacity) {
  MemoryFileSystem files;
  files.put(ROM_NAME, rom);
  return extract_in_memory(files, capacity);
}

Listing list_in_memory(MemoryFileSystem& files, std::size_t capacity) {
  Listing result;
  std::ostringstream out;
  std::ostringstream err;
  result.run = run_listing(files, ROM_NAME, Console{out, err}, capacity);
  result.out = out.str();
  result.err = err.str();
  return result;
}

Listing list_in_memory(const Bytes& rom, std::size_t capacity) {
  MemoryFileSystem files;
  files.put(ROM_NAME, rom);
  return list_in_memory(files, capacity);
}

Rebuild rebuild_in_memory(MemoryFileSystem& files, std::size_t capacity) {
  Rebuild result;
  std::ostringstream out;
  std::ostringstream err;
  result.run = run_rebuild(files, ROM_NAME, Console{out, err}, capacity);
  result.out = out.str();
  result.err = err.str();
  result.rom = files.bytes_of(ROM_NAME);
  result.raw_bytes_read = files.bytes_read(RAW_DATA_FILE_NAME);
  result.removed_bytes_read = files.bytes_read(REMOVED_DATA_FILE_NAME);
  return result;
}

Rebuild rebuild_in_memory(const Bytes& raw, const Bytes& removed, std::size_t capacity) {
  MemoryFileSystem files;
  files.put(RAW_DATA_FILE_NAME, raw);
  files.put(REMOVED_DATA_FILE_NAME, removed);
  return rebuild_in_memory(files, capacity);
}

}  // namespace imgfsrom::test
