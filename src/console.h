// Where a mode's lines go, and how offsets are printed in them.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace imgfsrom {

// Progress and result lines go to `out`; failures and warnings to `err`.
struct Console {
  std::ostream& out;
  std::ostream& err;
};

// An offset as the tool prints it: upper-case hexadecimal, at least eight digits.
std::string hex_offset(std::uint64_t offset);

}  // namespace imgfsrom
