#include "byte_search.h"

#include <cstring>

namespace imgfsrom {
namespace {

#if defined(__GNUC__)
// GCC's and Clang's vector extension: the filter tests many starts at once.
#define IMGFSROM_VECTOR_FILTER 1

constexpr std::size_t LANES = 16;
// Starts tested per step: four vectors, whose hits are merged before the one
// branch, so that the filter costs a few instructions per sixteen bytes.
constexpr std::size_t STEP = 4 * LANES;
using Lanes = std::uint8_t __attribute__((vector_size(LANES)));
// What comparing two Lanes gives: all ones in each lane that is equal.
using Hits = std::int8_t __attribute__((vector_size(LANES)));

Lanes load(const std::uint8_t* bytes) {
  Lanes lanes;
  std::memcpy(&lanes, bytes, sizeof lanes);
  return lanes;
}

bool any_set(Hits lanes) {
  std::uint64_t halves[2];
  std::memcpy(halves, &lanes, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

Lanes splat(std::uint8_t byte) {
  Lanes lanes;
  for (std::size_t lane = 0; lane < LANES; ++lane) lanes[lane] = byte;
  return lanes;
}
#endif

}  // namespace

std::size_t find_bytes(const std::uint8_t* haystack, std::size_t haystack_size, const std::uint8_t* needle,
                       std::size_t needle_size) {
  if (needle_size == 0) return 0;
  if (needle_size > haystack_size) return haystack_size;
  const std::size_t starts = haystack_size - needle_size + 1;
  if (needle_size == 1) {
    const void* hit = std::memchr(haystack, needle[0], starts);
    return hit ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - haystack) : haystack_size;
  }

  const std::size_t last = needle_size - 1;
  auto matches_at = [&](std::size_t start) {
    return haystack[start + last] == needle[last] && haystack[start + last - 1] == needle[last - 1] &&
           std::memcmp(haystack + start, needle, last - 1) == 0;
  };

  std::size_t start = 0;
#ifdef IMGFSROM_VECTOR_FILTER
  const Lanes before_last = splat(needle[last - 1]);
  const Lanes last_byte = splat(needle[last]);
  // The starts among [at, at + LANES) whose last two bytes match the needle's.
  auto hits_at = [&](std::size_t at) {
    return (load(haystack + at + last - 1) == before_last) & (load(haystack + at + last) == last_byte);
  };
  for (; start + STEP <= starts; start += STEP) {
    const Hits hits = hits_at(start) | hits_at(start + LANES) | hits_at(start + 2 * LANES) | hits_at(start + 3 * LANES);
    if (!any_set(hits)) continue;
    for (std::size_t step = 0; step < STEP; ++step) {
      if (matches_at(start + step)) return start + step;
    }
  }
#endif
  for (; start < starts; ++start) {
    if (matches_at(start)) return start;
  }
  return haystack_size;
}

}  // namespace imgfsrom
