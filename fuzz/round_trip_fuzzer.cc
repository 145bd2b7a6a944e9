// The round trip: the input chooses an image shape for the ROM builder, and
// extraction then rebuild must give back the image byte for byte, unless
// the extraction's own check says that it will not. A listing of the image
// must tell what the extraction finds and writes.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace imgfsrom;
  using namespace imgfsrom::fuzzing;
  const ShapeChoice choice = decode_shape_choice(data, size);
  const Bytes rom = test::build_rom(rom_shape_of(choice));
  const std::size_t capacity = capacity_of(choice);

  const Extraction extraction = extract(rom, capacity);
  const test::Listing listing = test::list_in_memory(rom, capacity);
  check(listing.run.succeeded == extraction.run.succeeded, "a listing and an extraction ended otherwise");
  if (!extraction.run.signature.found) return 0;
  check(extraction.run.succeeded, "an extraction from memory failed");
  check(listing.run.raw_size == extraction.raw.size() && listing.run.removed_size == extraction.removed.size(),
        "a listing gave other sizes than the extraction wrote");
  check(listing.run.round_trip == extraction.run.round_trip && listing.err == extraction.err,
        "a listing judged the round trip otherwise than the extraction");
  if (extraction.run.round_trip != RoundTrip::exact) return 0;

  const Rebuild rebuilt = rebuild(extraction.raw, extraction.removed, capacity);
  check(rebuilt.run.succeeded, "a rebuild from memory failed");
  check(rebuilt.run.start.prefix_size == extraction.run.signature.offset,
        "the rebuild placed the imgfs elsewhere than the check said");
  check(rebuilt.rom == rom, "the rebuilt ROM differs though the extraction's check said it would not");
  return 0;
}
