// The round trip: the input chooses an image shape for the ROM builder, and
// extraction then rebuild must give back the image byte for byte, unless
// the extraction's own check says that it will not.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace imgfsrom;
  using namespace imgfsrom::fuzzing;
  const ShapeChoice choice = decode_shape_choice(data, size);
  const Bytes rom = test::build_rom(rom_shape_of(choice));
  const std::size_t capacity = capacity_of(choice);

  const Extraction extraction = extract(rom, capacity);
  if (!extraction.run.signature.found) return 0;
  check(extraction.run.succeeded, "an extraction from memory failed");
  if (extraction.run.round_trip != RoundTrip::exact) return 0;

  const Rebuild rebuilt = rebuild(extraction.raw, extraction.removed, capacity);
  check(rebuilt.run.succeeded, "a rebuild from memory failed");
  check(rebuilt.run.start.prefix_size == extraction.run.signature.offset || extraction.raw.empty(),
        "the rebuild placed the imgfs elsewhere than the check said");
  check(rebuilt.rom == rom, "the rebuilt ROM differs though the extraction's check said it would not");
  return 0;
}
