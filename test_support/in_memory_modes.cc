/*
 * Runs the extraction, listing and rebuild modes on a MemoryFileSystem and gathers their result,
 * printed text and files. Each mode has one overload for a prepared file system, which the caller
 * can inspect afterwards, and one for plain bytes, which fills a fresh file system and calls the
 * first.
 */
#include "in_memory_modes.h"

#include <sstream>

#include "rom_layout.h"

namespace imgfsrom::test {
namespace {

// Runs `mode` on ROM_NAME in `files` and keeps what it printed.
template <typename Outcome, typename Mode>
Outcome run_in_memory(Mode mode, MemoryFileSystem& files, std::size_t capacity) {
  // The caller names Outcome, as it cannot be deduced from the arguments; its `run` must accept
  // what `mode` returns.
  Outcome outcome;
  std::ostringstream out;
  std::ostringstream err;
  outcome.run = mode(files, ROM_NAME, Console{out, err}, capacity);
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

// Runs `in_memory` on files that hold `rom` as ROM_NAME, and nothing else.
template <typename Outcome>
Outcome on_rom_alone(Outcome (*in_memory)(MemoryFileSystem&, std::size_t), const Bytes& rom, std::size_t capacity) {
  MemoryFileSystem files;
  files.put(ROM_NAME, rom);
  return in_memory(files, capacity);
}

}  // namespace

Extraction extract_in_memory(MemoryFileSystem& files, std::size_t capacity) {
  Extraction result = run_in_memory<Extraction>(run_extraction, files, capacity);
  // A missing file and an empty one both come back as empty bytes, so a failed run needs no
  // separate path here.
  result.raw = files.bytes_of(RAW_DATA_FILE_NAME);
  result.removed = files.bytes_of(REMOVED_DATA_FILE_NAME);
  return result;
}

Extraction extract_in_memory(const Bytes& rom, std::size_t capacity) {
  // The name has two overloads; the pointer type that on_rom_alone takes selects the one on files.
  return on_rom_alone<Extraction>(extract_in_memory, rom, capacity);
}

Listing list_in_memory(MemoryFileSystem& files, std::size_t capacity) {
  return run_in_memory<Listing>(run_listing, files, capacity);
}

Listing list_in_memory(const Bytes& rom, std::size_t capacity) {
  return on_rom_alone<Listing>(list_in_memory, rom, capacity);
}

Rebuild rebuild_in_memory(MemoryFileSystem& files, std::size_t capacity) {
  Rebuild result = run_in_memory<Rebuild>(run_rebuild, files, capacity);
  result.rom = files.bytes_of(ROM_NAME);
  // The counts add up over the life of `files`, so a second run on the same object includes the
  // reads of the first.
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
