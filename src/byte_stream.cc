#include "byte_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace imgfsrom {

Stream::Stream(File& file, std::string name, std::size_t capacity)
    : file_(file), name_(std::move(name)), buffer_(capacity) {}

bool Stream::fail() {
  if (error_.empty()) error_ = file_error(name_, file_.error_text());
  return false;
}

Reader::Reader(File& file, std::string name, std::size_t capacity) : Stream(file, std::move(name), capacity) {}

std::size_t Reader::fill(std::size_t count) {
  if (available() >= count || at_end_ || failed()) return available();
  if (begin_ > 0) {
    std::memmove(buffer_.data(), data(), available());
    buffer_offset_ += begin_;
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ < count) {
    std::size_t got = 0;
    if (!file_.read(buffer_.data() + end_, buffer_.size() - end_, &got)) {
      fail();
      break;
    }
    if (got == 0) {
      at_end_ = true;
      break;
    }
    end_ += got;
  }
  return available();
}

bool Reader::seek(std::uint64_t offset) {
  if (failed()) return false;
  if (offset >= buffer_offset_ && offset <= buffer_offset_ + end_) {
    begin_ = static_cast<std::size_t>(offset - buffer_offset_);
    return true;
  }
  if (!file_.seek(offset)) return fail();
  buffer_offset_ = offset;
  begin_ = end_ = 0;
  at_end_ = false;
  return true;
}

bool Reader::close() {
  return file_.close() || fail();
}

Writer::Writer(File& file, std::string name, std::size_t capacity) : Stream(file, std::move(name), capacity) {}

bool Writer::write(const std::uint8_t* data, std::size_t size) {
  if (failed()) return false;
  // An empty write may come without any bytes (an empty vector's data() can
  // be null), which memcpy must not be given.
  if (size == 0) return true;
  if (size > buffer_.size() - size_) {
    if (!flush()) return false;
    if (size >= buffer_.size()) {
      if (!file_.write(data, size)) return fail();
      bytes_written_ += size;
      return true;
    }
  }
  std::memcpy(buffer_.data() + size_, data, size);
  size_ += size;
  bytes_written_ += size;
  return true;
}

bool Writer::write_repeated(std::uint8_t byte, std::size_t count) {
  if (failed()) return false;
  while (count > 0) {
    if (size_ == buffer_.size() && !flush()) return false;
    const std::size_t run = std::min(count, buffer_.size() - size_);
    std::memset(buffer_.data() + size_, byte, run);
    size_ += run;
    bytes_written_ += run;
    count -= run;
  }
  return !failed();
}

bool Writer::write_gathered(const Piece* pieces, std::size_t count) {
  if (failed()) return false;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += pieces[i].size;
  if (total < buffer_.size() / 8) {
    for (std::size_t i = 0; i < count; ++i) write(pieces[i].data, pieces[i].size);
    return !failed();
  }
  // The buffered bytes go first, and only when there are some: a File may
  // take every piece for a write() of its own.
  gathered_.clear();
  if (size_ > 0) gathered_.push_back(Piece{buffer_.data(), std::exchange(size_, 0)});
  gathered_.insert(gathered_.end(), pieces, pieces + count);
  if (!file_.write_gathered(gathered_.data(), gathered_.size())) return fail();
  bytes_written_ += total;
  return true;
}

bool Writer::flush() {
  if (failed()) return false;
  const std::size_t size = std::exchange(size_, 0);
  return file_.write(buffer_.data(), size) || fail();
}

bool Writer::close() {
  const bool flushed = flush();
  return (file_.close() || fail()) && flushed;
}

std::uint64_t copy_bytes(Reader& from, Writer& to, std::uint64_t count) {
  std::uint64_t copied = 0;
  while (copied < count && !to.failed()) {
    const std::size_t size = from.fill(1);
    if (size == 0) break;
    const Piece run{from.data(), static_cast<std::size_t>(std::min<std::uint64_t>(size, count - copied))};
    to.write_gathered(&run, 1);
    from.consume(run.size);
    copied += run.size;
  }
  return copied;
}

}  // namespace imgfsrom
