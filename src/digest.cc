#include "digest.h"

#include <cstring>

namespace imgfsrom {
namespace {

constexpr std::uint64_t PRIME_1 = 0x9E3779B185EBCA87u;
constexpr std::uint64_t PRIME_2 = 0xC2B2AE3D27D4EB4Fu;
constexpr std::uint64_t PRIME_3 = 0x165667B19E3779F9u;
constexpr std::uint64_t PRIME_4 = 0x85EBCA77C2B2AE63u;

// What each lane's words are mixed with before they are multiplied, one
// for each word of a stripe.
constexpr std::uint64_t KEYS[4] = {0xBE4BA423396CFEB8u, 0x1CAD21F72C81017Cu, 0xDB979083E96DD4DEu, 0x1F67B3B7A4A44072u};

std::uint64_t rotate_left(std::uint64_t value, int bits) {
  return (value << bits) | (value >> (64 - bits));
}

// Eight bytes as a little-endian number, whatever the processor's order:
// one load where it is little-endian.
std::uint64_t word_at(const std::uint8_t* bytes) {
#if (defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) || defined(_WIN32)
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
#else
  std::uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = word << 8 | bytes[i];
  return word;
#endif
}

// A value with its bits mixed, each changing about half of the result's.
std::uint64_t avalanche(std::uint64_t value) {
  value ^= value >> 33;
  value *= PRIME_2;
  value ^= value >> 29;
  value *= PRIME_3;
  return value ^ (value >> 32);
}

}  // namespace

Digest::Digest() : lanes_{PRIME_1, PRIME_2, PRIME_3, PRIME_4} {}

// Each word, mixed with its key, is multiplied half by half into its lane,
// and added as it is to the lane beside, so that no word is lost where its
// product is 0: one multiplication a word, and four lanes apart.
void Digest::add_stripe(const std::uint8_t* stripe) {
  for (int lane = 0; lane < 4; ++lane) {
    const std::uint64_t word = word_at(stripe + 8 * lane);
    const std::uint64_t keyed = word ^ KEYS[lane];
    lanes_[lane] += (keyed & 0xFFFFFFFFu) * (keyed >> 32);
    lanes_[lane ^ 1] += word;
  }
}

void Digest::add(const std::uint8_t* data, std::size_t size) {
  total_ += size;
  if (carried_ > 0) {
    const std::size_t taken = size < STRIPE_SIZE - carried_ ? size : STRIPE_SIZE - carried_;
    std::memcpy(carry_ + carried_, data, taken);
    carried_ += taken;
    data += taken;
    size -= taken;
    if (carried_ < STRIPE_SIZE) return;
    add_stripe(carry_);
    carried_ = 0;
  }
  for (; size >= STRIPE_SIZE; data += STRIPE_SIZE, size -= STRIPE_SIZE) add_stripe(data);
  std::memcpy(carry_, data, size);
  carried_ = size;
}

std::uint64_t Digest::value() const {
  std::uint64_t value = total_ * PRIME_1;
  for (const std::uint64_t lane : lanes_) value = rotate_left(value ^ avalanche(lane), 27) * PRIME_1 + PRIME_4;
  for (std::size_t at = 0; at < carried_; ++at) value = rotate_left(value ^ (carry_[at] * PRIME_3), 11) * PRIME_1;
  return avalanche(value);
}

}  // namespace imgfsrom
