// Writes the seed corpora of the three fuzz targets, all made with the ROM
// builder: shapes around block gaps, short ends and cut gaps, marker pairs
// where no trailer stands, and every compression tag.
//
//   make_seed_corpus DIRECTORY
//
// makes DIRECTORY/extract, DIRECTORY/rebuild and DIRECTORY/round_trip and
// writes one file per seed into each.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>

#include "whole_file.h"
#include "fuzz_support.h"
#include "messages.h"
#include "rom_layout.h"

namespace imgfsrom::fuzzing {
namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t TERMINATED = 1;
constexpr std::uint8_t CUT = 2;
constexpr std::uint8_t TAG_XPR = 1 << 2;
constexpr std::uint8_t NO_TAG = 2 << 2;
constexpr std::uint8_t OTHER_TAG = 3 << 2;
constexpr std::uint8_t capacity_choice(std::uint8_t index) {
  return static_cast<std::uint8_t>(index << 4);
}

// Extraction seeds are whole images; beyond this size they slow every run.
constexpr std::uint64_t MAX_EXTRACT_SEED_SIZE = 2 * SECTORS_PER_BLOCK * SECTOR_RECORD_SIZE;

Bytes marker_pair() {
  Bytes pair(TRAILER_MARKER.begin(), TRAILER_MARKER.end());
  pair.insert(pair.end(), TRAILER_WORD_SIZE, 0x00);
  pair.insert(pair.end(), TRAILER_MARKER.begin(), TRAILER_MARKER.end());
  return pair;
}

// The cut that ends an image `back` bytes before sector record `index`.
std::uint32_t cut_before(const ShapeChoice& choice, std::uint64_t index, std::uint64_t back) {
  return static_cast<std::uint32_t>(test::sector_record_offset(rom_shape_of(choice), index) - back);
}

std::vector<ShapeChoice> shape_choices() {
  std::vector<ShapeChoice> choices;
  const auto add = [&](std::uint8_t flags, std::uint8_t sectors, auto&& change) {
    ShapeChoice choice;
    choice.flags = flags;
    choice.sector_count = sectors;
    choice.sector_seed = static_cast<std::uint32_t>(choices.size() + 1);
    change(choice);
    choices.push_back(choice);
  };
  const auto same = [](ShapeChoice&) {};
  const auto with_prefix = [](ShapeChoice& c) { c.plain_prefix_size = 300; };

  add(TERMINATED, 0, same);                              // the signature in a terminating record
  add(TERMINATED, 1, same);                              // one record: no pair to find
  add(TERMINATED | capacity_choice(1), 2, with_prefix);  // the smallest exact round trip
  add(TERMINATED | TAG_XPR | capacity_choice(2), 63, with_prefix);
  add(TERMINATED | capacity_choice(0), 64, with_prefix);  // a block gap before the terminating record
  add(TERMINATED | capacity_choice(3), 65, with_prefix);
  add(0, 64, same);                        // ends at a due block gap
  add(0, 3, with_prefix);                  // ends after a trailer
  add(NO_TAG | TERMINATED, 2, same);       // no signature at all
  add(OTHER_TAG | TERMINATED, 2, same);    // a tag that is not accepted
  add(TERMINATED, 2, [](ShapeChoice& c) {  // trailer words equal to the marker
    c.trailer_words = {test::TrailerWord{TRAILER_MARKER[0], TRAILER_MARKER[1], TRAILER_MARKER[2], TRAILER_MARKER[3]}};
  });
  add(TERMINATED | capacity_choice(2), 70, [](ShapeChoice& c) {  // a prefix that ends in trailer-like bytes
    c.plain_prefix_size = 40;
    for (int i = 0; i < 31; ++i) {
      c.prefix_bytes.insert(c.prefix_bytes.end(), {0x00, 0x00, 0x00, 0xFF});
      c.prefix_bytes.insert(c.prefix_bytes.end(), TRAILER_MARKER.begin(), TRAILER_MARKER.end());
    }
  });
  add(TERMINATED | capacity_choice(1), 5, [](ShapeChoice& c) {  // a marker pair in the prefix
    c.plain_prefix_size = 40;
    c.prefix_bytes = marker_pair();
  });
  add(TERMINATED, 66, [](ShapeChoice& c) {  // block gaps that hold a marker
    test::BlockGap gap{};
    std::copy(TRAILER_MARKER.begin(), TRAILER_MARKER.end(), gap.begin() + 4);
    c.block_gaps = {gap};
    c.tail = marker_pair();
  });
  add(TERMINATED | CUT, 70, [&](ShapeChoice& c) { c.cut = cut_before(c, 64, 5); });  // cut inside a block gap
  add(TERMINATED | CUT | capacity_choice(2), 70,
      [&](ShapeChoice& c) { c.cut = cut_before(c, 66, 1000); });  // a short end inside a record
  add(TERMINATED | CUT, 130, [&](ShapeChoice& c) {                // a short end one byte into its trailer
    c.plain_prefix_size = 17;
    c.cut = cut_before(c, 129, SECTOR_TRAILER_SIZE - 1);
  });
  add(TERMINATED | capacity_choice(3), 200, [](ShapeChoice& c) {  // three block gaps and a tail
    c.plain_prefix_size = 5000;
    c.tail = test::plain_bytes(200, 9);
  });
  return choices;
}

bool write_seed(const fs::path& path, const Bytes& bytes) {
  std::string error;
  if (test::write_whole_file(path, bytes, &error)) return true;
  std::cerr << error << "\n";
  return false;
}

}  // namespace
}  // namespace imgfsrom::fuzzing

int main(int argc, char** argv) {
  using namespace imgfsrom;
  using namespace imgfsrom::fuzzing;
  if (argc != 2) {
    std::cerr << "usage: make_seed_corpus DIRECTORY\n";
    return 2;
  }
  const fs::path root = argv[1];
  std::error_code error;
  for (const char* target : {"extract", "rebuild", "round_trip"}) {
    fs::create_directories(root / target, error);
    if (error) {
      std::cerr << file_error((root / target).string(), error.message()) << "\n";
      return 1;
    }
  }

  int seeds = 0;
  bool written = true;
  const auto seed = [&](const char* target, const Bytes& bytes) {
    written = written && write_seed(root / target / ("seed-" + std::to_string(seeds++)), bytes);
  };
  // Removed-data files that are not one, for a raw-data file of one sector.
  for (const Bytes& removed : {Bytes{}, Bytes(4096, 0xFF), Bytes(4096, 0x00),
                               Bytes(TRAILER_MARKER.begin(), TRAILER_MARKER.end()), marker_pair()}) {
    seed("rebuild", encode_rebuild_input(capacity_choice(0), SECTOR_DATA_SIZE, 0, removed));
  }
  // Blocks of trailers without end, for a raw-data file of more sectors
  // than they hold: a start at every block's first trailer, each of which a
  // scan that walks its trailers would read to the end of the file.
  Bytes block;
  for (std::size_t i = 0; i < SECTORS_PER_BLOCK; ++i) {
    block.insert(block.end(), TRAILER_WORD_SIZE, 0x00);
    block.insert(block.end(), TRAILER_MARKER.begin(), TRAILER_MARKER.end());
  }
  block.insert(block.end(), BLOCK_GAP_SIZE, 0x00);
  seed("rebuild", encode_rebuild_input(capacity_choice(0), 1u << 30, 900, block));
  // A candidate every 8 bytes, the longest file the target makes, for a
  // raw-data file that one fits and for one that none does.
  const Bytes pseudo_trailer = {
      0x11, 0x22, 0x33, 0x44, TRAILER_MARKER[0], TRAILER_MARKER[1], TRAILER_MARKER[2], TRAILER_MARKER[3]};
  for (const std::uint64_t sectors : {200u, 100000u}) {
    seed("rebuild", encode_rebuild_input(capacity_choice(3), sectors * SECTOR_DATA_SIZE, 0xFFFF, pseudo_trailer));
  }
  seed("extract", Bytes{});

  for (const ShapeChoice& choice : shape_choices()) {
    const Bytes encoded = encode_shape_choice(choice);
    check(decode_shape_choice(encoded.data(), encoded.size()) == choice, "a shape seed does not decode to itself");
    seed("round_trip", encoded);

    const Bytes rom = test::build_rom(rom_shape_of(choice));
    if (rom.size() <= MAX_EXTRACT_SEED_SIZE) seed("extract", rom);
    const Extraction extraction = extract(rom, capacity_of(choice));
    if (extraction.run.succeeded && extraction.raw.size() <= MAX_FUZZ_RAW_SIZE) {
      seed("rebuild", encode_rebuild_input(static_cast<std::uint8_t>(choice.flags >> 4), extraction.raw.size(), 0,
                                           extraction.removed));
    }
  }
  if (!written) return 1;
  std::cout << "Wrote " << seeds << " seeds under " << root.string() << "\n";
  return 0;
}
