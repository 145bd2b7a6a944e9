#include "byte_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <io.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <climits>
#include <filesystem>
#include <system_error>

#include <sys/uio.h>
#include <unistd.h>
#endif

namespace imgfsrom {
namespace {

#ifdef _WIN32
using FileOffset = __int64;
FileOffset seek_descriptor(int fd, FileOffset offset, int whence) {
  return _lseeki64(fd, offset, whence);
}
using FileStatus = struct _stati64;
int stat_descriptor(int fd, FileStatus* status) {
  return _fstati64(fd, status);
}
constexpr int OPEN_BINARY = O_BINARY;
// Windows reads and writes take an unsigned int count.
constexpr std::size_t MAX_TRANSFER = 1u << 30;

// Windows refuses to open a directory as a file with EACCES, where POSIX
// names the reason; the message is POSIX's on both.
int open_error(const std::string& path, int error) {
  FileStatus status;
  const bool directory = error == EACCES && _stati64(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  return directory ? EISDIR : error;
}

// The volume serial number and file index of an existing file or directory.
bool file_identity(const std::string& path, BY_HANDLE_FILE_INFORMATION* identity) {
  const HANDLE handle = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool known = GetFileInformationByHandle(handle, identity) != 0;
  CloseHandle(handle);
  return known;
}
#else
using FileOffset = off_t;
FileOffset seek_descriptor(int fd, FileOffset offset, int whence) {
  return lseek(fd, offset, whence);
}
using FileStatus = struct stat;
int stat_descriptor(int fd, FileStatus* status) {
  return fstat(fd, status);
}
constexpr int OPEN_BINARY = 0;
constexpr std::size_t MAX_TRANSFER = std::size_t{1} << 30;
int open_error(const std::string&, int error) {
  return error;
}
#ifdef IOV_MAX
constexpr std::size_t MAX_IO_VECTORS = IOV_MAX;
#else
constexpr std::size_t MAX_IO_VECTORS = 16;  // the least that every system takes
#endif
#endif

// A file of the system, by its descriptor.
class SystemFile final : public File {
 public:
  explicit SystemFile(int fd) : fd_(fd) {}
  ~SystemFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t* count) override {
    for (;;) {
      const auto got = ::read(fd_, buffer, static_cast<unsigned>(std::min(capacity, MAX_TRANSFER)));
      if (got >= 0) {
        *count = static_cast<std::size_t>(got);
        return true;
      }
      if (errno != EINTR) return fail();
    }
  }

  bool write(const std::uint8_t* data, std::size_t size) override {
    while (size > 0) {
      const auto put = ::write(fd_, data, static_cast<unsigned>(std::min(size, MAX_TRANSFER)));
      if (put < 0) {
        if (errno == EINTR) continue;
        return fail();
      }
      if (put == 0) {
        errno = ENOSPC;
        return fail();
      }
      data += put;
      size -= static_cast<std::size_t>(put);
    }
    return true;
  }

#ifndef _WIN32
  bool write_gathered(const Piece* pieces, std::size_t count) override {
    io_vectors_.clear();
    for (std::size_t i = 0; i < count; ++i) {
      if (pieces[i].size > 0) io_vectors_.push_back({const_cast<std::uint8_t*>(pieces[i].data), pieces[i].size});
    }
    for (std::size_t next = 0; next < io_vectors_.size();) {
      const auto vectors = static_cast<int>(std::min(io_vectors_.size() - next, MAX_IO_VECTORS));
      const auto put = ::writev(fd_, io_vectors_.data() + next, vectors);
      if (put < 0) {
        if (errno == EINTR) continue;
        return fail();
      }
      if (put == 0) {
        errno = ENOSPC;
        return fail();
      }
      // A short write leaves the rest of the pieces for the next call.
      for (auto left = static_cast<std::size_t>(put); left > 0;) {
        iovec& vector = io_vectors_[next];
        const std::size_t taken = std::min(left, vector.iov_len);
        vector.iov_base = static_cast<std::uint8_t*>(vector.iov_base) + taken;
        vector.iov_len -= taken;
        left -= taken;
        if (vector.iov_len == 0) ++next;
      }
    }
    return true;
  }
#endif

  bool seek(std::uint64_t offset) override {
    return seek_descriptor(fd_, static_cast<FileOffset>(offset), SEEK_SET) >= 0 || fail();
  }

  bool seek_to_end(std::uint64_t* end) override {
    const FileOffset offset = seek_descriptor(fd_, 0, SEEK_END);
    if (offset < 0) return fail();
    *end = static_cast<std::uint64_t>(offset);
    return true;
  }

  bool close() override {
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 || fail();
  }

  std::string error_text() const override {
    return std::strerror(errno_);
  }

 private:
  bool fail() {
    errno_ = errno;
    return false;
  }

  int fd_;
  int errno_ = 0;
#ifndef _WIN32
  std::vector<iovec> io_vectors_;  // kept to spare an allocation a gathered write
#endif
};

std::unique_ptr<File> open_descriptor(const std::string& path, int flags, std::string* error_text) {
  const int fd = ::open(path.c_str(), flags | OPEN_BINARY, 0666);
  if (fd < 0) {
    *error_text = std::strerror(open_error(path, errno));
    return nullptr;
  }
  auto file = std::make_unique<SystemFile>(fd);
  FileStatus status;
  if (stat_descriptor(fd, &status) != 0) {
    *error_text = std::strerror(errno);
    return nullptr;
  }
  if (S_ISDIR(status.st_mode)) {
    *error_text = std::strerror(EISDIR);
    return nullptr;
  }
  return file;
}

}  // namespace

std::unique_ptr<File> open_file_for_reading(const std::string& path, std::string* error_text) {
  return open_descriptor(path, O_RDONLY, error_text);
}

std::unique_ptr<File> create_file(const std::string& path, std::string* error_text) {
  return open_descriptor(path, O_RDWR | O_CREAT | O_TRUNC, error_text);
}

#ifdef _WIN32
bool same_file(const std::string& a, const std::string& b) {
  BY_HANDLE_FILE_INFORMATION first;
  BY_HANDLE_FILE_INFORMATION second;
  return file_identity(a, &first) && file_identity(b, &second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber && first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}
#else
bool same_file(const std::string& a, const std::string& b) {
  std::error_code error;
  return std::filesystem::equivalent(a, b, error) && !error;
}
#endif
bool File::write_gathered(const Piece* pieces, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!write(pieces[i].data, pieces[i].size)) return false;
  }
  return true;
}

std::string file_error(const std::string& name, const std::string& text) {
  return name.empty() ? text : name + ": " + text;
}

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
