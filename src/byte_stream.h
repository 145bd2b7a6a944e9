// Buffered byte streams over open files: the one reader and one writer that
// every mode moves its bytes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform.h"

namespace imgfsrom {

// What reader and writer share: the file's name and the first failure.
class Stream {
 public:
  bool failed() const { return !error_.empty(); }
  // The failure as file_error() words it; empty while nothing failed.
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }

 protected:
  Stream(File& file, std::string name, std::size_t capacity);
  bool fail();

  File& file_;
  std::string name_;
  std::string error_;
  std::vector<std::uint8_t> buffer_;
};

// Small enough that a buffer stays in the processor's cache between the
// system's copy into or out of it and the tool's work on it: larger buffers
// made every mode slower.
inline constexpr std::size_t STREAM_BUFFER_SIZE = 1 << 17;

class Reader : public Stream {
 public:
  explicit Reader(File& file, std::string name, std::size_t capacity = STREAM_BUFFER_SIZE);

  // Makes at least `count` bytes available at data() and returns how many
  // are; fewer only at the end of the file or after a failure. `count` must
  // not exceed capacity().
  std::size_t fill(std::size_t count);
  const std::uint8_t* data() const { return buffer_.data() + begin_; }
  std::size_t available() const { return end_ - begin_; }
  void consume(std::size_t count) { begin_ += count; }

  // The file offset of data()[0].
  std::uint64_t position() const { return buffer_offset_ + begin_; }
  bool seek(std::uint64_t offset);
  std::size_t capacity() const { return buffer_.size(); }
  bool close();

  // Moves the position to the first offset at which `find` reports a match
  // and returns true; returns false at the end of the file, once no start
  // below `end` is left to examine, or on a failure. find(bytes, size,
  // starts) examines the match starts [0, starts) and returns the first that
  // matches, or `starts` for none; bytes holds `window` bytes from every
  // start except at the end of the file, where the last starts see fewer.
  // With an `end`, a file that never ends (a device) is read only so far.
  template <typename Find>
  bool find_first(std::size_t window, Find find, std::uint64_t end = UINT64_MAX);

 private:
  std::uint64_t buffer_offset_ = 0;  // file offset of buffer_[0]
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool at_end_ = false;
};

class Writer : public Stream {
 public:
  explicit Writer(File& file, std::string name, std::size_t capacity = STREAM_BUFFER_SIZE);

  // Once a write has failed, every later one is refused; failed() tells.
  bool write(const std::uint8_t* data, std::size_t size);
  bool write_repeated(std::uint8_t byte, std::size_t count);
  // Writes the `count` pieces in order. Pieces that take less than an eighth
  // of the buffer together are copied into it, as write() would: a few
  // kibibytes cost less to copy than a system call. Larger ones go to the
  // file at once, in place, after the buffered bytes and in the same
  // gathered write. They must stay unchanged only until the call returns.
  bool write_gathered(const Piece* pieces, std::size_t count);
  bool flush();
  // Flushes, then closes the file.
  bool close();
  std::uint64_t bytes_written() const { return bytes_written_; }

 private:
  std::size_t size_ = 0;  // bytes held in buffer_
  std::uint64_t bytes_written_ = 0;
  std::vector<Piece> gathered_;  // what one gathered write hands the file
};

// Copies up to `count` bytes from `from` to `to` and returns how many came.
// The bytes go as pieces of the reader's buffer, so large runs reach the
// file without a copy into the writer's.
std::uint64_t copy_bytes(Reader& from, Writer& to, std::uint64_t count);
inline constexpr std::uint64_t TO_THE_END = UINT64_MAX;

template <typename Find>
bool Reader::find_first(std::size_t window, Find find, std::uint64_t end) {
  for (;;) {
    const std::size_t size = fill(capacity());
    if (failed()) return false;
    const bool at_end = size < capacity();
    const std::size_t starts = at_end ? size : size - window + 1;
    const std::size_t match = find(data(), size, starts);
    if (match < starts) {
      consume(match);
      return true;
    }
    consume(starts);
    if (at_end || position() >= end) return false;
  }
}

}  // namespace imgfsrom
