#include "byte_stream.h"
#include "messages.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

namespace imgfsrom {

void PageFree::operator()(std::uint8_t* bytes) const {
  ::operator delete (bytes, std::align_val_t{PAGE_SIZE});
}

PageAlignedBytes allocate_page_aligned(std::size_t size) {
  return PageAlignedBytes(static_cast<std::uint8_t*>(::operator new (size, std::align_val_t{PAGE_SIZE})));
}

Stream::Stream(File& file, std::string name, std::size_t capacity, std::size_t storage_size)
    : file_(file),
      name_(std::move(name)),
      capacity_(capacity),
      storage_size_(storage_size),
      storage_(allocate_page_aligned(storage_size)) {}

bool Stream::fail() {
  return fail(file_.error_text());
}

bool Stream::fail(const std::string& error_text) {
  if (error_.empty()) error_ = file_error(name_, error_text);
  return false;
}

// The thread of a ReadAhead. The mutex orders its accesses with those of
// the reader's thread, on the terms that ReadAhead states.
class ReadAhead::Worker {
 public:
  struct Result {
    std::size_t got = 0;
    bool at_end = false;
    std::string error_text;  // empty: no read failed
  };

  explicit Worker(File& file) : file_(file) {}
  ~Worker() { stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  bool start() {
    return start_worker_thread([this] { run(); }, &thread_);
  }

  // Reads up to `size` bytes into `into`: until they are all there, the file
  // ends or a read fails.
  void post(std::uint8_t* into, std::size_t size) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      into_ = into;
      size_ = size;
      posted_ = true;
    }
    posted_signal_.notify_one();
    in_flight_ = true;
  }

  bool in_flight() const { return in_flight_; }

  Result wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_signal_.wait(lock, [this] { return done_; });
    done_ = false;
    in_flight_ = false;
    return std::move(result_);
  }

  // Waits for the read in flight and ends the thread.
  void stop() {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    posted_signal_.notify_one();
    thread_.join();
    in_flight_ = false;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      posted_signal_.wait(lock, [this] { return posted_ || stopping_; });
      // A read in flight is finished first: stop() waits for it.
      if (!posted_) return;
      posted_ = false;
      std::uint8_t* const into = into_;
      const std::size_t size = size_;
      lock.unlock();
      Result result;
      while (result.got < size) {
        std::size_t count = 0;
        if (!file_.read(into + result.got, size - result.got, &count)) {
          result.error_text = file_.error_text();
          break;
        }
        if (count == 0) {
          result.at_end = true;
          break;
        }
        result.got += count;
      }
      lock.lock();
      result_ = std::move(result);
      done_ = true;
      done_signal_.notify_one();
    }
  }

  File& file_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable posted_signal_;
  std::condition_variable done_signal_;
  // Under mutex_.
  std::uint8_t* into_ = nullptr;
  std::size_t size_ = 0;
  bool posted_ = false;
  bool done_ = false;
  bool stopping_ = false;
  Result result_;
  // The reader's thread's own record of a post() not yet waited for.
  bool in_flight_ = false;
};

std::unique_ptr<ReadAhead> ReadAhead::launch(File& file, std::size_t storage_size, std::uint64_t end) {
  auto worker = std::make_unique<Worker>(file);
  if (!worker->start()) return nullptr;
  return std::unique_ptr<ReadAhead>(new ReadAhead(std::move(worker), storage_size, end));
}

ReadAhead::ReadAhead(std::unique_ptr<Worker> worker, std::size_t storage_size, std::uint64_t end)
    : worker_(std::move(worker)), spare_(allocate_page_aligned(storage_size)), end_offset_(end) {}

// The worker goes first: it may still be reading into the spare buffer.
ReadAhead::~ReadAhead() {
  worker_.reset();
}

void ReadAhead::start(std::uint64_t next, std::size_t capacity) {
  if (worker_->in_flight() || begin_ < end_ || ending_.at_end || !ending_.error_text.empty() || next >= end_offset_) {
    return;
  }
  // Room in front for as much as the caller left last time, rounded up to
  // a page, and never in front of the file's start; and no more after it
  // than the capacity takes with that much in front.
  const std::size_t leftover = std::min(last_leftover_, capacity - 1);
  const std::uint64_t in_page = next % PAGE_SIZE;
  const std::uint64_t front = std::min<std::uint64_t>(leftover - leftover % PAGE_SIZE + PAGE_SIZE, next - in_page);
  const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(capacity - leftover, end_offset_ - next));
  begin_ = end_ = static_cast<std::size_t>(front + in_page);
  spare_offset_ = next - begin_;
  worker_->post(spare_.get() + begin_, size);
}

void ReadAhead::wait() {
  if (!worker_->in_flight()) return;
  Worker::Result result = worker_->wait();
  end_ = begin_ + result.got;
  ending_ = {result.at_end, std::move(result.error_text)};
}

void ReadAhead::drop() {
  if (worker_->in_flight()) worker_->wait();
  begin_ = end_ = 0;
  ending_ = {};
  last_leftover_ = 0;
}

std::size_t ReadAhead::trade(const std::uint8_t* left, std::size_t leftover, PageAlignedBytes* buffer,
                             std::uint64_t* buffer_offset) {
  const std::size_t leftover_begin = begin_ - leftover;
  if (leftover > 0) std::memcpy(spare_.get() + leftover_begin, left, leftover);
  std::swap(*buffer, spare_);
  *buffer_offset = spare_offset_;
  begin_ = end_;
  last_leftover_ = leftover;
  return leftover_begin;
}

std::size_t ReadAhead::copy(std::uint8_t* into, std::size_t size, std::size_t leftover) {
  const std::size_t taken = std::min(end_ - begin_, size);
  std::memcpy(into, spare_.get() + begin_, taken);
  begin_ += taken;
  last_leftover_ = leftover;
  return taken;
}

ReadAhead::Ending ReadAhead::take_ending() {
  begin_ = end_ = 0;
  return std::exchange(ending_, {});
}

// Two pages of slack: the bytes of a page start anywhere within one, and a
// read ahead leaves a page in front for the bytes that the caller leaves.
Reader::Reader(File& file, std::string name, std::size_t capacity)
    : Stream(file, std::move(name), capacity, capacity + 2 * PAGE_SIZE) {}

Reader::~Reader() = default;

void Reader::start_reading_ahead(std::uint64_t end) {
  if (read_ahead_ || !storage_ || reads_in_this_thread_ || usable_processors() < 2) return;
  read_ahead_ = ReadAhead::launch(file_, storage_size_, end);
}

std::size_t Reader::fill(std::size_t count) {
  if (available() >= count) return available();
  if (filled_end_ > end_) {
    end_ = std::min(filled_end_, begin_ + capacity_);
    if (available() >= count) return available();
  }
  if (at_end_ || failed()) return available();
  if (read_ahead_) take_read_ahead(count);
  if (available() < count && !at_end_ && !failed()) read_here(count);
  if (read_ahead_ && !at_end_ && !failed()) read_ahead_->start(buffer_offset_ + filled_end_, capacity_);
  return available();
}

void Reader::make_room() {
  if (begin_ + capacity_ <= storage_size_) return;
  const std::size_t dropped = begin_ - begin_ % PAGE_SIZE;
  std::memmove(storage_.get() + begin_ - dropped, data(), available());
  buffer_offset_ += dropped;
  begin_ -= dropped;
  end_ -= dropped;
  filled_end_ = end_;
  valid_ = begin_;
}

void Reader::read_here(std::size_t count) {
  make_room();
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
  filled_end_ = end_;
}

void Reader::take_read_ahead(std::size_t count) {
  read_ahead_->wait();
  const std::size_t leftover = available();
  const std::size_t unread = read_ahead_->unread();
  if (unread > 0 && read_ahead_->fits_in_front(leftover)) {
    valid_ = begin_ = read_ahead_->trade(data(), leftover, &storage_, &buffer_offset_);
    filled_end_ = begin_ + leftover + unread;
    end_ = std::min(filled_end_, begin_ + capacity_);
  } else if (unread > 0) {
    // More is left than fits in front: the bytes read ahead are copied
    // after it instead, as far as the capacity goes.
    make_room();
    end_ += read_ahead_->copy(storage_.get() + end_, begin_ + capacity_ - end_, leftover);
    filled_end_ = end_;
  }
  if (read_ahead_->unread() == 0 && available() < count) {
    const ReadAhead::Ending ending = read_ahead_->take_ending();
    if (!ending.error_text.empty()) fail(ending.error_text);
    if (ending.at_end) at_end_ = true;
  }
}

bool Reader::seek(std::uint64_t offset) {
  if (failed()) return false;
  // Inside the buffer, no more than capacity() bytes from the end.
  if (offset >= buffer_offset_ + valid_ && offset <= buffer_offset_ + end_ &&
      buffer_offset_ + end_ - offset <= capacity_) {
    begin_ = static_cast<std::size_t>(offset - buffer_offset_);
    return true;
  }
  if (read_ahead_) read_ahead_->drop();
  if (!file_.seek(offset)) return fail();
  const auto in_page = static_cast<std::size_t>(offset % PAGE_SIZE);
  buffer_offset_ = offset - in_page;
  valid_ = begin_ = end_ = filled_end_ = in_page;
  at_end_ = false;
  return true;
}

bool Reader::close() {
  // The buffers go at once: the extraction opens its check's reader while
  // this one still stands.
  read_ahead_.reset();
  storage_.reset();
  capacity_ = 0;
  valid_ = begin_ = end_ = filled_end_ = 0;
  at_end_ = true;
  return file_.close() || fail();
}

Writer::Writer(File& file, std::string name, std::size_t capacity)
    : Stream(file, std::move(name), capacity, capacity + PAGE_SIZE) {}

bool Writer::write_past_buffer(const std::uint8_t* data, std::size_t size) {
  if (failed()) return false;
  // An empty write may come without any bytes (an empty vector's data() can
  // be null), which memcpy must not be given.
  if (size == 0) return true;
  if (size > capacity_ - size_) {
    if (!write_buffered_to_alignment()) return false;
    if (size > capacity_ - size_ && !write_buffered()) return false;
    if (size >= capacity_) {
      if (!file_.write(data, size)) return fail();
      bytes_written_ += size;
      start_ = static_cast<std::size_t>(bytes_written_ % PAGE_SIZE);
      return true;
    }
  }
  append(data, size);
  return true;
}

bool Writer::write_repeated(std::uint8_t byte, std::size_t count) {
  if (failed()) return false;
  while (count > 0) {
    if (size_ == capacity_ && !write_buffered_to_alignment()) return false;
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
  const std::uint64_t unwritten = size_ + total;
  std::uint64_t kept = end % WRITE_ALIGNMENT;
  if (kept >= unwritten || kept > capacity_) kept = 0;
  if (size_ == 0 && kept == 0) {
    // Nothing buffered and nothing to keep, as when whole blocks end on an
    // aligned offset: the pieces go as they are.
    if (!file_.write_gathered(pieces, count)) return fail();
    start_ = static_cast<std::size_t>(end % PAGE_SIZE);
  } else if (!write_and_keep_rest(pieces, count, unwritten - kept)) {
    return false;
  }
  bytes_written_ = end;
  return true;
}

bool Writer::write_and_keep_rest(const Piece* pieces, std::size_t count, std::uint64_t written) {
  // The offset that the written bytes end at.
  const std::uint64_t offset = bytes_written_ - size_ + written;
  // The buffered bytes go first, and only when there are some: a File may
  // take every piece for a write() of its own.
  gathered_.clear();
  if (size_ > 0) gathered_.push_back(Piece{buffered(), size_});
  gathered_.insert(gathered_.end(), pieces, pieces + count);
  std::size_t whole = 0;  // pieces that go out whole
  std::uint64_t left = written;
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
  start_ = static_cast<std::size_t>(offset % PAGE_SIZE);
  size_ = 0;
  for (const Piece& piece : rest_) {
    if (piece.size == 0) continue;
    std::memmove(buffered() + size_, piece.data, piece.size);
    size_ += piece.size;
  }
  return true;
}

bool Writer::write_buffered_to_alignment() {
  const std::uint64_t kept = bytes_written_ % WRITE_ALIGNMENT;
  if (kept == 0 || kept >= size_) return write_buffered();
  return write_and_keep_rest(nullptr, 0, size_ - kept);
}

bool Writer::write_buffered() {
  if (failed()) return false;
  const std::size_t size = std::exchange(size_, 0);
  const bool written = file_.write(buffered(), size);
  start_ = static_cast<std::size_t>(bytes_written_ % PAGE_SIZE);
  return written || fail();
}

bool Writer::close() {
  const bool written = write_buffered();
  return (file_.close() || fail()) && written;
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
