// The platform layer on POSIX: files by descriptor, and outputs written to
// a temporary file beside their target and renamed over it.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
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

// The temporary files of the outputs being written, which a signal that ends
// the process removes first. A handler may use only what is safe in a signal
// handler, so the paths live in fixed arrays, and a slot is marked live only
// once its path is whole.
constexpr int MAX_TEMPORARIES = 4;
char temporary_paths[MAX_TEMPORARIES][PATH_MAX];
volatile std::sig_atomic_t temporary_live[MAX_TEMPORARIES];
constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

extern "C" void remove_temporaries_and_end(int signal_number) {
  for (int slot = 0; slot < MAX_TEMPORARIES; ++slot) {
    if (temporary_live[slot]) unlink(temporary_paths[slot]);
  }
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// Handlers for the signals that end a run, but for those that the run was
// started to ignore (nohup ignores SIGHUP).
void handle_ending_signals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (const int signal_number : ENDING_SIGNALS) {
    struct sigaction action {};
    if (sigaction(signal_number, nullptr, &action) != 0 || action.sa_handler == SIG_IGN) continue;
    action = {};
    action.sa_handler = remove_temporaries_and_end;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
  }
}

// The slot that `path` now holds, or -1 where none is free or it is too long.
int register_temporary(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int slot = 0; slot < MAX_TEMPORARIES; ++slot) {
    if (temporary_live[slot]) continue;
    std::memcpy(temporary_paths[slot], path.c_str(), path.size() + 1);
    temporary_live[slot] = 1;
    return slot;
  }
  return -1;
}

void release_temporary(int slot) {
  if (slot >= 0) temporary_live[slot] = 0;
}

// Where an output's bytes go until it is committed.
struct Temporary {
  std::string path;
  std::string target;
  bool replaces_a_file = false;  // the old file is synced over only once the new one is on the disk
  int slot = -1;                 // among the temporaries that a signal removes
};

// A file of the system, by its descriptor. Reads end at `size`. As an
// output with a temporary file, it writes there, and commit() renames it
// over the target; destroyed before, it removes the temporary file.
class SystemFile final : public OutputFile {
 public:
  SystemFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  SystemFile(int fd, Temporary temporary) : fd_(fd), size_(UNKNOWN_SIZE), temporary_(std::move(temporary)) {}
  ~SystemFile() override {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.path.empty()) {
      unlink(temporary_.path.c_str());
      release_temporary(temporary_.slot);
    }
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
    // A replaced file must not be lost to a power cut before its successor
    // is on the disk.
    if (temporary_.replaces_a_file && fsync(fd_) != 0) return fail(errno);
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 || fail(errno);
  }

  bool commit() override {
    if (temporary_.path.empty()) return true;
    if (rename(temporary_.path.c_str(), temporary_.target.c_str()) != 0) return fail(errno);
    release_temporary(temporary_.slot);
    temporary_ = {};
    return true;
  }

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
  Temporary temporary_;
  std::vector<iovec> io_vectors_;  // kept to spare an allocation a gathered write
};

// The path that a write to `path` reaches: through a symbolic link, the file
// it names; empty for a link to no file, which is written through in place.
std::string written_path(const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string target = resolved;
  std::free(resolved);
  return target;
}

// The permission bits that a new file gets.
mode_t new_file_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Makes `<target>.imgfsrom-partial-XXXXXX` in the target's directory, with
// the given owner and mode where the system allows; -1 where no file can be
// made there.
int make_temporary(const std::string& target, const struct stat* old, std::string* path) {
  std::string name = target + ".imgfsrom-partial-XXXXXX";
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  if (old != nullptr && fchown(fd, old->st_uid, old->st_gid) != 0) {
    // Another owner is the superuser's to give; the file stays the user's.
  }
  if (fchmod(fd, old != nullptr ? old->st_mode & 07777 : new_file_mode()) != 0) {
    ::close(fd);
    unlink(name.c_str());
    return -1;
  }
  *path = std::move(name);
  return fd;
}

// Where reads of an open file end: a regular file's size now, a pipe's
// end, or, for a device, where it says its end is.
bool size_of(int fd, const struct stat& status, std::uint64_t* size, int* error) {
  if (S_ISREG(status.st_mode)) {
    *size = static_cast<std::uint64_t>(status.st_size);
    return true;
  }
  if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) {
#ifdef F_SETPIPE_SZ
    // Room for a whole read of the stream buffer, so that the writer at the
    // other end is not held up by every read; a pipe that stays smaller
    // works all the same.
    if (S_ISFIFO(status.st_mode)) fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#endif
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
    const std::string target = written_path(path);
    struct stat old;
    const bool exists = !target.empty() && ::stat(target.c_str(), &old) == 0;
    if (exists && S_ISDIR(old.st_mode)) {
      *error_text = system_text(EISDIR);
      return nullptr;
    }
    if (!target.empty() && (!exists || S_ISREG(old.st_mode))) {
      // An existing file that may not be written is refused, not replaced.
      if (exists) {
        const int check = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
        if (check < 0) {
          *error_text = system_text(errno);
          return nullptr;
        }
        ::close(check);
      }
      Temporary temporary;
      // A signal between making the file and registering it would leave it.
      handle_ending_signals();
      sigset_t ending;
      sigset_t before;
      sigemptyset(&ending);
      for (const int signal_number : ENDING_SIGNALS) sigaddset(&ending, signal_number);
      sigprocmask(SIG_BLOCK, &ending, &before);
      const int fd = make_temporary(target, exists ? &old : nullptr, &temporary.path);
      if (fd >= 0) temporary.slot = register_temporary(temporary.path);
      sigprocmask(SIG_SETMASK, &before, nullptr);
      if (fd >= 0) {
        temporary.target = target;
        temporary.replaces_a_file = exists;
        return std::make_unique<SystemFile>(fd, std::move(temporary));
      }
    }
    // A device or a named pipe, or a directory where no file can be made
    // beside the target: written in place.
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

unsigned usable_processors() {
#ifdef __linux__
  cpu_set_t processors;
  if (sched_getaffinity(0, sizeof processors, &processors) == 0) {
    const int count = CPU_COUNT(&processors);
    return count > 0 ? static_cast<unsigned>(count) : 1;
  }
#endif
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

bool start_worker_thread(std::function<void()> work, std::thread* thread) {
  // The new thread inherits the mask of the one that starts it.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  if (pthread_sigmask(SIG_SETMASK, &all, &before) != 0) return false;
  bool started = true;
  try {
    *thread = std::thread(std::move(work));
  } catch (const std::system_error&) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return started;
}

}  // namespace imgfsrom
