// The outputs of a run and the commit machine: how an output that replaces
// its target goes from its first byte to its place, on the primitives of a
// Directory, for every system and for directories in memory alike. It owns
// the states, their guards and the rule of the destructor; commit_outputs()
// puts a run's outputs in place together, with a record beside them that
// the next run reads where a crash cut the commit short.
//
//                close()            commit()              drop_old_file()
//   writing ─────────────▶ closed ───────────▶ committed ───────────▶ done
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
// done       the old file is dropped (or, where it could not be, still named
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

// How many bytes of a new file are asked at a time to be written onto the
// disk while the file is written, so that the disk's writing overlaps the
// run's, the final sync finds little left and the system's cache does not
// fill with bytes still to write; a run waits for the range two behind the
// last one asked for before it goes on.
inline constexpr std::uint64_t WRITE_BACK_RANGE = std::uint64_t{8} << 20;
// How far a run's writing may be ahead of what is known to be on the disk,
// where the ranges are asked for and waited for on a thread of their own.
inline constexpr std::uint64_t WRITE_BACK_AHEAD = 4 * WRITE_BACK_RANGE;

// Takes the digest of an output's bytes on a thread of its own while the
// system writes them. The main thread calls it; the worker touches only the
// digest and the pieces it is handed, from start() to wait().
class DigestWorker;
// Asks for an output's write-back and waits for it on a thread of its own.
class WriteBackWorker;

// An output that replaces its target whole: its bytes go to a temporary
// file beside the target, which takes the target's name on commit().
class ReplacingOutput final : public File {
 public:
  // `old_file` is the target as FileSystem::open_for_writing() opened it,
  // with its facts, or null where the target held no file.
  ReplacingOutput(Place place, std::unique_ptr<File> old_file, const FileFacts& old_facts, std::string temporary,
                  std::unique_ptr<File> new_file, std::unique_ptr<EndingRemoval> removal);
  ~ReplacingOutput() override;
  ReplacingOutput(const ReplacingOutput&) = delete;
  ReplacingOutput& operator=(const ReplacingOutput&) = delete;

  bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t* count) override;
  bool write(const std::uint8_t* data, std::size_t size) override;
  bool write_gathered(const Piece* pieces, std::size_t count) override;
  bool seek(std::uint64_t offset) override;
  bool close() override;
  std::string error_text() const override { return error_text_; }

  // Gives the new file the old one's rights, before a byte is written.
  bool take_old_rights();
  // Before close(), once every byte is written: a file that reads them from
  // the first.
  std::unique_ptr<File> read_back();
  // After close(): puts the new file in the target's place, keeping the old
  // file, if any, under a name of its own until drop_old_file() or revert().
  bool commit();
  // After commit(): the old file takes the target's name again (where there
  // was none, the new one leaves it).
  bool revert();
  // After commit(): drops the old file; where it cannot, backup_name()
  // still names it.
  bool drop_old_file();
  // After drop_old_file(): makes the new name last through a power cut.
  bool sync_name();
  // Before commit(), or after revert(): removes the new file; where it
  // cannot, left_new_file() names it.
  bool discard();

  // Where the old file is kept, for a message; empty where it is not.
  std::string backup_name() const;
  struct LeftFile {
    std::string path;
    bool whole = false;  // closed without error
  };
  const LeftFile& left_new_file() const { return left_; }
  Directory& directory() { return *directory_; }
  // What the record of its commit says of it.
  CommitEntry entry() const;

  enum class State { writing, closed, committed, done, reverted, stuck, discarded };
  State state() const { return state_; }

 private:
  // How the old file was kept when the new one took the target's name.
  enum class BackupBy {
    nothing,      // the target held no file
    replaced,     // by the system's own call (Windows' ReplaceFileW)
    link,         // a second name of its own, then a rename over the target
    swap,         // the two names swapped, then the old one renamed to its mark
    moving_aside  // renamed to its mark first, so that for a moment the target's name held no file
  };

  bool fail_with(std::string text) {
    error_text_ = std::move(text);
    return false;
  }
  bool failed_step() { return fail_with(directory_->error_text()); }
  // Has the system write back each whole range written since the last
  // call, and waits for the one two ranges behind: on the worker's thread,
  // else on this one.
  void write_back_what_is_written();
  bool may_hold_new_file() const {
    return state_ == State::writing || state_ == State::closed || state_ == State::reverted;
  }
  bool put_in_place();
  bool placed(BackupBy kept_by);
  bool put_old_back();
  bool remove_new_file();
  // Removes `name` where it holds the new file; true where it does not.
  bool remove_if_new(const std::string& name);

  std::unique_ptr<Directory> directory_;
  std::string target_;              // its name in the directory
  std::string temporary_;           // the new file's name there until it is put in place
  std::string backup_;              // where the old file is kept once the new one is in place; empty where none
  std::unique_ptr<File> old_file_;  // held until the commit
  FileFacts old_facts_;
  std::unique_ptr<File> new_file_;
  FileIdentity new_identity_;
  std::unique_ptr<EndingRemoval> removal_;  // while the ending signals remove the new file
  BackupBy backup_by_ = BackupBy::nothing;
  State state_ = State::writing;
  std::string error_text_;
  bool backup_stays_ = false;  // drop_old_file() could not drop the old file
  LeftFile left_;
  Digest digest_;  // of the bytes written, in order
  std::uint64_t size_ = 0;
  std::uint64_t written_back_ = 0;               // where the ranges asked to be written back end
  std::unique_ptr<DigestWorker> digest_worker_;  // null until a large write, and where no thread can be had
  bool digest_worker_tried_ = false;
  // Null until a whole range is written, and where no thread can be had;
  // then written_back_ counts for nothing.
  std::unique_ptr<WriteBackWorker> write_back_worker_;
  bool write_back_worker_tried_ = false;
};

// An output of a run: a file that replaces its target, or a device or a
// pipe, which is written in place.
class Output {
 public:
  explicit Output(std::unique_ptr<ReplacingOutput> replacing) : replacing_(std::move(replacing)) {}
  explicit Output(std::unique_ptr<File> in_place) : in_place_(std::move(in_place)) {}

  File& file() { return replacing_ ? *replacing_ : *in_place_; }
  // Null for one written in place.
  ReplacingOutput* replacing() { return replacing_.get(); }

 private:
  std::unique_ptr<ReplacingOutput> replacing_;
  std::unique_ptr<File> in_place_;
};

// Starts the output that will replace `path`, opened through `path` as the
// shell's `>` would open it, so that the system's rules on links apply;
// through a symbolic link, the file it names is replaced and the link stays.
// Refused, with the line's reason in *error_text: an existing target that
// may not be written, a directory, an existing regular file beside which no
// new file can be made, and a name that the system keeps for a device. A
// device or a pipe is written in place. A new file gets the rights that `>`
// would give it; a replaced one keeps its own.
std::unique_ptr<Output> open_output(FileSystem& files, const std::string& path, std::string* error_text);

// An output and the name that messages give it.
struct NamedOutput {
  Output* output;
  std::string name;
};

// Puts the outputs in their targets' places, all of them or none. Before
// the first, a record of the commit is written in each directory of an
// output that replaces its target, so that a run cut short here (kill -9, a
// power cut) is finished or undone by the next one (recover_commits()); it
// goes once all are settled or all are back, but where an old file cannot
// be dropped, which the next run then drops. An output that cannot be
// committed reverts those committed before it, and false comes back with
// *error the line that says what happened. The ending signals wait until
// this is done. Once all are in place, each old file that cannot be dropped
// and each name that cannot be synced leaves its line in *warnings.
bool commit_outputs(const std::vector<NamedOutput>& outputs, std::string* error, std::vector<std::string>* warnings);

// Removes the new files of outputs that were not put in place: the lines
// that name each file that stays, with what it holds. Null outputs are
// passed over.
std::vector<std::string> discard_outputs(const std::vector<NamedOutput>& outputs);

}  // namespace imgfsrom
