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

void Stream::PageFree::operator()(std::uint8_t* storage) const {
  ::operator delete (storage, std::align_val_t{PAGE_SIZE});
}

Stream::Storage Stream::allocate(std::size_t room) {
  return Storage(static_cast<std::uint8_t*>(::operator new (room, std::align_val_t{PAGE_SIZE})));
}

Stream::Stream(File& file, std::string name, std::size_t capacity, std::size_t room)
    : file_(file), name_(std::move(name)), capacity_(capacity), room_(room), storage_(allocate(room)) {}

bool Stream::fail() {
  return fail(file_.error_text());
}

bool Stream::fail(const std::string& error_text) {
  if (error_.empty()) error_ = file_error(name_, error_text);
  return false;
}

// The thread that reads ahead for one reader. It touches the file and the
// spare buffer only between post() and wait(), while the reader leaves both
// alone; the mutex orders the two threads' accesses.
class Reader::Worker {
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
      // A read in flight is finished first: the reader's stop waits for it.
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
  // The reader's own record of a post() not yet waited for.
  bool in_flight_ = false;
};

// Two pages of slack: the bytes of a page start anywhere within one, and a
// read ahead leaves a page in front for the bytes that the caller leaves.
Reader::Reader(File& file, std::string name, std::size_t capacity)
    : Stream(file, std::move(name), capacity, capacity + 2 * PAGE_SIZE) {}

Reader::~Reader() {
  stop_worker();
}

void Reader::stop_worker() {
  if (worker_) worker_->stop();
  worker_.reset();
}

void Reader::read_ahead(std::uint64_t end) {
  read_ahead_end_ = end;
  if (worker_ || !storage_ || usable_processors() < 2) return;
  auto worker = std::make_unique<Worker>(file_);
  if (!worker->start()) return;
  spare_ = allocate(room_);
  worker_ = std::move(worker);
}

std::size_t Reader::fill(std::size_t count) {
  if (available() >= count) return available();
  if (held_ > end_) {
    end_ = std::min(held_, begin_ + capacity_);
    if (available() >= count) return available();
  }
  if (at_end_ || failed()) return available();
  if (worker_) take_read_ahead(count);
  if (available() < count && !at_end_ && !failed()) read_here(count);
  if (worker_) start_read_ahead();
  return available();
}

void Reader::make_room() {
  if (begin_ + capacity_ <= room_) return;
  const std::size_t dropped = begin_ - begin_ % PAGE_SIZE;
  std::memmove(storage_.get() + begin_ - dropped, data(), available());
  buffer_offset_ += dropped;
  begin_ -= dropped;
  end_ -= dropped;
  held_ = end_;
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
  held_ = end_;
}

void Reader::take_read_ahead(std::size_t count) {
  if (worker_->in_flight()) {
    Worker::Result result = worker_->wait();
    ahead_.end = ahead_.begin + result.got;
    ahead_.at_end = result.at_end;
    ahead_.error_text = std::move(result.error_text);
  }
  const std::size_t leftover = available();
  if (ahead_.begin < ahead_.end && leftover <= ahead_.begin) {
    // The bytes left go in front of those read ahead, at their offsets
    // within a page, and the buffers change places.
    if (leftover > 0) std::memcpy(spare_.get() + ahead_.begin - leftover, data(), leftover);
    std::swap(storage_, spare_);
    buffer_offset_ = spare_offset_;
    valid_ = begin_ = ahead_.begin - leftover;
    held_ = ahead_.end;
    end_ = std::min(held_, begin_ + capacity_);
    ahead_.begin = ahead_.end;
    last_leftover_ = leftover;
  } else if (ahead_.begin < ahead_.end) {
    // More is left than fits in front: the bytes read ahead are copied
    // after it instead, as far as the capacity goes.
    make_room();
    const std::size_t taken = std::min(ahead_.end - ahead_.begin, begin_ + capacity_ - end_);
    std::memcpy(storage_.get() + end_, spare_.get() + ahead_.begin, taken);
    end_ += taken;
    held_ = end_;
    ahead_.begin += taken;
    last_leftover_ = leftover;
  }
  // What ended the read ahead counts once its bytes are all taken and more
  // are wanted, as it would have had the read been made here.
  if (ahead_.begin == ahead_.end && available() < count) {
    if (!ahead_.error_text.empty()) fail(ahead_.error_text);
    if (ahead_.at_end) at_end_ = true;
    ahead_ = {};
  }
}

void Reader::start_read_ahead() {
  if (worker_->in_flight() || ahead_.begin < ahead_.end || ahead_.at_end || !ahead_.error_text.empty() || at_end_ ||
      failed()) {
    return;
  }
  const std::uint64_t next = buffer_offset_ + held_;
  if (next >= read_ahead_end_) return;
  // Room in front for as much as the caller left last time, rounded up to
  // a page, and never in front of the file's start; and no more after it
  // than the capacity takes with that much in front.
  const std::size_t leftover = std::min(last_leftover_, capacity_ - 1);
  const std::uint64_t in_page = next % PAGE_SIZE;
  const std::uint64_t front = std::min<std::uint64_t>(leftover - leftover % PAGE_SIZE + PAGE_SIZE, next - in_page);
  const std::size_t size =
      static_cast<std::size_t>(std::min<std::uint64_t>(capacity_ - leftover, read_ahead_end_ - next));
  ahead_.begin = ahead_.end = static_cast<std::size_t>(front + in_page);
  spare_offset_ = next - ahead_.begin;
  worker_->post(spare_.get() + ahead_.begin, size);
}

void Reader::drop_read_ahead() {
  if (worker_ && worker_->in_flight()) worker_->wait();
  ahead_ = {};
  last_leftover_ = 0;
}

bool Reader::seek(std::uint64_t offset) {
  if (failed()) return false;
  // Inside the buffer, no more than capacity() bytes from the end.
  if (offset >= buffer_offset_ + valid_ && offset <= buffer_offset_ + end_ &&
      buffer_offset_ + end_ - offset <= capacity_) {
    begin_ = static_cast<std::size_t>(offset - buffer_offset_);
    return true;
  }
  drop_read_ahead();
  if (!file_.seek(offset)) return fail();
  const auto in_page = static_cast<std::size_t>(offset % PAGE_SIZE);
  buffer_offset_ = offset - in_page;
  valid_ = begin_ = end_ = held_ = in_page;
  at_end_ = false;
  return true;
}

bool Reader::close() {
  stop_worker();
  // The buffers go at once: the extraction opens its check's reader while
  // this one still stands.
  storage_.reset();
  spare_.reset();
  capacity_ = 0;
  valid_ = begin_ = end_ = held_ = 0;
  ahead_ = {};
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
