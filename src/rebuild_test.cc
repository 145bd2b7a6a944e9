// The rebuild: the start scan held to the rule walked candidate by candidate,
// the merge of the split files back into the ROM, and the round trip of every
// ROM that an extraction does not warn about.
#include "rebuild.h"

#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "expected_lines.h"
#include "in_memory_modes.h"
#include "memory_files.h"
#include "reference_start.h"
#include "rom_builder.h"
#include "same_bytes.h"

namespace imgfsrom::test {
namespace {

Bytes with_bytes_at(Bytes bytes, std::size_t offset, const Bytes& put) {
  std::copy(put.begin(), put.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  return bytes;
}

const Bytes MARKER(TRAILER_MARKER.begin(), TRAILER_MARKER.end());

// The ROM of the classic example: a 256-byte prefix of zeros, 130 records
// whose trailer words count up, a terminating record of zeros and a
// 300-byte tail.
RomShape classic_rom() {
  RomShape shape;
  shape.prefix = Bytes(256, 0x00);
  shape.sector_count = 130;
  shape.tail = Bytes(300, 0x00);
  return shape;
}

TEST(Rebuild, GivesBackTheRomOfTheClassicExample) {
  const Bytes rom = build_rom(classic_rom());
  const auto extraction = extract_in_memory(rom);
  EXPECT_EQ(extraction.run.signature.offset, 0x100u);
  EXPECT_EQ(extraction.raw.size(), 130u * 2048);
  EXPECT_EQ(extraction.removed.size(), 256u + 8 * 130 + 12 * 2 + 2056 + 300);
  const auto rebuild = rebuild_in_memory(extraction.raw, extraction.removed);
  ASSERT_TRUE(rebuild.run.succeeded) << rebuild.err;
  EXPECT_EQ(rebuild.out, rebuild_lines(0x100));
  EXPECT_EQ(rebuild.err, "");
  EXPECT_TRUE(same_bytes(rebuild.rom, rom));
}

// `count` pseudo-trailers: `word`, then the marker.
Bytes pseudo_trailers(std::size_t count, const Bytes& word) {
  Bytes bytes;
  for (std::size_t i = 0; i < count; ++i) {
    bytes.insert(bytes.end(), word.begin(), word.end());
    bytes.insert(bytes.end(), MARKER.begin(), MARKER.end());
  }
  return bytes;
}

TEST(Rebuild, FindsThePrefixLengthWhereTheFilesFit) {
  struct Case {
    const char* what;
    RomShape shape;
    RoundTrip round_trip;
    std::optional<std::uint64_t> prefix_size;  // none: no pair to rebuild from
    std::string rebuild_err;                   // what the rebuild says on standard error
    bool refused = false;                      // the rebuild refuses the files
  };
  const auto shape = [](auto change) {
    RomShape rom = classic_rom();
    change(rom);
    return rom;
  };
  const auto trailer_words = [](TrailerWord first, TrailerWord rest) {
    return [=](std::uint64_t index) { return index == 0 ? first : rest; };
  };
  const Case cases[] = {
      {"a lone marker well inside the prefix",
       shape([](RomShape& r) { r.prefix = with_bytes_at(r.prefix, 100, MARKER); }), RoundTrip::exact, 0x100, ""},
      {"a lone marker less than 8 bytes before the prefix ends",
       shape([](RomShape& r) { r.prefix = with_bytes_at(r.prefix, 250, MARKER); }), RoundTrip::exact, 0x100, ""},
      {"a marker pair inside the prefix",
       shape([](RomShape& r) { r.prefix = with_bytes_at(with_bytes_at(r.prefix, 100, MARKER), 108, MARKER); }),
       RoundTrip::exact, 0x100, ""},
      {"a prefix that ends in 600 trailer-like markers 8 bytes apart", shape([](RomShape& r) {
         r.prefix = pseudo_trailers(600, {0x11, 0x22, 0x33, 0x44});
       }),
       RoundTrip::exact, 0x12C0, ""},
      {"such a prefix, its words and the first trailer word ending in FF", shape([&](RomShape& r) {
         r.prefix = pseudo_trailers(600, {0x00, 0x00, 0x00, 0xFF});
         r.trailer_word = trailer_words({0, 0, 0, 0xFF}, {1, 0, 0, 0});
       }),
       RoundTrip::exact, 0x12C0, ""},
      {"a prefix of 64 trailer-like markers and a block gap's worth of bytes", shape([](RomShape& r) {
         r.prefix = pseudo_trailers(64, {0x11, 0x22, 0x33, 0x44});
         r.prefix.insert(r.prefix.end(), BLOCK_GAP_SIZE, 0x00);
       }),
       RoundTrip::no_fit, 0, sizes_do_not_fit_refusal(130 * SECTOR_DATA_SIZE, 194, false), true},
      {"first trailer word 00 00 00 FF", shape([&](RomShape& r) {
         r.trailer_word = trailer_words({0, 0, 0, 0xFF}, {1, 0, 0, 0});
       }),
       RoundTrip::exact, 0x100, ""},
      {"trailer words all FF", shape([&](RomShape& r) {
         r.trailer_word = trailer_words({0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF});
       }),
       RoundTrip::exact, 0x100, ""},
      {"FF FF FF FB FF at the start of the prefix", shape([](RomShape& r) {
         r.prefix = with_bytes_at(r.prefix, 0, {0xFF, 0xFF, 0xFF, 0xFB, 0xFF});
       }),
       RoundTrip::exact, 0x100, ""},
      {"the signature at offset 0", shape([](RomShape& r) { r.prefix.clear(); }), RoundTrip::exact, 0, ""},
      {"a single record that the ROM ends after", shape([](RomShape& r) {
         r.sector_count = 1;
         r.terminating_record = false;
       }),
       RoundTrip::exact, 0x100, ""},
      {"a short end right after record 100", shape([](RomShape& r) {
         r.sector_count = 100;
         r.terminating_record = false;
       }),
       RoundTrip::exact, 0x100, ""},
      {"a short end with 100 bytes left", shape([](RomShape& r) { r.size_limit = sector_record_offset(r, 3) + 100; }),
       RoundTrip::exact, 0x100, ""},
      {"a short end with a sector and 2 bytes of its trailer left",
       shape([](RomShape& r) { r.size_limit = sector_record_offset(r, 3) + SECTOR_DATA_SIZE + 2; }), RoundTrip::exact,
       0x100, ""},
      {"a short end 20 bytes past a block gap",
       shape([](RomShape& r) { r.size_limit = sector_record_offset(r, 64) + 20; }), RoundTrip::exact, 0x100, ""},
      {"no sector records, and a pair in the tail", shape([](RomShape& r) {
         r.sector_count = 0;
         r.tail = with_bytes_at(r.tail, 10, with_bytes_at(Bytes(12, 0), 0, MARKER));
         r.tail = with_bytes_at(r.tail, 18, MARKER);
       }),
       RoundTrip::no_fit, 0x100 + SECTOR_RECORD_SIZE + 10 - TRAILER_WORD_SIZE, sizes_do_not_fit_refusal(0, 2, false),
       true},
      {"a short end at a due block gap", shape([](RomShape& r) {
         r.terminating_record = false;
         r.sector_count = 64;
         r.size_limit = sector_record_offset(r, 64) - BLOCK_GAP_SIZE;
       }),
       RoundTrip::cut_block_gap, 0x100, ""},
      {"trailer words equal to the marker: a pair 4 bytes early fits too", shape([&](RomShape& r) {
         r.trailer_word = trailer_words({0xFF, 0xFF, 0xFB, 0xFF}, {0xFF, 0xFF, 0xFB, 0xFF});
       }),
       RoundTrip::other_start, 0x100 - 4, unsure_start_warning(0x100 - 4, 0x100)},
      {"one record and a terminating record: no pair", shape([](RomShape& r) { r.sector_count = 1; }),
       RoundTrip::no_pair, std::nullopt, ""},
  };
  for (const std::size_t capacity : STREAM_CAPACITIES) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", buffer " + std::to_string(capacity));
      const Bytes rom = build_rom(c.shape);
      const auto extraction = extract_in_memory(rom, capacity);
      ASSERT_TRUE(extraction.run.succeeded) << extraction.err;
      EXPECT_EQ(extraction.run.round_trip, c.round_trip);

      const auto rebuild = rebuild_in_memory(extraction.raw, extraction.removed, capacity);
      EXPECT_EQ(rebuild.run.succeeded, c.prefix_size.has_value() && !c.refused);
      EXPECT_EQ(rebuild.run.start.found, c.prefix_size.has_value());
      EXPECT_EQ(rebuild.err, c.rebuild_err);
      if (!c.prefix_size) {
        EXPECT_EQ(rebuild.out, no_trailer_pair_lines());
        EXPECT_TRUE(rebuild.rom.empty());
        continue;
      }
      EXPECT_EQ(rebuild.run.start.prefix_size, *c.prefix_size);
      EXPECT_EQ(rebuild.run.start.files_match, !c.refused);
      if (c.refused) {
        EXPECT_EQ(rebuild.out, CREATING_MODE_LINE);
        EXPECT_TRUE(rebuild.rom.empty());
        continue;
      }
      EXPECT_EQ(rebuild.out, rebuild_lines(*c.prefix_size));
      if (c.round_trip == RoundTrip::exact) {
        EXPECT_TRUE(same_bytes(rebuild.rom, rom));
      } else {
        EXPECT_NE(rebuild.rom, rom);
      }
    }
  }
}

TEST(Rebuild, AShortEndAtADueBlockGapComesBackWithTheGapFilled) {
  RomShape shape = classic_rom();
  shape.sector_count = 64;
  shape.terminating_record = false;
  shape.size_limit = sector_record_offset(shape, 64) - BLOCK_GAP_SIZE + 5;
  const Bytes rom = build_rom(shape);
  const auto extraction = extract_in_memory(rom);
  ASSERT_TRUE(extraction.run.succeeded) << extraction.err;
  const auto rebuild = rebuild_in_memory(extraction.raw, extraction.removed);
  ASSERT_TRUE(rebuild.run.succeeded) << rebuild.err;
  EXPECT_EQ(rebuild.err, "");
  Bytes expected = rom;
  expected.insert(expected.end(), BLOCK_GAP_SIZE - 5, BLOCK_GAP_FILL);
  EXPECT_TRUE(same_bytes(rebuild.rom, expected));
}

TEST(Rebuild, EditedSectorsChangeOnlyTheirBytes) {
  const Bytes rom = build_rom(classic_rom());
  auto extraction = extract_in_memory(rom);
  const std::size_t sector = 70;
  for (std::size_t i = 0; i < SECTOR_DATA_SIZE; i += 7) extraction.raw[sector * SECTOR_DATA_SIZE + i] ^= 0x5A;
  const auto rebuild = rebuild_in_memory(extraction.raw, extraction.removed);
  ASSERT_TRUE(rebuild.run.succeeded) << rebuild.err;
  ASSERT_EQ(rebuild.rom.size(), rom.size());
  const std::uint64_t start = sector_record_offset(classic_rom(), sector);
  for (std::size_t offset = 0; offset < rom.size(); ++offset) {
    const bool edited = offset >= start && offset < start + SECTOR_DATA_SIZE && (offset - start) % 7 == 0;
    ASSERT_EQ(rebuild.rom[offset] != rom[offset], edited) << "offset " << offset;
  }
}

TEST(Rebuild, ReadsTheRemovedDataFileOnceToFindTheStartWhateverItHolds) {
  // A removed-data file of markers only, a candidate at every 4 bytes, none
  // of which fits a raw-data file of three sectors: refused, after one pass.
  Bytes removed;
  for (int i = 0; i < 10000; ++i) removed.insert(removed.end(), MARKER.begin(), MARKER.end());
  const std::size_t capacity = 4096;
  const auto rebuild = rebuild_in_memory(Bytes(3 * SECTOR_DATA_SIZE, 0x22), removed, capacity);
  EXPECT_FALSE(rebuild.run.succeeded);
  EXPECT_TRUE(rebuild.run.start.found);
  EXPECT_FALSE(rebuild.run.start.files_match);
  EXPECT_EQ(rebuild.run.start.prefix_size, 0u);
  EXPECT_EQ(rebuild.err, sizes_do_not_fit_refusal(3 * SECTOR_DATA_SIZE, 4886, true));
  EXPECT_TRUE(rebuild.rom.empty());
  EXPECT_LE(rebuild.removed_bytes_read, removed.size() + capacity);
}

TEST(Rebuild, FillsAShortSectorOnlyWhenATrailerFollows) {
  // Raw data of one and a half sectors against trailers for two: the half
  // sector is filled up to keep its trailer in place.
  MemoryFile raw_file(Bytes(SECTOR_DATA_SIZE + 1000, 0x33));
  Bytes trailers(SECTOR_TRAILER_SIZE * 2, 0x00);
  trailers = with_bytes_at(trailers, 4, MARKER);
  trailers = with_bytes_at(trailers, 12, MARKER);
  MemoryFile removed_file(trailers);
  MemoryFile rom_file;
  Reader raw(raw_file, RAW_DATA_FILE_NAME, READ_BUFFER_SIZE);
  Reader removed(removed_file, REMOVED_DATA_FILE_NAME, READ_BUFFER_SIZE);
  Writer rom(rom_file, "rom.img");
  ASSERT_TRUE(rebuild_rom(rom, raw, removed, 0).is_ok());
  ASSERT_TRUE(rom.close());
  const Bytes& image = rom_file.bytes();
  ASSERT_EQ(image.size(), 2 * SECTOR_RECORD_SIZE);
  EXPECT_EQ(image[SECTOR_RECORD_SIZE + 999], 0x33);
  EXPECT_EQ(image[SECTOR_RECORD_SIZE + 1000], SECTOR_FILL);
  EXPECT_EQ(image[SECTOR_RECORD_SIZE + SECTOR_DATA_SIZE - 1], SECTOR_FILL);
  EXPECT_TRUE(std::equal(MARKER.begin(), MARKER.end(), image.end() - 4));
}

// Bytes drawn mostly from those that make up markers and signatures, so that
// near misses and false pairs are common.
class ShapeGenerator {
 public:
  explicit ShapeGenerator(std::uint32_t seed) : random_(seed) {}

  RomShape next() {
    RomShape shape;
    shape.prefix = bytes(pick({0, 1, 4, 7, 12, 300, 3000}));
    shape.compression_tag = pick<std::string>({"LZX", "XPR"});
    shape.sector_count = pick<std::uint64_t>({0, 1, 2, 3, 63, 64, 65, 127, 128, 129, 200});
    const auto words = static_cast<std::uint32_t>(random_());
    shape.trailer_word = [words](std::uint64_t index) {
      const std::uint32_t choice = (words >> (index % 16 * 2)) % 4;
      switch (choice) {
        case 0:
          return TrailerWord{0xFF, 0xFF, 0xFF, 0xFF};
        case 1:
          return TrailerWord{0x00, 0x00, 0x00, 0xFF};
        case 2:
          return TrailerWord{0xFF, 0xFB, 0xFF, 0xFF};
        default:
          return TrailerWord{static_cast<std::uint8_t>(index), 0x00, 0x00, 0x00};
      }
    };
    const Bytes gap = bytes(BLOCK_GAP_SIZE);
    shape.block_gap = [gap](std::uint64_t) {
      BlockGap block;
      std::copy(gap.begin(), gap.end(), block.begin());
      return block;
    };
    // Something after the prefix must carry the signature.
    shape.terminating_record = shape.sector_count == 0 || random_() % 4 != 0;
    shape.tail = bytes(pick({0, 1, 9, 500}));
    if (random_() % 3 == 0) {
      // A short end anywhere from the last record on.
      const std::uint64_t end = full_rom_size(shape);
      const std::uint64_t from =
          std::max(sector_record_offset(shape, shape.sector_count > 0 ? shape.sector_count - 1 : 0),
                   shape.prefix.size() + COMPRESSION_TAG_OFFSET + COMPRESSION_TAG_SIZE);
      shape.size_limit = from + random_() % (end - from + 1);
    }
    return shape;
  }

 private:
  template <typename T>
  T pick(std::initializer_list<T> choices) {
    return choices.begin()[random_() % choices.size()];
  }
  std::size_t pick(std::initializer_list<int> choices) { return static_cast<std::size_t>(pick<int>(choices)); }

  Bytes bytes(std::size_t size) {
    static constexpr std::uint8_t alphabet[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFB, 0xF8, 0x12};
    Bytes bytes(size);
    for (auto& byte : bytes) byte = alphabet[random_() % sizeof alphabet];
    if (size >= 12 && random_() % 2 == 0) {
      const std::size_t at = random_() % (size - 11);
      std::copy(MARKER.begin(), MARKER.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
      if (random_() % 2 == 0)
        std::copy(MARKER.begin(), MARKER.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at + 8));
    }
    return bytes;
  }

  std::mt19937 random_;
};

// Removed-data files made of what confuses a start scan: markers, trailer
// words that end in FF or are the marker, runs of trailers and whole blocks
// of them, block gaps and bytes that begin markers.
Bytes confusing_removed_data(std::mt19937& random) {
  const auto pick = [&](std::size_t count) { return static_cast<std::size_t>(random() % count); };
  static const Bytes words[] = {
      {0, 0, 0, 0}, {0, 0, 0, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}, MARKER, {0xFF, 0xFB, 0xFF, 0xFF}};
  Bytes bytes;
  const std::size_t pieces = 1 + pick(12);
  for (std::size_t piece = 0; piece < pieces; ++piece) {
    switch (pick(6)) {
      case 0:
        bytes.insert(bytes.end(), MARKER.begin(), MARKER.end());
        break;
      case 1: {
        const Bytes& word = words[pick(std::size(words))];
        bytes.insert(bytes.end(), word.begin(), word.end());
        break;
      }
      case 2:
      case 3: {
        // Trailers, a block gap after every 64th of them: a few, about a
        // block or more, or whole blocks.
        const std::size_t trailers =
            pick(2) == 0 ? 1 + pick(5) : (pick(4) == 0 ? SECTORS_PER_BLOCK * (1 + pick(2)) : 60 + pick(140));
        for (std::size_t i = 0; i < trailers; ++i) {
          if (block_gap_before(i)) bytes.insert(bytes.end(), BLOCK_GAP_SIZE, pick(2) == 0 ? 0x00 : 0xFF);
          const Bytes& word = words[pick(4) == 0 ? pick(std::size(words)) : 0];
          bytes.insert(bytes.end(), word.begin(), word.end());
          bytes.insert(bytes.end(), MARKER.begin(), MARKER.end());
        }
        break;
      }
      case 4:
        // What follows trailers: a terminating record, or part of one.
        bytes.insert(bytes.end(), pick(2) == 0 ? SECTOR_RECORD_SIZE : pick(SECTOR_RECORD_SIZE + 20), 0x00);
        break;
      default: {
        static constexpr std::uint8_t alphabet[] = {0x00, 0xFF, 0xFB, 0x12};
        const std::size_t size = pick(20);
        for (std::size_t i = 0; i < size; ++i) bytes.push_back(alphabet[pick(sizeof alphabet)]);
        break;
      }
    }
  }
  return bytes;
}

TEST(ImgfsStartScan, FindsWhatWalkingEveryCandidateOnItsOwnFinds) {
  std::mt19937 random(21);
  int fitting = 0;
  for (int round = 0; round < 3000; ++round) {
    const Bytes removed = confusing_removed_data(random);
    // Sizes that some candidate's trailers fit, and sizes around them.
    const ImgfsStart first = reference_start(removed, UNKNOWN_SIZE);
    const std::uint64_t sectors = first.trailer_count + random() % 3 - (first.trailer_count > 0 ? 1 : 0);
    const std::uint64_t raw_sizes[] = {sectors * SECTOR_DATA_SIZE,
                                       sectors * SECTOR_DATA_SIZE + random() % SECTOR_RECORD_SIZE,
                                       0,
                                       UNKNOWN_SIZE,
                                       (60 + random() % 140) * SECTOR_DATA_SIZE,
                                       SECTORS_PER_BLOCK * (1 + random() % 2) * SECTOR_DATA_SIZE};
    for (const std::uint64_t raw_size : raw_sizes) {
      const ImgfsStart expected = reference_start(removed, raw_size);
      // Told the raw-data file's size first, as a rebuild is, or only at the
      // end, as a listing is.
      for (const bool size_at_finish : {false, true}) {
        // In pieces of any size, so that markers and pairs straddle them.
        ImgfsStartScan scan =
            size_at_finish ? ImgfsStartScan(ImgfsStartScan::RawSizeAtFinish{}) : ImgfsStartScan(raw_size);
        for (std::size_t at = 0; at < removed.size();) {
          const std::size_t size = std::min<std::size_t>(removed.size() - at, 1 + random() % 3000);
          scan.scan(removed.data() + at, size);
          at += size;
        }
        const ImgfsStart found = size_at_finish ? scan.finish(raw_size) : scan.finish();
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(removed.size()) +
                     " bytes, raw-data file of " + std::to_string(raw_size) +
                     (size_at_finish ? ", told at the end" : ", told first"));
        ASSERT_EQ(found.found, expected.found);
        ASSERT_EQ(found.prefix_size, expected.prefix_size);
        ASSERT_EQ(found.files_match, expected.files_match);
        ASSERT_EQ(found.trailer_count, expected.trailer_count);
        ASSERT_EQ(found.trailers_end_file, expected.trailers_end_file);
        ASSERT_EQ(found.other_fitting_start, expected.other_fitting_start);
        fitting += found.files_match;
      }
    }
  }
  // Fitting starts must be common, or the comparison proves little.
  EXPECT_GT(fitting, 2000);
}

TEST(RoundTrip, GivesBackEveryRomUnlessExtractionWarned) {
  ShapeGenerator generator(2026);
  int exact = 0;
  for (int round = 0; round < 400; ++round) {
    const RomShape shape = generator.next();
    const Bytes rom = build_rom(shape);
    const auto extraction = extract_in_memory(rom, 4096);
    ASSERT_TRUE(extraction.run.succeeded) << "round " << round << ": " << extraction.err;
    if (extraction.run.round_trip != RoundTrip::exact) continue;
    ++exact;
    const auto rebuild = rebuild_in_memory(extraction.raw, extraction.removed, 4096);
    ASSERT_TRUE(rebuild.run.succeeded) << "round " << round << ": " << rebuild.err;
    ASSERT_TRUE(same_bytes(rebuild.rom, rom))
        << "round " << round << ": " << shape.sector_count << " records, prefix " << shape.prefix.size()
        << ", rebuilt at " << rebuild.run.start.prefix_size << " instead of " << extraction.run.signature.offset;
  }
  // The warning must stay the exception, or the property proves little.
  EXPECT_GT(exact, 300);
}

}  // namespace
}  // namespace imgfsrom::test
