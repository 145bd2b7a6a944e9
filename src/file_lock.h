// The lock of the files that a run reads and writes: a file that one run
// writes, no other run reads or writes meanwhile, while runs that only read
// a file do not wait for each other. Each directory's files are locked by
// bytes of one lock file, one byte a file (lock_byte_of()): in the directory
// itself, or, where others may make names there but not remove this user's
// (the sticky bit, as in /tmp), and so could plant or hold a lock file
// against the user, in a directory of the user's own, named after the
// directory's identity. The last run that lets go of a lock file removes
// it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform.h"

namespace imgfsrom {

// The name of a directory's lock file.
inline constexpr char LOCK_FILE_NAME[] = ".imgfsrom-lock";

// The byte of a lock file that stands for the file `name`: a hash of the
// name, below 2^62, so that every system takes it as a positive offset. Two
// names may share a byte; their runs then wait for each other as if they
// were one file.
std::uint64_t lock_byte_of(const std::string& name);

// A file that a run reads or writes, as lock_files() takes it.
struct LockedPath {
  std::string path;
  bool written = false;
};

// What lock_files() found on its way.
struct LockReport {
  // Where another run holds the lock (the call returned null): the file, by
  // its name in the directory it is really in, the lock file as messages
  // show it, and the process that holds it, or 0 where the system does not
  // tell.
  std::string held_file;
  std::string lock_file;
  long holder = 0;
  // The directories where no lock can be taken (a file system without
  // locks), as messages show them, each once, and the reason.
  struct Unlockable {
    std::string directory;
    std::string reason;
  };
  std::vector<Unlockable> unlockable;
};

// Held while a run reads and writes its files; let go of when destroyed.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// Takes the lock of each of `files`, in the directory that it is really in
// (FileSystem::locate()): a written file alone, a read one shared. Each
// byte once, in one order for every run (by lock file, then byte), so that
// two runs never each hold what the other waits for. Without `wait`,
// returns null where another run holds one of the files, and *report says
// which, where and whose; with it, waits for that run to end. A pipe or a
// device needs no lock; a file whose lock cannot be taken is passed over:
// silently where its directory is missing, full or may not be written (so
// that no one locks a file there), and in *report where the file system
// has no locks.
std::unique_ptr<FileLock> lock_files(FileSystem& files, const std::vector<LockedPath>& paths, bool wait,
                                     LockReport* report);

// A file that a run reads or writes, by the place that FileSystem::locate()
// found for it.
struct LockedPlace {
  Directory* directory;
  std::string name;
  bool written = false;
};

// As lock_files(), for files located already.
std::unique_ptr<FileLock> lock_places(FileSystem& files, const std::vector<LockedPlace>& places, bool wait,
                                      LockReport* report);

}  // namespace imgfsrom
