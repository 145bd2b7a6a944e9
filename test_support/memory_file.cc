/*
 * Serves reads and writes from a byte buffer through one shared position, which seeks move freely,
 * even past the end. Limits set by the test turn a call that would cross them into a failure.
 */
#include "memory_file.h"

#include <algorithm>
#include <cstring>

namespace imgfsrom::testing {

bool MemoryFile::read(std::uint8_t* buffer, std::size_t capacity, std::size_t* count) {
  const std::uint64_t left = position_ < bytes_.size() ? bytes_.size() - position_ : 0;
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, left));
  // The check comes before any change, so a failed read moves nothing. With a limit of 10 and
  // position 8, a read of 2 bytes passes and one of 3 fails.
  if (fail_reads_at && size > 0 && position_ + size > *fail_reads_at) return false;
  // An empty file's bytes_.data() may be null, which memcpy must not be given.
  if (size > 0) std::memcpy(buffer, bytes_.data() + position_, size);
  position_ += size;
  bytes_read_ += size;
  *count = size;
  return true;
}

bool MemoryFile::write(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return true;
  if (fail_writes_at && position_ + size > *fail_writes_at) return false;
  // Writing inside the file overwrites without shortening it; only a write that ends past the end
  // makes it grow.
  if (bytes_.size() < position_ + size) bytes_.resize(position_ + size);
  std::memcpy(bytes_.data() + position_, data, size);
  position_ += size;
  return true;
}

bool MemoryFile::seek(std::uint64_t offset) {
  position_ = offset;
  return true;
}

bool MemoryFile::seek_to_end(std::uint64_t* end) {
  position_ = *end = bytes_.size();
  return true;
}

bool MemoryFile::close() {
  return !fail_close;
}

}  // namespace imgfsrom::testing
