#include "byte_stream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace imgfsrom {

void Stream::PageFree::operator()(std::uint8_t* storage) const {
  ::operator delete (storage, std::align_val_t{PAGE_SIZE});
}

Stream::Stream(File& file, std::string name, std::size_t capacity)
    : file_(file),
      name_(std::move(name)),
      capacity_(capacity),
      storage_(static_cast<std::uint8_t*>(::operator new (capacity + PAGE_SIZE, std::align_val_t{PAGE_SIZE}))) {}

bool Stream::fail() {
  if (error_.empty()) error_ = file_error(name_, file_.error_text());
  return false;
}

Reader::Reader(File& file, std::string name, std::size_t capacity) : Stream(file, std::move(name), capacity) {}

std::size_t Reader::fill(std::size_t count) {
  if (available() >= count || at_end_ || failed()) return available();
  if (begin_ >= PAGE_SIZE) {
    const std::size_t dropped = begin_ - begin_ % PAGE_SIZE;
    std::memmove(storage_.get() + begin_ - dropped, data(), available());
    buffer_offset_ += dropped;
    begin_ -= dropped;
    end_ -= dropped;
    valid_ = begin_;
  }
  // begin_ now lies in the first page, so the capacity fits in the storage.
  const std::size_t limit = begin_ + capacity_;
  while (end_ - begin_ < count) {
    std::size_t got = 0;
    if (!file_.read(storage_.get() + end_, limit - end_, &got)) {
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
  // Inside the buffer, no more than capacity() bytes from the end.
  if (offset >= buffer_offset_ + valid_ && offset <= buffer_offset_ + end_ &&
      buffer_offset_ + end_ - offset <= capacity_) {
    begin_ = static_cast<std::size_t>(offset - buffer_offset_);
    return true;
  }
  if (!file_.seek(offset)) return fail();
  const auto in_page = static_cast<std::size_t>(offset % PAGE_SIZE);
  buffer_offset_ = offset - in_page;
  valid_ = begin_ = end_ = in_page;
  at_end_ = false;
  return true;
}

bool Reader::close() {
  // The buffer goes at once: the extraction opens its check's reader while
  // this one still stands.
  storage_.reset();
  capacity_ = 0;
  valid_ = begin_ = end_ = 0;
  at_end_ = true;
  return file_.close() || fail();
}

Writer::Writer(File& file, std::string name, std::size_t capacity) : Stream(file, std::move(name), capacity) {}

bool Writer::write(const std::uint8_t* data, std::size_t size) {
  if (failed()) return false;
  // An empty write may come without any bytes (an empty vector's data() can
  // be null), which memcpy must not be given.
  if (size == 0) return true;
  if (size > capacity_ - size_) {
    if (!drain()) return false;
    if (size > capacity_ - size_ && !flush()) return false;
    if (size >= capacity_) {
      if (!file_.write(data, size)) return fail();
      bytes_written_ += size;
      start_ = static_cast<std::size_t>(bytes_written_ % PAGE_SIZE);
      return true;
    }
  }
  std::memcpy(buffered() + size_, data, size);
  size_ += size;
  bytes_written_ += size;
  return true;
}

bool Writer::write_repeated(std::uint8_t byte, std::size_t count) {
  if (failed()) return false;
  while (count > 0) {
    if (size_ == capacity_ && !drain()) return false;
    const std::size_t run = std::min(count, capacity_ - size_);
    std::memset(buffered() + size_, byte, run);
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
  if (total < capacity_ / 8) {
    for (std::size_t i = 0; i < count; ++i) write(pieces[i].data, pieces[i].size);
    return !failed();
  }
  const std::uint64_t end = bytes_written_ + total;
  const std::uint64_t unsent = size_ + total;
  std::uint64_t kept = end % WRITE_ALIGNMENT;
  if (kept >= unsent || kept > capacity_) kept = 0;
  if (!send(pieces, count, unsent - kept)) return false;
  bytes_written_ = end;
  return true;
}

bool Writer::send(const Piece* pieces, std::size_t count, std::uint64_t sendable) {
  // The buffered bytes go first, and only when there are some: a File may
  // take every piece for a write() of its own.
  gathered_.clear();
  if (size_ > 0) gathered_.push_back(Piece{buffered(), size_});
  gathered_.insert(gathered_.end(), pieces, pieces + count);
  std::size_t whole = 0;  // pieces that go out whole
  std::uint64_t left = sendable;
  while (whole < gathered_.size() && gathered_[whole].size <= left) left -= gathered_[whole++].size;
  // The piece that the last aligned offset cuts, and the pieces after it.
  rest_.assign(gathered_.begin() + static_cast<std::ptrdiff_t>(whole), gathered_.end());
  if (!rest_.empty()) {
    gathered_.resize(whole);
    if (left > 0) gathered_.push_back(Piece{rest_.front().data, static_cast<std::size_t>(left)});
    rest_.front().data += left;
    rest_.front().size -= static_cast<std::size_t>(left);
  }
  if (!file_.write_gathered(gathered_.data(), gathered_.size())) return fail();

  // The rest lands at a multiple of WRITE_ALIGNMENT, hence at the start of
  // the storage; a rest that begins inside the buffer moves down first.
  const std::uint64_t offset = bytes_written_ - size_ + sendable;
  start_ = static_cast<std::size_t>(offset % PAGE_SIZE);
  size_ = 0;
  for (const Piece& piece : rest_) {
    if (piece.size == 0) continue;
    std::memmove(buffered() + size_, piece.data, piece.size);
    size_ += piece.size;
  }
  return true;
}

bool Writer::drain() {
  const std::uint64_t kept = bytes_written_ % WRITE_ALIGNMENT;
  if (kept == 0 || kept >= size_) return flush();
  return send(nullptr, 0, size_ - kept);
}

bool Writer::flush() {
  if (failed()) return false;
  const std::size_t size = std::exchange(size_, 0);
  const bool written = file_.write(buffered(), size);
  start_ = static_cast<std::size_t>(bytes_written_ % PAGE_SIZE);
  return written || fail();
}

bool Writer::close() {
  const bool flushed = flush();
  return (file_.close() || fail()) && flushed;
}

std::uint64_t copy_bytes(Reader& from, Writer& to, std::uint64_t count) {
  std::uint64_t copied = 0;
  while (copied < count && !to.failed()) {
    const std::size_t size =
        from.fill(static_cast<std::size_t>(std::min<std::uint64_t>(count - copied, from.capacity())));
    if (size == 0) break;
    const Piece run{from.data(), static_cast<std::size_t>(std::min<std::uint64_t>(size, count - copied))};
    to.write_gathered(&run, 1);
    from.consume(run.size);
    copied += run.size;
  }
  return copied;
}

}  // namespace imgfsrom
