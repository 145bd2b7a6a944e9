// The commit machine: how an output that replaces its target goes from its
// first byte to its place, for every system. Each system gives it a few
// primitives (a Replacement); the machine owns the states, their guards and
// the rule of the destructor, and commit_outputs() puts a run's outputs in
// place together, with a record beside them that the next run reads where a
// crash cut the commit short.
//
//                close()            commit()              drop_old_file()
//   writing ─────────────▶ closed ───────────▶ committed ───────────▶ settled
//      │                     │                    │   │
//      │ discard()           │ discard()  revert()│   │ revert() fails, or
//      │                     │                    │   │ commit() half done
//      ▼                     ▼                    ▼   ▼
//   discarded ◀─────────────────────────────── reverted  stuck
//                          discard()
//
// writing    the new bytes go to a temporary file beside the target; the
//            target is as it was. A close() that fails stays here.
// closed     the new file is whole and on the disk, under its temporary name.
// committed  the new file has the target's name; the old one, if there was
//            one, is kept under a name of its own (backup_name()).
// settled    the old file is dropped (or, where it could not be, still named
//            by backup_name()); the new file is the target for good.
// reverted   the old file has the target's name again (where there was none,
//            the name holds nothing); the new file is gone or under its
//            temporary name, for discard().
// stuck      putting the old file back failed, or a commit that failed could
//            not give the old file its name again: the old one stays where
//            it is kept; nothing removes it, and the record of the commit
//            stays for the next run.
// discarded  the new file is removed (or named by left_new_file()).
//
// An output destroyed in writing, closed or reverted removes its new file,
// as discard() does; in any other state it leaves every file where it is.
// The ending signals remove the temporary file while it holds the new bytes
// (writing, closed), and never once it has taken the target's name.
//
// One thread calls an output, but for read_back()'s file, which a reader's
// worker may read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commit_record.h"
#include "digest.h"
#include "platform.h"

namespace imgfsrom {

// What a system does for one output that replaces its target. Each step is
// one that a crash may cut the commit between, and returns false, with
// error_text(), where it fails.
class Replacement {
 public:
  virtual ~Replacement() = default;

  // Where the new bytes go, until finish().
  virtual File& new_file() = 0;
  // After the last byte: gives the new file what the old one carried, gets
  // its bytes onto the disk and closes it.
  virtual bool finish() = 0;
  // A file that reads the new bytes from the first; null where they cannot
  // be read again.
  virtual std::unique_ptr<File> read_back() = 0;
  // Gives the new file the target's name, keeping the old file, if any,
  // under a name of its own: in one step where the file system can, so that
  // the target's name holds the old file or the new one at every instant.
  virtual bool put_in_place() = 0;
  // Where it fails, the target is as it was; but where the old file could
  // not go back, backup_name() names where it stays.
  //
  // After put_in_place(): the old file takes the target's name again, or,
  // where there was none, the new one leaves it.
  virtual bool put_old_back() = 0;
  // After put_in_place(): removes the old file.
  virtual bool drop_old_file() = 0;
  // Removes the new file from under its temporary name; true where it is
  // not there.
  virtual bool remove_new_file() = 0;
  // Gets the target's new name onto the disk.
  virtual bool sync_name() = 0;

  // The directory that the target is in, where the record of the commit is
  // written beside it.
  virtual Directory& directory() = 0;
  // What the record says of this output: its names, and the old file's
  // size and time as they were when the output began (its new file's are
  // the output's to say).
  virtual CommitEntry entry() const = 0;
  // How messages name the file where the old one is kept (empty where there
  // is none) and the temporary file.
  virtual std::string backup_name() const = 0;
  virtual std::string temporary_file() const = 0;
  virtual std::string error_text() const = 0;
};

// Takes the digest of an output's bytes on a thread of its own while the
// system writes them, so that the digest costs the run no time where it may
// run on two processors. The main thread calls it; the worker touches only
// the digest and the pieces it is handed, from start() to wait().
class DigestWorker;

// An output that replaces its target whole, by the primitives of its system.
class ReplacingOutput final : public OutputFile {
 public:
  explicit ReplacingOutput(std::unique_ptr<Replacement> replacement);
  ~ReplacingOutput() override;
  ReplacingOutput(const ReplacingOutput&) = delete;
  ReplacingOutput& operator=(const ReplacingOutput&) = delete;

  bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t* count) override;
  bool write(const std::uint8_t* data, std::size_t size) override;
  bool write_gathered(const Piece* pieces, std::size_t count) override;
  bool seek(std::uint64_t offset) override;
  bool close() override;
  std::unique_ptr<File> read_back() override;
  bool commit() override;
  bool revert() override;
  bool drop_old_file() override;
  bool sync_name() override;
  std::string backup_name() const override;
  bool discard() override;
  LeftFile left_new_file() const override { return left_; }
  std::string error_text() const override { return error_text_; }
  ReplacingOutput* replacing() override { return this; }

  Replacement& replacement() { return *replacement_; }
  // What the record of its commit says of it: its names, and the size and
  // digest of every byte written.
  CommitEntry entry() const;

  enum class State { writing, closed, committed, settled, reverted, stuck, discarded };
  State state() const { return state_; }

 private:
  bool fail_with(std::string text) {
    error_text_ = std::move(text);
    return false;
  }
  bool failed_step() { return fail_with(replacement_->error_text()); }
  // Whether the new file may still be under its temporary name.
  bool may_hold_new_file() const {
    return state_ == State::writing || state_ == State::closed || state_ == State::reverted;
  }

  std::unique_ptr<Replacement> replacement_;
  State state_ = State::writing;
  std::string error_text_;
  bool kept_stays_ = false;  // drop_old_file() could not drop the old file
  LeftFile left_;            // what discard() could not remove
  Digest digest_;            // of the bytes written, in order
  std::uint64_t size_ = 0;
  std::unique_ptr<DigestWorker> digest_worker_;  // null until a large write, and where no thread can be had
  bool digest_worker_tried_ = false;
};

// Puts the outputs in their targets' places, all of them or none. Before
// the first, a record of the commit is written in each directory of an
// output that replaces its target, naming where every new and old file is,
// so that a run cut short here (kill -9, a power cut) is finished or undone
// by the next one (recover_commits()); it goes once all are settled, old
// files dropped included, or all are back, and where an old file cannot be
// dropped it stays, so that the next run drops it. An output that cannot be committed reverts those committed before
// it, and false comes back with *error the line that says what happened.
// The signals that end a run wait until this is done. Once all are in
// place, each old file that cannot be dropped and each name that cannot be
// synced leaves its line in *warnings; an old file that stays is named there
// with what it holds.
bool commit_outputs(const std::vector<NamedOutput>& outputs, std::string* error, std::vector<std::string>* warnings);

// Removes the new files of outputs that were not put in place (a failed run,
// or a failed commit_outputs()): the lines that name each file that stays,
// with what it holds, and none where every file went. Null files are passed
// over.
std::vector<std::string> discard_outputs(const std::vector<NamedOutput>& outputs);

}  // namespace imgfsrom
