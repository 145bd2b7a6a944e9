// The seam between the tool and its system: primitives on open files, on
// directories held open and on lock files, the places of the files a run
// names, the signals that end a run, and the process. Each system implements
// it in a file of its own (platform_posix.cc, platform_windows.cc), which
// includes nothing of the tool but this and words nothing for the user: a
// failure comes back as the system's text and a kind the tool acts on. Every
// policy stands once above it, and the tests run it on memory.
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

// The size of a file whose end is known only once read (a pipe).
inline constexpr std::uint64_t UNKNOWN_SIZE = UINT64_MAX;

// What kind of failure a call met, for what the tool does next.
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

// Which file a name holds while a run goes on (device and number; zero for
// none). It need not survive a remount: nothing a later run reads holds it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t number = 0;
  bool known() const { return device != 0 || number != 0; }
  bool operator==(const FileIdentity& other) const { return device == other.device && number == other.number; }
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// What a name holds (a link not followed), or an open file is. By its size
// and time a run knows a file that it wrote after a remount too.
struct FileFacts {
  bool exists = false;
  bool regular = false;           // a file of bytes on the disk: not a link, directory, device or pipe
  bool owned_by_user = false;     // by the user who runs this (always, where the system keeps no owners)
  bool others_may_write = false;  // a group or another user may write it, by its mode bits or an ACL
  bool others_add_only = false;   // a directory where others may add names but not remove this user's (/tmp)
  // Whether the file system keeps the rights a file is given (not FAT, exFAT):
  // told by open_file() of a file of the user's own that others may write.
  bool rights_kept = true;
  FileIdentity identity;
  std::uint64_t links = 1;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // when its bytes last changed, in nanoseconds since 1970
  std::string owner;          // a user's name, else its number or SID; empty where it is the user
};

// An open file. A call that fails returns false, and error_text() says why.
// One thread calls a file at a time (a reader's worker may call read()), but
// for write_back().
class File {
 public:
  virtual ~File() = default;

  // Reads up to `capacity` bytes; *count is 0 only at the end, which a file
  // opened for reading puts no later than its size then.
  virtual bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t* count) = 0;
  virtual bool write(const std::uint8_t* data, std::size_t size) = 0;
  // Writes the `count` pieces in order; by default one write() a piece.
  virtual bool write_gathered(const Piece* pieces, std::size_t count);
  virtual bool seek(std::uint64_t offset) = 0;
  // Gets its bytes onto the disk.
  virtual bool sync() { return true; }
  // Has the system begin to write the bytes from `offset` on, `size` of
  // them, onto the disk, or, with `wait`, waits until they are; nothing
  // where it has no such call. Only a help: sync() still says whether the
  // bytes are on the disk.
  // It may be called on another thread while the file is written.
  virtual void write_back(std::uint64_t offset, std::uint64_t size, bool wait) { (void)offset, (void)size, (void)wait; }
  // Whether write_back() asks the system for anything.
  virtual bool writes_back() const { return false; }
  virtual bool close() = 0;
  virtual std::string error_text() const = 0;

  // What it is; false where that cannot be told. A pipe or a device is not
  // regular, and has no identity.
  virtual bool facts(FileFacts* facts) const {
    *facts = {};
    return true;
  }
  // A reader of its bytes from the first, at a position of its own; null
  // where they cannot be read again (a device, a pipe).
  virtual std::unique_ptr<File> read_again() { return nullptr; }
  // Gives this new file what `old` carries, as far as the system can (POSIX:
  // owner, group, mode, ACL, extended attributes), and again once written.
  // False where a part cannot be given: *part is "" for the rights as a
  // whole, "ACL", or an extended attribute's name.
  virtual bool take_rights_of(File& old, std::string* part) {
    (void)old, (void)part;
    return true;
  }
  virtual bool take_rights_again(std::string* part) {
    (void)part;
    return true;
  }
};

enum class NewFile {  // how a file made in a directory starts
  record,             // for writing, only the user may read and write it
  replacing,          // for reading and writing, only the user's until it takes the old file's rights
  as_shell,           // for reading and writing, with the rights that the shell's `>` gives (0666 and the umask)
};

enum class Renaming {  // what rename() does with a name that holds a file
  replacing,           // the file there goes
  not_replacing,       // fails with Failure::exists
  exchanging,          // the two names swap their files
};

// A lock file held open, whose bytes are locked one at a time, shared or
// alone; every lock dies with the process.
class LockFile {
 public:
  virtual ~LockFile() = default;
  // Locks byte `offset`; without `wait`, Failure::held where another run
  // holds it (holder(): its process, or 0), no_locks where none can be had.
  virtual bool lock(std::uint64_t offset, bool exclusive, bool wait) = 0;
  virtual long holder() const = 0;
  // Whether its name still holds it (the last run to let go removes it).
  virtual bool still_named() = 0;
  // Lets go of `offsets`; where no other run holds a byte then, removes it
  // (as an ending signal does for the run that it ends).
  virtual void release(const std::vector<std::uint64_t>& offsets) = 0;
  virtual const SystemError& error() const = 0;
};

// A temporary file that an ending signal removes until this goes; where it
// cannot, the handler prints the line given for it and the system's reason.
class EndingRemoval {
 public:
  virtual ~EndingRemoval() = default;
  virtual void whole() = 0;  // the file holds every byte now
};

// A directory held open, in which names are looked up, made, renamed and
// removed, never through a path looked up again; a call that fails returns
// false (or null), and error() says why.
class Directory {
 public:
  virtual ~Directory() = default;
  virtual FileIdentity identity() const = 0;
  // How messages name it ("." for the current one), and `name` in it.
  virtual std::string shown_directory() const = 0;
  virtual std::string shown(const std::string& name) const = 0;
  virtual std::size_t longest_name() const = 0;  // in bytes
  // What `name` itself holds; facts->exists is false for nothing.
  virtual bool facts_of(const std::string& name, FileFacts* facts) = 0;
  // Opens `name` for reading, not through a link nor waiting on a pipe.
  virtual std::unique_ptr<File> open_file(const std::string& name, FileFacts* facts) = 0;
  // Makes `name` hold a new, empty file; Failure::exists where it holds one.
  virtual std::unique_ptr<File> create_file(const std::string& name, NewFile how) = 0;
  // Gives `from` the second name `to`; not_supported where the file system
  // has no hard links or the name could not be removed again (sticky dir).
  virtual bool link(const std::string& from, const std::string& to) = 0;
  // Failure::not_supported where the file system cannot rename so.
  virtual bool rename(const std::string& from, const std::string& to, Renaming how) = 0;
  // Puts `from` in the place of `to`, with `to`'s rights, keeping the old
  // file as `kept` (ReplaceFileW); Failure::not_supported without one.
  virtual bool replace(const std::string& from, const std::string& to, const std::string& kept) = 0;
  virtual bool remove(const std::string& name) = 0;  // true where it holds nothing
  // Whether a name made in it can never be removed (append-only, immutable).
  virtual bool names_stay() const = 0;
  virtual bool names_starting_with(const std::string& prefix, std::vector<std::string>* names) = 0;
  virtual bool sync() = 0;  // its names onto the disk, where the file system can
  // Opens the lock file `name`, made where there is none, with the rights of
  // those who may write the directory where `shared`, else the user's alone.
  virtual std::unique_ptr<LockFile> open_lock_file(const std::string& name, bool shared) = 0;
  // Has the ending signals remove `name` (called with them held); null where
  // they cannot (memory).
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

// Which standard streams go to one file.
struct StandardStreams {
  bool output = false;
  bool error = false;
};

// The files of the system, or of memory, by the paths that a run is given.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens a file for reading as `<` would; a directory is refused. *size is
  // its size now, or UNKNOWN_SIZE for a pipe; reads end there.
  virtual std::unique_ptr<File> open_for_reading(const std::string& path, std::uint64_t* size, SystemError* error) = 0;
  // Opens an existing file for writing as `>` would, but neither makes nor
  // empties it; a directory, and on Windows a read-only file, is refused.
  // A regular file opened so is held as its replacement needs (Windows:
  // against programs that would stop it) until the File goes, not written.
  virtual std::unique_ptr<File> open_for_writing(const std::string& path, SystemError* error) = 0;
  // Where `path` is a symbolic link to no file, makes the file it names as
  // `>` would (the kernel's link protections apply); else not_supported.
  virtual std::unique_ptr<File> create_through_link(const std::string& path, SystemError* error) = 0;
  // The directory and name of `opened`, opened by `path`: through its links,
  // to a name that holds that very file (else Failure::moved).
  virtual bool place_of(const File& opened, const std::string& path, Place* place, SystemError* error) = 0;
  // The directory that `path` names before its last part, and that part.
  virtual bool place_as_named(const std::string& path, Place* place, SystemError* error) = 0;
  // Where the file that `path` names really is, through the links of its
  // last part (to where a link to no file would make it); nothing opened, and
  // Failure::not_supported for a pipe or a device.
  virtual bool locate(const std::string& path, Place* place, SystemError* error) = 0;
  // Whether the two paths name one existing file.
  virtual bool same_file(const std::string& a, const std::string& b) = 0;
  // Which standard streams go to the file that `path` names: never a
  // character device, nor on Windows a pipe (not opened: a server of one
  // instance has only the connection that the run's own open takes); on
  // Windows the console named as a device (CON) is standard output.
  virtual StandardStreams standard_streams_of(const std::string& path) = 0;
  // A directory of the user's own that no one else may write, for the lock
  // files of directories that others share; null for none.
  virtual Directory* private_directory() = 0;
};

// The file system of the system the tool runs on.
FileSystem& system_file_system();

// How messages name `name` in the directory shown as `directory`.
std::string path_in(const std::string& directory, const std::string& name);

// ---- Names ----

// A name that a run gives a file of its own: `start`, four characters drawn
// from `random` and two made of all before them, so that a run tells the
// names that runs make (is_made_name()). Lower-case letters and digits.
std::string made_name(const std::string& start, std::uint64_t random);
bool is_made_name(const std::string& name, const std::string& start);
// How many characters end a made name.
inline constexpr std::size_t UNIQUE_PART_SIZE = 6;
// What marks a file that a run writes beside a target and removes or renames
// before it ends; a run cut short may leave one, which the next removes.
inline constexpr char PARTIAL_OUTPUT_MARK[] = ".imgfsrom-partial-";
// A name for a file of the run's own beside `target` in `directory`: as
// much of the target's name as fits (cut after a whole UTF-8 sequence, so
// that it fits in UTF-16 units too), `mark` and a unique part.
std::string name_beside(const Directory& directory, const std::string& target, const char* mark);

// `value` with its bits mixed (splitmix64's finalizer).
std::uint64_t mix_bits(std::uint64_t value);
// A 64-bit hash of a name (FNV-1a).
std::uint64_t name_hash(const std::string& name);
// A number for a made name, another on each call.
std::uint64_t new_random_number();

// ---- The process ----

// The signals that end a run from outside (POSIX: all that would end it and
// can be caught; Windows: Ctrl-C, Ctrl-Break, a closed console, logoff,
// shutdown) remove its temporary files and let go of its lock files, then
// end it as they would have. While held (calls nest) they wait.
void hold_ending_signals();
void release_ending_signals();

// Whether standard error is a terminal (a console on Windows), where a run
// shows how far it is.
bool standard_error_is_terminal();

// Readies the process and returns its arguments in UTF-8: closed standard
// streams get the null device, output and error binary mode, and a write
// past a file-size limit fails instead of ending the process.
std::vector<std::string> start_process(int argc, char** argv);

// What a console window of the run's own (Windows, from Explorer) shows last.
constexpr char CLOSE_WINDOW_PROMPT[] = "Press any key to close this window.";
// After the last line: with a console window of its own, the prompt and a key.
void finish_process();

// How many processors this process may run on; at least 1.
unsigned usable_processors();
// Runs `work` on a new thread, every signal blocked; false where none starts.
bool start_worker_thread(std::function<void()> work, std::thread* thread);

}  // namespace imgfsrom
