// The helpers of the seam that every system shares.
#include "platform.h"

#include <cstdint>
#include <string>

namespace imgfsrom {

bool File::write_gathered(const Piece* pieces, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!write(pieces[i].data, pieces[i].size)) return false;
  }
  return true;
}

std::string name_beside(const Directory& directory, const std::string& target, const char* mark) {
  const std::string marked = mark;
  const std::size_t room = directory.longest_name();
  std::size_t end = target.size();
  while (end > 0 && end + marked.size() + UNIQUE_PART_SIZE > room) {
    --end;
    // Not inside a UTF-8 sequence.
    while (end > 0 && (static_cast<unsigned char>(target[end]) & 0xC0) == 0x80) --end;
  }
  return made_name(target.substr(0, end) + marked, new_random_number());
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

namespace {

constexpr char NAME_DIGITS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::uint64_t NAME_DIGIT_COUNT = sizeof NAME_DIGITS - 1;
constexpr std::size_t RANDOM_PART_SIZE = 4;

// `count` characters of NAME_DIGITS that `value` stands for.
std::string name_digits(std::uint64_t value, std::size_t count) {
  std::string digits;
  for (std::size_t i = 0; i < count; ++i) {
    digits += NAME_DIGITS[value % NAME_DIGIT_COUNT];
    value /= NAME_DIGIT_COUNT;
  }
  return digits;
}

// The two characters that end a made name, of all that comes before them.
std::string check_digits(const std::string& name) {
  return name_digits(mix_bits(name_hash(name)), UNIQUE_PART_SIZE - RANDOM_PART_SIZE);
}

}  // namespace

std::string made_name(const std::string& start, std::uint64_t random) {
  const std::string name = start + name_digits(mix_bits(random), RANDOM_PART_SIZE);
  return name + check_digits(name);
}

bool is_made_name(const std::string& name, const std::string& start) {
  if (name.size() != start.size() + UNIQUE_PART_SIZE || name.compare(0, start.size(), start) != 0) return false;
  for (std::size_t at = start.size(); at < name.size(); ++at) {
    if (std::string(NAME_DIGITS).find(name[at]) == std::string::npos) return false;
  }
  const std::size_t check = name.size() - (UNIQUE_PART_SIZE - RANDOM_PART_SIZE);
  return name.compare(check, std::string::npos, check_digits(name.substr(0, check))) == 0;
}

}  // namespace imgfsrom
