#include "replacing_output.h"
#include "messages.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace imgfsrom {

// The worker of a ReplacingOutput's digest: handed the pieces of a write
// by start(), it adds them to the digest while the system writes them, and
// wait() returns once it has.
class DigestWorker {
 public:
  explicit DigestWorker(Digest& digest) : digest_(digest) {}
  ~DigestWorker() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    posted_signal_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  DigestWorker(const DigestWorker&) = delete;
  DigestWorker& operator=(const DigestWorker&) = delete;

  bool launch() {
    return start_worker_thread([this] { run(); }, &thread_);
  }

  // The pieces stay as they are until wait().
  void start(const Piece* pieces, std::size_t count) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      pieces_ = pieces;
      count_ = count;
      posted_ = true;
    }
    posted_signal_.notify_one();
  }

  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_signal_.wait(lock, [this] { return !posted_; });
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      posted_signal_.wait(lock, [this] { return posted_ || quit_; });
      if (!posted_) return;
      const Piece* const pieces = pieces_;
      const std::size_t count = count_;
      lock.unlock();
      for (std::size_t i = 0; i < count; ++i) digest_.add(pieces[i].data, pieces[i].size);
      lock.lock();
      posted_ = false;
      done_signal_.notify_one();
    }
  }

  Digest& digest_;
  std::mutex mutex_;
  std::condition_variable posted_signal_;
  std::condition_variable done_signal_;
  const Piece* pieces_ = nullptr;
  std::size_t count_ = 0;
  bool posted_ = false;
  bool quit_ = false;
  std::thread thread_;
};

namespace {

// One step of a new file's write-back, once the range at `at` is whole: the
// system is asked to write it, and the range two behind it is waited for.
void write_back_range(File& file, std::uint64_t at) {
  file.write_back(at, WRITE_BACK_RANGE, false);
  if (at >= 2 * WRITE_BACK_RANGE) file.write_back(at - 2 * WRITE_BACK_RANGE, WRITE_BACK_RANGE, true);
}

}  // namespace

// The worker of a ReplacingOutput's write-back: told by written() how far
// the file is written, it asks the system to write each whole range onto
// the disk and waits for the one two ranges behind, as the writer would,
// so that the writer spends no time of its own on either. The writer waits
// only when more than WRITE_BACK_AHEAD bytes of what it has written are not
// yet known to be on the disk: the cache holds no more of the file still
// to write than that, and a write.
class WriteBackWorker {
 public:
  explicit WriteBackWorker(File& file) : file_(file) {}
  ~WriteBackWorker() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    more_written_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  WriteBackWorker(const WriteBackWorker&) = delete;
  WriteBackWorker& operator=(const WriteBackWorker&) = delete;

  bool launch() {
    return start_worker_thread([this] { run(); }, &thread_);
  }

  void written(std::uint64_t size) {
    std::unique_lock<std::mutex> lock(mutex_);
    written_ = size;
    if (written_ >= asked_ + WRITE_BACK_RANGE) more_written_.notify_one();
    on_disk_signal_.wait(lock, [this] { return written_ <= on_disk_ + WRITE_BACK_AHEAD; });
  }

  // Once every byte is written: returns when each whole range has been
  // asked for, and the ones behind it waited for, as the writer would have.
  void finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    on_disk_signal_.wait(lock, [this] { return asked_ + WRITE_BACK_RANGE > written_; });
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      more_written_.wait(lock, [this] { return quit_ || asked_ + WRITE_BACK_RANGE <= written_; });
      if (asked_ + WRITE_BACK_RANGE > written_) return;
      const std::uint64_t at = asked_;
      lock.unlock();
      write_back_range(file_, at);
      lock.lock();
      asked_ = at + WRITE_BACK_RANGE;
      if (at >= 2 * WRITE_BACK_RANGE) on_disk_ = at - WRITE_BACK_RANGE;
      on_disk_signal_.notify_one();
    }
  }

  File& file_;
  std::mutex mutex_;
  std::condition_variable more_written_;
  std::condition_variable on_disk_signal_;
  std::uint64_t written_ = 0;  // by the writer
  std::uint64_t asked_ = 0;    // where the ranges asked to be written back end
  std::uint64_t on_disk_ = 0;  // where the ranges waited for end
  bool quit_ = false;
  std::thread thread_;
};

namespace {

// A write that is worth handing to the digest's worker.
constexpr std::size_t LARGE_WRITE = 64 * 1024;

}  // namespace

namespace {

// The reason given for a part of an old file's rights that its successor
// cannot be given, in the system's words.
std::string rights_text(const std::string& part, const std::string& reason) {
  const std::string what = part.empty()    ? "its rights"
                           : part == "ACL" ? "its ACL"
                                           : "its extended attribute " + printable_name(part);
  return what + " cannot be given to a new file (" + reason + ")";
}

}  // namespace

ReplacingOutput::ReplacingOutput(Place place, std::unique_ptr<File> old_file, const FileFacts& old_facts,
                                 std::string temporary, std::unique_ptr<File> new_file,
                                 std::unique_ptr<EndingRemoval> removal)
    : directory_(std::move(place.directory)),
      target_(std::move(place.name)),
      temporary_(std::move(temporary)),
      old_file_(std::move(old_file)),
      old_facts_(old_file_ ? old_facts : FileFacts()),
      new_file_(std::move(new_file)),
      removal_(std::move(removal)) {
  FileFacts made;
  if (new_file_->facts(&made)) new_identity_ = made.identity;
  if (!old_file_) return;
  // A name that holds no file now, for the old file once the new one is in
  // place.
  for (int attempt = 0; attempt < 100; ++attempt) {
    backup_ = name_beside(*directory_, target_, OLD_FILE_MARK);
    FileFacts there;
    if (directory_->facts_of(backup_, &there) && !there.exists) break;
  }
}

ReplacingOutput::~ReplacingOutput() {
  write_back_worker_.reset();
  digest_worker_.reset();
  if (may_hold_new_file()) remove_new_file();
}

bool ReplacingOutput::take_old_rights() {
  std::string part;
  return new_file_->take_rights_of(*old_file_, &part) || fail_with(rights_text(part, new_file_->error_text()));
}

bool ReplacingOutput::read(std::uint8_t* buffer, std::size_t capacity, std::size_t* count) {
  return new_file_->read(buffer, capacity, count) || fail_with(new_file_->error_text());
}

bool ReplacingOutput::write(const std::uint8_t* data, std::size_t size) {
  const Piece piece{data, size};
  return write_gathered(&piece, 1);
}

bool ReplacingOutput::write_gathered(const Piece* pieces, std::size_t count) {
  if (state_ != State::writing) return fail_with("the file is closed");
  std::size_t size = 0;
  for (std::size_t i = 0; i < count; ++i) size += pieces[i].size;
  if (size >= LARGE_WRITE && !digest_worker_tried_) {
    digest_worker_tried_ = true;
    if (usable_processors() > 1) {
      digest_worker_ = std::make_unique<DigestWorker>(digest_);
      if (!digest_worker_->launch()) digest_worker_.reset();
    }
  }
  const bool beside = digest_worker_ != nullptr && size >= LARGE_WRITE;
  if (beside) digest_worker_->start(pieces, count);
  const bool written = new_file_->write_gathered(pieces, count);
  if (beside) digest_worker_->wait();
  if (!written) return fail_with(new_file_->error_text());
  for (std::size_t i = 0; i < count && !beside; ++i) digest_.add(pieces[i].data, pieces[i].size);
  size_ += size;
  write_back_what_is_written();
  return true;
}

void ReplacingOutput::write_back_what_is_written() {
  if (size_ < WRITE_BACK_RANGE || !new_file_->writes_back()) return;
  if (!write_back_worker_tried_) {
    write_back_worker_tried_ = true;
    write_back_worker_ = std::make_unique<WriteBackWorker>(*new_file_);
    if (!write_back_worker_->launch()) write_back_worker_.reset();
  }
  if (write_back_worker_) return write_back_worker_->written(size_);
  for (; written_back_ + WRITE_BACK_RANGE <= size_; written_back_ += WRITE_BACK_RANGE) {
    write_back_range(*new_file_, written_back_);
  }
}

bool ReplacingOutput::seek(std::uint64_t offset) {
  return new_file_->seek(offset) || fail_with(new_file_->error_text());
}

bool ReplacingOutput::close() {
  if (state_ != State::writing) return state_ == State::closed || fail_with("the file is closed");
  if (write_back_worker_) {
    write_back_worker_->finish();
    write_back_worker_.reset();
  }
  // What the writes took away comes again; then the bytes are on the disk
  // before the name, so that a power cut leaves the old file or no file,
  // never one that is cut short.
  std::string part;
  std::string reason;
  if (old_file_ && !new_file_->take_rights_again(&part)) {
    reason = rights_text(part, new_file_->error_text());
  } else if (!new_file_->sync()) {
    reason = new_file_->error_text();
  }
  if (!reason.empty()) {
    new_file_->close();
    return fail_with(reason);
  }
  if (!new_file_->close()) return fail_with(new_file_->error_text());
  if (removal_) removal_->whole();
  state_ = State::closed;
  return true;
}

CommitEntry ReplacingOutput::entry() const {
  CommitEntry entry = commit_entry(target_, temporary_, backup_, old_facts_);
  entry.new_size = size_;
  entry.new_digest = digest_.value();
  return entry;
}

std::unique_ptr<File> ReplacingOutput::read_back() {
  return state_ == State::writing ? new_file_->read_again() : nullptr;
}

bool ReplacingOutput::commit() {
  if (state_ != State::closed) return fail_with("the new file is not whole");
  if (!put_in_place()) {
    if (!backup_name().empty() || backup_by_ != BackupBy::nothing) state_ = State::stuck;
    return false;
  }
  state_ = State::committed;
  return true;
}

// The target's name holds the old file or the new one at every instant
// where the file system can: the system's own call, else a second name of
// the old file and a rename over the target. Without hard links (FAT,
// exFAT, some FUSE file systems; a file of another user's where the kernel
// guards links) the two names are swapped and the old file then takes its
// mark; where it can neither, the old file is moved aside first, and the
// record of the commit covers the moment between.
bool ReplacingOutput::put_in_place() {
  // A file that this run holds open is not replaced (Windows).
  old_file_.reset();
  Directory& directory = *directory_;
  if (!backup_.empty()) {
    // The record names the old file's place: a file that has taken that name
    // meanwhile is not replaced unseen.
    FileFacts there;
    if (!directory.facts_of(backup_, &there)) return failed_step();
    if (there.exists) return fail_with(std::strerror(EEXIST));
    if (directory.replace(temporary_, target_, backup_)) return placed(BackupBy::replaced);
    if (directory.error().kind != Failure::not_supported) {
      const std::string reason = directory.error_text();
      // The old file left the target's name and the new one could not take
      // it: the old one goes back, and where it cannot, it stays whole
      // where it is kept, which backup_name() names.
      FileFacts target;
      FileFacts kept;
      if (directory.facts_of(target_, &target) && !target.exists && directory.facts_of(backup_, &kept) && kept.exists &&
          !directory.rename(backup_, target_, Renaming::not_replacing)) {
        backup_by_ = BackupBy::moving_aside;
      }
      return fail_with(reason);
    }
    if (directory.link(target_, backup_)) {
      if (directory.rename(temporary_, target_, Renaming::replacing)) return placed(BackupBy::link);
      const std::string reason = directory.error_text();
      if (!directory.remove(backup_)) {
        return fail_with(reason + "; " + printable_name(directory.shown(backup_)) + ", a second name of the old " +
                         printable_name(target_) + ", could not be removed (" + directory.error_text() + ")");
      }
      return fail_with(reason);
    }
    if (directory.error().kind != Failure::no_such_file) {
      if (directory.rename(temporary_, target_, Renaming::exchanging)) {
        placed(BackupBy::swap);
        // Where the mark cannot be given, the old file stays whole under
        // the temporary name.
        if (!directory.rename(temporary_, backup_, Renaming::not_replacing)) backup_ = temporary_;
        return true;
      }
      Failure failure = directory.error().kind;
      if (failure == Failure::not_supported) {
        if (directory.rename(target_, backup_, Renaming::not_replacing)) backup_by_ = BackupBy::moving_aside;
        failure = backup_by_ == BackupBy::moving_aside ? Failure::none : directory.error().kind;
      }
      if (failure != Failure::none && failure != Failure::no_such_file) return failed_step();
    }
    // Else the old file has gone meanwhile: the new one is simply put there.
  }
  // A file that has taken the target's name meanwhile is not replaced
  // unseen.
  if (!directory.rename(temporary_, target_, Renaming::not_replacing)) {
    const std::string reason = directory.error_text();
    if (backup_by_ != BackupBy::moving_aside || directory.rename(backup_, target_, Renaming::replacing)) {
      backup_by_ = BackupBy::nothing;
    }
    return fail_with(reason);
  }
  return placed(backup_by_);
}

// The new file has the target's name: the ending signals no longer remove
// it.
bool ReplacingOutput::placed(BackupBy kept_by) {
  backup_by_ = kept_by;
  removal_.reset();
  return true;
}

bool ReplacingOutput::put_old_back() {
  switch (backup_by_) {
    case BackupBy::nothing:
      // The target held no file: the new one goes, if it is still there.
      return remove_if_new(target_);
    case BackupBy::swap:
      // Only a swap whose mark failed keeps the old file under the
      // temporary name, and a second swap puts it back.
      if (backup_ == temporary_) return directory_->rename(temporary_, target_, Renaming::exchanging) || failed_step();
      break;
    case BackupBy::replaced:
    case BackupBy::link:
    case BackupBy::moving_aside:
      break;
  }
  // Renamed over the target, the old file takes the new one's place.
  return directory_->rename(backup_, target_, Renaming::replacing) || failed_step();
}

bool ReplacingOutput::revert() {
  if (state_ != State::committed) return true;
  if (!put_old_back()) {
    // The old file stays where it is kept, and nothing removes it.
    state_ = State::stuck;
    return false;
  }
  state_ = State::reverted;
  return true;
}

bool ReplacingOutput::drop_old_file() {
  if (state_ != State::committed) return true;
  state_ = State::done;
  if (backup_by_ == BackupBy::nothing || directory_->remove(backup_)) return true;
  backup_stays_ = true;
  return failed_step();
}

bool ReplacingOutput::sync_name() {
  if (state_ != State::done) return true;
  return directory_->sync() || failed_step();
}

std::string ReplacingOutput::backup_name() const {
  const bool kept = state_ == State::committed || state_ == State::stuck || (state_ == State::done && backup_stays_);
  return kept && backup_by_ != BackupBy::nothing ? directory_->shown(backup_) : std::string();
}

bool ReplacingOutput::remove_if_new(const std::string& name) {
  FileFacts there;
  if (!directory_->facts_of(name, &there)) return failed_step();
  if (!there.exists || there.identity != new_identity_) return true;
  return directory_->remove(name) || failed_step();
}

bool ReplacingOutput::remove_new_file() {
  // Its bytes go with it; a failure to close changes nothing of that.
  new_file_->close();
  const bool removed = remove_if_new(temporary_);
  removal_.reset();
  return removed;
}

bool ReplacingOutput::discard() {
  if (!may_hold_new_file()) return true;
  const bool whole = state_ != State::writing;
  state_ = State::discarded;
  if (remove_new_file()) return true;
  left_ = {directory_->shown(temporary_), whole};
  return false;
}

namespace {

// Holds the ending signals for as long as it stands.
class HeldEndingSignals {
 public:
  HeldEndingSignals() { hold_ending_signals(); }
  ~HeldEndingSignals() { release_ending_signals(); }
  // A copy would release the signals a second time, while the first holder still counts on them.
  HeldEndingSignals(const HeldEndingSignals&) = delete;
  HeldEndingSignals& operator=(const HeldEndingSignals&) = delete;
};

// No file, and the line's reason.
std::nullptr_t refuse(std::string reason, std::string* error_text) {
  *error_text = std::move(reason);
  return nullptr;
}

bool refused(std::string reason, std::string* error_text) {
  *error_text = std::move(reason);
  return false;
}

// The lines that the ending signals print where they cannot remove the
// temporary file `shown` of the output `target`.
std::string left_line(const std::string& shown, const std::string& target, const char* holds) {
  return file_error(shown, holds + printable_name(target) + " is left here; it could not be removed");
}

// Where a new target is made: through a symbolic link to no file, the file
// it names is made, as `>` makes it, so that the kernel's link protections
// apply and the link tells where its file goes; that file, empty, then
// gives way to a new file beside it, so that its name holds nothing until
// the whole new file is in place. (One that another program filled
// meanwhile stays, and the commit then refuses to replace it unseen.)
// Elsewhere, the directory that the path names.
bool place_for_new_file(FileSystem& files, const std::string& path, Place* place, std::string* error_text) {
  SystemError error;
  std::unique_ptr<File> made;
  std::unique_ptr<EndingRemoval> removal;
  bool placed = false;
  {
    const HeldEndingSignals held;
    made = files.create_through_link(path, &error);
    placed = made && files.place_of(*made, path, place, &error);
    if (placed) {
      const std::string shown = place->directory->shown(place->name);
      removal = place->directory->remove_when_ending(place->name, left_line(shown, path, "an unfinished new "),
                                                     left_line(shown, path, "the whole new "));
    }
  }
  if (!made) {
    if (error.kind != Failure::not_supported) return refused(reason_text(error), error_text);
    return files.place_as_named(path, place, &error) || refused(reason_text(error), error_text);
  }
  if (!placed) return refused(reason_text(error), error_text);
  bool gone = false;
  {
    const HeldEndingSignals held;
    FileFacts facts;
    const bool empty = made->facts(&facts) && facts.size == 0;
    gone = !empty || place->directory->remove(place->name);
    removal.reset();
  }
  made.reset();
  return gone || refused(place->directory->error_text() + "; " + printable_name(place->directory->shown(place->name)) +
                             ", the empty file made through the link, could not be removed",
                         error_text);
}

}  // namespace

std::unique_ptr<Output> open_output(FileSystem& files, const std::string& path, std::string* error_text) {
  SystemError error;
  std::unique_ptr<File> old_file = files.open_for_writing(path, &error);
  if (!old_file && error.kind != Failure::no_such_file) return refuse(reason_text(error), error_text);
  FileFacts old_facts;
  if (old_file && !old_file->facts(&old_facts)) return refuse(old_file->error_text(), error_text);
  if (old_file && !old_facts.regular) return std::make_unique<Output>(std::move(old_file));
  Place place;
  if (old_file) {
    if (!files.place_of(*old_file, path, &place, &error)) return refuse(reason_text(error), error_text);
  } else if (!place_for_new_file(files, path, &place, error_text)) {
    return nullptr;
  }

  // A new file beside the target, which takes its place when whole. A
  // signal between making the file and its removal's registration would
  // leave it.
  Directory& directory = *place.directory;
  std::string temporary;
  std::unique_ptr<File> new_file;
  std::unique_ptr<EndingRemoval> removal;
  for (int attempt = 0; attempt < 100 && !new_file; ++attempt) {
    temporary = name_beside(directory, place.name, PARTIAL_OUTPUT_MARK);
    const HeldEndingSignals held;
    new_file = directory.create_file(temporary, old_file ? NewFile::replacing : NewFile::as_shell);
    if (new_file) {
      const std::string shown = directory.shown(temporary);
      removal = directory.remove_when_ending(temporary, left_line(shown, path, "an unfinished new "),
                                             left_line(shown, path, "the whole new "));
    }
    if (!new_file && directory.error().kind != Failure::exists) break;
  }
  if (!new_file) {
    // An existing file is only ever replaced whole.
    return refuse(old_file ? nowhere_to_write_text(directory.error_text()) : directory.error_text(), error_text);
  }
  const bool replaces = old_file != nullptr;
  auto replacing = std::make_unique<ReplacingOutput>(std::move(place), std::move(old_file), old_facts, temporary,
                                                     std::move(new_file), std::move(removal));
  auto output = std::make_unique<Output>(std::move(replacing));
  if (replaces && !output->replacing()->take_old_rights()) {
    *error_text = output->replacing()->error_text() + "; nothing was changed";
    // A new file that cannot be removed is named.
    for (const std::string& line : discard_outputs({{output.get(), path}})) *error_text += "\n" + line;
    return nullptr;
  }
  return output;
}

namespace {

// The records of one commit, one in each directory of an output that
// replaces its target, tied by the commit's number.
class CommitRecords {
 public:
  explicit CommitRecords(const std::vector<NamedOutput>& outputs) {
    for (const NamedOutput& output : outputs) {
      ReplacingOutput* replacing = output.output->replacing();
      if (replacing == nullptr) continue;
      Directory& directory = replacing->directory();
      Recorded* in = nullptr;
      for (Recorded& recorded : directories_) {
        if (recorded.directory->identity() == directory.identity()) in = &recorded;
      }
      if (in == nullptr) {
        directories_.push_back({&directory, {}, {}});
        in = &directories_.back();
      }
      in->outputs.push_back({replacing, output.name});
    }
  }

  // Writes every record; false, with *error the line, where one cannot be
  // written, and then none stays.
  bool write(std::string* error) {
    // Where a record could never be removed, none is written: no name can
    // be given there, and the commit fails before it changes anything.
    for (const Recorded& recorded : directories_) {
      if (recorded.directory->names_stay()) return true;
    }
    CommitRecord record;
    record.commit = new_commit_number();
    record.directories = directories_.size();
    for (Recorded& recorded : directories_) {
      record.entries.clear();
      for (const Output& output : recorded.outputs) record.entries.push_back(output.file->entry());
      if (write_commit_record(*recorded.directory, record, &recorded.record, error)) continue;
      recorded.record.clear();
      remove();
      return false;
    }
    return true;
  }

  // Whether a record stands beside any output.
  bool written() const {
    for (const Recorded& recorded : directories_) {
      if (!recorded.record.empty()) return true;
    }
    return false;
  }

  // Removes the records written, but those of a directory where an old file
  // stays, which the next run drops (with `settled`); the lines of those
  // that stay.
  std::vector<std::string> remove(bool settled = false) {
    std::vector<std::string> lines;
    for (Recorded& recorded : directories_) {
      if (recorded.record.empty()) continue;
      bool old_file_stays = false;
      for (const Output& output : recorded.outputs)
        old_file_stays = old_file_stays || !output.file->backup_name().empty();
      if (settled && old_file_stays) continue;
      std::string reason;
      if (!remove_commit_record(*recorded.directory, recorded.record, &reason)) {
        lines.push_back(left_file_line(recorded.directory->shown(recorded.record),
                                       "the record of the ended commit of " + names_of(recorded) + " is left here",
                                       reason));
      }
      recorded.record.clear();
    }
    return lines;
  }

 private:
  struct Output {
    ReplacingOutput* file;
    std::string name;
  };
  struct Recorded {
    Directory* directory;
    std::vector<Output> outputs;
    std::string record;  // its name, once written
  };

  static std::string names_of(const Recorded& recorded) {
    std::string names;
    for (std::size_t i = 0; i < recorded.outputs.size(); ++i) {
      names += (i == 0 ? "" : " and ") + printable_name(recorded.outputs[i].name);
    }
    return names;
  }

  std::vector<Recorded> directories_;
};

}  // namespace

bool commit_outputs(const std::vector<NamedOutput>& outputs, std::string* error, std::vector<std::string>* warnings) {
  const HeldEndingSignals held;
  CommitRecords records(outputs);
  if (!records.write(error)) {
    // After the line of the record, before the line of what it left.
    if (outputs.size() > 1) error->insert(std::min(error->find('\n'), error->size()), "; nothing was changed");
    return false;
  }
  // A device or a pipe has nothing to put in place.
  struct Replacing {
    ReplacingOutput* file;
    const std::string* name;
  };
  std::vector<Replacing> replacing;
  for (const NamedOutput& output : outputs) {
    if (output.output->replacing() != nullptr) replacing.push_back({output.output->replacing(), &output.name});
  }
  for (std::size_t failed = 0; failed < replacing.size(); ++failed) {
    if (replacing[failed].file->commit()) continue;
    ReplacingOutput& stopped = *replacing[failed].file;
    *error = file_error(*replacing[failed].name, stopped.error_text());
    // Its own old file may have left the target's name for good.
    bool all_back = stopped.backup_name().empty();
    if (!all_back) {
      *error += "; its old file could not take its name again: it is kept as " + printable_name(stopped.backup_name());
    }
    // Those already in place go back, the last first.
    for (std::size_t i = failed; i-- > 0;) {
      ReplacingOutput& back = *replacing[i].file;
      if (back.revert()) continue;
      all_back = false;
      const std::string kept = back.backup_name();
      *error += "; " + printable_name(*replacing[i].name) + " could not be put back (" + back.error_text() +
                "): it holds the new file" +
                (kept.empty() ? std::string() : ", and the old one is kept as " + printable_name(kept));
    }
    if (!all_back) {
      // The record stays, and the next run puts the old files back.
      if (records.written()) *error += "; the next run of imgfsrom on these files puts the old ones back";
      return false;
    }
    if (outputs.size() > 1) *error += "; nothing was changed";
    for (const std::string& line : records.remove()) *error += "\n" + line;
    return false;
  }
  // Every file is in place now; what is left can fail only to remove an old
  // file or to sync a directory.
  for (const Replacing& output : replacing) {
    if (!output.file->drop_old_file()) {
      const std::string kept = output.file->backup_name();
      const std::string reason = output.file->error_text();
      warnings->push_back(
          kept.empty() ? file_error(*output.name, reason)
                       : left_file_line(kept, "the old " + printable_name(*output.name) + " is kept here", reason));
    }
    if (!output.file->sync_name()) {
      warnings->push_back(file_error(*output.name,
                                     "its new name may not last through a power cut: its directory could not "
                                     "be synced to the disk (" +
                                         output.file->error_text() + ")"));
    }
  }
  for (const std::string& line : records.remove(true)) warnings->push_back(line);
  return true;
}

std::vector<std::string> discard_outputs(const std::vector<NamedOutput>& outputs) {
  std::vector<std::string> lines;
  for (const NamedOutput& output : outputs) {
    ReplacingOutput* const replacing = output.output == nullptr ? nullptr : output.output->replacing();
    if (replacing == nullptr || replacing->discard()) continue;
    const ReplacingOutput::LeftFile& left = replacing->left_new_file();
    const std::string holds = (left.whole ? "the whole new " : "an unfinished new ") + printable_name(output.name);
    lines.push_back(left_file_line(left.path, holds + " is left here", replacing->error_text()));
  }
  return lines;
}

}  // namespace imgfsrom
