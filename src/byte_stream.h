// Buffered byte streams over open files: the one reader and one writer that
// every mode moves its bytes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "messages.h"
#include "piece.h"
#include "platform.h"

namespace imgfsrom {

// Every stream buffer keeps the byte of file offset `o` at an address that
// is `o` modulo PAGE_SIZE. The system copies between its page cache and the
// buffer at that speed only: on some processors (AMD Zen 3) a copy between
// addresses 1 to 31 bytes apart within a page runs 3 to 4 times slower, in
// the kernel's read() and write() as in memcpy. So a buffer is page-aligned,
// with a page of slack, and drops only whole pages when it moves its bytes.
inline constexpr std::size_t PAGE_SIZE = 4096;

struct PageFree {
  void operator()(std::uint8_t* bytes) const;
};
// A stream buffer: page-aligned bytes.
using PageAlignedBytes = std::unique_ptr<std::uint8_t[], PageFree>;
PageAlignedBytes allocate_page_aligned(std::size_t size);

// What reader and writer share: the file's name, the first failure and the
// page-aligned buffer.
class Stream {
 public:
  bool failed() const { return !error_.empty(); }
  // The failure as file_error() words it; empty while nothing failed.
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  std::size_t capacity() const { return capacity_; }

 protected:
  Stream(File& file, std::string name, std::size_t capacity, std::size_t storage_size);
  bool fail();
  // Fails with the system's text of a failure met earlier.
  bool fail(const std::string& error_text);

  File& file_;
  std::string name_;
  std::string error_;
  std::size_t capacity_;
  std::size_t storage_size_;  // the capacity and some pages of slack
  PageAlignedBytes storage_;
};

// A writer's buffer: it holds small writes, and what is left of a gathered
// write past its last WRITE_ALIGNMENT offset.
inline constexpr std::size_t WRITE_BUFFER_SIZE = 1 << 17;
// Gathered writes of whole buffers end at offsets that are a multiple of
// this, which file systems such as ext4 take faster than uneven ends.
inline constexpr std::size_t WRITE_ALIGNMENT = 1 << 16;
// The most pieces that one gathered write hands the system (IOV_MAX on Linux
// and the BSDs; a file layer that takes fewer splits the write). A caller of
// Writer::write_gathered keeps to one less: the writer adds its buffer.
inline constexpr std::size_t MAX_GATHERED_PIECES = 1024;

// The read ahead of one Reader: a worker thread reads the bytes that follow
// the reader's buffer into a spare buffer, congruent as the reader's is, while
// the caller works on those; the reader then takes them by trading buffers,
// or by copying them where its bytes left do not fit in front of them.
// What each thread may touch: from start() until wait() (or drop(), or the
// destructor) returns, the worker alone touches the file and the spare
// buffer; at every other time the reader's thread alone does, and that thread
// alone calls this class.
class ReadAhead {
 public:
  // A read ahead of `file`, to file offset `end` and never past it, with a
  // spare buffer of `storage_size` bytes; null where no thread can be
  // started.
  static std::unique_ptr<ReadAhead> launch(File& file, std::size_t storage_size, std::uint64_t end);
  // Waits for the read in flight, if any.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Hands the worker the read of the bytes from file offset `next`, where
  // the file stands, unless a read is in flight, bytes wait to be taken, the
  // last read met the end of the file or a failure, or `next` is the end.
  // It leaves room in front for as much as the caller left at the last take,
  // rounded up to a page, and reads no more than `capacity` takes with that
  // much in front.
  void start(std::uint64_t next, std::size_t capacity);
  // Waits for the read in flight, if any, and keeps what it read.
  void wait();
  // Waits for the read in flight and drops what was read ahead.
  void drop();

  // After wait(): how many bytes were read and not yet taken, and whether
  // `leftover` bytes fit in front of them at their offsets within a page.
  std::size_t unread() const { return end_ - begin_; }
  bool fits_in_front(std::size_t leftover) const { return leftover <= begin_; }
  // Takes every byte not yet taken, in front of which the `leftover` bytes
  // at `left` fit: they are copied there, and `*buffer`, which holds the
  // byte of file offset `*buffer_offset + i` at i, trades places with the
  // spare buffer. Returns where in it the leftover begins.
  std::size_t trade(const std::uint8_t* left, std::size_t leftover, PageAlignedBytes* buffer,
                    std::uint64_t* buffer_offset);
  // Copies up to `size` bytes not yet taken to `into`, where the caller
  // left `leftover` bytes in front of them, and returns how many.
  std::size_t copy(std::uint8_t* into, std::size_t size, std::size_t leftover);
  // Once every byte is taken: what ended the last read, which counts as it
  // would have had the read been made in the reader's thread; the next
  // start() reads again.
  struct Ending {
    bool at_end = false;     // the file ended
    std::string error_text;  // or a read failed
  };
  Ending take_ending();

 private:
  class Worker;
  ReadAhead(std::unique_ptr<Worker> worker, std::size_t storage_size, std::uint64_t end);

  std::unique_ptr<Worker> worker_;
  PageAlignedBytes spare_;
  std::uint64_t end_offset_;  // where reading ahead stops
  // spare_[i] holds the byte of file offset spare_offset_ + i; those in
  // [begin_, end_) wait to be taken, and ending_ tells what came after them.
  std::uint64_t spare_offset_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  Ending ending_;
  // What the caller left at the last take, which the next read leaves room
  // for.
  std::size_t last_leftover_ = 0;
};

class Reader : public Stream {
 public:
  // `capacity` is what fill() makes available at most; the modes choose it.
  Reader(File& file, std::string name, std::size_t capacity);
  // Waits for the read in flight, if any.
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Makes at least `count` bytes available at data() and returns how many
  // are, at most capacity(); fewer only at the end of the file or after a
  // failure. `count` must not exceed capacity(). A refill moves the bytes:
  // pointers into data() are good only until the next fill().
  std::size_t fill(std::size_t count);
  const std::uint8_t* data() const { return storage_.get() + begin_; }
  std::size_t available() const { return end_ - begin_; }
  void consume(std::size_t count) { begin_ += count; }

  // The file offset of data()[0].
  std::uint64_t position() const { return buffer_offset_ + begin_; }
  // Waits for the read in flight.
  bool seek(std::uint64_t offset);
  // Waits for the read in flight, closes the file and frees the buffers;
  // the reader then holds nothing.
  bool close();

  // From the next refill on, reads ahead (ReadAhead) up to `end`: fill()
  // then moves what the caller left in front of the bytes read ahead and
  // takes them. What fill(), capacity(), seek() and a failure give stays as
  // it was: a failed read is reported by the fill() that needs the bytes it
  // did not get. With one usable processor, or where no thread can be
  // started, the reader goes on reading in the caller's thread. Pays only
  // for a long pass: each seek drops what was read ahead.
  void start_reading_ahead(std::uint64_t end = UINT64_MAX);
  // From here on start_reading_ahead() does nothing: for a pass that does
  // so little with each byte (a listing, which writes nothing) that handing
  // the buffers between two threads costs more than it hides.
  void read_in_this_thread() { reads_in_this_thread_ = true; }

  // Moves the position to the first offset at which `find` reports a match
  // and returns true; returns false at the end of the file, once no start
  // below `end` is left to examine, or on a failure. find(bytes, size,
  // starts) examines the match starts [0, starts) and returns the first that
  // matches, or `starts` for none; bytes holds `window` bytes from every
  // start except at the end of the file, where the last starts see fewer.
  // With an `end`, a file that never ends (a device) is read only so far.
  // The bytes that the scan moves past are handed to pass(bytes, size) in
  // order, before each refill and at the match; those examined last, when
  // the scan ends without a match, are not: nothing needs them then.
  template <typename Find, typename Pass>
  bool find_first(std::size_t window, Find find, std::uint64_t end, Pass pass);
  template <typename Find>
  bool find_first(std::size_t window, Find find, std::uint64_t end = UINT64_MAX) {
    return find_first(window, find, end, [](const std::uint8_t*, std::size_t) {});
  }

 private:
  // Moves the bytes at hand down by whole pages where the capacity would not
  // fit after them.
  void make_room();
  // Reads in this thread until `count` bytes are available.
  void read_here(std::size_t count);
  // Takes what was read ahead, as much as `count` needs.
  void take_read_ahead(std::size_t count);

  // storage_[i] holds the byte of file offset buffer_offset_ + i, for i in
  // [valid_, filled_end_); buffer_offset_ is a multiple of PAGE_SIZE. The
  // bytes handed out are [begin_, end_); those in [end_, filled_end_), which
  // a trade brought in beyond capacity(), come with the next fill().
  std::uint64_t buffer_offset_ = 0;
  std::size_t valid_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t filled_end_ = 0;
  bool at_end_ = false;
  bool reads_in_this_thread_ = false;
  // Absent while the reader reads in the caller's thread.
  std::unique_ptr<ReadAhead> read_ahead_;
};

class Writer : public Stream {
 public:
  explicit Writer(File& file, std::string name, std::size_t capacity = WRITE_BUFFER_SIZE);

  // Once a write has failed, every later one is refused; failed() tells.
  bool write(const std::uint8_t* data, std::size_t size) {
    // A short write that fits is copied in line.
    if (size <= capacity_ - size_ && size > 0 && !failed()) {
      append(data, size);
      return true;
    }
    return write_past_buffer(data, size);
  }
  bool write_repeated(std::uint8_t byte, std::size_t count);
  // Writes the `count` pieces in order. Pieces that take less than an eighth
  // of the buffer together are copied into it, as write() would: a few
  // kibibytes cost less to copy than a system call. Larger ones go to the
  // file at once, in place, after the buffered bytes and in the same
  // gathered write, up to the last multiple of WRITE_ALIGNMENT that they
  // reach; the bytes past it are copied into the buffer when they fit. They
  // must stay unchanged only until the call returns.
  bool write_gathered(const Piece* pieces, std::size_t count);
  // Writes the buffered bytes, so that the file holds every byte written so
  // far; writes may go on after it.
  bool flush() { return write_buffered(); }
  // Writes the buffered bytes, then closes the file.
  bool close();
  std::uint64_t bytes_written() const { return bytes_written_; }

 private:
  std::uint8_t* buffered() const { return storage_.get() + start_; }
  // Copies `size` bytes, for which the buffer has room, after the buffered
  // ones.
  void append(const std::uint8_t* data, std::size_t size) {
    std::memcpy(buffered() + size_, data, size);
    size_ += size;
    bytes_written_ += size;
  }
  // write() of what the buffer has no room for, or of nothing.
  bool write_past_buffer(const std::uint8_t* data, std::size_t size);
  // Writes the buffered bytes up to the last multiple of WRITE_ALIGNMENT
  // they reach and keeps the rest; without such an offset, writes them all.
  bool write_buffered_to_alignment();
  // Writes `written` bytes of the buffered bytes and `pieces`, in one
  // gathered write, and copies the rest of them into the buffer.
  bool write_and_keep_rest(const Piece* pieces, std::size_t count, std::uint64_t written);
  // Writes all the buffered bytes.
  bool write_buffered();

  std::size_t start_ = 0;  // where the buffered bytes begin in storage_
  std::size_t size_ = 0;   // bytes held there
  std::uint64_t bytes_written_ = 0;
  std::vector<Piece> gathered_;  // what one gathered write hands the file
  std::vector<Piece> rest_;      // and what it leaves for the buffer
};

// Copies up to `count` bytes from `from` to `to` and returns how many came.
// The bytes go as pieces of the reader's buffer, so large runs reach the
// file without a copy into the writer's.
std::uint64_t copy_bytes(Reader& from, Writer& to, std::uint64_t count);
inline constexpr std::uint64_t TO_THE_END = UINT64_MAX;

template <typename Find, typename Pass>
bool Reader::find_first(std::size_t window, Find find, std::uint64_t end, Pass pass) {
  for (;;) {
    const std::size_t size = fill(capacity());
    if (failed()) return false;
    const bool at_end = size < capacity();
    const std::size_t starts = at_end ? size : size - window + 1;
    const std::size_t match = find(data(), size, starts);
    if (match < starts) {
      pass(data(), match);
      consume(match);
      return true;
    }
    if (at_end || position() + starts >= end) return false;
    pass(data(), starts);
    consume(starts);
  }
}

}  // namespace imgfsrom
