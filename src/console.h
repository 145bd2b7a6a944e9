// Where a mode's lines go, and how offsets are printed in them.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace imgfsrom {

// Progress and result lines go to `out`, and so do the `Fatal error:` lines
// of a ROM or removed-data file that holds nothing to work on; the failures
// of files, the refusals and the warnings go to `err`, but for a refusal of
// standard error itself, which goes to `out`.
struct Console {
  std::ostream& out;
  std::ostream& err;
};

// An offset as the tool prints it: upper-case hexadecimal, at least eight digits.
std::string hex_offset(std::uint64_t offset);

}  // namespace imgfsrom
