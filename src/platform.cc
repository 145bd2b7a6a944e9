// The parts of the platform layer that every system shares.
#include "platform.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace imgfsrom {

bool File::write_gathered(const Piece* pieces, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!write(pieces[i].data, pieces[i].size)) return false;
  }
  return true;
}

void LockReport::add_unlockable(const std::string& directory, std::string reason) {
  const auto said = [&](const Unlockable& said_of) { return said_of.directory == directory; };
  if (std::none_of(unlockable.begin(), unlockable.end(), said)) unlockable.push_back({directory, std::move(reason)});
}

// FNV-1a over the name's bytes.
std::uint64_t name_hash(const std::string& name) {
  std::uint64_t hash = 0xcbf29ce484222325;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3;
  }
  return hash;
}

std::uint64_t mix_bits(std::uint64_t value) {
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9u;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBu;
  return value ^ (value >> 31);
}

// The hash with its top two bits dropped.
std::uint64_t lock_byte_of(const std::string& name) {
  return name_hash(name) >> 2;
}

}  // namespace imgfsrom
