#include "console.h"

#include <cstdio>

namespace imgfsrom {

std::string hex_offset(std::uint64_t offset) {
  char text[24];
  std::snprintf(text, sizeof text, "%08llX", static_cast<unsigned long long>(offset));
  return text;
}

}  // namespace imgfsrom
