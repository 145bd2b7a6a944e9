// The parts of the platform layer that every system shares.
#include "platform.h"

namespace imgfsrom {

bool File::write_gathered(const Piece* pieces, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!write(pieces[i].data, pieces[i].size)) return false;
  }
  return true;
}

std::string file_error(const std::string& name, const std::string& text) {
  return name.empty() ? text : name + ": " + text;
}

}  // namespace imgfsrom
