// The system's side of the seam on POSIX: files by descriptor, directories
// held open and reached by the *at() calls, lock files by record locks, and
// the signals that end a run. What Linux has beyond POSIX is used where the
// build found it (platform_features.h).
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
#include <memory>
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

#include "owned.h"
#include "platform.h"
#include "platform_features.h"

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

// ---- Errors ----

std::string system_text(int error) {
  return std::strerror(error);
}

// Whether `error` says that the file system cannot do what was asked at
// all, rather than that it refused.
bool cannot_hold(int error) {
#if ENOTSUP != EOPNOTSUPP
  if (error == ENOTSUP) return true;
#endif
  return error == ENOSYS || error == EOPNOTSUPP;
}

SystemError error_of(int error) {
  Failure kind = Failure::other;
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      kind = Failure::no_such_file;
      break;
    case EEXIST:
    case ENOTEMPTY:
      kind = Failure::exists;
      break;
    case EACCES:
    case EPERM:
    case EROFS:
      kind = Failure::refused;
      break;
    case ENOSPC:
    case EDQUOT:
      kind = Failure::no_room;
      break;
    case EISDIR:
      kind = Failure::is_directory;
      break;
    case ENOLCK:
      kind = Failure::no_locks;
      break;
    default:
      if (cannot_hold(error)) kind = Failure::not_supported;
      break;
  }
  return {kind, system_text(error)};
}

// ---- Paths ----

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
// end of a run does (LockFile::release()); each in a fixed slot, as its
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
// before any signal handler can need them (strerror() is not one that a
// handler may call).
constexpr int KNOWN_ERRORS = 160;
char removal_reasons[KNOWN_ERRORS][96];

void take_removal_reasons() {
  for (int error = 1; error < KNOWN_ERRORS; ++error) {
    std::snprintf(removal_reasons[error], sizeof removal_reasons[error], "%s", std::strerror(error));
  }
}

// Writes `text` whole to standard error, as a signal handler may.
void write_to_standard_error(const char* text) {
  for (std::size_t size = std::strlen(text); size > 0;) {
    const ssize_t put = ::write(STDERR_FILENO, text, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    text += put;
    size -= static_cast<std::size_t>(put);
  }
}

// The line of a temporary file that the handler could not remove, and why.
void say_left_behind(int slot, int error) {
  write_to_standard_error(temporary_whole[slot] ? temporary_slots[slot].left_whole
                                                : temporary_slots[slot].left_unfinished);
  write_to_standard_error(" (");
  write_to_standard_error(error > 0 && error < KNOWN_ERRORS ? removal_reasons[error] : "unknown error");
  write_to_standard_error(")\n");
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
// none is free, with the lines for where it is left. Called with the ending
// signals held.
int register_temporary(int directory, const std::string& name, const std::string& left_unfinished,
                       const std::string& left_whole) {
  if (name.size() > NAME_MAX) return -1;
  for (int slot = 0; slot < MAX_TEMPORARIES; ++slot) {
    if (temporary_live[slot]) continue;
    temporary_slots[slot].directory = directory;
    std::memcpy(temporary_slots[slot].name, name.c_str(), name.size() + 1);
    copy_line(temporary_slots[slot].left_unfinished, left_unfinished);
    copy_line(temporary_slots[slot].left_whole, left_whole);
    temporary_whole[slot] = 0;
    temporary_live[slot] = 1;
    return slot;
  }
  return -1;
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

// A temporary file that the ending signals remove, in its slot.
class PosixEndingRemoval final : public EndingRemoval {
 public:
  explicit PosixEndingRemoval(int slot) : slot_(slot) {}
  ~PosixEndingRemoval() override { temporary_live[slot_] = 0; }
  PosixEndingRemoval(const PosixEndingRemoval&) = delete;
  PosixEndingRemoval& operator=(const PosixEndingRemoval&) = delete;
  void whole() override { temporary_whole[slot_] = 1; }

 private:
  int slot_;
};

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

std::uint64_t new_random_number() {
  static std::uint64_t state = 0;
  if (state == 0) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    state = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
            (static_cast<std::uint64_t>(getpid()) << 42);
  }
  return state += 0x9E3779B97F4A7C15u;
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
// with the attribute in *part and the reason in *error, where another cannot
// be given.
bool give_attributes(int to, std::vector<Attribute>* attributes, std::string* part, int* error) {
#if IMGFSROM_HAVE_LINUX_XATTR
  for (auto attribute = attributes->begin(); attribute != attributes->end();) {
    if (holds_attribute(to, *attribute) ||
        fsetxattr(to, attribute->name.c_str(), attribute->value.data(), attribute->value.size(), 0) == 0) {
      ++attribute;
      continue;
    }
    *error = errno;
    const std::string& name = attribute->name;
    const bool systems_own = name.compare(0, 9, "security.") == 0 || name.compare(0, 8, "trusted.") == 0;
    if (!(systems_own && (*error == EPERM || *error == EACCES || cannot_hold(*error)))) {
      *part = name;
      return false;
    }
    attribute = attributes->erase(attribute);
  }
#else
  (void)to;
  (void)attributes;
  (void)part;
  (void)error;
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
// attributes. *rights keeps what a write may take away again. False, with
// the part that could not be given in *part ("" for the rights as a whole)
// and the reason in *error.
bool keep_rights(int from, int to, Rights* rights, std::string* part, int* error) {
  part->clear();
  struct stat old;
  struct stat made;
  if (fstat(from, &old) != 0 || fstat(to, &made) != 0) {
    *error = errno;
    return false;
  }
  rights->mode = old.st_mode & 07777;
  rights->set_by_file_system = made.st_uid != geteuid() || (made.st_mode & 07777 & ~REPLACING_MODE) != 0;
  give_owner(to, old, made);
  std::vector<Attribute> attributes;
  if (!read_attributes(from, &attributes, error)) return false;
#if IMGFSROM_HAVE_LINUX_XATTR
  // The ACL before the permission bits, whose group bits are its mask.
  const auto acl = std::find_if(attributes.begin(), attributes.end(),
                                [](const Attribute& attribute) { return attribute.name == ACCESS_ACL; });
  if (acl == attributes.end()) {
    if (fgetxattr(to, ACCESS_ACL, nullptr, 0) >= 0 && fremovexattr(to, ACCESS_ACL) != 0 && errno != ENODATA) {
      *error = errno;
      return false;
    }
  } else {
    if (!holds_attribute(to, *acl) && fsetxattr(to, ACCESS_ACL, acl->value.data(), acl->value.size(), 0) != 0) {
      *error = errno;
      *part = "ACL";
      return false;
    }
    attributes.erase(acl);
  }
#endif
  if (!give_mode(to, *rights, error)) return false;
  // The others now, so that one that the new file cannot get refuses the
  // run before anything is written; what the write takes away comes again.
  rights->attributes = std::move(attributes);
  return give_attributes(to, &rights->attributes, part, error);
}

// Gives the new file again what its first write may have taken away: the
// set-user-ID and set-group-ID bits (for a user without CAP_FSETID) and
// security.capability, which the system drops when a file is written.
bool keep_rights_after_writing(int to, Rights* rights, std::string* part, int* error) {
  part->clear();
  return give_mode(to, *rights, error) && give_attributes(to, &rights->attributes, part, error);
}

// The identity of a file by its status.
FileIdentity identity_of_status(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

FileFacts facts_of_status(const struct stat& status);

// A file by its descriptor. Reads end at `size`; a read again reads at its
// own offset, leaving the writer's alone. A new file that replaces another
// keeps what it takes of the old one's rights, for once it is written.
class PosixFile final : public File {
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

  void write_back(std::uint64_t offset, std::uint64_t size, bool wait) override {
#if IMGFSROM_HAVE_SYNC_FILE_RANGE
    const unsigned flags =
        wait ? SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER : SYNC_FILE_RANGE_WRITE;
    // A failure here is the final fsync()'s to report.
    sync_file_range(fd(), static_cast<off_t>(offset), static_cast<off_t>(size), flags);
#else
    (void)offset, (void)size, (void)wait;
#endif
  }
  bool writes_back() const override {
    return IMGFSROM_HAVE_SYNC_FILE_RANGE != 0;
  }
  bool close() override {
    return fd_.close() || fail(errno);
  }
  std::string error_text() const override {
    return error_text_;
  }

  bool facts(FileFacts* facts) const override {
    struct stat status;
    if (fstat(fd(), &status) != 0) return false;
    *facts = facts_of_status(status);
    return true;
  }

  // Only a regular file that was opened for reading too (a device or a
  // pipe written in place is not read again).
  std::unique_ptr<File> read_again() override {
    const int access = fcntl(fd(), F_GETFL) & O_ACCMODE;
    if (access != O_RDWR && access != O_RDONLY) return nullptr;
    OwnedDescriptor copy(fcntl(fd(), F_DUPFD_CLOEXEC, 3));
    struct stat status;
    if (copy.get() < 0 || fstat(copy.get(), &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
    return std::make_unique<PosixFile>(std::move(copy), static_cast<std::uint64_t>(status.st_size), true);
  }

  bool take_rights_of(File& old, std::string* part) override {
    rights_ = std::make_unique<Rights>();
    int error = 0;
    return keep_rights(static_cast<PosixFile&>(old).fd(), fd(), rights_.get(), part, &error) || fail(error);
  }
  bool take_rights_again(std::string* part) override {
    int error = 0;
    return !rights_ || keep_rights_after_writing(fd(), rights_.get(), part, &error) || fail(error);
  }

  int fd() const {
    return fd_.get();
  }

 private:
  bool fail(int error) {
    error_text_ = system_text(error);
    return false;
  }

  OwnedDescriptor fd_;
  std::uint64_t size_;
  bool positional_;
  std::uint64_t position_ = 0;
  std::string error_text_;
  std::vector<iovec> io_vectors_;   // kept to spare an allocation a gathered write
  std::unique_ptr<Rights> rights_;  // of the old file, for a new file that replaces it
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

// Whether the names in `directory` stay once they are made: an
// append-only or immutable directory's. Elsewhere, and in a directory that
// this user may not read, the flags are not looked at.
bool names_stay(int directory) {
#if IMGFSROM_HAVE_FS_IOC_GETFLAGS
  const OwnedDescriptor readable(directory_for_reading(directory));
  int flags = 0;
  return readable.get() >= 0 && ioctl(readable.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
         (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
#else
  (void)directory;
  return false;
#endif
}

// The longest name that `directory` takes. Where the file system does not
// say (or the call takes no descriptor that only reaches names), the
// system's own limit holds.
std::size_t longest_name_in(int directory) {
  const long longest = fpathconf(directory, _PC_NAME_MAX);
  return longest > 0 ? static_cast<std::size_t>(longest) : NAME_MAX;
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
  return !names_stay(directory);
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
  facts.others_add_only = S_ISDIR(status.st_mode) && facts.others_may_write && (status.st_mode & S_ISVTX) != 0;
  facts.identity = identity_of_status(status);
  facts.links = static_cast<std::uint64_t>(status.st_nlink);
  facts.size = static_cast<std::uint64_t>(status.st_size);
  facts.modified = modified_of_status(status);
  if (!facts.owned_by_user) facts.owner = user_name(status.st_uid);
  return facts;
}

// ---- Lock files ----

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

// A directory of the user's own, which no one else may write: the runtime
// directory that the login gave the user, else the home directory, else one
// made for this in the system's place for temporary files. None (-1) where
// none can be had.
int find_private_directory() {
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
}

// The lock file `name` in `directory`, whose status is `status`, opened for
// reading and writing, and made where there is none. Where `shared` it gets the rights of those who may write the
// directory (its owner, and its group and others where they may write it), so that a user who may not write there can
// neither make it nor open it, and so never holds a byte of it; and the directory's group where the user is in it. One
// that this user cannot open there, or that is no regular file, was not made by a run for them: where they may remove
// it (no sticky bit), it goes and another is made. None (-1) where it cannot be opened, with *error the reason (ENOTSUP
// where it is not a regular file).
OwnedDescriptor open_lock_file(int directory, const char* name, bool shared, const struct stat& status, int* error) {
  constexpr int FLAGS = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  OwnedDescriptor fd;
  // Made with O_EXCL, so that only the run that made it sets its rights; a
  // lock file removed between the two opens is made again.
  for (int tries = 0; fd.get() < 0 && tries < 8; ++tries) {
    fd.reset(openat(directory, name, FLAGS | O_CREAT | O_EXCL, 0600));
    if (fd.get() >= 0) {
      if (shared) give_lock_file_rights(fd.get(), status);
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
    const bool removable = !shared || (status.st_mode & S_ISVTX) == 0;
    if (!removable || (refused != EACCES && refused != ELOOP && refused != ENOTSUP && refused != ENXIO) ||
        unlinkat(directory, name, 0) != 0) {
      errno = refused;
      break;
    }
  }
  if (fd.get() < 0) *error = errno;
  return fd;
}

// ---- Outputs ----

#if IMGFSROM_HAVE_RENAMEAT2
// Whether `error` says that the file system cannot do what was asked in one
// step, rather than that it refused.
bool cannot_do_it_at_all(int error) {
  return error == EINVAL || cannot_hold(error);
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

// A lock file that this process has open: its directory, its name there and
// its descriptor, with its slot among those that an ending signal removes.
struct OpenLock {
  OwnedDescriptor directory;
  std::string name;
  OwnedDescriptor fd;
  int slot = -1;

  // Called with the ending signals held, as register_lock_file() is.
  OpenLock(OwnedDescriptor directory_fd, std::string lock_name, OwnedDescriptor lock_fd)
      : directory(std::move(directory_fd)), name(std::move(lock_name)), fd(std::move(lock_fd)) {
    slot = register_lock_file(directory.get(), fd.get(), name);
  }
  ~OpenLock() {
    if (slot >= 0) lock_live[slot] = 0;
  }
  OpenLock(const OpenLock&) = delete;
  OpenLock& operator=(const OpenLock&) = delete;
};

// The lock files that this process has open, by their directory's identity
// and their name. POSIX record locks are the process's, and closing any
// descriptor of a file lets go of every lock that the process holds on it:
// a process opens each lock file once, and closes it once no lock of its
// own holds any of its bytes. Any thread may call.
class OpenLocks {
 public:
  std::shared_ptr<OpenLock> find(const FileIdentity& directory, const std::string& name) {
    const std::lock_guard<std::mutex> guard(mutex_);
    return open_[{directory.device, directory.number, name}].lock();
  }
  void add(const FileIdentity& directory, const std::shared_ptr<OpenLock>& lock) {
    const std::lock_guard<std::mutex> guard(mutex_);
    open_[{directory.device, directory.number, lock->name}] = lock;
  }

 private:
  std::mutex mutex_;
  std::map<std::tuple<std::uint64_t, std::uint64_t, std::string>, std::weak_ptr<OpenLock>> open_;
};

OpenLocks& open_locks() {
  static OpenLocks* const locks = new OpenLocks;  // never destroyed: a lock may outlive main()
  return *locks;
}

// A lock file, by the descriptor that this process has of it.
class PosixLockFile final : public LockFile {
 public:
  explicit PosixLockFile(std::shared_ptr<OpenLock> open) : open_(std::move(open)) {}

  bool lock(std::uint64_t offset, bool exclusive, bool wait) override {
    struct flock wanted = byte(offset, exclusive ? F_WRLCK : F_RDLCK);
    int locked;
    // A signal that ends the run ends it in the wait; another one only
    // interrupts it. The runs' one order keeps them from each other's way,
    // so a deadlock that the system sees is one it cannot be sure of (it
    // follows processes, not threads) and the wait goes on.
    while ((locked = fcntl(fd(), wait ? F_SETLKW : F_SETLK, &wanted)) != 0 &&
           (errno == EINTR || (wait && errno == EDEADLK))) {
    }
    if (locked == 0) return true;
    if (errno == EAGAIN || errno == EACCES) {
      struct flock holder = wanted;
      holder_ = fcntl(fd(), F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK && holder.l_pid > 0 ? holder.l_pid : 0;
      error_ = {Failure::held, system_text(errno)};
      return false;
    }
    // A file system without locks (ENOLCK), or one that refuses them.
    error_ = {Failure::no_locks, system_text(errno)};
    return false;
  }

  long holder() const override { return holder_; }
  bool still_named() override { return names_the_file(open_->directory.get(), open_->name.c_str(), fd()); }

  void release(const std::vector<std::uint64_t>& offsets) override {
    if (remove_lock_file_if_last(open_->directory.get(), open_->name.c_str(), fd())) return;
    for (const std::uint64_t offset : offsets) {
      struct flock unlock = byte(offset, F_UNLCK);
      fcntl(fd(), F_SETLK, &unlock);
    }
  }

  const SystemError& error() const override { return error_; }

 private:
  int fd() const { return open_->fd.get(); }
  static struct flock byte(std::uint64_t offset, short type) {
    struct flock wanted {};
    wanted.l_type = type;
    wanted.l_whence = SEEK_SET;
    wanted.l_start = static_cast<off_t>(offset);
    wanted.l_len = 1;
    return wanted;
  }

  std::shared_ptr<OpenLock> open_;
  long holder_ = 0;
  SystemError error_;
};

// ---- Directories ----

// A directory by its descriptor, which it owns, and how messages name it
// before a name ("sub/", "" for the current one).
class PosixDirectory final : public Directory {
 public:
  PosixDirectory(OwnedDescriptor fd, std::string shown_directory)
      : fd_(std::move(fd)), shown_directory_(std::move(shown_directory)) {}
  PosixDirectory(const PosixDirectory&) = delete;
  PosixDirectory& operator=(const PosixDirectory&) = delete;

  int fd() const { return fd_.get(); }

  FileIdentity identity() const override {
    struct stat status;
    return fstat(fd(), &status) == 0 ? identity_of_status(status) : FileIdentity();
  }
  std::string shown_directory() const override {
    if (shown_directory_.empty()) return ".";
    const std::size_t end = shown_directory_.find_last_not_of('/');
    return end == std::string::npos ? "/" : shown_directory_.substr(0, end + 1);
  }
  std::string shown(const std::string& name) const override { return shown_directory_ + name; }
  std::size_t longest_name() const override { return longest_name_in(fd()); }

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

  std::unique_ptr<File> create_file(const std::string& name, NewFile how) override {
    // A new file's mode is narrowed by the umask and the directory's default
    // ACL, as for any new file.
    const int access = how == NewFile::record ? O_WRONLY : O_RDWR;
    const mode_t mode = how == NewFile::as_shell ? 0666 : how == NewFile::replacing ? REPLACING_MODE : 0600;
    OwnedDescriptor file(
        openat(fd(), name.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
    if (file.get() < 0) {
      fail(errno);
      return nullptr;
    }
    return std::make_unique<PosixFile>(std::move(file), UNKNOWN_SIZE);
  }

  bool link(const std::string& from, const std::string& to) override {
    if (!may_remove_a_second_name(fd(), from)) return fail(EOPNOTSUPP);
    if (linkat(fd(), from.c_str(), fd(), to.c_str(), 0) == 0) return true;
    // The file system has no hard links (FAT: EPERM), or the kernel guards
    // them for a file of another user's: a way without them may work.
    const int error = errno;
    fail(error);
    if (error != ENOENT && error != EEXIST) error_.kind = Failure::not_supported;
    return false;
  }

  bool rename(const std::string& from, const std::string& to, Renaming how) override {
    switch (how) {
      case Renaming::replacing:
        return renameat(fd(), from.c_str(), fd(), to.c_str()) == 0 || fail(errno);
      case Renaming::not_replacing:
        return rename_without_replacing(fd(), from.c_str(), to.c_str()) || fail(errno);
      case Renaming::exchanging:
#if IMGFSROM_HAVE_RENAMEAT2
        if (renameat2(fd(), from.c_str(), fd(), to.c_str(), RENAME_EXCHANGE) == 0) return true;
        return fail(cannot_do_it_at_all(errno) ? EOPNOTSUPP : errno);
#else
        return fail(EOPNOTSUPP);
#endif
    }
    return fail(EINVAL);
  }

  // POSIX has no call that replaces a file and keeps the old one.
  bool replace(const std::string&, const std::string&, const std::string&) override {
    return fail(EOPNOTSUPP);
  }

  bool remove(const std::string& name) override {
    return unlinkat(fd(), name.c_str(), 0) == 0 || errno == ENOENT || fail(errno);
  }

  bool names_stay() const override {
    return imgfsrom::names_stay(fd());
  }

  bool names_starting_with(const std::string& prefix, std::vector<std::string>* names) override {
    OwnedDescriptor listed(directory_for_reading(fd()));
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

  std::unique_ptr<LockFile> open_lock_file(const std::string& name, bool shared) override {
    struct stat status;
    int error = 0;
    if (fstat(fd(), &status) != 0) {
      fail(errno);
      return nullptr;
    }
    const FileIdentity here = identity_of_status(status);
    if (std::shared_ptr<OpenLock> open = open_locks().find(here, name)) return std::make_unique<PosixLockFile>(open);
    OwnedDescriptor directory(open_directory(fd(), "."));
    OwnedDescriptor lock_file;
    if (directory.get() < 0) error = errno;
    // A signal between making the file and registering it would leave it.
    hold_ending_signals();
    if (directory.get() >= 0) lock_file = imgfsrom::open_lock_file(fd(), name.c_str(), shared, status, &error);
    std::shared_ptr<OpenLock> opened;
    if (lock_file.get() >= 0) opened = std::make_shared<OpenLock>(std::move(directory), name, std::move(lock_file));
    release_ending_signals();
    if (opened) {
      open_locks().add(here, opened);
      return std::make_unique<PosixLockFile>(opened);
    }
    fail(error);
    // Refused to a user who may write the directory: not for want of a
    // right there.
    if (error_.kind == Failure::refused && faccessat(fd(), ".", W_OK, AT_EACCESS) == 0) error_.kind = Failure::other;
    return nullptr;
  }

  std::unique_ptr<EndingRemoval> remove_when_ending(const std::string& name, const std::string& left_unfinished,
                                                    const std::string& left_whole) override {
    handle_ending_signals();
    const int slot = register_temporary(fd(), name, left_unfinished, left_whole);
    return slot < 0 ? nullptr : std::make_unique<PosixEndingRemoval>(slot);
  }

  const SystemError& error() const override {
    return error_;
  }

 private:
  bool fail(int error) {
    error_ = error_of(error);
    return false;
  }

  OwnedDescriptor fd_;
  std::string shown_directory_;
  SystemError error_;
};

// ---- Places ----

// Where a file lies while its place is found: its directory, open to reach
// the names in it (see DIRECTORY_REACH), its name there, and how messages
// name that directory, with its separator at the end (empty for the current
// directory).
struct Reach {
  OwnedDescriptor directory;
  std::string name;
  std::string shown_directory;

  // The place that it is, which it gives up.
  bool to_place(Place* place) {
    place->directory = std::make_unique<PosixDirectory>(std::move(directory), shown_directory);
    place->name = name;
    return true;
  }
};

// Fails with the error `error`.
bool fail_with(SystemError* to, int error) {
  *to = error_of(error);
  return false;
}

// The directory that holds `path` as named, opened relative to the current
// directory as the path is given (never as an absolute path made from it,
// which may pass through a directory that this user may not search, or be
// longer than PATH_MAX), and the name there.
bool place_as_named(const std::string& path, Reach* place, SystemError* error) {
  const std::size_t slash = path.rfind('/');
  place->name = slash == std::string::npos ? path : path.substr(slash + 1);
  place->shown_directory = directory_part(path);
  if (place->name.empty() || place->name == "." || place->name == "..") {
    return fail_with(error, EISDIR);
  }
  place->directory.reset(open_directory(AT_FDCWD, directory_as_named(path)));
  if (place->directory.get() < 0) return fail_with(error, errno);
  if (place->name.size() > longest_name_in(place->directory.get())) {
    place->directory.reset();
    return fail_with(error, ENAMETOOLONG);
  }
  return true;
}

// Follows the symbolic link that `place` names, one step: `place` becomes the
// place of what the link holds, relative to the link's own directory, and
// `reached` (how messages name the directory) takes the directory part of
// it. False, with *error, where it cannot (EINVAL: the name is no link).
bool follow_link(Reach* place, std::string* reached, int* error) {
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

// Where `path` leads: the directory of `path` as named, and from there,
// through each symbolic link that the name is, the directory part of what
// the link holds, relative to the link's own directory, up to MAX_LINKS
// links; a link to no file leads where its file would be made. Where
// `opened` is given, the name it ends at has to hold that very file, which
// `path` opened. Each name is looked up once, so that what is checked is
// what the returned directory and name hold. Messages name the directory as
// `path` does where that is the one, else as the links reach it
// (`sub/../elsewhere/`), or as an absolute link names it.
bool walk_links(const std::string& path, const struct stat* opened, Reach* place, SystemError* error) {
  if (!place_as_named(path, place, error)) return false;
  const auto fail = [&](SystemError failure) {
    place->directory.reset();
    *error = std::move(failure);
    return false;
  };
  struct stat as_named;
  if (fstat(place->directory.get(), &as_named) != 0) return fail(error_of(errno));
  std::string reached = place->shown_directory;
  for (int links = 0;; ++links) {
    struct stat named;
    const bool found = fstatat(place->directory.get(), place->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
    if (!found || !S_ISLNK(named.st_mode)) {
      if (opened != nullptr && (!found || named.st_dev != opened->st_dev || named.st_ino != opened->st_ino)) break;
      struct stat holder;
      if (fstat(place->directory.get(), &holder) != 0) return fail(error_of(errno));
      if (holder.st_dev != as_named.st_dev || holder.st_ino != as_named.st_ino) place->shown_directory = reached;
      return true;
    }
    int link_error = ELOOP;
    if (links == MAX_LINKS || !follow_link(place, &reached, &link_error)) {
      // One that is no link now was replaced since it was looked at.
      if (link_error == EINVAL && opened != nullptr) break;
      return fail(error_of(link_error));
    }
  }
  return fail({Failure::moved, system_text(ENOENT)});
}

// ---- The file system ----

class PosixFileSystem final : public FileSystem {
 public:
  std::unique_ptr<File> open_for_reading(const std::string& path, std::uint64_t* size, SystemError* error) override {
    OwnedDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return refuse(errno, error);
    struct stat status;
    int failure = 0;
    if (fstat(fd.get(), &status) != 0) {
      failure = errno;
    } else if (S_ISDIR(status.st_mode)) {
      failure = EISDIR;
    } else if (size_of(fd.get(), status, size, &failure)) {
      return std::make_unique<PosixFile>(std::move(fd), *size);
    }
    return refuse(failure, error);
  }

  std::unique_ptr<File> open_for_writing(const std::string& path, SystemError* error) override {
    // Opened as `>` opens it, but neither made nor emptied: the system's
    // rules on links and rights decide what may be reached. A named pipe
    // without a reader waits for one, as `>` does.
    OwnedDescriptor target(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (target.get() < 0 && errno == ENXIO) target.reset(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (target.get() < 0) return refuse(errno, error);
    if (fcntl(target.get(), F_SETFL, 0) != 0) return refuse(errno, error);
    return std::make_unique<PosixFile>(std::move(target), UNKNOWN_SIZE);
  }

  std::unique_ptr<File> create_through_link(const std::string& path, SystemError* error) override {
    struct stat link;
    if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return refuse(EOPNOTSUPP, error);
    OwnedDescriptor made(::open(path.c_str(), O_RDWR | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666));
    if (made.get() < 0) return refuse(errno, error);
    return std::make_unique<PosixFile>(std::move(made), UNKNOWN_SIZE);
  }

  bool place_of(const File& opened, const std::string& path, Place* place, SystemError* error) override {
    struct stat status;
    if (fstat(static_cast<const PosixFile&>(opened).fd(), &status) != 0) return fail_with(error, errno);
    Reach reach;
    return walk_links(path, &status, &reach, error) && reach.to_place(place);
  }

  bool place_as_named(const std::string& path, Place* place, SystemError* error) override {
    Reach reach;
    return imgfsrom::place_as_named(path, &reach, error) && reach.to_place(place);
  }

  bool locate(const std::string& path, Place* place, SystemError* error) override {
    // A pipe or a device is read or written in place, in no directory that
    // matters here; stat() opens nothing, so that a pipe is not waited on.
    struct stat named;
    if (::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode) && !S_ISDIR(named.st_mode)) {
      return fail_with(error, EOPNOTSUPP);
    }
    Reach reach;
    return walk_links(path, nullptr, &reach, error) && reach.to_place(place);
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

  Directory* private_directory() override {
    // Found once for the process, and never destroyed: a lock file in it
    // may be let go of as the process ends.
    static PosixDirectory* const own = [] {
      const int fd = find_private_directory();
      return fd < 0 ? nullptr : new PosixDirectory(OwnedDescriptor(fd), "");
    }();
    return own;
  }

 private:
  static std::nullptr_t refuse(int failure, SystemError* error) {
    *error = error_of(failure);
    return nullptr;
  }
};

}  // namespace

FileSystem& system_file_system() {
  static PosixFileSystem files;
  return files;
}

std::string path_in(const std::string& directory, const std::string& name) {
  return directory == "/" ? directory + name : directory + "/" + name;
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

bool standard_error_is_terminal() {
  return isatty(STDERR_FILENO) == 1;
}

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
