// Writes a sample ROM image: a prefix, sector records with their block gaps,
// a terminating record and a tail.
//
//   make_sample_rom OUTPUT [SECTORS [PREFIX_BYTES [TAIL_BYTES]]]
#include <cstdlib>
#include <iostream>
#include <string>

#include "byte_stream.h"
#include "rom_builder.h"
#include "whole_file.h"

namespace {

bool parse_count(const char* text, std::uint64_t* count) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') return false;
  *count = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t counts[3] = {300, 4096, 1000};
  bool usable = argc >= 2 && argc <= 5;
  for (int i = 2; usable && i < argc; ++i) usable = parse_count(argv[i], &counts[i - 2]);
  if (!usable) {
    std::cerr << "usage: make_sample_rom OUTPUT [SECTORS [PREFIX_BYTES [TAIL_BYTES]]]\n";
    return 2;
  }

  imgfsrom::test::RomShape shape;
  shape.sector_count = counts[0];
  shape.prefix = imgfsrom::test::plain_bytes(static_cast<std::size_t>(counts[1]), 7);
  shape.tail = imgfsrom::test::plain_bytes(static_cast<std::size_t>(counts[2]), 11);

  std::string error;
  const auto produce = [&](imgfsrom::Writer& rom) {
    imgfsrom::test::build_rom(shape, [&](const std::uint8_t* data, std::size_t size) { rom.write(data, size); });
  };
  if (!imgfsrom::test::write_whole_file(argv[1], produce, &error)) {
    std::cerr << error << "\n";
    return 1;
  }
  std::cout << "Wrote " << argv[1] << ": " << imgfsrom::test::full_rom_size(shape) << " bytes, " << shape.sector_count
            << " sector records\n";
  return 0;
}
