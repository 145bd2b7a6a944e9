// Rebuild from any pair of files. It must not crash; every byte of both
// files lands in the ROM, with no more added than the fill of one short
// sector; and the bytes it reads grow linearly with the files, whatever they
// hold. libFuzzer's -timeout and -rss_limit_mb catch a hang or a runaway
// allocation that these checks would not see. A failing write to the ROM
// must end in the ROM's error.
#include "fuzz_support.h"
#include "rom_layout.h"

namespace imgfsrom::fuzzing {
namespace {

// What the rebuild may read of a file of `size` bytes: the start scan looks
// for at most MAX_CHECKED_PAIRS pairs, checks each with at most one pass
// over the file, and the merge makes one more; every pass and every seek
// may cost one more buffer fill than the bytes it needs.
std::uint64_t read_limit(std::uint64_t size, std::size_t capacity) {
  constexpr std::uint64_t PASSES = 2 * MAX_CHECKED_PAIRS + 2;
  return PASSES * (size + 2 * capacity);
}

}  // namespace
}  // namespace imgfsrom::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace imgfsrom;
  using namespace imgfsrom::fuzzing;
  const RebuildInput input = decode_rebuild_input(data, size);
  const Rebuild result = rebuild(input.raw, input.removed, input.capacity);
  check(result.status.is_ok(), "a rebuild from memory failed");
  check(result.raw_bytes_read <= read_limit(input.raw.size(), input.capacity),
        "the rebuild read the raw-data file more often than its passes allow");
  check(result.removed_bytes_read <= read_limit(input.removed.size(), input.capacity),
        "the rebuild read the removed-data file more often than its passes allow");
  if (!result.start.found) {
    check(result.rom.empty(), "a rebuild without a pair of trailers wrote something");
    return 0;
  }
  check(result.start.prefix_size + SECTOR_TRAILER_SIZE <= input.removed.size(),
        "the start scan placed the imgfs where no whole trailer follows");
  const std::uint64_t from_files = input.raw.size() + input.removed.size();
  check(result.rom.size() >= from_files, "the rebuilt ROM lost bytes of the two files");
  check(result.rom.size() - from_files < SECTOR_DATA_SIZE, "the rebuilt ROM holds more than one short sector's fill");

  if (result.rom.empty()) return 0;
  for (const std::uint64_t fails_at : {result.rom.size() - 1, result.rom.size() / 2}) {
    const Rebuild failed = rebuild(input.raw, input.removed, input.capacity, fails_at);
    check(failed.status.is_file_failure() && failed.status.error() == file_error(ROM_NAME, "injected failure"),
          "a failing write was not reported as the ROM's failure");
  }
  return 0;
}
