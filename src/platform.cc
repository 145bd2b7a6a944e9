// The parts of the platform layer that every system shares.
#include "platform.h"

#include <cstdint>
#include <cstdio>

namespace imgfsrom {

bool File::write_gathered(const Piece* pieces, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!write(pieces[i].data, pieces[i].size)) return false;
  }
  return true;
}

}  // namespace imgfsrom
