#include "digest.h"

#include <cstring>

namespace imgfsrom {
namespace {

constexpr std::uint64_t PRIME_1 = 0x9E3779B185EBCA87u;
constexpr std::uint64_t PRIME_2 = 0xC2B2AE3D27D4EB4Fu;
constexpr std::uint64_t PRIME_3 = 0x165667B19E3779F9u;
constexpr std::uint64_t PRIME_4 = 0x85EBCA77C2B2AE63u;

std::uint64_t rotate_left(std::uint64_t value, int bits) {
  return (value << bits) | (value >> (64 - bits));
}

// Eight bytes as a little-endian number, whatever the processor's order.
std::uint64_t word_at(const std::uint8_t* bytes) {
  std::uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = word << 8 | bytes[i];
  return word;
}

std::uint64_t mix_lane(std::uint64_t lane, std::uint64_t word) {
  return rotate_left(lane + word * PRIME_2, 31) * PRIME_1;
}

}  // namespace

Digest::Digest() : lanes_{PRIME_1 + PRIME_2, PRIME_2, 0, 0 - PRIME_1} {}

void Digest::add_stripe(const std::uint8_t* stripe) {
  for (int lane = 0; lane < 4; ++lane) lanes_[lane] = mix_lane(lanes_[lane], word_at(stripe + 8 * lane));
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
  std::uint64_t value =
      rotate_left(lanes_[0], 1) + rotate_left(lanes_[1], 7) + rotate_left(lanes_[2], 12) + rotate_left(lanes_[3], 18);
  for (const std::uint64_t lane : lanes_) value = (value ^ mix_lane(0, lane)) * PRIME_1 + PRIME_4;
  value += total_;
  std::size_t at = 0;
  for (; at + 8 <= carried_; at += 8)
    value = rotate_left(value ^ mix_lane(0, word_at(carry_ + at)), 27) * PRIME_1 + PRIME_4;
  for (; at < carried_; ++at) value = rotate_left(value ^ (carry_[at] * PRIME_3), 11) * PRIME_1;
  value ^= value >> 33;
  value *= PRIME_2;
  value ^= value >> 29;
  value *= PRIME_3;
  return value ^ (value >> 32);
}

}  // namespace imgfsrom
