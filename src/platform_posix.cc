// The platform layer on POSIX: files by descriptor, and outputs written to
// a temporary file beside their target and put in its place by a rename.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include "messages.h"
#include "owned.h"
#include "platform.h"
#include "platform_features.h"
#include "replacing_output.h"

#if IMGFSROM_HAVE_FS_IOC_GETFLAGS
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#if IMGFSROM_HAVE_LINUX_XATTR
#include <sys/xattr.h>
#endif

namespace imgfsrom {
namespace {

// The most symbolic links that a path is followed through, as Linux does.
constexpr int MAX_LINKS = 40;
// The most that one read or write is asked to move.
constexpr std::size_t MAX_TRANSFER = std::size_t{1} << 30;
#ifdef IOV_MAX
constexpr std::size_t MAX_IO_VECTORS = IOV_MAX;
#else
constexpr std::size_t MAX_IO_VECTORS = 16;  // the least that every system takes
#endif

// ---- Error texts ----

std::string system_text(int error) {
  return std::strerror(error);
}

// ---- Paths ----

// Names beside a target, and the parts of a path.

// A number for the unique part of a name beside a target, another on
// every call.
std::uint64_t name_number() {
  static std::uint64_t state = 0;
  if (state == 0) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    state = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
            (static_cast<std::uint64_t>(getpid()) << 42);
  }
  return state += 0x9E3779B97F4A7C15u;
}

// A name beside `target` in `directory`: `<target><mark>` and a unique
// part, or only the mark and the unique part where that is longer than the
// directory's file system takes.
std::string name_beside(int directory, const std::string& target, const char* mark) {
  const long longest = fpathconf(directory, _PC_NAME_MAX);
  const std::size_t limit = longest > 0 ? static_cast<std::size_t>(longest) : NAME_MAX;
  const std::string marked = mark;
  const bool fits = target.size() + marked.size() + UNIQUE_PART_SIZE <= limit;
  return made_name(fits ? target + marked : marked, name_number());
}

// The directory part of `path`, with its separator; empty where the path
// has none.
std::string directory_part(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The directory that holds `path` as named (not through links): "." where
// the path has no directory part, else that part without its separator.
std::string directory_as_named(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// ---- Temporaries and the signals that end a run ----

// The temporary files of the outputs being written, which a signal that ends
// the process removes first. A handler may use only what is safe in a signal
// handler, so each lives in a fixed slot as its directory's descriptor and
// its name, and a slot is marked live only once it is whole. Where one
// cannot be removed, the handler names it on standard error with the line
// made for it beforehand, as written so far or once whole, and the reason.
constexpr int MAX_TEMPORARIES = 4;
constexpr std::size_t LEFT_LINE_SIZE = 4096;
struct TemporarySlot {
  int directory;
  char name[NAME_MAX + 1];
  char left_unfinished[LEFT_LINE_SIZE];
  char left_whole[LEFT_LINE_SIZE];
};
TemporarySlot temporary_slots[MAX_TEMPORARIES];
volatile std::sig_atomic_t temporary_live[MAX_TEMPORARIES];
volatile std::sig_atomic_t temporary_whole[MAX_TEMPORARIES];

// The lock files that the process holds, which the handler removes after
// the temporary files where no other run holds any of their bytes, as the
// end of a run does (LockFiles::release()); each in a fixed slot, as its
// directory's descriptor, its own and its name, live once whole.
constexpr int MAX_LOCK_FILES = 4;
struct LockSlot {
  int directory;
  int fd;
  char name[NAME_MAX + 1];
};
LockSlot lock_slots[MAX_LOCK_FILES];
volatile std::sig_atomic_t lock_live[MAX_LOCK_FILES];

// The signals that end the process unless it catches them, that it can
// catch, and that come from outside the run: from the terminal (SIGINT,
// SIGQUIT, SIGHUP), from kill (SIGTERM, SIGUSR1, SIGUSR2, SIGSTKFLT and the
// real-time signals, which no part of the system sends on its own), from
// timers and limits set on the process (SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU
// at a CPU-time limit), from I/O set to signal (SIGPOLL, which Linux also
// calls SIGIO; the BSDs' SIGIO is ignored unless caught) and from a power
// failure (SIGPWR). Each removes the run's
// temporary files and then ends the process as it would have.
//
// Not among them: SIGPIPE and SIGXFSZ, which the run ignores so that a
// reader gone away and a file-size limit become write errors that it
// reports and ends on; and the faults that a process raises on itself
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS). After one of
// those nothing in the process can be trusted, not even the slots above; a
// fault comes back as soon as its handler returns, and left to itself it
// ends the process with a core that shows where it happened. SIGKILL and
// SIGSTOP cannot be caught.
constexpr int ENDING_SIGNALS[] = {
    SIGHUP,    SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// Calls `visit` with each ending signal: those above and the real-time
// signals, whose numbers are known only when the process runs.
template <typename Visit>
void for_each_ending_signal(Visit visit) {
  for (const int signal_number : ENDING_SIGNALS) visit(signal_number);
#ifdef SIGRTMIN
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) visit(signal_number);
#endif
}

// The ending signals as a set.
const sigset_t& ending_signal_set() {
  static const sigset_t set = [] {
    sigset_t ending;
    sigemptyset(&ending);
    for_each_ending_signal([&](int signal_number) { sigaddset(&ending, signal_number); });
    return ending;
  }();
  return set;
}

// The system's texts for the reasons that a file cannot be removed, taken
// before any signal handler can need them.
struct ReasonText {
  int error;
  char text[128];
};
ReasonText removal_reasons[] = {{EPERM, {}}, {EACCES, {}}, {EROFS, {}}, {EIO, {}}, {EBUSY, {}}};

void take_removal_reasons() {
  for (ReasonText& reason : removal_reasons) {
    std::snprintf(reason.text, sizeof reason.text, "%s", std::strerror(reason.error));
  }
}

// Writes `text` whole to standard error, as a signal handler may.
void write_to_standard_error(const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(STDERR_FILENO, text, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    text += put;
    size -= static_cast<std::size_t>(put);
  }
}

// The line of a temporary file that the handler could not remove, and why.
void say_left_behind(int slot, int error) {
  const char* const line =
      temporary_whole[slot] ? temporary_slots[slot].left_whole : temporary_slots[slot].left_unfinished;
  write_to_standard_error(line, std::strlen(line));
  const char* reason = nullptr;
  for (const ReasonText& known : removal_reasons) {
    if (known.error == error) reason = known.text;
  }
  char number[24];
  if (reason == nullptr) {
    // error 123, in decimal
    char digits[16];
    int count = 0;
    for (unsigned value = static_cast<unsigned>(error); count == 0 || value > 0; value /= 10) {
      digits[count++] = static_cast<char>('0' + value % 10);
    }
    std::memcpy(number, "error ", 6);
    for (int i = 0; i < count; ++i) number[6 + i] = digits[count - 1 - i];
    number[6 + count] = '\0';
    reason = number;
  }
  write_to_standard_error(" (", 2);
  write_to_standard_error(reason, std::strlen(reason));
  write_to_standard_error(")\n", 2);
}

// Whether `name` in `directory` still holds the file open as `fd`: another
// run that was the last to hold a lock file may have removed it, and a new
// one then stands there. As a signal handler may call it.
bool names_the_file(int directory, const char* name, int fd) {
  struct stat named;
  struct stat held;
  return fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// Removes the lock file `name` in `directory`, open as `fd`, where no other
// run holds any byte of it: it is taken whole first, so that a run that
// opened it meanwhile finds that its name no longer holds it. Whether it
// was taken whole. As a signal handler may call it.
bool remove_lock_file_if_last(int directory, const char* name, int fd) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (fcntl(fd, F_SETLK, &whole) != 0) return false;
  if (names_the_file(directory, name, fd)) unlinkat(directory, name, 0);
  return true;
}

extern "C" void remove_temporaries_and_end(int signal_number) {
  // The interrupted code's errno is its own, should the signal return to it.
  const int interrupted_errno = errno;
  for (int slot = 0; slot < MAX_TEMPORARIES; ++slot) {
    if (!temporary_live[slot]) continue;
    if (unlinkat(temporary_slots[slot].directory, temporary_slots[slot].name, 0) != 0 && errno != ENOENT) {
      say_left_behind(slot, errno);
    }
  }
  for (int slot = 0; slot < MAX_LOCK_FILES; ++slot) {
    if (lock_live[slot])
      remove_lock_file_if_last(lock_slots[slot].directory, lock_slots[slot].name, lock_slots[slot].fd);
  }
  errno = interrupted_errno;
  // Raised again with its default action, the signal waits until the
  // handler returns, and then ends the process as its own: the parent sees
  // the process ended by it.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// Handlers for the signals that end a run, but for those that the run was
// started to ignore (nohup ignores SIGHUP). While one handler runs, the
// other ending signals wait, so that the first one ends the process.
void handle_ending_signals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  take_removal_reasons();
  const sigset_t& ending = ending_signal_set();
  for_each_ending_signal([&](int signal_number) {
    struct sigaction action {};
    if (sigaction(signal_number, nullptr, &action) != 0 || action.sa_handler == SIG_IGN) return;
    action = {};
    action.sa_handler = remove_temporaries_and_end;
    action.sa_mask = ending;
    sigaction(signal_number, &action, nullptr);
  });
}

// The signal mask is each thread's own, and so is how often it holds.
thread_local int signals_held = 0;
thread_local sigset_t mask_before_holding;

// Copies `line` into `buffer`, cut where it does not fit.
void copy_line(char (&buffer)[LEFT_LINE_SIZE], const std::string& line) {
  const std::size_t size = std::min(line.size(), LEFT_LINE_SIZE - 1);
  std::memcpy(buffer, line.data(), size);
  buffer[size] = '\0';
}

// The slot that the temporary `name` in `directory` now holds, or -1 where
// none is free; `shown` is the file as messages name it, `target` the name
// of the output it is written for. Called with the ending signals held.
int register_temporary(int directory, const std::string& name, const std::string& shown, const std::string& target) {
  if (name.size() > NAME_MAX) return -1;
  for (int slot = 0; slot < MAX_TEMPORARIES; ++slot) {
    if (temporary_live[slot]) continue;
    temporary_slots[slot].directory = directory;
    std::memcpy(temporary_slots[slot].name, name.c_str(), name.size() + 1);
    const std::string stays = " is left here; it could not be removed";
    copy_line(temporary_slots[slot].left_unfinished,
              file_error(shown, "an unfinished new " + printable_name(target) + stays));
    copy_line(temporary_slots[slot].left_whole, file_error(shown, "the whole new " + printable_name(target) + stays));
    temporary_whole[slot] = 0;
    temporary_live[slot] = 1;
    return slot;
  }
  return -1;
}

void release_temporary(int* slot) {
  if (*slot >= 0) temporary_live[*slot] = 0;
  *slot = -1;
}

// The slot that the lock file `name` in `directory`, open as `fd`, now
// holds, or -1 where none is free. Called with the ending signals held.
int register_lock_file(int directory, int fd, const std::string& name) {
  if (name.size() > NAME_MAX) return -1;
  for (int slot = 0; slot < MAX_LOCK_FILES; ++slot) {
    if (lock_live[slot]) continue;
    lock_slots[slot].directory = directory;
    lock_slots[slot].fd = fd;
    std::memcpy(lock_slots[slot].name, name.c_str(), name.size() + 1);
    lock_live[slot] = 1;
    return slot;
  }
  return -1;
}

void release_lock_file(int slot) {
  if (slot >= 0) lock_live[slot] = 0;
}

}  // namespace

// The mask of the calling thread: the run's own threads are the main one,
// which takes the ending signals, and workers that block every signal.
void hold_ending_signals() {
  if (signals_held++ > 0) return;
  pthread_sigmask(SIG_BLOCK, &ending_signal_set(), &mask_before_holding);
}

void release_ending_signals() {
  if (--signals_held > 0) return;
  pthread_sigmask(SIG_SETMASK, &mask_before_holding, nullptr);
}

namespace {

// ---- Files ----

// A descriptor (-1 holds none); its close fails with EBADF where none is
// held.
struct DescriptorTraits {
  using Value = int;
  static int none() { return -1; }
  static bool close(int fd) { return ::close(fd) == 0; }
  static void close_quietly(int fd) {
    const int error = errno;
    close(fd);
    errno = error;
  }
};
using OwnedDescriptor = Owned<DescriptorTraits>;

// A file by its descriptor. Reads end at `size`; a read back of an output
// reads at its own offset, leaving the writer's alone.
class PosixFile final : public OutputFile {
 public:
  PosixFile(OwnedDescriptor fd, std::uint64_t size, bool positional = false)
      : fd_(std::move(fd)), size_(size), positional_(positional) {}
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t* count) override {
    const std::uint64_t left = size_ > position_ ? size_ - position_ : 0;
    capacity = static_cast<std::size_t>(std::min<std::uint64_t>({capacity, MAX_TRANSFER, left}));
    *count = 0;
    if (capacity == 0) return true;
    for (;;) {
      const ssize_t got =
          positional_ ? ::pread(fd(), buffer, capacity, static_cast<off_t>(position_)) : ::read(fd(), buffer, capacity);
      if (got > 0) {
        *count = static_cast<std::size_t>(got);
        position_ += *count;
        return true;
      }
      // Short of the size taken at open, the end is a file that shrank.
      if (got == 0) return size_ == UNKNOWN_SIZE || fail_with(shrank_text(size_, position_));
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
      const ssize_t put = ::writev(fd(), io_vectors_.data() + next, vectors);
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
    if (!positional_ && lseek(fd(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail(errno);
    position_ = offset;
    return true;
  }

  bool sync() override { return fsync(fd()) == 0 || fail(errno); }
  bool close() override { return fd_.close() || fail(errno); }

  std::string error_text() const override { return error_text_; }
  // The descriptor, for the identity of the file held open.
  int fd() const { return fd_.get(); }

 private:
  bool fail(int error) { return fail_with(system_text(error)); }
  bool fail_with(std::string text) {
    error_text_ = std::move(text);
    return false;
  }

  OwnedDescriptor fd_;
  std::uint64_t size_;
  bool positional_;
  std::uint64_t position_ = 0;
  std::string error_text_;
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
#if IMGFSROM_HAVE_F_SETPIPE_SZ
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

// ---- Directories ----

// Directories held open, and the places of files in them: a directory and
// a name, reached through the links that the name is.

// How a directory is opened to reach the names in it: by O_PATH, which asks
// for no right to read the directory, so that one that may be written but
// not read (mode 0333) takes new files as it takes them from the shell's
// `>`; else by O_SEARCH, which asks only for the right to search it; else,
// as POSIX has it everywhere, for reading. The *at() calls, fstat() and
// fpathconf() take any of these; fsync(), flock() and ioctl() want one
// opened for reading (directory_for_reading()).
#if IMGFSROM_HAVE_O_PATH
constexpr int DIRECTORY_REACH = O_PATH;
#elif defined(O_SEARCH)
constexpr int DIRECTORY_REACH = O_SEARCH;
#else
constexpr int DIRECTORY_REACH = O_RDONLY;
#endif

// Opens the directory `path`, relative to the directory `at` (AT_FDCWD for
// the current one) unless it is absolute, to reach the names in it; -1 with
// errno set.
int open_directory(int at, const std::string& path) {
  return openat(at, path.c_str(), DIRECTORY_REACH | O_DIRECTORY | O_CLOEXEC);
}

// The directory open as `directory`, opened again through it for reading:
// for the calls that take no descriptor that only reaches names. -1 with
// errno set where this user may not read it (EACCES for mode 0333).
int directory_for_reading(int directory) {
  return openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Syncs the directory open as `directory` to the disk: 0, or the reason it
// could not be. Through a descriptor that fsync() refuses (EBADF, for one
// that only reaches names) the directory is opened for reading for the sync
// alone; one that this user may not read cannot be synced by them (EACCES).
int sync_directory(int directory) {
  if (fsync(directory) == 0) return 0;
  if (errno != EBADF) return errno;
  const OwnedDescriptor readable(directory_for_reading(directory));
  if (readable.get() < 0) return errno;
  return fsync(readable.get()) == 0 ? 0 : errno;
}

// Whether a second name that this run gives the file `name` in `directory`
// could be removed again: not in a sticky directory for a file of another
// user's, nor in an append-only or immutable one, where it would stay.
bool may_remove_a_second_name(int directory, const std::string& name) {
  struct stat folder;
  struct stat file;
  if (fstat(directory, &folder) != 0 || fstatat(directory, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  const uid_t user = geteuid();
  if ((folder.st_mode & S_ISVTX) != 0 && user != 0 && file.st_uid != user && folder.st_uid != user) return false;
#if IMGFSROM_HAVE_FS_IOC_GETFLAGS
  // Elsewhere, and in a directory that this user may not read, the flags
  // are not looked at: a second name there may stay.
  const OwnedDescriptor readable(directory_for_reading(directory));
  int flags = 0;
  if (readable.get() >= 0 && ioctl(readable.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
      (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0) {
    return false;
  }
#endif
  return true;
}

// The identity of a file by its status.
FileIdentity identity_of_status(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// When a file's bytes last changed, in nanoseconds since 1970.
std::int64_t modified_of_status(const struct stat& status) {
#ifdef __APPLE__
  const timespec& modified = status.st_mtimespec;
#else
  const timespec& modified = status.st_mtim;
#endif
  return static_cast<std::int64_t>(modified.tv_sec) * 1'000'000'000 + modified.tv_nsec;
}

// The name of the user `uid`, or its number where it has none.
std::string user_name(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16 * 1024);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return "user " + std::to_string(uid);
}

// What a status tells of a file. Where the file has an ACL, the group's
// mode bits are its mask, which bounds what every entry of another user or
// group grants: without their write bit, no one but the owner may write.
FileFacts facts_of_status(const struct stat& status) {
  FileFacts facts;
  facts.exists = true;
  facts.regular = S_ISREG(status.st_mode);
  facts.owned_by_user = status.st_uid == geteuid();
  facts.others_may_write = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  facts.links = static_cast<std::uint64_t>(status.st_nlink);
  facts.size = static_cast<std::uint64_t>(status.st_size);
  facts.modified = modified_of_status(status);
  if (!facts.owned_by_user) facts.owner = user_name(status.st_uid);
  return facts;
}

// A directory by its descriptor, which it owns.
class PosixDirectory final : public Directory {
 public:
  PosixDirectory(OwnedDescriptor fd, std::string shown_directory)
      : fd_(std::move(fd)), shown_directory_(std::move(shown_directory)) {}
  PosixDirectory(const PosixDirectory&) = delete;
  PosixDirectory& operator=(const PosixDirectory&) = delete;

  int fd() const { return fd_.get(); }
  const std::string& shown_directory() const { return shown_directory_; }

  FileIdentity identity() const override {
    struct stat status;
    return fstat(fd(), &status) == 0 ? identity_of_status(status) : FileIdentity();
  }
  std::string shown(const std::string& name) const override { return shown_directory_ + name; }
  std::size_t longest_name() const override {
    const long longest = fpathconf(fd(), _PC_NAME_MAX);
    return longest > 0 ? static_cast<std::size_t>(longest) : NAME_MAX;
  }

  bool identity_of(const std::string& name, FileIdentity* identity) override {
    struct stat status;
    *identity = {};
    if (fstatat(fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
      *identity = identity_of_status(status);
      return true;
    }
    return errno == ENOENT || fail(errno);
  }

  bool facts_of(const std::string& name, FileFacts* facts) override {
    struct stat status;
    *facts = {};
    if (fstatat(fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
      *facts = facts_of_status(status);
      return true;
    }
    return errno == ENOENT || fail(errno);
  }

  std::unique_ptr<File> open_file(const std::string& name, FileFacts* facts) override {
    *facts = {};
    OwnedDescriptor file(openat(fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status;
    if (file.get() < 0 || fstat(file.get(), &status) != 0) {
      facts->exists = errno != ENOENT;
      fail(errno);
      return nullptr;
    }
    *facts = facts_of_status(status);
    // Whether the file system keeps a file's mode: taking the write bits of
    // the group and others away from a file of the user's own changes
    // nothing that the user could not change back, and where they stay, it
    // gives every file the mode of its mount.
    if (facts->regular && facts->owned_by_user && facts->others_may_write &&
        fchmod(file.get(), status.st_mode & 07755 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) == 0 &&
        fstat(file.get(), &status) == 0) {
      facts->rights_kept = (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    }
    return std::make_unique<PosixFile>(std::move(file), facts->regular ? facts->size : 0);
  }

  std::unique_ptr<File> create_file(const std::string& name) override {
    OwnedDescriptor file(
        openat(fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (file.get() < 0) {
      fail(errno);
      return nullptr;
    }
    return std::make_unique<PosixFile>(std::move(file), 0);
  }

  bool rename(const std::string& from, const std::string& to) override {
    return renameat(fd(), from.c_str(), fd(), to.c_str()) == 0 || fail(errno);
  }

  bool remove(const std::string& name) override {
    return unlinkat(fd(), name.c_str(), 0) == 0 || errno == ENOENT || fail(errno);
  }

  bool names_stay() const override {
#if IMGFSROM_HAVE_FS_IOC_GETFLAGS
    // A directory that this user may not read is not looked at.
    const OwnedDescriptor readable(directory_for_reading(fd()));
    int flags = 0;
    return readable.get() >= 0 && ioctl(readable.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
           (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
#else
    // Elsewhere the flags are not looked at: a record there may stay.
    return false;
#endif
  }

  bool names_starting_with(const std::string& prefix, std::vector<std::string>* names) override {
    OwnedDescriptor listed(openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listed.get() < 0) return fail(errno);
    // The stream takes the descriptor over, and closedir() closes it.
    DIR* const directory = fdopendir(listed.get());
    if (directory == nullptr) return fail(errno);
    listed.release();
    while (const dirent* entry = readdir(directory)) {
      if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) names->push_back(entry->d_name);
    }
    closedir(directory);
    return true;
  }

  bool sync() override {
    // A file system whose directories cannot be synced keeps their names
    // its own way.
    const int error = sync_directory(fd());
    return error == 0 || error == EINVAL || fail(error);
  }

  std::string error_text() const override {
    return system_text(error_);
  }

 private:
  bool fail(int error) {
    error_ = error;
    return false;
  }

  OwnedDescriptor fd_;
  std::string shown_directory_;
  int error_ = 0;
};

// Where an output's file lies: its directory, open to reach the names in it
// (see DIRECTORY_REACH), and its name there; and how messages name that
// directory, with its separator at the end (empty for the current
// directory).
struct Place {
  OwnedDescriptor directory;
  std::string name;
  std::string shown_directory;
};

// The directory of a Place, which it takes over.
std::unique_ptr<PosixDirectory> directory_of_place(Place* place) {
  const std::string& shown = place->shown_directory;
  return std::make_unique<PosixDirectory>(std::move(place->directory), shown);
}

// The directory that holds `path` as named, opened relative to the current
// directory as the path is given (never as an absolute path made from it,
// which may pass through a directory that this user may not search, or be
// longer than PATH_MAX), and the name there.
bool place_as_named(const std::string& path, Place* place, std::string* error_text) {
  const std::size_t slash = path.rfind('/');
  place->name = slash == std::string::npos ? path : path.substr(slash + 1);
  place->shown_directory = directory_part(path);
  if (place->name.empty() || place->name == "." || place->name == "..") {
    *error_text = system_text(EISDIR);
    return false;
  }
  place->directory.reset(open_directory(AT_FDCWD, directory_as_named(path)));
  if (place->directory.get() < 0) {
    *error_text = system_text(errno);
    return false;
  }
  // Where the file system does not say (or the call takes no descriptor
  // that only reaches names), the system's own limit holds.
  const long longest = fpathconf(place->directory.get(), _PC_NAME_MAX);
  const std::size_t limit = longest > 0 ? static_cast<std::size_t>(longest) : NAME_MAX;
  if (place->name.size() > limit) {
    place->directory.reset();
    *error_text = system_text(ENAMETOOLONG);
    return false;
  }
  return true;
}

// Follows the symbolic link that `place` names, one step: `place` becomes the
// place of what the link holds, relative to the link's own directory, and
// `reached` (how messages name the directory) takes the directory part of
// it. False, with *error, where it cannot (EINVAL: the name is no link).
bool follow_link(Place* place, std::string* reached, int* error) {
  char held[PATH_MAX + 1];
  const ssize_t length = readlinkat(place->directory.get(), place->name.c_str(), held, sizeof held);
  if (length < 0 || static_cast<std::size_t>(length) == sizeof held) {
    *error = length < 0 ? errno : ENAMETOOLONG;
    return false;
  }
  const std::string target(held, static_cast<std::size_t>(length));
  const std::string part = directory_part(target);
  place->name = target.substr(part.size());
  if (part.empty()) return true;
  const int next = open_directory(place->directory.get(), part);
  if (next < 0) {
    *error = errno;
    return false;
  }
  place->directory.reset(next);
  *reached = part[0] == '/' ? part : *reached + part;
  return true;
}

// The directory and name of the file open as `fd`, which `path` reached: the
// directory of `path` as named, and from there, through each symbolic link
// that the name is, the directory part of what the link holds, relative to
// the link's own directory, up to MAX_LINKS links; the name it ends at has
// to hold the very file open as `fd`. Each name is looked up once, so that
// the identity checked is that of what the returned directory and name
// hold. Messages name the directory as `path` does where that is the one,
// else as the links reach it from there (`sub/../elsewhere/`), or as an
// absolute link names it.
bool place_of(int fd, const std::string& path, Place* place, std::string* error_text) {
  if (!place_as_named(path, place, error_text)) return false;
  const auto fail = [&](std::string text) {
    place->directory.reset();
    *error_text = std::move(text);
    return false;
  };
  struct stat as_named;
  struct stat opened;
  if (fstat(place->directory.get(), &as_named) != 0 || fstat(fd, &opened) != 0) return fail(system_text(errno));
  std::string reached = place->shown_directory;
  for (int links = 0;; ++links) {
    struct stat named;
    if (fstatat(place->directory.get(), place->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) break;
    if (!S_ISLNK(named.st_mode)) {
      if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) break;
      struct stat holder;
      if (fstat(place->directory.get(), &holder) != 0) return fail(system_text(errno));
      const bool same = holder.st_dev == as_named.st_dev && holder.st_ino == as_named.st_ino;
      if (!same) place->shown_directory = reached;
      return true;
    }
    if (links == MAX_LINKS) return fail(system_text(ELOOP));
    int error = 0;
    if (!follow_link(place, &reached, &error)) {
      // One that is no link now was replaced since it was looked at.
      if (error == EINVAL) break;
      return fail(system_text(error));
    }
  }
  return fail("the file was moved or removed while it was opened");
}

// Where the file that `path` names really is: the directory and name that
// the symbolic links of its last part lead to, each link read relative to
// the directory that holds it, up to MAX_LINKS; a link to no file leads where
// its file would be made. Messages name that directory as it is reached.
bool place_in_effect(const std::string& path, Place* place, std::string* error_text) {
  if (!place_as_named(path, place, error_text)) return false;
  std::string reached = place->shown_directory;
  for (int links = 0;; ++links) {
    struct stat status;
    if (fstatat(place->directory.get(), place->name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(status.st_mode)) {
      break;
    }
    int error = ELOOP;
    if (links == MAX_LINKS || !follow_link(place, &reached, &error)) {
      place->directory.reset();
      *error_text = system_text(error);
      return false;
    }
  }
  place->shown_directory = reached;
  return true;
}

// The directory of a Place as messages name it: "." for the current one,
// else without its separator at the end.
std::string directory_named(const Place& place) {
  const std::string& shown = place.shown_directory;
  if (shown.empty()) return ".";
  const std::size_t end = shown.find_last_not_of('/');
  return end == std::string::npos ? "/" : shown.substr(0, end + 1);
}

// ---- Rights ----

// The mode that the new file of a replaced target is made with, until it
// gets the old file's.
constexpr mode_t REPLACING_MODE = 0600;

#if IMGFSROM_HAVE_LINUX_XATTR
// The extended attribute that holds a file's ACL.
constexpr char ACCESS_ACL[] = "system.posix_acl_access";
#endif

// An extended attribute of a file: its name and its value.
struct Attribute {
  std::string name;
  std::vector<char> value;
};

// What a replaced file's successor is given of the old one's rights, kept
// for once its bytes are written: its permission bits and its extended
// attributes but the ACL.
struct Rights {
  mode_t mode = 0;
  // The file system decides its files' rights itself (FAT, exFAT): the new
  // file's owner is not the user who made it, or its mode is not within the
  // one it was made with.
  bool set_by_file_system = false;
  std::vector<Attribute> attributes;
};

// Whether `error` says that the file system cannot hold what was asked at
// all.
bool cannot_hold(int error) {
#if ENOTSUP != EOPNOTSUPP
  if (error == ENOTSUP) return true;
#endif
  return error == ENOSYS || error == EOPNOTSUPP;
}

std::string rights_text(int error) {
  return "its rights cannot be given to a new file (" + system_text(error) + ")";
}

#if IMGFSROM_HAVE_LINUX_XATTR
std::string attribute_text(const std::string& name, int error) {
  return "its extended attribute " + printable_name(name) + " cannot be given to a new file (" + system_text(error) +
         ")";
}
#endif

// The extended attributes of the file open as `fd`; none where the file
// system has none. False, with the reason in *error, where they cannot be
// read.
//
// Only Linux's calls are used. Where they are missing (macOS, whose calls
// take a position and options, and the BSDs, whose extattr_* calls name
// attributes by namespace), a replaced file keeps its owner, group and
// permission bits, but neither its extended attributes nor its ACL.
bool read_attributes(int fd, std::vector<Attribute>* attributes, int* error) {
#if IMGFSROM_HAVE_LINUX_XATTR
  const ssize_t listed = flistxattr(fd, nullptr, 0);
  if (listed < 0 && cannot_hold(errno)) return true;
  std::vector<char> names(listed < 0 ? 0 : static_cast<std::size_t>(listed) + 1);
  const ssize_t size = listed < 0 ? -1 : flistxattr(fd, names.data(), names.size());
  if (size < 0) {
    *error = errno;
    return false;
  }
  for (std::size_t at = 0; at < static_cast<std::size_t>(size); at += std::strlen(names.data() + at) + 1) {
    Attribute attribute{names.data() + at, {}};
    const ssize_t length = fgetxattr(fd, attribute.name.c_str(), nullptr, 0);
    // One removed since it was listed is not there to keep.
    if (length < 0 && errno == ENODATA) continue;
    attribute.value.resize(length < 0 ? 0 : static_cast<std::size_t>(length) + 1);
    const ssize_t got =
        length < 0 ? -1 : fgetxattr(fd, attribute.name.c_str(), attribute.value.data(), attribute.value.size());
    if (got < 0) {
      *error = errno;
      return false;
    }
    attribute.value.resize(static_cast<std::size_t>(got));
    attributes->push_back(std::move(attribute));
  }
#else
  (void)fd;
  (void)attributes;
  (void)error;
#endif
  return true;
}

#if IMGFSROM_HAVE_LINUX_XATTR
// Whether the file open as `fd` holds `attribute` with its value.
bool holds_attribute(int fd, const Attribute& attribute) {
  std::vector<char> value(attribute.value.size() + 1);
  const ssize_t got = fgetxattr(fd, attribute.name.c_str(), value.data(), value.size());
  return got >= 0 && static_cast<std::size_t>(got) == attribute.value.size() &&
         std::equal(attribute.value.begin(), attribute.value.end(), value.begin());
}
#endif

// Gives the file open as `to` each of the attributes that it does not hold
// already. The labels that the system itself gives a file (security.,
// trusted.) are its to give: one that this user may not set, or that the
// file system cannot hold, is passed over, and taken off the list. False,
// with the line's reason in *reason, where another cannot be given.
bool give_attributes(int to, std::vector<Attribute>* attributes, std::string* reason) {
#if IMGFSROM_HAVE_LINUX_XATTR
  for (auto attribute = attributes->begin(); attribute != attributes->end();) {
    if (holds_attribute(to, *attribute) ||
        fsetxattr(to, attribute->name.c_str(), attribute->value.data(), attribute->value.size(), 0) == 0) {
      ++attribute;
      continue;
    }
    const int error = errno;
    const std::string& name = attribute->name;
    const bool systems_own = name.compare(0, 9, "security.") == 0 || name.compare(0, 8, "trusted.") == 0;
    if (!(systems_own && (error == EPERM || error == EACCES || cannot_hold(error)))) {
      *reason = attribute_text(name, error);
      return false;
    }
    attribute = attributes->erase(attribute);
  }
#else
  (void)to;
  (void)attributes;
  (void)reason;
#endif
  return true;
}

// Gives the file open as `to` the permission bits `mode` where it has
// others. A file system that cannot hold them does without: one that has no
// such call, and one that decides its files' rights itself and refuses them.
bool give_mode(int to, const Rights& rights, int* error) {
  struct stat now;
  if (fstat(to, &now) != 0) {
    *error = errno;
    return false;
  }
  if ((now.st_mode & 07777) == rights.mode || fchmod(to, rights.mode) == 0) return true;
  if (cannot_hold(errno) || (errno == EPERM && rights.set_by_file_system)) return true;
  *error = errno;
  return false;
}

// Gives the file open as `to` the owner and group of `old` where they
// differ and the system allows (at least the group, where only that is
// allowed); else it stays the user's own, in the user's group.
void give_owner(int to, const struct stat& old, const struct stat& made) {
  const auto any_user = static_cast<uid_t>(-1);
  const auto any_group = static_cast<gid_t>(-1);
  const uid_t user = made.st_uid != old.st_uid ? old.st_uid : any_user;
  const gid_t group = made.st_gid != old.st_gid ? old.st_gid : any_group;
  if (user == any_user && group == any_group) return;
  if (fchown(to, user, group) != 0 && user != any_user && group != any_group && fchown(to, any_user, group) != 0) {
    // Neither: the file stays the user's own.
  }
}

// Gives the new file `to`, made with REPLACING_MODE, what the old file
// `from` carries, and changes only what differs: its owner and group, its
// ACL (or none, where a default ACL of the directory gave the new file one
// that the old did not have), its permission bits and its other extended
// attributes. *rights keeps what a write may take away again. The line's
// reason, or empty where all was given.
std::string keep_rights(int from, int to, Rights* rights) {
  struct stat old;
  struct stat made;
  if (fstat(from, &old) != 0 || fstat(to, &made) != 0) return rights_text(errno);
  rights->mode = old.st_mode & 07777;
  rights->set_by_file_system = made.st_uid != geteuid() || (made.st_mode & 07777 & ~REPLACING_MODE) != 0;
  give_owner(to, old, made);
  int error = 0;
  std::vector<Attribute> attributes;
  if (!read_attributes(from, &attributes, &error)) return rights_text(error);
#if IMGFSROM_HAVE_LINUX_XATTR
  // The ACL before the permission bits, whose group bits are its mask.
  const auto acl = std::find_if(attributes.begin(), attributes.end(),
                                [](const Attribute& attribute) { return attribute.name == ACCESS_ACL; });
  if (acl == attributes.end()) {
    if (fgetxattr(to, ACCESS_ACL, nullptr, 0) >= 0 && fremovexattr(to, ACCESS_ACL) != 0 && errno != ENODATA) {
      return rights_text(errno);
    }
  } else {
    if (!holds_attribute(to, *acl) && fsetxattr(to, ACCESS_ACL, acl->value.data(), acl->value.size(), 0) != 0) {
      return "its ACL cannot be given to a new file (" + system_text(errno) + ")";
    }
    attributes.erase(acl);
  }
#endif
  if (!give_mode(to, *rights, &error)) return rights_text(error);
  // The others now, so that one that the new file cannot get refuses the
  // run before anything is written; what the write takes away comes again.
  rights->attributes = std::move(attributes);
  std::string reason;
  if (!give_attributes(to, &rights->attributes, &reason)) return reason;
  return {};
}

// Gives the new file again what its first write may have taken away: the
// set-user-ID and set-group-ID bits (for a user without CAP_FSETID) and
// security.capability, which the system drops when a file is written.
std::string keep_rights_after_writing(int to, Rights* rights) {
  int error = 0;
  if (!give_mode(to, *rights, &error)) return rights_text(error);
  std::string reason;
  if (!give_attributes(to, &rights->attributes, &reason)) return reason;
  return {};
}

// ---- Outputs ----

#if IMGFSROM_HAVE_RENAMEAT2
// Whether `error` says that the file system cannot do what was asked in one
// step, rather than that it refused.
bool cannot_do_it_at_all(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}
#endif

// Renames `from` to `to` in `directory` unless `to` exists (false, with
// errno EEXIST), in one step: by renameat2() where the system and the file
// system can; else, where the file system has hard links, by a link, which
// fails where `to` exists, and the removal of the first name (only where
// that name can be seen to be removable again: in an append-only directory
// the target would hold the new file after a failure). Only where it can do
// neither (FAT, exFAT; a system whose directories' flags are not looked at)
// is it a look that finds no `to` and then a rename, which a file made in
// between by another program would lose.
bool rename_without_replacing(int directory, const char* from, const char* to) {
#if IMGFSROM_HAVE_RENAMEAT2
  if (renameat2(directory, from, directory, to, RENAME_NOREPLACE) == 0) return true;
  if (!cannot_do_it_at_all(errno)) return false;
#endif
#if IMGFSROM_HAVE_FS_IOC_GETFLAGS
  // Only where a directory's flags are seen can it be known that the first
  // name may be removed again.
  if (may_remove_a_second_name(directory, from)) {
    if (linkat(directory, from, directory, to, 0) == 0) {
      if (unlinkat(directory, from, 0) == 0) return true;
      const int error = errno;
      // Where even the new name cannot go again, the file has both names,
      // and `to` holds it whole: the first name is left for the next run,
      // which removes the partial files beside `to`.
      if (unlinkat(directory, to, 0) != 0) return true;
      errno = error;
      return false;
    }
    if (errno == EEXIST || errno == ENOENT) return false;
  }
#endif
  struct stat status;
  if (fstatat(directory, to, &status, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  if (errno != ENOENT) return false;
  return renameat(directory, from, directory, to) == 0;
}

// The name of an output's temporary file, which holds its new bytes.
std::string temporary_name(int directory, const std::string& target) {
  return name_beside(directory, target, PARTIAL_OUTPUT_MARK);
}

// Makes a new temporary file for the output `given` in `place`, with `mode`
// (which the umask and the directory's default ACL then narrow, as for any
// new file), registered for removal by an ending signal. None (-1), with
// errno set, where none can be made.
OwnedDescriptor make_temporary(const Place& place, const std::string& given, mode_t mode, std::string* name,
                               int* slot) {
  handle_ending_signals();
  const int directory = place.directory.get();
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = temporary_name(directory, place.name);
    // A signal between making the file and registering it would leave it.
    hold_ending_signals();
    OwnedDescriptor fd(openat(directory, name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode));
    const int error = errno;
    if (fd.get() >= 0) *slot = register_temporary(directory, *name, place.shown_directory + *name, given);
    release_ending_signals();
    if (fd.get() >= 0) return fd;
    if (error != EEXIST) {
      errno = error;
      return OwnedDescriptor();
    }
  }
  errno = EEXIST;
  return OwnedDescriptor();
}

// How an output's old file was kept when its new one took the target's name.
enum class KeptBy {
  nothing,      // the target held no file
  link,         // a second name of its own, and then a rename over the target
  swap,         // the two names swapped in one step, and then the old one renamed to its mark
  moving_aside  // renamed to its mark first, so that for a moment the target's name held no file
};

// The steps that put an output written to a temporary file beside its
// target in the target's place. Where the file system has hard links, the
// old file gets a second name of its own and the new one is renamed over the
// target in one step; where it can only swap two names, the two are swapped
// and the old file then takes its mark; where it can neither (FAT, some FUSE
// file systems, systems without renameat2), the old file is moved aside and
// the new one renamed in, and the record of the commit covers the moment
// between. Every new file is synced before it takes the target's name, and
// the directory after.
//
// A file made through a symbolic link to no file is written beside the name
// that the link gives, as any new file, and takes that name once whole.
class PosixReplacement final : public Replacement {
 public:
  // `old` is the status of the target's old file, or null where it held
  // none.
  PosixReplacement(OwnedDescriptor fd, std::unique_ptr<PosixDirectory> directory, std::string target,
                   std::string temporary, const struct stat* old, int slot)
      : file_(std::move(fd), UNKNOWN_SIZE),
        directory_(std::move(directory)),
        target_(std::move(target)),
        temporary_(std::move(temporary)),
        old_file_(old != nullptr ? identity_of_status(*old) : FileIdentity()),
        old_facts_(old != nullptr ? facts_of_status(*old) : FileFacts()),
        slot_(slot) {
    struct stat status;
    if (fstat(file_.fd(), &status) == 0) new_file_ = identity_of_status(status);
    if (old_file_.known()) kept_ = unused_name_beside(OLD_FILE_MARK);
  }
  ~PosixReplacement() override { release_temporary(&slot_); }

  // Gives the new file the rights of the old one, open as `old`.
  bool keep_rights_of(int old) {
    rights_ = std::make_unique<Rights>();
    const std::string reason = keep_rights(old, file_.fd(), rights_.get());
    return reason.empty() || fail_with(reason);
  }

  File& new_file() override { return file_; }

  bool finish() override {
    if (rights_) {
      const std::string reason = keep_rights_after_writing(file_.fd(), rights_.get());
      if (!reason.empty()) return close_after(reason);
    }
    // The bytes are on the disk before the name: a power cut leaves the old
    // file or no file, never one that is cut short.
    if (fsync(file_.fd()) != 0) return close_after(system_text(errno));
    if (!file_.close()) return fail_with(file_.error_text());
    if (slot_ >= 0) temporary_whole[slot_] = 1;
    return true;
  }

  std::unique_ptr<File> read_back() override {
    OwnedDescriptor copy(fcntl(file_.fd(), F_DUPFD_CLOEXEC, 3));
    struct stat status;
    if (copy.get() < 0 || fstat(copy.get(), &status) != 0) return nullptr;
    return std::make_unique<PosixFile>(std::move(copy), static_cast<std::uint64_t>(status.st_size), true);
  }

  bool put_in_place() override {
    if (old_file_.known()) {
      // The target's name holds the old file or the new one at every
      // instant: the old file gets a second name of its own, and the new
      // one takes the target's name in one step.
      if (keep_old_file_by_link()) {
        if (renameat(dir(), temporary_.c_str(), dir(), target_.c_str()) == 0) return placed(KeptBy::link);
        const int error = errno;
        if (unlinkat(dir(), kept_.c_str(), 0) != 0) {
          const std::string stays = system_text(errno);
          return fail_with(system_text(error) + "; " + printable_name(directory_->shown(kept_)) +
                           ", a second name of the old " + printable_name(target_) + ", could not be removed (" +
                           stays + ")");
        }
        return fail(error);
      }
      // Without hard links (FAT, exFAT, some FUSE file systems; a file of
      // another user's where the kernel guards links), the two names are
      // swapped in one step, and the old file then takes its mark.
      if (errno != ENOENT) {
#if IMGFSROM_HAVE_RENAMEAT2
        if (renameat2(dir(), temporary_.c_str(), dir(), target_.c_str(), RENAME_EXCHANGE) == 0) {
          placed(KeptBy::swap);
          // Where the mark cannot be given, the old file stays whole under
          // the temporary name.
          if (!rename_without_replacing(dir(), temporary_.c_str(), kept_.c_str())) kept_ = temporary_;
          return true;
        }
        if (!cannot_do_it_at_all(errno) && errno != ENOENT) return fail(errno);
#endif
        // Neither: the old file is moved aside first, and for a moment the
        // target's name holds no file.
        if (rename_without_replacing(dir(), target_.c_str(), kept_.c_str())) {
          kept_by_ = KeptBy::moving_aside;
        } else if (errno != ENOENT) {
          return fail(errno);
        }
      }
      // Else the old file has gone meanwhile: the new one is simply put
      // there.
    }
    // A file that has taken the target's name meanwhile is not replaced
    // unseen.
    if (!rename_without_replacing(dir(), temporary_.c_str(), target_.c_str())) {
      const int error = errno;
      // The old file goes back; where it cannot, it stays whole under its
      // mark, which backup_name() names.
      if (kept_by_ != KeptBy::moving_aside || renameat(dir(), kept_.c_str(), dir(), target_.c_str()) == 0) {
        kept_by_ = KeptBy::nothing;
      }
      return fail(error);
    }
    return placed(kept_by_);
  }

  bool put_old_back() override {
    switch (kept_by_) {
      case KeptBy::nothing:
        // The target held no file: the new one goes, if it is still there.
        return remove_if_it_holds(target_, new_file_);
      case KeptBy::swap:
#if IMGFSROM_HAVE_RENAMEAT2
        // Only a swap whose mark failed keeps the old file under the
        // temporary name, and a second swap puts it back.
        if (kept_ == temporary_) {
          return renameat2(dir(), temporary_.c_str(), dir(), target_.c_str(), RENAME_EXCHANGE) == 0 || fail(errno);
        }
#endif
        [[fallthrough]];
      case KeptBy::link:
      case KeptBy::moving_aside:
        // Renamed over the target, the old file takes the new one's place.
        return renameat(dir(), kept_.c_str(), dir(), target_.c_str()) == 0 || fail(errno);
    }
    return true;
  }

  bool drop_old_file() override {
    if (kept_by_ == KeptBy::nothing) return true;
    return unlinkat(dir(), kept_.c_str(), 0) == 0 || errno == ENOENT || fail(errno);
  }

  bool remove_new_file() override {
    // Its bytes go with it; a failure to close changes nothing of that.
    if (file_.fd() >= 0) file_.close();
    const bool removed = remove_if_it_holds(temporary_, new_file_);
    release_temporary(&slot_);
    return removed;
  }

  bool sync_name() override {
    // The new name lasts through a power cut.
    return directory_->sync() || fail_with(directory_->error_text());
  }

  Directory& directory() override {
    return *directory_;
  }

  CommitEntry entry() const override {
    return commit_entry(target_, temporary_, kept_, old_facts_);
  }

  std::string backup_name() const override {
    return kept_by_ == KeptBy::nothing ? std::string() : directory_->shown(kept_);
  }
  std::string temporary_file() const override {
    return directory_->shown(temporary_);
  }
  std::string error_text() const override {
    return error_text_;
  }

 private:
  int dir() const {
    return directory_->fd();
  }

  bool fail(int error) {
    return fail_with(system_text(error));
  }
  bool fail_with(std::string text) {
    error_text_ = std::move(text);
    return false;
  }
  // Closes the file after a failure whose reason is `reason`, which stays
  // the reason.
  bool close_after(const std::string& reason) {
    file_.close();
    return fail_with(reason);
  }

  // The new file has the target's name: the ending signals no longer
  // remove it.
  bool placed(KeptBy kept_by) {
    kept_by_ = kept_by;
    release_temporary(&slot_);
    return true;
  }

  // Removes `name` where it holds the file `identity`; true where it holds
  // none.
  bool remove_if_it_holds(const std::string& name, const FileIdentity& identity) {
    struct stat status;
    if (fstatat(dir(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT || fail(errno);
    if (identity_of_status(status) != identity) return true;
    return unlinkat(dir(), name.c_str(), 0) == 0 || errno == ENOENT || fail(errno);
  }

  // A name beside the target with `mark` that holds no file now.
  std::string unused_name_beside(const char* mark) const {
    std::string name;
    struct stat status;
    for (int attempt = 0; attempt < 100; ++attempt) {
      name = name_beside(dir(), target_, mark);
      if (fstatat(dir(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) break;
    }
    return name;
  }

  // Gives the old file a second name of its own, beside it: false, with
  // errno set, where the file system or the kernel allows no hard link.
  bool keep_old_file_by_link() {
    if (!may_remove_a_second_name(dir(), target_)) {
      errno = EPERM;
      return false;
    }
    return linkat(dir(), target_.c_str(), dir(), kept_.c_str(), 0) == 0;
  }

  PosixFile file_;
  std::unique_ptr<PosixDirectory> directory_;
  std::string target_;     // its name in the directory
  std::string temporary_;  // the new file's name there until it is put in place
  std::string kept_;       // where the old file is kept once the new one is in place; empty where none
  FileIdentity new_file_;
  FileIdentity old_file_;  // none where the target held no file
  FileFacts old_facts_;
  KeptBy kept_by_ = KeptBy::nothing;
  int slot_;                        // among the temporaries that a signal removes
  std::unique_ptr<Rights> rights_;  // of the old file, for a replaced one
  std::string error_text_;
};

// ---- The lock of the files a run reads and writes ----

// Gives the lock file `fd`, just made, the rights of those who may write its
// directory, whose status is `status`, and the directory's group, each only
// where the file has not got it already. Neither
// is needed for the lock itself, and the file is never wider than 0600
// without them: where a file system keeps one owner or one mode for all its
// files, or the user is not in the directory's group, the file stays as it
// was made.
void give_lock_file_rights(int fd, const struct stat& status) {
  struct stat made;
  if (fstat(fd, &made) != 0) return;
  if (made.st_gid != status.st_gid && fchown(fd, static_cast<uid_t>(-1), status.st_gid) != 0) {
    // The file keeps the user's group.
  }
  const mode_t group = (status.st_mode & S_IWGRP) != 0 ? S_IRGRP | S_IWGRP : 0;
  const mode_t others = (status.st_mode & S_IWOTH) != 0 ? S_IROTH | S_IWOTH : 0;
  const mode_t wanted = S_IRUSR | S_IWUSR | group | others;
  if ((made.st_mode & 07777) != wanted && fchmod(fd, wanted) != 0) {
    // The file keeps the rights it was made with, 0600 narrowed by the umask.
  }
}

// Where the lock of a directory's files is kept: a directory held open and
// the lock file's name there, as messages show it too.
struct LockHome {
  OwnedDescriptor directory;
  std::string name;
  std::string shown;
  bool private_place = false;  // a directory of the user's own, not the one locked
};

// A directory of the user's own, which no one else may write: the runtime
// directory that the login gave the user, else the home directory, else one
// made for this in the system's place for temporary files. None (-1) where
// none can be had. Found once for the process.
int private_directory() {
  static const int found = [] {
    const auto own = [](const std::string& path) {
      OwnedDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat status;
      if (fd.get() < 0 || fstat(fd.get(), &status) != 0 || status.st_uid != geteuid() ||
          (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return -1;
      }
      return fd.release();
    };
    for (const char* variable : {"XDG_RUNTIME_DIR", "HOME"}) {
      const char* const path = std::getenv(variable);
      if (path == nullptr || path[0] != '/') continue;
      const int fd = own(path);
      if (fd >= 0) return fd;
    }
    const char* const temporary = std::getenv("TMPDIR");
    const std::string made = std::string(temporary != nullptr && temporary[0] == '/' ? temporary : "/tmp") +
                             "/imgfsrom-" + std::to_string(geteuid());
    if (mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    // A directory of that name that another user made, or a link, is
    // refused by own().
    struct stat link;
    if (lstat(made.c_str(), &link) != 0 || !S_ISDIR(link.st_mode)) return -1;
    return own(made);
  }();
  return found;
}

// Where the lock of the files in the directory `directory`, whose status
// is `status` and which messages show as `shown`, is kept. In a directory
// where others may make files but not remove or rename this user's (the
// sticky bit, as in /tmp), they cannot touch this user's files anyway, and
// a lock file there could be held or planted by them: the runs of this user
// exclude each other through a lock file of the user's own, named after the
// directory's device and inode. Elsewhere the lock file is in the directory
// itself, shared with everyone who may write there.
bool lock_home_of(int directory, const struct stat& status, const std::string& shown, LockHome* home) {
  const bool shared = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (shared && (status.st_mode & S_ISVTX) != 0 && private_directory() >= 0) {
    home->directory.reset(open_directory(private_directory(), "."));
    home->name =
        std::string(LOCK_FILE_NAME) + "-" + std::to_string(status.st_dev) + "-" + std::to_string(status.st_ino);
    home->shown = home->name;
    home->private_place = true;
    return home->directory.get() >= 0;
  }
  home->directory.reset(open_directory(directory, "."));
  home->name = LOCK_FILE_NAME;
  home->shown = shown == "/" ? shown + LOCK_FILE_NAME : shown + "/" + LOCK_FILE_NAME;
  return home->directory.get() >= 0;
}

// The lock file of `home`, opened for reading and writing, and made where
// there is none, for the directory whose status is `status`. In the
// directory itself it gets the rights of those who may write the directory
// (its owner, and its group and others where they may write it), so that a
// user who may not write there can neither make it nor open it, and so
// never holds a byte of it; and the directory's group where the user is in
// it. One that this user cannot open there, or that is no regular file, was
// not made by a run for them: where they may remove it (no sticky bit), it
// goes and another is made. None (-1) where it cannot be opened, with
// *error the reason (ENOTSUP where it is not a regular file).
OwnedDescriptor open_lock_file(const LockHome& home, const struct stat& status, int* error) {
  constexpr int FLAGS = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const int directory = home.directory.get();
  const char* const name = home.name.c_str();
  OwnedDescriptor fd;
  // Made with O_EXCL, so that only the run that made it sets its rights; a
  // lock file removed between the two opens is made again.
  for (int tries = 0; fd.get() < 0 && tries < 8; ++tries) {
    fd.reset(openat(directory, name, FLAGS | O_CREAT | O_EXCL, 0600));
    if (fd.get() >= 0) {
      if (!home.private_place) give_lock_file_rights(fd.get(), status);
      break;
    }
    if (errno != EEXIST) break;
    fd.reset(openat(directory, name, FLAGS));
    struct stat opened;
    const bool usable = fd.get() >= 0 && fstat(fd.get(), &opened) == 0 && S_ISREG(opened.st_mode);
    if (usable) break;
    const int refused = fd.get() >= 0 ? ENOTSUP : errno;
    fd.reset();
    if (refused == ENOENT) continue;
    const bool removable = home.private_place || (status.st_mode & S_ISVTX) == 0;
    if (!removable || (refused != EACCES && refused != ELOOP && refused != ENOTSUP && refused != ENXIO) ||
        unlinkat(directory, name, 0) != 0) {
      errno = refused;
      break;
    }
  }
  if (fd.get() < 0) *error = errno;
  return fd;
}

// A lock file that this process has open, in its home.
struct OpenLockFile {
  LockHome home;
  OwnedDescriptor fd;
  int slot = -1;  // among those that an ending signal removes

  OpenLockFile() = default;
  OpenLockFile(OpenLockFile&&) = default;
  ~OpenLockFile() { release_lock_file(slot); }
};

// The lock files that this process has open, one for each directory by its
// device and inode. POSIX record locks are the process's, and closing any
// descriptor of a file lets go of every lock that the process holds on it,
// so a lock file is opened once, and closed only where its run was the last
// to hold it and removed it, or it was removed by another. Any thread may
// call; the threads of one process share their locks.
class LockFiles {
 public:
  // The lock file's descriptor for the directory `directory`, shown as
  // `shown`, or -1 with *error the reason; *home_shown is the lock file as
  // messages show it.
  int of(int directory, const struct stat& status, const std::string& shown, std::string* home_shown, int* error) {
    const std::lock_guard<std::mutex> guard(mutex_);
    const auto key = std::make_pair(status.st_dev, status.st_ino);
    const auto known = open_.find(key);
    if (known != open_.end()) {
      *home_shown = known->second.home.shown;
      return known->second.fd.get();
    }
    OpenLockFile opened;
    if (!lock_home_of(directory, status, shown, &opened.home)) {
      *error = errno;
      return -1;
    }
    // A signal between making the file and registering it would leave it.
    handle_ending_signals();
    hold_ending_signals();
    opened.fd = open_lock_file(opened.home, status, error);
    if (opened.fd.get() < 0) {
      release_ending_signals();
      return -1;
    }
    *home_shown = opened.home.shown;
    OpenLockFile& held = open_.emplace(key, std::move(opened)).first->second;
    held.slot = register_lock_file(held.home.directory.get(), held.fd.get(), held.home.name);
    release_ending_signals();
    return held.fd.get();
  }

  // Whether the lock file `fd` is still the one that its name holds; where
  // it is not, it is closed, and so lets go of every byte that this process
  // held of it.
  bool check(int fd) {
    const std::lock_guard<std::mutex> guard(mutex_);
    for (auto at = open_.begin(); at != open_.end(); ++at) {
      if (at->second.fd.get() != fd) continue;
      if (names_the_file(at->second.home.directory.get(), at->second.home.name.c_str(), fd)) return true;
      open_.erase(at);
      return false;
    }
    return false;
  }

  // Lets go of the bytes `offsets` of the lock file `fd`; where no other
  // run holds any byte of it, it is removed first, while this run holds it
  // whole, so that a run that opened it before finds that it is not the one
  // named any more, and the last run leaves no lock file behind.
  void release(int fd, const std::vector<off_t>& offsets) {
    const std::lock_guard<std::mutex> guard(mutex_);
    for (auto at = open_.begin(); at != open_.end(); ++at) {
      if (at->second.fd.get() != fd) continue;
      if (remove_lock_file_if_last(at->second.home.directory.get(), at->second.home.name.c_str(), fd)) {
        open_.erase(at);  // closing it lets go of it whole
        return;
      }
      break;
    }
    for (const off_t offset : offsets) {
      struct flock unlock {};
      unlock.l_type = F_UNLCK;
      unlock.l_whence = SEEK_SET;
      unlock.l_start = offset;
      unlock.l_len = 1;
      fcntl(fd, F_SETLK, &unlock);
    }
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<dev_t, ino_t>, OpenLockFile> open_;
};

LockFiles& lock_files_of_the_process() {
  static LockFiles* const files = new LockFiles;  // never destroyed: its descriptors may last as long as the process
  return *files;
}

// The byte of a lock file that stands for one file, and whether the run
// writes that file.
struct LockedByte {
  dev_t device;
  ino_t inode;
  int fd;
  off_t offset;
  bool written;
  std::string name;       // the file's, in its directory
  std::string directory;  // as messages show it
  std::string lock_file;  // as messages show it
};

// The bytes that a run holds; let go of when destroyed, and each lock file
// removed where no other run holds any of its bytes.
class PosixFileLock final : public FileLock {
 public:
  ~PosixFileLock() override {
    std::map<int, std::vector<off_t>> by_file;
    for (const LockedByte& byte : held) by_file[byte.fd].push_back(byte.offset);
    for (const auto& [fd, offsets] : by_file) lock_files_of_the_process().release(fd, offsets);
  }
  std::vector<LockedByte> held;
};

// ---- The file system ----

class PosixFileSystem final : public FileSystem {
 public:
  std::unique_ptr<File> open_for_reading(const std::string& path, std::uint64_t* size, OpenFailure* failure) override {
    OwnedDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
      failure->no_such_file = errno == ENOENT;
      failure->text = system_text(errno);
      return nullptr;
    }
    struct stat status;
    int error = 0;
    if (fstat(fd.get(), &status) != 0) {
      error = errno;
    } else if (S_ISDIR(status.st_mode)) {
      error = EISDIR;
    } else if (size_of(fd.get(), status, size, &error)) {
      return std::make_unique<PosixFile>(std::move(fd), *size);
    }
    failure->text = system_text(error);
    return nullptr;
  }

  std::unique_ptr<OutputFile> create(const std::string& path, std::string* error_text) override {
    // Opened as `>` opens it, but neither made nor emptied: the system's
    // rules on links and rights decide what may be reached. A named pipe
    // without a reader waits for one, as `>` does.
    OwnedDescriptor target(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (target.get() < 0 && errno == ENXIO) target.reset(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (target.get() < 0 && errno == ENOENT) return create_new(path, error_text);
    if (target.get() < 0) return refuse(system_text(errno), error_text);
    struct stat status;
    if (fstat(target.get(), &status) != 0 || fcntl(target.get(), F_SETFL, 0) != 0) {
      return refuse(system_text(errno), error_text);
    }
    if (!S_ISREG(status.st_mode)) return std::make_unique<PosixFile>(std::move(target), UNKNOWN_SIZE);

    // An existing file: a new one beside it takes its place when whole.
    Place place;
    if (!place_of(target.get(), path, &place, error_text)) return nullptr;
    std::string temporary;
    int slot = -1;
    OwnedDescriptor fd = make_temporary(place, path, REPLACING_MODE, &temporary, &slot);
    if (fd.get() < 0) {
      *error_text = nowhere_to_write_text(system_text(errno));
      return nullptr;
    }
    const std::string name = place.name;
    auto replacement =
        std::make_unique<PosixReplacement>(std::move(fd), directory_of_place(&place), name, temporary, &status, slot);
    const bool kept = replacement->keep_rights_of(target.get());
    target.reset();
    auto output = std::make_unique<ReplacingOutput>(std::move(replacement));
    if (!kept) {
      *error_text = output->replacement().error_text() + "; nothing was changed";
      // A new file that cannot be removed is named.
      for (const std::string& line : discard_outputs({{output.get(), path}})) *error_text += "\n" + line;
      return nullptr;
    }
    return output;
  }

  bool same_file(const std::string& a, const std::string& b) override {
    std::error_code error;
    return std::filesystem::equivalent(a, b, error) && !error;
  }

  // By stat(), which opens nothing, so that a named pipe is not waited on;
  // a character device (a terminal, /dev/null) keeps no bytes to spoil.
  StandardStreams standard_streams_of(const std::string& path) override {
    StandardStreams streams;
    struct stat named;
    if (::stat(path.c_str(), &named) != 0 || S_ISCHR(named.st_mode)) return streams;
    const auto goes_to_it = [&named](int stream) {
      struct stat status;
      return fstat(stream, &status) == 0 && status.st_dev == named.st_dev && status.st_ino == named.st_ino;
    };
    streams.output = goes_to_it(STDOUT_FILENO);
    streams.error = goes_to_it(STDERR_FILENO);
    return streams;
  }

  std::unique_ptr<FileLock> lock_files(const std::vector<LockedPath>& files, bool wait, LockReport* report) override {
    // A lock file that another run removed meanwhile, as the last to hold
    // it, is opened again, and every byte taken again.
    for (int tries = 0;; ++tries) {
      bool moved = false;
      std::unique_ptr<FileLock> lock = try_to_lock_files(files, wait, report, &moved);
      if (!moved || tries == 100) return lock;
      *report = LockReport();
    }
  }

  std::unique_ptr<Directory> directory_of(const std::string& path, std::string* name,
                                          std::string* error_text) override {
    Place place;
    if (!place_in_effect(path, &place, error_text)) return nullptr;
    *name = place.name;
    return directory_of_place(&place);
  }

  bool still_named(const File& file, const std::string& path) override {
    const auto* opened = dynamic_cast<const PosixFile*>(&file);
    struct stat held;
    if (opened == nullptr) return true;
    // An identity that cannot be read is none that is known to be the same.
    if (fstat(opened->fd(), &held) != 0) return false;
    if (!S_ISREG(held.st_mode)) return true;
    struct stat named;
    return ::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
  }

 private:
  // Takes the lock of each of `files` as lock_files() does; null, with
  // *moved, where a lock file was found to be one that its name no longer
  // holds.
  std::unique_ptr<FileLock> try_to_lock_files(const std::vector<LockedPath>& files, bool wait, LockReport* report,
                                              bool* moved) {
    // Each byte once, in one order for every run (by directory, then byte),
    // so that two runs never each hold what the other waits for.
    std::vector<LockedByte> bytes;
    for (const LockedPath& file : files) {
      // A pipe or a device is read or written in place, and holds nothing
      // that a run could leave half of: it needs no lock.
      struct stat named;
      if (::stat(file.path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) continue;
      Place place;
      std::string ignored;
      if (!place_in_effect(file.path, &place, &ignored)) continue;
      struct stat status;
      int error = 0;
      const int directory_fd = place.directory.get();
      const std::string directory = directory_named(place);
      std::string lock_file;
      const int fd = fstat(directory_fd, &status) == 0
                         ? lock_files_of_the_process().of(directory_fd, status, directory, &lock_file, &error)
                         : -1;
      const bool may_write = fd >= 0 || faccessat(directory_fd, ".", W_OK, AT_EACCESS) == 0;
      place.directory.reset();
      if (fd < 0) {
        // No one who may not write the directory can lock a file there,
        // and so no one is kept waiting by them; where no file can be made
        // (no directory, no free inode), no run writes one there either.
        const bool refused = error == EACCES || error == EPERM || error == EROFS;
        if (error == 0 || error == ENOENT || error == ENOSPC || (refused && !may_write)) continue;
        report->add_unlockable(directory, system_text(error));
        continue;
      }
      bytes.push_back({status.st_dev, status.st_ino, fd, static_cast<off_t>(lock_byte_of(place.name)), file.written,
                       place.name, directory, lock_file});
    }
    std::sort(bytes.begin(), bytes.end(), [](const LockedByte& a, const LockedByte& b) {
      return std::tie(a.device, a.inode, a.offset, b.written) < std::tie(b.device, b.inode, b.offset, a.written);
    });
    // A byte that stands for two files is written where either is: the
    // written one sorts first, and stays.
    bytes.erase(std::unique(bytes.begin(), bytes.end(),
                            [](const LockedByte& a, const LockedByte& b) {
                              return a.device == b.device && a.inode == b.inode && a.offset == b.offset;
                            }),
                bytes.end());
    auto lock = std::make_unique<PosixFileLock>();
    for (const LockedByte& byte : bytes) {
      struct flock wanted {};
      wanted.l_type = byte.written ? F_WRLCK : F_RDLCK;
      wanted.l_whence = SEEK_SET;
      wanted.l_start = byte.offset;
      wanted.l_len = 1;
      int locked;
      // A signal that ends the run ends it in the wait; another one only
      // interrupts it. The runs' one order keeps them from each other's
      // way, so a deadlock that the system sees is one it cannot be sure
      // of (it follows processes, not threads) and the wait goes on.
      while ((locked = fcntl(byte.fd, wait ? F_SETLKW : F_SETLK, &wanted)) != 0 &&
             (errno == EINTR || (wait && errno == EDEADLK))) {
      }
      if (locked == 0 && !lock_files_of_the_process().check(byte.fd)) {
        // Closed, and so let go of by this process whole; the bytes of the
        // other lock files are let go of as the lock goes.
        lock->held.erase(std::remove_if(lock->held.begin(), lock->held.end(),
                                        [&](const LockedByte& held) { return held.fd == byte.fd; }),
                         lock->held.end());
        *moved = true;
        return nullptr;
      }
      if (locked == 0) {
        lock->held.push_back(byte);
        continue;
      }
      if (errno == EAGAIN || errno == EACCES) {
        report->held_file = byte.name;
        report->lock_file = byte.lock_file;
        struct flock holder = wanted;
        report->holder =
            fcntl(byte.fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK && holder.l_pid > 0 ? holder.l_pid : 0;
        return nullptr;
      }
      // A file system without locks (ENOLCK), or one that refuses them.
      report->add_unlockable(byte.directory, system_text(errno));
    }
    return lock;
  }

  static std::nullptr_t refuse(std::string text, std::string* error_text) {
    *error_text = std::move(text);
    return nullptr;
  }

  // A target that does not exist yet: a new file is made beside where it
  // will be, with the rights that `>` would give it. Through a symbolic
  // link to no file, the file it names is made, as `>` makes it, so that
  // the kernel's link protections apply and the link tells where its file
  // goes; that file, empty, then gives way to a new file beside it, so that
  // its name holds nothing until the whole new file is in place. (One that
  // another program filled meanwhile stays, and the commit then refuses to
  // replace it unseen.)
  static std::unique_ptr<OutputFile> create_new(const std::string& path, std::string* error_text) {
    struct stat link;
    Place place;
    std::string temporary;
    int slot = -1;
    if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      handle_ending_signals();
      hold_ending_signals();
      OwnedDescriptor made(::open(path.c_str(), O_RDWR | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666));
      const int error = errno;
      const bool placed = made.get() >= 0 && place_of(made.get(), path, &place, error_text);
      if (placed) {
        slot = register_temporary(place.directory.get(), place.name, place.shown_directory + place.name, path);
      }
      release_ending_signals();
      if (made.get() < 0) return refuse(system_text(error), error_text);
      if (!placed) return nullptr;
      struct stat made_status;
      hold_ending_signals();
      const bool empty = fstat(made.get(), &made_status) == 0 && made_status.st_size == 0;
      const bool gone = !empty || unlinkat(place.directory.get(), place.name.c_str(), 0) == 0;
      const int removal_error = errno;
      release_temporary(&slot);
      release_ending_signals();
      made.reset();
      if (!gone) {
        return refuse(system_text(removal_error) + "; " + printable_name(place.shown_directory + place.name) +
                          ", the empty file made through the link, could not be removed",
                      error_text);
      }
    } else if (!place_as_named(path, &place, error_text)) {
      return nullptr;
    }
    OwnedDescriptor fd = make_temporary(place, path, 0666, &temporary, &slot);
    if (fd.get() < 0) return refuse(system_text(errno), error_text);
    const std::string name = place.name;
    auto directory = directory_of_place(&place);
    return std::make_unique<ReplacingOutput>(
        std::make_unique<PosixReplacement>(std::move(fd), std::move(directory), name, temporary, nullptr, slot));
  }
};

}  // namespace

FileSystem& system_file_system() {
  static PosixFileSystem files;
  return files;
}

// ---- The process ----

std::vector<std::string> start_process(int argc, char** argv) {
  // A closed standard stream gets the null device, so that no file the run
  // opens takes its number and its lines.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    OwnedDescriptor null(::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY));
    // Opened as the lowest free number, it is the stream itself, and stays.
    if (null.get() == fd) {
      null.release();
    } else if (null.get() >= 0) {
      dup2(null.get(), fd);
    }
  }
  // A reader that goes away and a file-size limit are write errors, which
  // the run reports and ends on, removing its temporary files.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  handle_ending_signals();
  return std::vector<std::string>(argv, argv + argc);
}

// A terminal stays open after the run.
void finish_process() {}

unsigned usable_processors() {
#if IMGFSROM_HAVE_SCHED_GETAFFINITY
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
