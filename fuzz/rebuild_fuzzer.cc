// Rebuild from any pair of files. It must not crash; the start it finds is
// the one that walking every candidate on its own finds, told the raw-data
// file's size first or only at the end; it writes a ROM
// only from files that fit; every byte of both files lands in the ROM, with
// no more added than the fill of one short sector; and what it reads of them
// grows linearly with their size, whatever they hold. libFuzzer's -timeout and -rss_limit_mb catch a hang
// or a runaway allocation that these checks do not see. A failing write to
// the ROM must end in the ROM's error.
#include <algorithm>

#include "fuzz_support.h"
#include "rebuild.h"
#include "reference_start.h"
#include "rom_layout.h"

namespace imgfsrom::fuzzing {
namespace {

// What `passes` passes over a file of `size` bytes may read, with `seeks`
// seeks that each may cost one more buffer fill.
std::uint64_t read_limit(std::uint64_t size, std::size_t capacity, std::uint64_t passes, std::uint64_t seeks) {
  return passes * size + (seeks + passes) * capacity;
}

// The start scan reads the file once, after seeking to its start.
constexpr std::uint64_t SCAN_PASSES = 1;
constexpr std::uint64_t SCAN_SEEKS = 1;
// The reference walks every candidate: only files this small are held to it.
constexpr std::size_t MAX_REFERENCE_SIZE = std::size_t{1} << 14;

}  // namespace
}  // namespace imgfsrom::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace imgfsrom;
  using namespace imgfsrom::fuzzing;
  const RebuildInput input = decode_rebuild_input(data, size);
  const std::uint64_t removed_size = input.removed.size();

  const StartScan scan = scan_start(input.removed, input.raw_size, input.capacity);
  check(scan.bytes_read <= read_limit(removed_size, input.capacity, SCAN_PASSES, SCAN_SEEKS),
        "the start scan read the removed-data file more often than its passes allow");
  if (scan.start.found) {
    check(scan.start.prefix_size + SECTOR_TRAILER_SIZE <= removed_size,
          "the start scan placed the imgfs where no whole trailer follows");
  }
  // Told the raw-data file's size only at the end, as a listing tells it,
  // in pieces of the reader's capacity.
  ImgfsStartScan told_at_the_end(ImgfsStartScan::RawSizeAtFinish{});
  for (std::size_t at = 0; at < removed_size; at += input.capacity) {
    told_at_the_end.scan(input.removed.data() + at, std::min<std::size_t>(input.capacity, removed_size - at));
  }
  const ImgfsStart late = told_at_the_end.finish(input.raw_size);
  check(late.found == scan.start.found && late.prefix_size == scan.start.prefix_size &&
            late.files_match == scan.start.files_match && late.trailer_count == scan.start.trailer_count &&
            late.trailers_end_file == scan.start.trailers_end_file &&
            late.other_fitting_start == scan.start.other_fitting_start,
        "the start scan found other when told the raw-data file's size only at the end");
  if (removed_size <= MAX_REFERENCE_SIZE) {
    const ImgfsStart expected = test::reference_start(input.removed, input.raw_size);
    check(scan.start.found == expected.found && scan.start.prefix_size == expected.prefix_size &&
              scan.start.files_match == expected.files_match && scan.start.trailer_count == expected.trailer_count &&
              scan.start.trailers_end_file == expected.trailers_end_file &&
              scan.start.other_fitting_start == expected.other_fitting_start,
          "the start scan found other than walking every candidate finds");
  }
  if (input.raw_size > MAX_FUZZ_RAW_SIZE) return 0;

  const Bytes raw = made_up_raw(input.raw_size);
  const Rebuild result = rebuild(raw, input.removed, input.capacity);
  check(result.run.succeeded == (scan.start.found && scan.start.files_match),
        "a rebuild wrote a ROM from files that do not fit, or failed on files that do");
  check(result.run.start.found == scan.start.found && result.run.start.prefix_size == scan.start.prefix_size,
        "the start scan found another start the second time");
  // The merge makes one more pass over each file, after seeking to its start.
  check(result.removed_bytes_read <= read_limit(removed_size, input.capacity, SCAN_PASSES + 1, SCAN_SEEKS + 1),
        "the rebuild read the removed-data file more often than its passes allow");
  check(result.raw_bytes_read <= read_limit(raw.size(), input.capacity, 1, 1),
        "the rebuild read the raw-data file more than once");
  if (!result.run.succeeded) {
    check(result.rom.empty(), "a refused rebuild wrote something");
    return 0;
  }
  const std::uint64_t from_files = raw.size() + removed_size;
  check(result.rom.size() >= from_files, "the rebuilt ROM lost bytes of the two files");
  check(result.rom.size() - from_files < SECTOR_DATA_SIZE, "the rebuilt ROM holds more than one short sector's fill");

  if (result.rom.empty()) return 0;
  const std::uint64_t fails_at = size % 2 == 0 ? result.rom.size() - 1 : result.rom.size() / 2;
  const Rebuild failed = rebuild(raw, input.removed, input.capacity, fails_at);
  check(failed_on(failed.run.succeeded, failed.err, ROM_NAME), "a failing write was not reported as the ROM's failure");
  return 0;
}
