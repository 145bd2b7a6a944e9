#include "byte_search.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "rom_builder.h"
#include "rom_layout.h"

namespace imgfsrom {
namespace {

using testing::Bytes;

std::size_t reference_find(const Bytes& haystack, const Bytes& needle) {
  return static_cast<std::size_t>(std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) -
                                  haystack.begin());
}

std::size_t find(const Bytes& haystack, const Bytes& needle) {
  return find_bytes(haystack.data(), haystack.size(), needle.data(), needle.size());
}

const Bytes MARKER(TRAILER_MARKER.begin(), TRAILER_MARKER.end());

TEST(FindBytes, FindsTheFirstWholeOccurrenceWherever) {
  // The marker placed at each offset of a haystack longer than two vector
  // widths, so that it lands at every lane and across every boundary.
  for (std::size_t offset = 0; offset + MARKER.size() <= 40; ++offset) {
    Bytes haystack(40, 0x00);
    std::copy(MARKER.begin(), MARKER.end(), haystack.begin() + static_cast<std::ptrdiff_t>(offset));
    EXPECT_EQ(find(haystack, MARKER), offset) << "offset " << offset;
  }
}

TEST(FindBytes, EdgeCases) {
  struct Case {
    const char* what;
    Bytes haystack;
    Bytes needle;
    std::size_t expected;
  };
  const Case cases[] = {
      {"no occurrence", Bytes(100, 0xFF), MARKER, 100},
      {"cut by the end", {0x00, 0xFF, 0xFF, 0xFB}, MARKER, 4},
      {"needle longer than haystack", {0xFF, 0xFF}, MARKER, 2},
      {"empty haystack", {}, MARKER, 0},
      {"one-byte needle", {1, 2, 3}, {3}, 2},
      {"ends match, middle differs", {0xFF, 0x00, 0xFB, 0xFF, 0xFF, 0xFF, 0xFB, 0xFF}, MARKER, 4},
      {"overlapping start", {0xFF, 0xFF, 0xFF, 0xFB, 0xFF}, MARKER, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(find(c.haystack, c.needle), c.expected) << c.what;
}

TEST(FindBytes, AgreesWithPlainSearchOnRandomBytes) {
  // Few byte values, so that partial matches are everywhere.
  std::mt19937 random(42);
  for (int round = 0; round < 2000; ++round) {
    Bytes haystack(random() % 200);
    for (auto& byte : haystack) byte = static_cast<std::uint8_t>(random() % 3);
    Bytes needle(1 + random() % 6);
    for (auto& byte : needle) byte = static_cast<std::uint8_t>(random() % 3);
    ASSERT_EQ(find(haystack, needle), reference_find(haystack, needle)) << "round " << round;
  }
}

}  // namespace
}  // namespace imgfsrom
