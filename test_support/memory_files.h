// Files in memory for the in-process tests and the fuzzers, with failures on
// demand: one file, a directory of them that implements the seam's
// primitives (so that the tool's own commit machine, recovery and lock run
// on it), and a file system of one such directory that the modes run on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"
#include "rom_builder.h"

namespace imgfsrom::test {

// The failures a file in memory is told to have. Those of a name hold for
// the files opened by it, and for the new files written for it.
struct MemoryFaults {
  // Reads that would reach past this offset fail.
  std::optional<std::uint64_t> fail_reads_at;
  // Writes that would reach past this size fail.
  std::optional<std::uint64_t> fail_writes_at;
  bool fail_close = false;
  // The new file cannot take the name; the old file cannot take it back.
  bool fail_commit = false;
  bool fail_revert = false;
  // The old file cannot be dropped once the new one is in place, or the new
  // one removed where it is not put in place: each stays under its own name.
  bool fail_settle = false;
  bool fail_discard = false;
  // A file opened for reading holds only this many of its bytes, though its
  // size is taken whole: it shrinks as it is opened.
  std::optional<std::uint64_t> shrink_to;
  // Opened for reading, it is a pipe: its size is not known until its end.
  bool as_pipe = false;
};

// The text that every injected failure gives.
inline constexpr const char* INJECTED_FAILURE = "injected failure";

// A file of bytes in memory, read and written from its position.
class MemoryFile final : public File {
 public:
  MemoryFile() : MemoryFile(Bytes()) {}
  explicit MemoryFile(Bytes bytes, MemoryFaults faults = {});
  // A file of a directory: its bytes are the name's, and it has their
  // identity and time.
  MemoryFile(std::shared_ptr<Bytes> bytes, MemoryFaults faults, FileIdentity identity, std::int64_t modified = 0);

  const Bytes& bytes() const { return *bytes_; }
  // Every byte handed out by read(), counted again when read again.
  std::uint64_t bytes_read() const { return bytes_read_; }
  MemoryFaults& faults() { return faults_; }
  // Called with the count whenever a read hands some bytes out.
  std::function<void(std::uint64_t)> on_read;
  // Called with what write_back() is asked.
  std::function<void(std::uint64_t offset, std::uint64_t size, bool wait)> on_write_back;

  bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t* count) override;
  bool write(const std::uint8_t* data, std::size_t size) override;
  bool seek(std::uint64_t offset) override;
  bool close() override;
  std::string error_text() const override { return error_text_; }
  bool facts(FileFacts* facts) const override;
  std::unique_ptr<File> read_again() override;
  void write_back(std::uint64_t offset, std::uint64_t size, bool wait) override {
    if (on_write_back) on_write_back(offset, size, wait);
  }
  bool writes_back() const override { return static_cast<bool>(on_write_back); }

 private:
  bool fail(std::string text) {
    error_text_ = std::move(text);
    return false;
  }

  std::shared_ptr<Bytes> bytes_;
  MemoryFaults faults_;
  FileIdentity identity_;
  std::int64_t modified_;
  std::uint64_t size_at_open_ = 0;
  std::string error_text_;
  std::uint64_t position_ = 0;
  std::uint64_t bytes_read_ = 0;
};

// Where a step stops the run dead: nothing after it happens, no destructor
// cleans up.
struct Cut {};

// What a directory in memory holds, shared by every handle of it. Each step
// that changes it (a file made, a link, a rename, a removal) is counted; the
// step numbered `cut_at` stops the run before it happens (throws Cut), and
// those numbered `fail_at` and `fail_too_at` fail.
struct MemoryContents {
  struct Held {
    std::shared_ptr<Bytes> bytes;
    std::uint64_t number;
    std::int64_t modified = 0;
    FileFacts facts;  // but for its size, its time and its names, what it says of itself
  };
  std::map<std::string, Held> names;
  int steps = 0;
  std::optional<int> cut_at;
  std::optional<int> fail_at;
  std::optional<int> fail_too_at;
  // What the new files made here were asked to write back, in order: "begin
  // OFFSET SIZE" or "wait OFFSET SIZE".
  std::vector<std::string> written_back;
  // Each run that is cut short (end_run()) ends the handles made before:
  // its outputs do nothing more, not even as they are destroyed.
  int run = 0;
  void end_run() { ++run; }
  // Whether the step `step` ("create", "link", "rename", "remove") of `from`
  // to `to` fails.
  std::function<bool(const std::string& step, const std::string& from, const std::string& to)> refuses;
  // The faults of the files opened or made by `name`.
  std::function<MemoryFaults(const std::string& name)> faults_of;
  // The lock: whether the byte `offset` can be had, and where it cannot,
  // the error and the holder.
  std::function<bool(std::uint64_t offset, bool exclusive, bool wait, SystemError* error, long* holder)> locks;

  void put(const std::string& name, Bytes bytes);
  // Changes the bytes that `name` holds, as an edit in place does.
  void edit(const std::string& name);
  std::uint64_t new_number() { return ++last_number; }
  std::int64_t tick() { return clock += 60'000'000'000; }  // a minute apart

  std::uint64_t last_number = 0;
  std::int64_t clock = 0;
};

// A handle of a directory in memory.
class MemoryDirectory final : public Directory {
 public:
  // A directory of its own, whose handle outlasts every run.
  MemoryDirectory() : contents_(std::make_shared<MemoryContents>()) {}
  MemoryContents& contents() const { return *contents_; }
  // Another handle of the same directory, for a run: it does nothing once
  // the run is cut short.
  std::unique_ptr<MemoryDirectory> handle() const {
    auto other = std::make_unique<MemoryDirectory>(*this);
    other->run_ = contents_->run;
    return other;
  }

  FileIdentity identity() const override { return {1, 1}; }
  std::string shown_directory() const override { return "."; }
  std::string shown(const std::string& name) const override { return name; }
  std::size_t longest_name() const override { return 255; }
  bool facts_of(const std::string& name, FileFacts* facts) override;
  std::unique_ptr<File> open_file(const std::string& name, FileFacts* facts) override;
  std::unique_ptr<File> create_file(const std::string& name, NewFile how) override;
  bool link(const std::string& from, const std::string& to) override;
  bool rename(const std::string& from, const std::string& to, Renaming how) override;
  bool replace(const std::string&, const std::string&, const std::string&) override {
    return fail(Failure::not_supported);
  }
  bool remove(const std::string& name) override;
  bool names_stay() const override { return false; }
  bool names_starting_with(const std::string& prefix, std::vector<std::string>* found) override;
  bool sync() override { return true; }
  std::unique_ptr<LockFile> open_lock_file(const std::string& name, bool shared) override;
  std::unique_ptr<EndingRemoval> remove_when_ending(const std::string&, const std::string&,
                                                    const std::string&) override {
    return nullptr;
  }
  const SystemError& error() const override { return error_; }

 private:
  // Counts a step that changes the directory: false where it fails.
  bool step(const std::string& kind, const std::string& from, const std::string& to);
  bool fail(Failure kind) {
    error_ = {kind, INJECTED_FAILURE};
    return false;
  }

  // Whether the run that made this handle was cut short.
  bool gone() const { return run_ >= 0 && run_ != contents_->run; }

  std::shared_ptr<MemoryContents> contents_;
  int run_ = -1;
  SystemError error_;
};

// The one name in `directory` that starts with `start` (a target's name and
// a mark), or empty.
std::string name_starting_with(const MemoryDirectory& directory, const std::string& start);

// Files by name, in one directory in memory.
class MemoryFileSystem final : public FileSystem {
 public:
  MemoryFileSystem();
  // A copy holds copies of the files.
  MemoryFileSystem(const MemoryFileSystem& other);
  MemoryFileSystem& operator=(const MemoryFileSystem& other);

  // Puts a new file under `name`, as a rename would put it there.
  void put(const std::string& name, Bytes bytes);
  // The file's bytes, or nullptr where there is none.
  const Bytes* find(const std::string& name) const;
  // The bytes of `name`, empty where there is no such file.
  Bytes bytes_of(const std::string& name) const;
  MemoryFaults& faults(const std::string& name) { return faults_[name]; }
  // What every reader of `name` was handed, added up.
  std::uint64_t bytes_read(const std::string& name) const;
  MemoryDirectory& directory() { return directory_; }
  // The name that a run left beside `target` with `mark`, for the lines
  // that name it.
  std::string left_name(const std::string& target, const char* mark) const;

  // The standard streams that go to each name, as if the run's streams had
  // been sent there; a name that holds no file is no stream's.
  std::map<std::string, StandardStreams> standard_streams;
  // The files that another run holds, each with whether it writes it, by
  // the process `other_run_holder` (0: the system does not tell). A try to
  // lock one of them without waiting is refused where either run writes
  // it; a wait lasts until that run ends, after while_waiting, and its
  // files are free from then on. A name with a directory part is another
  // directory's, which no lock here meets.
  std::map<std::string, bool> held_by_another_run;
  long other_run_holder = 0;
  std::function<void(MemoryFileSystem&)> while_waiting;
  // How many times a run asked for a byte of the lock.
  int lock_calls = 0;
  // Where not empty, the reason that no lock can be taken here.
  std::string unlockable;

  std::unique_ptr<File> open_for_reading(const std::string& path, std::uint64_t* size, SystemError* error) override;
  std::unique_ptr<File> open_for_writing(const std::string& path, SystemError* error) override;
  std::unique_ptr<File> create_through_link(const std::string&, SystemError* error) override {
    *error = {Failure::not_supported, INJECTED_FAILURE};
    return nullptr;
  }
  bool place_of(const File&, const std::string& path, Place* place, SystemError* error) override {
    return locate(path, place, error);
  }
  bool place_as_named(const std::string& path, Place* place, SystemError* error) override {
    return locate(path, place, error);
  }
  bool locate(const std::string& path, Place* place, SystemError* error) override;
  bool same_file(const std::string& a, const std::string& b) override { return a == b && find(a) != nullptr; }
  StandardStreams standard_streams_of(const std::string& path) override;
  Directory* private_directory() override { return nullptr; }

 private:
  // Has the directory's faults, failures and locks come from this.
  void take_the_directory();

  MemoryDirectory directory_;
  std::map<std::string, MemoryFaults> faults_;
  std::map<std::string, std::uint64_t> bytes_read_;
};

}  // namespace imgfsrom::test
