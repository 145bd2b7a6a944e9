#include "byte_search.h"

#include <cstring>

namespace imgfsrom {
namespace {

constexpr std::size_t LANES = 16;
using Lanes = std::uint8_t __attribute__((vector_size(LANES)));

Lanes load(const std::uint8_t* bytes) {
  Lanes lanes;
  std::memcpy(&lanes, bytes, sizeof lanes);
  return lanes;
}

bool any_set(Lanes lanes) {
  std::uint64_t halves[2];
  std::memcpy(halves, &lanes, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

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

  Lanes before_last;
  Lanes last_byte;
  for (std::size_t lane = 0; lane < LANES; ++lane) {
    before_last[lane] = needle[last - 1];
    last_byte[lane] = needle[last];
  }
  std::size_t start = 0;
  for (; start + LANES <= starts; start += LANES) {
    const Lanes hits =
        (load(haystack + start + last - 1) == before_last) & (load(haystack + start + last) == last_byte);
    if (!any_set(hits)) continue;
    for (std::size_t lane = 0; lane < LANES; ++lane) {
      if (matches_at(start + lane)) return start + lane;
    }
  }
  for (; start < starts; ++start) {
    if (matches_at(start)) return start;
  }
  return haystack_size;
}

}  // namespace imgfsrom
