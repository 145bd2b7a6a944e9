#include "replacing_output.h"
#include "messages.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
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

// A write that is worth handing to the digest's worker.
constexpr std::size_t LARGE_WRITE = 64 * 1024;

}  // namespace

ReplacingOutput::ReplacingOutput(std::unique_ptr<Replacement> replacement) : replacement_(std::move(replacement)) {}

ReplacingOutput::~ReplacingOutput() {
  digest_worker_.reset();
  if (may_hold_new_file()) replacement_->remove_new_file();
}

bool ReplacingOutput::read(std::uint8_t* buffer, std::size_t capacity, std::size_t* count) {
  File& file = replacement_->new_file();
  return file.read(buffer, capacity, count) || fail_with(file.error_text());
}

bool ReplacingOutput::write(const std::uint8_t* data, std::size_t size) {
  const Piece piece{data, size};
  return write_gathered(&piece, 1);
}

bool ReplacingOutput::write_gathered(const Piece* pieces, std::size_t count) {
  if (state_ != State::writing) return fail_with("the file is closed");
  File& file = replacement_->new_file();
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
  const bool written = file.write_gathered(pieces, count);
  if (beside) digest_worker_->wait();
  if (!written) return fail_with(file.error_text());
  for (std::size_t i = 0; i < count && !beside; ++i) digest_.add(pieces[i].data, pieces[i].size);
  size_ += size;
  return true;
}

bool ReplacingOutput::seek(std::uint64_t offset) {
  File& file = replacement_->new_file();
  return file.seek(offset) || fail_with(file.error_text());
}

bool ReplacingOutput::close() {
  if (state_ != State::writing) return state_ == State::closed || fail_with("the file is closed");
  if (!replacement_->finish()) return failed_step();
  state_ = State::closed;
  return true;
}

CommitEntry ReplacingOutput::entry() const {
  CommitEntry entry = replacement_->entry();
  entry.new_size = size_;
  entry.new_digest = digest_.value();
  return entry;
}

std::unique_ptr<File> ReplacingOutput::read_back() {
  return state_ == State::writing ? replacement_->read_back() : nullptr;
}

bool ReplacingOutput::commit() {
  if (state_ != State::closed) return fail_with("the new file is not whole");
  if (!replacement_->put_in_place()) {
    if (!replacement_->backup_name().empty()) state_ = State::stuck;
    return failed_step();
  }
  state_ = State::committed;
  return true;
}

bool ReplacingOutput::revert() {
  if (state_ != State::committed) return true;
  if (!replacement_->put_old_back()) {
    // The old file stays where it is kept, and nothing removes it.
    state_ = State::stuck;
    return failed_step();
  }
  state_ = State::reverted;
  return true;
}

bool ReplacingOutput::drop_old_file() {
  if (state_ != State::committed) return true;
  state_ = State::settled;
  if (replacement_->drop_old_file()) return true;
  kept_stays_ = true;
  return failed_step();
}

bool ReplacingOutput::sync_name() {
  if (state_ != State::settled) return true;
  return replacement_->sync_name() || failed_step();
}

std::string ReplacingOutput::backup_name() const {
  const bool kept = state_ == State::committed || state_ == State::stuck || (state_ == State::settled && kept_stays_);
  return kept ? replacement_->backup_name() : std::string();
}

bool ReplacingOutput::discard() {
  if (!may_hold_new_file()) return true;
  const bool whole = state_ != State::writing;
  state_ = State::discarded;
  if (replacement_->remove_new_file()) return true;
  left_ = {replacement_->temporary_file(), whole};
  return failed_step();
}

namespace {

// Holds the ending signals for as long as it stands.
class HeldEndingSignals {
 public:
  HeldEndingSignals() { hold_ending_signals(); }
  ~HeldEndingSignals() { release_ending_signals(); }
  HeldEndingSignals(const HeldEndingSignals&) = delete;
  HeldEndingSignals& operator=(const HeldEndingSignals&) = delete;
};

// The records of one commit, one in each directory of an output that
// replaces its target, tied by the commit's number.
class CommitRecords {
 public:
  explicit CommitRecords(const std::vector<NamedOutput>& outputs) {
    for (const NamedOutput& output : outputs) {
      ReplacingOutput* replacing = output.file->replacing();
      if (replacing == nullptr) continue;
      Directory& directory = replacing->replacement().directory();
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
  for (std::size_t failed = 0; failed < outputs.size(); ++failed) {
    if (outputs[failed].file->commit()) continue;
    OutputFile& stopped = *outputs[failed].file;
    *error = file_error(outputs[failed].name, stopped.error_text());
    // Its own old file may have left the target's name for good.
    bool all_back = stopped.backup_name().empty();
    if (!all_back) {
      *error += "; its old file could not take its name again: it is kept as " + printable_name(stopped.backup_name());
    }
    // Those already in place go back, the last first.
    for (std::size_t i = failed; i-- > 0;) {
      OutputFile& back = *outputs[i].file;
      if (back.revert()) continue;
      all_back = false;
      const std::string kept = back.backup_name();
      *error += "; " + printable_name(outputs[i].name) + " could not be put back (" + back.error_text() +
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
  for (const NamedOutput& output : outputs) {
    if (!output.file->drop_old_file()) {
      const std::string kept = output.file->backup_name();
      const std::string reason = output.file->error_text();
      warnings->push_back(
          kept.empty() ? file_error(output.name, reason)
                       : left_file_line(kept, "the old " + printable_name(output.name) + " is kept here", reason));
    }
    if (!output.file->sync_name()) {
      warnings->push_back(file_error(output.name,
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
    if (output.file == nullptr || output.file->discard()) continue;
    const OutputFile::LeftFile left = output.file->left_new_file();
    const std::string holds = (left.whole ? "the whole new " : "an unfinished new ") + printable_name(output.name);
    lines.push_back(left_file_line(left.path, holds + " is left here", output.file->error_text()));
  }
  return lines;
}

}  // namespace imgfsrom
