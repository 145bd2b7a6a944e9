// find_bytes, the search for the signature and the trailer markers: its edge
// cases, every start against the steps it takes, and agreement with a plain
// search on random bytes.
#include "byte_search.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "rom_builder.h"
#include "rom_layout.h"

namespace imgfsrom {
namespace {

using test::Bytes;

std::size_t reference_find(const Bytes& haystack, const Bytes& needle) {
  return static_cast<std::size_t>(std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) -
                                  haystack.begin());
}

std::size_t find(const Bytes& haystack, const Bytes& needle) {
  return find_bytes(haystack.data(), haystack.size(), needle.data(), needle.size());
}

const Bytes MARKER(TRAILER_MARKER.begin(), TRAILER_MARKER.end());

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

// Sixty-four starts are tested a step and the rest one by one: a match must
// be found, and a partial one rejected, wherever it falls against the steps
// and the end of the haystack.
TEST(FindBytes, FindsTheFirstMatchWhereverItFallsAgainstTheSteps) {
  const Bytes needles[] = {
      Bytes(IMGFS_SIGNATURE.begin(), IMGFS_SIGNATURE.begin() + 2),  // the shortest that the vector filter takes
      Bytes(TRAILER_MARKER.begin(), TRAILER_MARKER.end()),          // repeated bytes: overlapping partial matches
      Bytes(IMGFS_SIGNATURE.begin(), IMGFS_SIGNATURE.end()),
  };
  for (const Bytes& needle : needles) {
    const std::size_t last = needle.size() - 1;
    for (std::size_t haystack_size = 1; haystack_size <= 200; ++haystack_size) {
      for (std::size_t offset = 0; offset < haystack_size; ++offset) {
        // The filler matches the needle's last two bytes at every other
        // start, so that most steps hold candidates that are no match; for
        // a needle of two bytes it repeats the first.
        Bytes haystack(haystack_size);
        for (std::size_t i = 0; i < haystack_size; ++i) haystack[i] = needle[last > 1 ? last - 1 + i % 2 : 0];
        // At `offset` the needle, or as much of it as fits.
        std::copy_n(needle.begin(), std::min(needle.size(), haystack_size - offset),
                    haystack.begin() + static_cast<std::ptrdiff_t>(offset));
        const auto expected = static_cast<std::size_t>(
            std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) - haystack.begin());
        ASSERT_EQ(find_bytes(haystack.data(), haystack.size(), needle.data(), needle.size()), expected)
            << "needle of " << needle.size() << " bytes at " << offset << " in " << haystack_size;
      }
    }
  }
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
