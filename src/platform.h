// The seam between the tool and the system it runs on: a few primitives on
// open files, on directories held open and on lock files, the places of the
// files a run names, the signals that end a run, and the process. Each
// system implements it in a file of its own (platform_posix.cc,
// platform_windows.cc), chosen by the build, which includes nothing of the
// tool but this header and words nothing for the user: a failure comes back
// as the system's text and a kind that the tool acts on. Every policy (the
// names of the files beside a target, how a target is replaced, where a lock
// is kept and in what order it is taken, what is refused) stands once above
// it, and the tests run it on directories in memory.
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

// The size of a file whose end is known only once it is read (a pipe).
inline constexpr std::uint64_t UNKNOWN_SIZE = UINT64_MAX;

// What kind of failure a call met, for what the tool does next; the text is
// the system's.
enum class Failure {
  none,
  no_such_file,   // the name holds nothing, or a directory on the way is missing
  exists,         // the name holds a file already
  refused,        // no right to do it, or a read-only file system
  no_room,        // no room, or no free inode
  not_supported,  // the file system or the system cannot do this at all
  no_locks,       // the file system has no locks, or refuses them
  held,           // another run holds the byte of a lock file
  is_directory,   // a directory where a file was wanted
  device_name,    // a name that the system keeps for a device (Windows: "aux.img"); the text is the device
  moved,          // the name was given to another file, or to none, while it was opened
  other,
};

struct SystemError {
  Failure kind = Failure::none;
  std::string text;
};

// Which file a name holds while a run goes on: its device and its number
// there, as the system tells them; all zero for none. They need not survive
// a remount, so nothing that a later run reads holds them.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t number = 0;
  bool known() const { return device != 0 || number != 0; }
  bool operator==(const FileIdentity& other) const { return device == other.device && number == other.number; }
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// What a name holds, or an open file is, as the system tells it (a link is
// not followed). By its size and time, and by who may write it, a run knows
// a file that it wrote after a remount too, where identities change.
struct FileFacts {
  bool exists = false;
  bool regular = false;  // a file of bytes on the disk: not a link, directory, device or pipe
  bool directory = false;
  bool owned_by_user = false;     // by the user who runs this (always, where the system keeps no owners)
  bool others_may_write = false;  // a group or another user may write it, by its mode bits or an ACL
  // A directory where others may make names but not remove or rename this
  // user's (the sticky bit, as in /tmp).
  bool others_add_only = false;
  // Whether the file system keeps the rights a file is given: not one that
  // gives every file the same (FAT, exFAT). Told by open_file() of a file
  // of the user's own that others may write; true elsewhere.
  bool rights_kept = true;
  FileIdentity identity;
  std::uint64_t links = 1;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // when its bytes last changed, in nanoseconds since 1970
  std::string owner;          // a user's name, else its number or SID; empty where it is the user
};

// An open file. A call that fails returns false, and error() says why. One
// thread calls a file at a time: a reader's worker may call read() while
// the main thread waits for it.
class File {
 public:
  virtual ~File() = default;

  // Reads up to `capacity` bytes; *count is 0 only at the end. A file that
  // ends before the size it had when it was opened has shrunk while it was
  // read, which is a failure.
  virtual bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t* count) = 0;
  virtual bool write(const std::uint8_t* data, std::size_t size) = 0;
  // Writes the `count` pieces in order; by default one write() a piece.
  virtual bool write_gathered(const Piece* pieces, std::size_t count);
  virtual bool seek(std::uint64_t offset) = 0;
  // Gets its bytes onto the disk.
  virtual bool sync() { return true; }
  virtual bool close() = 0;
  virtual std::string error_text() const = 0;

  // What it is; false where that cannot be told. A file in memory, a pipe
  // or a device is not regular, and has no identity.
  virtual bool facts(FileFacts* facts) const {
    *facts = {};
    return true;
  }
  // Another file that reads its bytes from the first, at a position of its
  // own; null where they cannot be read again.
  virtual std::unique_ptr<File> read_again() { return nullptr; }
  // Gives this new file what the file `old` carries, as far as the system
  // can (its owner and group, mode, ACL and extended attributes on POSIX),
  // and again, by take_rights_again(), once it is written, which may take
  // some away. False where a part cannot be given: *part is empty for the
  // rights as a whole, "ACL", or an extended attribute's name.
  virtual bool take_rights_of(File& old, std::string* part) {
    (void)old, (void)part;
    return true;
  }
  virtual bool take_rights_again(std::string* part) {
    (void)part;
    return true;
  }
};

// How a file made in a directory starts.
enum class NewFile {
  record,     // for writing, only the user may read and write it
  replacing,  // for reading and writing, only the user's until it takes the old file's rights
  as_shell,   // for reading and writing, with the rights that the shell's `>` gives (0666 and the umask)
};

// How rename() treats a name that holds a file already.
enum class Renaming {
  replacing,      // the file there goes
  not_replacing,  // fails with Failure::exists
  exchanging,     // the two names swap their files
};

// A lock file held open. Its bytes are locked one at a time, shared or
// alone; every lock dies with the process.
class LockFile {
 public:
  virtual ~LockFile() = default;
  // Locks the byte `offset`. Without `wait`, fails with Failure::held where
  // another run holds it; Failure::no_locks where the file system has none.
  virtual bool lock(std::uint64_t offset, bool exclusive, bool wait) = 0;
  // The process that held the byte that lock() found held; 0 where the
  // system does not tell.
  virtual long holder() const = 0;
  // Whether its name still holds it: the last run to let go of a lock file
  // removes it, and a run that opened it meanwhile opens it again.
  virtual bool still_named() = 0;
  // Lets go of the bytes `offsets`; where no other run holds any of its
  // bytes then, removes it. An ending signal does the same for a run that
  // it ends.
  virtual void release(const std::vector<std::uint64_t>& offsets) = 0;
  virtual const SystemError& error() const = 0;
};

// A temporary file that an ending signal removes, until this is destroyed:
// where it cannot, the signal's handler prints the line given for it, as
// the file was left then, and the system's reason.
class EndingRemoval {
 public:
  virtual ~EndingRemoval() = default;
  // The file holds every byte now.
  virtual void whole() = 0;
};

// A directory held open, in which names are looked up, made, renamed and
// removed, never through a path looked up again. A call that fails returns
// false (or null), and error() says why.
class Directory {
 public:
  virtual ~Directory() = default;
  virtual FileIdentity identity() const = 0;
  // How messages name the directory ("." for the current one), and the file
  // `name` in it.
  virtual std::string shown_directory() const = 0;
  virtual std::string shown(const std::string& name) const = 0;
  // The longest name it takes, in bytes.
  virtual std::size_t longest_name() const = 0;
  // What `name` itself holds; facts->exists is false where it holds
  // nothing.
  virtual bool facts_of(const std::string& name, FileFacts* facts) = 0;
  // Opens `name` for reading, never through a link and without waiting on a
  // pipe, with the facts of what was opened.
  virtual std::unique_ptr<File> open_file(const std::string& name, FileFacts* facts) = 0;
  // Makes `name` hold a new, empty file; fails with Failure::exists where
  // it holds anything.
  virtual std::unique_ptr<File> create_file(const std::string& name, NewFile how) = 0;
  // Gives the file `from` the second name `to`; Failure::not_supported
  // where the file system has no hard links or a second name could not be
  // removed again (a sticky directory, an append-only one).
  virtual bool link(const std::string& from, const std::string& to) = 0;
  // Failure::not_supported where the file system cannot rename so in one
  // step.
  virtual bool rename(const std::string& from, const std::string& to, Renaming how) = 0;
  // Puts `from` in the place of `to`, with `to`'s rights, keeping the old
  // file as `kept`, in one call (Windows' ReplaceFileW);
  // Failure::not_supported where the system has no such call.
  virtual bool replace(const std::string& from, const std::string& to, const std::string& kept) = 0;
  // True where `name` holds nothing.
  virtual bool remove(const std::string& name) = 0;
  // Whether a name made in it can never be removed again (an append-only
  // or immutable directory).
  virtual bool names_stay() const = 0;
  virtual bool names_starting_with(const std::string& prefix, std::vector<std::string>* names) = 0;
  // Gets its names onto the disk, where the file system can.
  virtual bool sync() = 0;
  // Opens the lock file `name`, made where there is none: with the rights
  // of those who may write the directory where `shared`, else the user's
  // alone.
  virtual std::unique_ptr<LockFile> open_lock_file(const std::string& name, bool shared) = 0;
  // Has the ending signals remove the file `name`; null where they cannot
  // (a directory in memory). Called with the ending signals held.
  virtual std::unique_ptr<EndingRemoval> remove_when_ending(const std::string& name, const std::string& left_unfinished,
                                                            const std::string& left_whole) = 0;
  virtual const SystemError& error() const = 0;
  std::string error_text() const { return error().text; }
};

// Where a file of a run is: the directory it is in, and its name there.
struct Place {
  std::unique_ptr<Directory> directory;
  std::string name;
};

// Which of the standard streams that the tool prints to go to one file.
struct StandardStreams {
  bool output = false;
  bool error = false;
};

// The files of the system, or of memory in the tests, by the paths that a
// run is given.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens an existing file for reading as the shell's `<` would; a directory
  // is refused. *size is its size now, or UNKNOWN_SIZE for a pipe; reads end
  // there.
  virtual std::unique_ptr<File> open_for_reading(const std::string& path, std::uint64_t* size, SystemError* error) = 0;
  // Opens an existing file for writing as `>` would, but neither makes nor
  // empties it, so that the system's rules on links and rights decide what
  // is reached; a directory, and on Windows a read-only file, is refused.
  // Failure::no_such_file where there is none. A regular file opened so is
  // held as its replacement needs until the File goes (Windows: against
  // programs that would keep it from being replaced), not written.
  virtual std::unique_ptr<File> open_for_writing(const std::string& path, SystemError* error) = 0;
  // Where `path` is a symbolic link to no file: makes the file it names, as
  // `>` would, so that the kernel's link protections apply, and returns it
  // empty. Failure::not_supported where `path` is no such link.
  virtual std::unique_ptr<File> create_through_link(const std::string& path, SystemError* error) = 0;
  // The directory and name of `opened`, which was opened by `path`: through
  // the links that `path` is, to a name that holds that very file.
  virtual bool place_of(const File& opened, const std::string& path, Place* place, SystemError* error) = 0;
  // The directory that `path` names before its last part, and that part.
  virtual bool place_as_named(const std::string& path, Place* place, SystemError* error) = 0;
  // Where the file that `path` names really is, through the symbolic links
  // of its last part; a link to no file leads where its file would be made.
  // Not opened: a pipe is not waited on, a device not set going.
  virtual bool locate(const std::string& path, Place* place, SystemError* error) = 0;
  // Whether the two paths name one existing file.
  virtual bool same_file(const std::string& a, const std::string& b) = 0;
  // Which of the standard streams go to the existing file that `path`
  // names. A terminal, the null device or another character device is never
  // taken for a named file, nor, on Windows, a pipe, which is not opened:
  // a pipe server of one instance has only the connection that the run's
  // own open takes. On Windows the console named as a device (CON, CONOUT$)
  // is standard output whatever the streams are.
  virtual StandardStreams standard_streams_of(const std::string& path) = 0;
  // A directory of the user's own that no one else may write, for the lock
  // files of directories that others share; null where there is none.
  virtual Directory* private_directory() = 0;
};

// The file system of the system the tool runs on.
FileSystem& system_file_system();

// How messages name the file `name` in the directory that messages name as
// `directory` (Directory::shown_directory()), by the system's separator.
std::string path_in(const std::string& directory, const std::string& name);

// ---- Names ----

// A name that a run gives a file of its own: `start`, four characters drawn
// from `random`, and two made of everything before them, so that a run
// tells the names that runs make from those a person or another program
// gives (is_made_name()). Lower-case letters and digits only.
std::string made_name(const std::string& start, std::uint64_t random);
bool is_made_name(const std::string& name, const std::string& start);
// How many characters end a made name.
inline constexpr std::size_t UNIQUE_PART_SIZE = 6;
// What marks the name of a file that a run writes beside a target, and
// removes or renames before it ends: `<target>.imgfsrom-partial-<unique
// part>`. A run cut short may leave one, which the next run removes.
inline constexpr char PARTIAL_OUTPUT_MARK[] = ".imgfsrom-partial-";

// `value` with its bits mixed (splitmix64's finalizer).
std::uint64_t mix_bits(std::uint64_t value);
// A 64-bit hash of a name (FNV-1a).
std::uint64_t name_hash(const std::string& name);
// A number for a made name, another on each call.
std::uint64_t new_random_number();

// ---- The process ----

// The signals that end a run from outside it (on POSIX every one that
// would end the process and can be caught; on Windows Ctrl-C, Ctrl-Break, a
// closed console, a logoff and a shutdown) remove the run's temporary files
// and let go of its lock files, then end it as they would have. From
// hold_ending_signals() to the matching release_ending_signals() they wait,
// so that no file is left half put in place. Calls nest.
void hold_ending_signals();
void release_ending_signals();

// Readies the process and returns its arguments in UTF-8, argument 0 first.
// Closed standard streams are opened on the null device, standard output
// and error put in binary mode, and a write past a file-size limit fails as
// an error instead of ending the process.
std::vector<std::string> start_process(int argc, char** argv);

// What a console window that the system opened for the run alone (on
// Windows, a start from Explorer) shows after the run's last line.
constexpr char CLOSE_WINDOW_PROMPT[] = "Press any key to close this window.";
// Called once the run has written its last line: where the run has a
// console window of its own, shows CLOSE_WINDOW_PROMPT and waits for a key.
void finish_process();

// How many processors this process may run on; at least 1.
unsigned usable_processors();
// Runs `work` on a new thread in *thread, with every signal blocked; false
// where the system could start none.
bool start_worker_thread(std::function<void()> work, std::thread* thread);

}  // namespace imgfsrom
