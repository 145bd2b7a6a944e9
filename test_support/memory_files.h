// Files in memory for the in-process tests and the fuzzers, with failures on
// demand: one file, and a file system of them that the modes run on.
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

// The failures a file in memory is told to have.
struct MemoryFaults {
  // Reads that would reach past this offset fail.
  std::optional<std::uint64_t> fail_reads_at;
  // Writes that would reach past this size fail.
  std::optional<std::uint64_t> fail_writes_at;
  bool fail_close = false;
  bool fail_commit = false;
  bool fail_revert = false;
  // The old file cannot be dropped once the new one is in place, or the new
  // one removed where it is not put in place: each stays under the name
  // that left_name() gives.
  bool fail_settle = false;
  bool fail_discard = false;
  // A file opened for reading holds only this many of its bytes, though its
  // size is taken whole: it shrinks as it is opened.
  std::optional<std::uint64_t> shrink_to;
};

// The text that every injected failure gives.
inline constexpr const char* INJECTED_FAILURE = "injected failure";

// The name under which an output of `target` that cannot be removed stays.
inline std::string left_name(const std::string& target) {
  return target + PARTIAL_OUTPUT_MARK + "memory";
}

class MemoryFile final : public OutputFile {
 public:
  MemoryFile() = default;
  explicit MemoryFile(Bytes bytes, MemoryFaults faults = {});

  const Bytes& bytes() const { return bytes_; }
  // Every byte handed out by read(), counted again when read again.
  std::uint64_t bytes_read() const { return bytes_read_; }

  MemoryFaults& faults() { return faults_; }
  // Called with the bytes when the file is committed, and when it is
  // reverted; each returns false where it cannot be done.
  std::function<bool(const Bytes&)> on_commit;
  std::function<bool()> on_revert;
  // Called with the bytes read so far whenever a read hands some out.
  std::function<void(std::uint64_t)> on_read;

  bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t* count) override;
  bool write(const std::uint8_t* data, std::size_t size) override;
  bool seek(std::uint64_t offset) override;
  bool close() override;
  std::unique_ptr<File> read_back() override { return std::make_unique<MemoryFile>(bytes_); }
  bool commit() override;
  bool revert() override;
  bool drop_old_file() override;
  std::string backup_name() const override { return kept_; }
  bool discard() override;
  LeftFile left_new_file() const override { return left_; }
  std::string error_text() const override { return error_text_; }
  // The name of the output's target, for the names of what stays.
  std::string target;
  // Which file of its name a file opened for reading is: each file put
  // under a name has an identity of its own.
  std::uint64_t identity = 0;

 private:
  bool fail(std::string text) {
    error_text_ = std::move(text);
    return false;
  }

  Bytes bytes_;
  MemoryFaults faults_;
  std::uint64_t size_at_open_ = 0;
  std::string error_text_;
  std::uint64_t position_ = 0;
  std::uint64_t bytes_read_ = 0;
  bool whole_ = false;  // closed without error
  std::string kept_;    // the old file that drop_old_file() could not drop
  LeftFile left_;       // the new file that discard() could not remove
};

// Files by name. An output replaces its file only when it is committed, and
// a revert puts the old one back.
class MemoryFileSystem final : public FileSystem {
 public:
  // Puts a new file under `name`, as a rename would put it there.
  void put(const std::string& name, Bytes bytes);
  // The file's bytes, or nullptr where there is none.
  const Bytes* find(const std::string& name) const;
  // The bytes of `name`, empty where there is no such file.
  Bytes bytes_of(const std::string& name) const;
  MemoryFaults& faults(const std::string& name) { return faults_[name]; }
  // What every reader of `name` was handed, added up.
  std::uint64_t bytes_read(const std::string& name) const;

  std::unique_ptr<File> open_for_reading(const std::string& path, std::uint64_t* size, OpenFailure* failure) override;
  std::unique_ptr<OutputFile> create(const std::string& path, std::string* error_text) override;
  bool same_file(const std::string& a, const std::string& b) override { return a == b && find(a) != nullptr; }
  // The standard streams that go to each name, as if the run's streams had
  // been sent there; a name that holds no file is no stream's.
  std::map<std::string, StandardStreams> standard_streams;
  StandardStreams standard_streams_of(const std::string& path) override;
  // The files that another run holds, each with whether it writes it, by
  // the process `other_run_holder` (0: the system does not tell). A try to
  // lock one of them without waiting is refused where either run writes
  // it; a wait lasts until that run ends, after while_waiting, and its
  // files are free from then on. A file is locked in the directory that its
  // name gives, or ".".
  std::map<std::string, bool> held_by_another_run;
  long other_run_holder = 0;
  // Called when a run waits for the lock, before it gets it: what the other
  // run does meanwhile.
  std::function<void(MemoryFileSystem&)> while_waiting;
  // How many times a run asked for the lock.
  int lock_calls = 0;
  // The directories where no lock can be taken, each with its reason.
  std::vector<LockReport::Unlockable> unlockable;
  std::unique_ptr<FileLock> lock_files(const std::vector<LockedPath>& paths, bool wait, LockReport* report) override;
  bool still_named(const File& file, const std::string& path) override;

 private:
  std::map<std::string, Bytes> files_;
  std::map<std::string, std::uint64_t> identities_;
  std::uint64_t last_identity_ = 0;
  std::map<std::string, MemoryFaults> faults_;
  std::map<std::string, std::uint64_t> bytes_read_;
};

}  // namespace imgfsrom::test
