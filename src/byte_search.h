#pragma once

#include <cstddef>
#include <cstdint>

namespace imgfsrom {

// Returns the offset of the first occurrence of `needle` in `haystack`, or
// `haystack_size` when it does not occur whole. Candidates are filtered on
// the needle's last two bytes sixty-four offsets at a time, so a needle whose
// end is rare in the data is found at close to memory speed.
std::size_t find_bytes(const std::uint8_t* haystack, std::size_t haystack_size, const std::uint8_t* needle,
                       std::size_t needle_size);

}  // namespace imgfsrom
