// The platform layer on POSIX: files by descriptor.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform.h"

namespace imgfsrom {
namespace {

// The most that one read or write is asked to move.
constexpr std::size_t MAX_TRANSFER = std::size_t{1} << 30;
#ifdef IOV_MAX
constexpr std::size_t MAX_IO_VECTORS = IOV_MAX;
#else
constexpr std::size_t MAX_IO_VECTORS = 16;  // the least that every system takes
#endif

std::string system_text(int error) {
  return std::strerror(error);
}

// A file of the system, by its descriptor. Reads end at `size`.
class SystemFile final : public OutputFile {
 public:
  SystemFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~SystemFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t* count) override {
    const std::uint64_t left = size_ > position_ ? size_ - position_ : 0;
    capacity = static_cast<std::size_t>(std::min<std::uint64_t>({capacity, MAX_TRANSFER, left}));
    *count = 0;
    if (capacity == 0) return true;
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, capacity);
      if (got >= 0) {
        *count = static_cast<std::size_t>(got);
        position_ += *count;
        return true;
      }
      if (errno != EINTR) return fail(errno);
    }
  }

  bool write(const std::uint8_t* data, std::size_t size) override {
    const Piece piece{data, size};
    return write_gathered(&piece, 1);
  }

  bool write_gathered(const Piece* pieces, std::size_t count) override {
    io_vectors_.clear();
    for (std::size_t i = 0; i < count; ++i) {
      if (pieces[i].size > 0) io_vectors_.push_back({const_cast<std::uint8_t*>(pieces[i].data), pieces[i].size});
    }
    for (std::size_t next = 0; next < io_vectors_.size();) {
      const auto vectors = static_cast<int>(std::min(io_vectors_.size() - next, MAX_IO_VECTORS));
      const ssize_t put = ::writev(fd_, io_vectors_.data() + next, vectors);
      if (put < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      // A write that takes nothing has met the end of the room.
      if (put == 0) return fail(ENOSPC);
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

  bool seek(std::uint64_t offset) override {
    if (lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(errno);
    position_ = offset;
    return true;
  }

  bool close() override {
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 || fail(errno);
  }

  bool commit() override { return true; }

  std::string error_text() const override { return system_text(error_); }

 private:
  bool fail(int error) {
    error_ = error;
    return false;
  }

  int fd_;
  std::uint64_t size_;
  std::uint64_t position_ = 0;
  int error_ = 0;
  std::vector<iovec> io_vectors_;  // kept to spare an allocation a gathered write
};

// Where reads of an open file end: a regular file's size now, a pipe's
// end, or, for a device, where it says its end is.
bool size_of(int fd, const struct stat& status, std::uint64_t* size, int* error) {
  if (S_ISREG(status.st_mode)) {
    *size = static_cast<std::uint64_t>(status.st_size);
    return true;
  }
  if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) {
    *size = UNKNOWN_SIZE;
    return true;
  }
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0 && errno == ESPIPE) {
    *size = UNKNOWN_SIZE;
    return true;
  }
  if (end < 0 || lseek(fd, 0, SEEK_SET) < 0) {
    *error = errno;
    return false;
  }
  *size = static_cast<std::uint64_t>(end);
  return true;
}

class PosixFileSystem final : public FileSystem {
 public:
  std::unique_ptr<File> open_for_reading(const std::string& path, std::uint64_t* size,
                                         std::string* error_text) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      *error_text = system_text(errno);
      return nullptr;
    }
    struct stat status;
    int error = 0;
    if (fstat(fd, &status) != 0) {
      error = errno;
    } else if (S_ISDIR(status.st_mode)) {
      error = EISDIR;
    } else if (size_of(fd, status, size, &error)) {
      return std::make_unique<SystemFile>(fd, *size);
    }
    ::close(fd);
    *error_text = system_text(error);
    return nullptr;
  }

  std::unique_ptr<OutputFile> create(const std::string& path, std::string* error_text) override {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      *error_text = system_text(errno);
      return nullptr;
    }
    return std::make_unique<SystemFile>(fd, UNKNOWN_SIZE);
  }

  bool same_file(const std::string& a, const std::string& b) override {
    std::error_code error;
    return std::filesystem::equivalent(a, b, error) && !error;
  }

  bool is_standard_output(const std::string& path) override {
    struct stat target;
    struct stat out;
    return ::stat(path.c_str(), &target) == 0 && fstat(STDOUT_FILENO, &out) == 0 && target.st_dev == out.st_dev &&
           target.st_ino == out.st_ino;
  }
};

}  // namespace

FileSystem& system_file_system() {
  static PosixFileSystem files;
  return files;
}

std::vector<std::string> start_command_line(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace imgfsrom
