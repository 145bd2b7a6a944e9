// The system side of the tool: files opened by name, the console's streams
// and the command line. Each system has its implementation in a file of its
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

namespace imgfsrom {

// A run of bytes that a gathered write takes where it lies.
struct Piece {
  const std::uint8_t* data;
  std::size_t size;
};

// An open file. Every call returns false on failure, and error_text() then
// gives the reason in the system's words.
class File {
 public:
  virtual ~File() = default;

  // Reads up to `capacity` bytes; *count is 0 only at the end of the file.
  virtual bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t* count) = 0;
  // Writes all `size` bytes.
  virtual bool write(const std::uint8_t* data, std::size_t size) = 0;
  // Writes all bytes of the `count` pieces, in order; by default with one
  // write() a piece.
  virtual bool write_gathered(const Piece* pieces, std::size_t count);
  virtual bool seek(std::uint64_t offset) = 0;
  virtual bool close() = 0;
  virtual std::string error_text() const = 0;
};

// A file being written in the place of a target. Its bytes go to a new
// temporary file beside the target, which commit() renames over it; until
// then the target is left as it was, and an output destroyed without a
// commit removes its temporary file. A target that is not a regular file (a
// device, a named pipe), or beside which no file can be made, is written in
// place, and commit() has nothing to do.
class OutputFile : public File {
 public:
  // After a successful close(): puts the written file in the target's place.
  virtual bool commit() = 0;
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
                                                 std::string* error_text) = 0;
  // Starts an output that will replace `path`. An existing target that may
  // not be written is refused, as is a directory.
  virtual std::unique_ptr<OutputFile> create(const std::string& path, std::string* error_text) = 0;
  // Whether the two paths name one existing file, by whatever links or
  // spelling.
  virtual bool same_file(const std::string& a, const std::string& b) = 0;
  // Whether `path` names the file or pipe that standard output goes to.
  virtual bool is_standard_output(const std::string& path) = 0;
};

// The file system of the system the tool runs on.
FileSystem& system_file_system();

// The line that reports a failing file: its name, ": " and the system's
// text; an empty name is shown as ''.
std::string file_error(const std::string& name, const std::string& text);

// The program's arguments in UTF-8, argument 0 first, whatever the system
// hands main(). Also puts standard output and standard error in binary mode,
// so that every line ends in a bare line feed.
std::vector<std::string> start_command_line(int argc, char** argv);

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
