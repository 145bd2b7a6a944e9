#include "file_lock.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace imgfsrom {

// The hash with its top two bits dropped.
std::uint64_t lock_byte_of(const std::string& name) {
  return name_hash(name) >> 2;
}

namespace {

// Where a directory's lock file is, and its name there.
struct LockHome {
  Directory* directory;
  std::string name;
  bool shared;  // in the locked directory itself, with the rights of those who may write there
};

// The byte of a lock file that stands for one file, and whether the run
// writes that file.
struct LockedByte {
  std::shared_ptr<LockFile> lock_file;
  FileIdentity home;      // the directory that the lock file is in
  std::string lock_name;  // and its name there
  std::uint64_t offset;
  bool written;
  std::string name;       // the file's, in its directory
  std::string directory;  // as messages show it
  std::string shown;      // the lock file, as messages show it
};

// The bytes that a run holds, let go of lock file by lock file.
class HeldBytes final : public FileLock {
 public:
  ~HeldBytes() override {
    while (!held.empty()) {
      const std::shared_ptr<LockFile> lock_file = held.front().lock_file;
      std::vector<std::uint64_t> offsets;
      for (const LockedByte& byte : held) {
        if (byte.lock_file == lock_file) offsets.push_back(byte.offset);
      }
      held.erase(
          std::remove_if(held.begin(), held.end(), [&](const LockedByte& byte) { return byte.lock_file == lock_file; }),
          held.end());
      lock_file->release(offsets);
    }
  }
  std::vector<LockedByte> held;
};

void add_unlockable(LockReport* report, const std::string& directory, const std::string& reason) {
  const auto said = [&](const LockReport::Unlockable& said_of) { return said_of.directory == directory; };
  if (std::none_of(report->unlockable.begin(), report->unlockable.end(), said)) {
    report->unlockable.push_back({directory, reason});
  }
}

// Takes the lock as lock_files() does; null, with *moved, where a lock file
// was found to be one that its name no longer holds (the last run to let go
// of it removed it).
std::unique_ptr<FileLock> try_to_lock(FileSystem& files, const std::vector<LockedPlace>& places, bool wait,
                                      LockReport* report, bool* moved) {
  std::vector<LockedByte> bytes;
  for (const LockedPlace& place : places) {
    SystemError error;
    Directory& directory = *place.directory;
    FileFacts facts;
    LockHome home{&directory, LOCK_FILE_NAME, true};
    Directory* const own = files.private_directory();
    if (directory.facts_of(".", &facts) && facts.others_may_write && facts.others_add_only && own != nullptr) {
      const FileIdentity identity = directory.identity();
      home = {
          own,
          std::string(LOCK_FILE_NAME) + "-" + std::to_string(identity.device) + "-" + std::to_string(identity.number),
          false};
    }
    std::shared_ptr<LockFile> lock_file(home.directory->open_lock_file(home.name, home.shared));
    if (!lock_file) error = home.directory->error();
    const std::string shown_directory = directory.shown_directory();
    if (!lock_file) {
      // No one who may not write the directory can lock a file there, and so
      // no one is kept waiting by them; where no file can be made (no
      // directory, no free inode), no run writes one there either.
      const Failure failure = error.kind;
      if (failure != Failure::no_such_file && failure != Failure::no_room && failure != Failure::refused) {
        add_unlockable(report, shown_directory, error.text);
      }
      continue;
    }
    const std::string shown = home.shared ? path_in(shown_directory, home.name) : home.name;
    bytes.push_back({lock_file, home.directory->identity(), home.name, lock_byte_of(place.name), place.written,
                     place.name, shown_directory, shown});
  }
  const auto key = [](const LockedByte& byte) {
    return std::tie(byte.home.device, byte.home.number, byte.lock_name, byte.offset);
  };
  // A byte that stands for two files is written where either is: the written
  // one sorts first, and stays.
  std::sort(bytes.begin(), bytes.end(), [&](const LockedByte& a, const LockedByte& b) {
    return std::tuple_cat(key(a), std::make_tuple(b.written)) < std::tuple_cat(key(b), std::make_tuple(a.written));
  });
  bytes.erase(std::unique(bytes.begin(), bytes.end(),
                          [&](const LockedByte& a, const LockedByte& b) { return key(a) == key(b); }),
              bytes.end());
  auto lock = std::make_unique<HeldBytes>();
  for (LockedByte& byte : bytes) {
    LockFile& lock_file = *byte.lock_file;
    if (lock_file.lock(byte.offset, byte.written, wait)) {
      lock->held.push_back(byte);
      if (lock_file.still_named()) continue;
      *moved = true;
      return nullptr;
    }
    if (lock_file.error().kind == Failure::held) {
      report->held_file = byte.name;
      report->lock_file = byte.shown;
      report->holder = lock_file.holder();
      return nullptr;
    }
    add_unlockable(report, byte.directory, lock_file.error().text);
  }
  return lock;
}

}  // namespace

std::unique_ptr<FileLock> lock_files(FileSystem& files, const std::vector<LockedPath>& paths, bool wait,
                                     LockReport* report) {
  std::vector<Place> located;
  std::vector<LockedPlace> places;
  for (const LockedPath& path : paths) {
    Place place;
    SystemError ignored;
    if (!files.locate(path.path, &place, &ignored)) continue;
    places.push_back({place.directory.get(), place.name, path.written});
    located.push_back(std::move(place));
  }
  return lock_places(files, places, wait, report);
}

std::unique_ptr<FileLock> lock_places(FileSystem& files, const std::vector<LockedPlace>& places, bool wait,
                                      LockReport* report) {
  // A lock file that the last run to hold it removed meanwhile is opened
  // again, and every byte taken again.
  for (int tries = 0;; ++tries) {
    bool moved = false;
    std::unique_ptr<FileLock> lock = try_to_lock(files, places, wait, report, &moved);
    if (!moved || tries == 100) return lock;
    *report = LockReport();
    // The run that removed it closes it (Windows removes it only then).
    std::this_thread::sleep_for(std::chrono::milliseconds(tries == 0 ? 0 : 10));
  }
}

}  // namespace imgfsrom
