// find_bytes tests sixty-four starts a step and the rest one by one: a match
// must be found, and a partial one rejected, wherever it falls against the
// steps and the end of the haystack.
#include <gtest/gtest.h>

#include <algorithm>

#include "byte_search.h"
#include "rom_builder.h"
#include "rom_layout.h"

namespace imgfsrom::testing {
namespace {

TEST(FindBytesStepTest, FindsTheFirstMatchWhereverItFalls) {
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

}  // namespace
}  // namespace imgfsrom::testing
