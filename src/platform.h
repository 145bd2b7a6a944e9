// The system side of the tool: files opened by name and outputs put in
// their targets' places, the lock of the files a run reads and writes, the signals that end a
// run, the console's streams, the command line and worker threads. Each system has its implementation in a file of its
// own (platform_posix.cc, platform_windows.cc), chosen by the build; the
// tests and fuzzers hand the modes files in memory through the same
// interface. Nothing above this layer includes a system header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "piece.h"

namespace imgfsrom {

// What marks the name of an output's temporary file, written beside its
// target: `<target>.imgfsrom-partial-<unique part>`.
inline constexpr char PARTIAL_OUTPUT_MARK[] = ".imgfsrom-partial-";
// How many characters of a name beside a target, after its mark, are the
// unique part that keeps it apart from others (made_name()).
inline constexpr std::size_t UNIQUE_PART_SIZE = 6;
// What marks the name under which a replaced target's old file is kept while
// the new one is put in its place: `<target>.imgfsrom-old-<unique part>`.
// A run cut short may leave one: it holds the target's old file, whole.
inline constexpr char OLD_FILE_MARK[] = ".imgfsrom-old-";
// The file in a directory that a run reads or writes in, whose bytes the
// runs lock, one byte for each file there (FileSystem::lock_files()). The
// last run that leaves it removes it.
inline constexpr char LOCK_FILE_NAME[] = ".imgfsrom-lock";

// A name that a run gives a file of its own beside a target: `start` (the
// target's name, or as much of it as fits, and a mark), four characters
// drawn from `random`, and two made of everything before them, so that a
// run tells the names that runs make from those that a person or another
// program gives (is_made_name()). Lower-case letters and digits only, as a
// file system that ignores case keeps them apart.
std::string made_name(const std::string& start, std::uint64_t random);
// Whether `name` is `start` and a unique part that made_name() made for it.
bool is_made_name(const std::string& name, const std::string& start);

// An open file. Every call returns false on failure, and error_text() then
// gives the reason in the system's words. One thread calls a file at a time:
// a reader's worker may call read() while the main thread waits for it.
class File {
 public:
  virtual ~File() = default;

  // Reads up to `capacity` bytes; *count is 0 only at the end of the file.
  // A file that ends before the size it had when it was opened has shrunk
  // while it was read, which is a failure (shrank_text()).
  virtual bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t* count) = 0;
  // Writes all `size` bytes.
  virtual bool write(const std::uint8_t* data, std::size_t size) = 0;
  // Writes all bytes of the `count` pieces, in order; by default with one
  // write() a piece.
  virtual bool write_gathered(const Piece* pieces, std::size_t count);
  virtual bool seek(std::uint64_t offset) = 0;
  // Gets the bytes written onto the disk; a file in memory has nothing to
  // do.
  virtual bool sync() { return true; }
  virtual bool close() = 0;
  virtual std::string error_text() const = 0;
};

// A file being written in the place of a target. Its bytes go to a new
// temporary file beside the target, and the target is left as it was until
// commit(); an output destroyed before it removes its temporary file, as
// discard() does. An existing regular file is only ever replaced whole: where
// no file can be made beside it, create() refuses it. A target that is not a
// regular file (a device, a named pipe) is written in place, and commit(),
// revert(), drop_old_file() and discard() have nothing to do: the defaults
// below are those of a file written in place.
class ReplacingOutput;

class OutputFile : public File {
 public:
  // Before close(), once every byte is written: a file that reads those
  // bytes from the first, whatever becomes of the target's name; null where
  // they cannot be read again (a device, a pipe).
  virtual std::unique_ptr<File> read_back() { return nullptr; }
  // After a successful close(): puts the new file in the target's place.
  // The old file, if there was one, is kept aside until drop_old_file() or revert().
  virtual bool commit() { return true; }
  // After commit(): puts the old file back in the target's place (or takes
  // a new target away again) and drops the new one.
  virtual bool revert() { return true; }
  // After commit(): drops the old file for good. Where it cannot,
  // backup_name() still names it.
  virtual bool drop_old_file() { return true; }
  // After drop_old_file(): makes the new file's name last through a power cut.
  virtual bool sync_name() { return true; }
  // Where the old file is kept between commit() and drop_old_file(), and after a
  // drop_old_file() that could not drop it, for a message; empty where there is
  // none.
  virtual std::string backup_name() const { return {}; }
  // Before commit(), or after revert(): removes the new file. Where it
  // cannot, left_new_file() names it.
  virtual bool discard() { return true; }
  // The new file that discard() could not remove, for a message: where it
  // is, and whether it holds every byte (it was closed without error).
  struct LeftFile {
    std::string path;
    bool whole = false;
  };
  virtual LeftFile left_new_file() const { return {}; }
  // The output that replaces its target, for the record of the commit;
  // null for a file written in place.
  virtual ReplacingOutput* replacing() { return nullptr; }
};

// An output and the name that messages give it.
struct NamedOutput {
  OutputFile* file;
  std::string name;
};

// A file that a run reads or writes, as lock_files() takes it.
struct LockedPath {
  std::string path;
  bool written = false;
};

// Held while a run reads and writes its files; released when destroyed.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// What lock_files() found on its way.
struct LockReport {
  // Where another run holds the lock (the call returned null): the file, by
  // its name in the directory it is really in, the lock file there as
  // messages show it, and the id of the process that holds it, or 0 where
  // the system does not tell.
  std::string held_file;
  std::string lock_file;
  long holder = 0;
  // A directory where no lock can be taken at all (a file system without
  // locks), as messages show it, and the reason in the system's words.
  struct Unlockable {
    std::string directory;
    std::string reason;
  };
  std::vector<Unlockable> unlockable;

  // Says that no lock can be taken in `directory`, for `reason`, once for
  // each directory.
  void add_unlockable(const std::string& directory, std::string reason);
};

// Which file a name holds while a run goes on: its device and its number
// there, as the system tells them; all zero for none. They need not
// survive a remount, so nothing that a later run reads holds them.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t number = 0;
  bool known() const { return device != 0 || number != 0; }
  bool operator==(const FileIdentity& other) const { return device == other.device && number == other.number; }
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// What a name in a directory holds, as the system tells it of the name
// itself (a link is not followed) or of a file opened by it. By these a run
// knows a file that it wrote, or that it was given, after a remount too
// (where device and inode numbers change): by its size and its time, and
// by who may write it.
struct FileFacts {
  bool exists = false;
  bool regular = false;           // a file of bytes: not a link, a directory, a device or a pipe
  bool owned_by_user = false;     // by the user who runs this (always, where the system keeps no owners)
  bool others_may_write = false;  // a group or another user may write it, by its mode bits or an ACL
  // Whether the file system keeps the rights that a file is given: not one
  // that gives every file the same (FAT, exFAT), where no right keeps
  // anyone out. Told of an open file of the user's own that others may
  // write, and true elsewhere.
  bool rights_kept = true;
  std::uint64_t links = 1;  // how many names it has
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // when its bytes last changed, in nanoseconds since 1970
  std::string owner;          // as messages name the owner: a user's name, else its number or SID
};

// A directory held open, in which names are looked up, made, renamed and
// removed relative to it, never through a path looked up again: where the
// record of a commit is kept, and a commit cut short is finished or undone.
// Each call returns false (or null) on failure, and error_text() then gives
// the reason.
class Directory {
 public:
  virtual ~Directory() = default;
  // The directory's own identity.
  virtual FileIdentity identity() const = 0;
  // How messages name the file `name` in it.
  virtual std::string shown(const std::string& name) const = 0;
  // The longest name that it takes, in bytes.
  virtual std::size_t longest_name() const = 0;
  // What `name` holds, or none (FileIdentity{}) where it holds no file.
  virtual bool identity_of(const std::string& name, FileIdentity* identity) = 0;
  // What `name` itself holds; facts->exists is false where it holds
  // nothing.
  virtual bool facts_of(const std::string& name, FileFacts* facts) = 0;
  // Opens `name` for reading, never through a link and without waiting on
  // a pipe, with the facts of what was opened: null where it cannot be
  // opened, and then facts->exists is false where it holds nothing.
  virtual std::unique_ptr<File> open_file(const std::string& name, FileFacts* facts) = 0;
  // Makes `name` hold a new, empty file that only the user may read and
  // write, opened for writing; null where `name` holds anything already.
  virtual std::unique_ptr<File> create_file(const std::string& name) = 0;
  // Gives the file `from` the name `to`, which may hold a file that goes.
  virtual bool rename(const std::string& from, const std::string& to) = 0;
  // Removes `name`; true where it holds no file.
  virtual bool remove(const std::string& name) = 0;
  // Whether a name made in it can never be removed again (an append-only
  // or immutable directory), so that no name may be made there for a while.
  virtual bool names_stay() const = 0;
  // The names in it that start with `prefix`; false where it may not be
  // read.
  virtual bool names_starting_with(const std::string& prefix, std::vector<std::string>* names) = 0;
  // Gets its names onto the disk.
  virtual bool sync() = 0;
  virtual std::string error_text() const = 0;
};

// Why open_for_reading() failed: the reason in the system's words, and
// whether no file has that name.
struct OpenFailure {
  std::string text;
  bool no_such_file = false;
};

// Which of the standard streams that the tool prints to, standard output
// and standard error, go to one file.
struct StandardStreams {
  bool output = false;
  bool error = false;
};

// The size of a file whose end is known only once it is read (a pipe).
inline constexpr std::uint64_t UNKNOWN_SIZE = UINT64_MAX;

// Where the modes open their files: the system's file system, or memory in
// the tests.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens an existing file for reading; a directory is refused. *size is
  // the file's size when it was opened, or UNKNOWN_SIZE for a pipe; reads
  // end there, even on a file that grows or a device that never ends.
  virtual std::unique_ptr<File> open_for_reading(const std::string& path, std::uint64_t* size,
                                                 OpenFailure* failure) = 0;
  // Starts an output that will replace `path`, opened through `path` as the
  // shell's `>` would open it, so that the system's rules on links apply;
  // through a symbolic link, the file it names is replaced and the link
  // stays. Refused: an existing target that may not be written, a
  // directory, and an existing regular file beside which no new file can be
  // made (nowhere_to_write_text()); on Windows, and in open_for_reading()
  // too, a name that reads as a file's but that the system keeps for a
  // device (device_name_text()). A new file gets the rights that `>` would give it; a
  // replaced one keeps its own.
  virtual std::unique_ptr<OutputFile> create(const std::string& path, std::string* error_text) = 0;
  // Whether the two paths name one existing file, by whatever links or
  // spelling.
  virtual bool same_file(const std::string& a, const std::string& b) = 0;
  // Which of the standard streams go to the existing file that `path`
  // names, by whatever links or spelling: the same file on POSIX by its
  // device and inode (a named pipe too), on Windows by its volume and file
  // index. A path that names no file yet is no stream's. A terminal, the
  // null device or another character device is never taken for a named
  // file, nor is a pipe on Windows, where a path that names a pipe is not
  // even opened: a pipe server of one instance has only the one connection
  // that the run's own open takes. On Windows the console named as a device
  // (CON, CONOUT$) is standard output whatever the streams are: the progress
  // lines are shown there.
  virtual StandardStreams standard_streams_of(const std::string& path) = 0;
  // Takes the lock of each of `files`, in the directory that it is really
  // in (after the symbolic links of its last part; a link to no file: where
  // its file would be made): a written file is held by one run alone, a
  // read one by any number of runs that only read it. The lock dies with
  // its process; one process holds one at a time. Without `wait`, returns
  // null when another run holds one of the files, and *report says which,
  // where and whose; with it, waits for that run to end. A file whose lock
  // cannot be taken is passed over: silently where its directory is
  // missing, or may not be written and so may be locked by no one (writing
  // there fails with its own message), and in *report where the file
  // system has no locks.
  virtual std::unique_ptr<FileLock> lock_files(const std::vector<LockedPath>& files, bool wait, LockReport* report) = 0;
  // Whether `path` still names the file that `file` is, opened by
  // open_for_reading(): false where the name has been given to another file
  // since (replaced by a rename) or to none, and where either identity
  // cannot be read (a file system that answers ESTALE for a file renamed
  // away): the caller then opens the name again. A file that is not on the
  // disk as a regular file (a pipe, a device) is taken to be named still.
  virtual bool still_named(const File& file, const std::string& path) = 0;
  // The directory that the file `path` is in, or would be made in: through
  // the symbolic links that reach it; and its name there. Null where it
  // cannot be opened, with the reason in *error_text; and on a file system
  // whose outputs keep no record of their commit (files in memory).
  virtual std::unique_ptr<Directory> directory_of(const std::string& path, std::string* name, std::string* error_text) {
    (void)path, (void)name, (void)error_text;
    return nullptr;
  }
};

// The signals that end a run from outside it remove the run's temporary
// files and then end it as they would have: on POSIX every signal that
// would end the process and can be caught (Ctrl-C, a closed terminal, kill,
// a timer, a CPU-time limit), on Windows Ctrl-C, Ctrl-Break, a closed
// console, a logoff and a shutdown. From hold_ending_signals() to the
// matching release_ending_signals(), they wait, so that no file is left
// half put in place. Calls nest.
void hold_ending_signals();
void release_ending_signals();

// The file system of the system the tool runs on.
FileSystem& system_file_system();

// A 64-bit hash of a file's name, for the names and the lock bytes that are
// made from it.
std::uint64_t name_hash(const std::string& name);

// `value` with its bits mixed, each of them changing about half of the
// result's (splitmix64's finalizer): the random part of a name beside a
// target, drawn from a counter or a clock.
std::uint64_t mix_bits(std::uint64_t value);

// The byte of a directory's lock file (LOCK_FILE_NAME) that stands for its
// file `name`: a 64-bit hash of the name, below 2^62, so that every system
// takes it as a positive offset. Two names may share a byte; their runs then
// wait for each other as if they were one file.
std::uint64_t lock_byte_of(const std::string& name);

// Readies the process and returns its arguments in UTF-8, argument 0 first,
// whatever the system hands main(). Standard input, output and error that
// are closed are opened on the null device, so that no file the tool opens
// can take their place; standard output and standard error are put in
// binary mode, so that every line ends in a bare line feed; a write past a
// file-size limit fails as an error instead of ending the process.
std::vector<std::string> start_process(int argc, char** argv);

// What a console window that the system opened for the run alone (on
// Windows, a start from Explorer) shows after the run's last line.
constexpr char CLOSE_WINDOW_PROMPT[] = "Press any key to close this window.";
// Called once the run has written its last line. Where the run has a
// console window of its own and standard output is that console, shows
// CLOSE_WINDOW_PROMPT and waits for a key, so that the lines can be read
// before the window closes; elsewhere (a console that a shell or another
// program shares, output redirected, POSIX) returns at once.
void finish_process();

// Worker threads. The signals that end a run are handled on the main thread
// only, which blocks them while it puts an output in place: a worker starts
// with every signal blocked, so that none can land there.
//
// How many processors this process may run on (its CPU affinity); at least 1.
unsigned usable_processors();
// Runs `work` on a new thread in *thread; false where the system could start
// none, and then nothing runs.
bool start_worker_thread(std::function<void()> work, std::thread* thread);

}  // namespace imgfsrom
