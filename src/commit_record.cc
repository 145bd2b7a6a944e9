#include "commit_record.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "digest.h"
#include "messages.h"

namespace imgfsrom {
namespace {

constexpr char RECORD_FIRST_LINE[] = "imgfsrom commit record 2\n";
// A record holds a few names; anything longer is not one.
constexpr std::uint64_t LONGEST_RECORD = 64 * 1024;
// How far apart two times of one file may be and still be one: a FAT file
// system keeps them to two seconds.
constexpr std::int64_t TIME_SLACK = 2'000'000'000;

void put_string(std::string* text, const std::string& value) {
  *text += std::to_string(value.size()) + ":" + value + "\n";
}

// Reads a record's fields from its text, one after the other.
class RecordReader {
 public:
  explicit RecordReader(const std::string& text) : text_(text) {}

  bool literal(const std::string& expected) {
    if (text_.compare(at_, expected.size(), expected) != 0) return false;
    at_ += expected.size();
    return true;
  }
  bool number(std::uint64_t* value, char end) {
    const std::size_t start = at_;
    *value = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9' && at_ - start < 20) {
      *value = *value * 10 + static_cast<std::uint64_t>(text_[at_++] - '0');
    }
    return at_ > start && at_ < text_.size() && text_[at_++] == end;
  }
  bool string(std::string* value) {
    std::uint64_t size = 0;
    if (!number(&size, ':') || size > text_.size() - at_) return false;
    value->assign(text_, at_, static_cast<std::size_t>(size));
    at_ += static_cast<std::size_t>(size);
    return literal("\n");
  }
  bool at_end() const { return at_ == text_.size(); }

 private:
  const std::string& text_;
  std::size_t at_ = 0;
};

// A name of the record's that could lead out of its directory.
bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// Whether `name` is one that a run gives a file of `target` with `mark`:
// the target's name, or the start of it where the whole would be too long,
// the mark and a unique part that a run made.
bool is_name_beside(const std::string& name, const std::string& target, const std::string& mark) {
  const std::size_t at = name.rfind(mark);
  return at != std::string::npos && target.compare(0, at, name, 0, at) == 0 &&
         is_made_name(name, name.substr(0, at + mark.size()));
}

// The start of the name of a record beside `target` in a directory whose
// names take at most `longest` bytes: the target's name and the mark, or
// the mark alone where that would be too long.
std::string record_name_start(const std::string& target, std::size_t longest) {
  const std::string start = target + COMMIT_RECORD_MARK;
  const std::size_t whole = start.size() + UNIQUE_PART_SIZE + sizeof UNFINISHED_RECORD_SUFFIX - 1;
  return whole <= longest ? start : std::string(COMMIT_RECORD_MARK);
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Reads `file` to its end, at most `limit` bytes; false where it cannot be
// read, or holds more.
bool read_whole(File& file, std::uint64_t limit, std::string* bytes) {
  std::uint8_t buffer[4096];
  bytes->clear();
  for (;;) {
    std::size_t count = 0;
    if (!file.read(buffer, sizeof buffer, &count)) return false;
    if (count == 0) return true;
    if (bytes->size() + count > limit) return false;
    bytes->append(reinterpret_cast<const char*>(buffer), count);
  }
}

}  // namespace

CommitEntry commit_entry(const std::string& target, const std::string& temporary, const std::string& backup,
                         const FileFacts& old_file) {
  CommitEntry entry;
  entry.target = target;
  entry.temporary = temporary;
  entry.backup = backup;
  entry.old_size = old_file.size;
  entry.old_modified = old_file.modified;
  return entry;
}

std::uint64_t new_commit_number() {
  return mix_bits(new_random_number());
}

std::string commit_record_text(const CommitRecord& record) {
  std::string text = RECORD_FIRST_LINE;
  text += "commit " + std::to_string(record.commit) + "\n";
  text += "directories " + std::to_string(record.directories) + "\n";
  text += "entries " + std::to_string(record.entries.size()) + "\n";
  for (const CommitEntry& entry : record.entries) {
    put_string(&text, entry.target);
    put_string(&text, entry.temporary);
    put_string(&text, entry.backup);
    text += "new " + std::to_string(entry.new_size) + " " + std::to_string(entry.new_digest) + "\n";
    text += "old " + std::to_string(entry.old_size) + " " + std::to_string(entry.old_modified) + "\n";
  }
  return text;
}

bool read_commit_record(const std::string& text, CommitRecord* record) {
  RecordReader reader(text);
  std::uint64_t count = 0;
  if (!reader.literal(RECORD_FIRST_LINE) || !reader.literal("commit ") || !reader.number(&record->commit, '\n') ||
      !reader.literal("directories ") || !reader.number(&record->directories, '\n') || !reader.literal("entries ") ||
      !reader.number(&count, '\n')) {
    return false;
  }
  if (count == 0 || count > 16 || record->directories == 0 || record->directories > 16) return false;
  record->entries.assign(static_cast<std::size_t>(count), CommitEntry());
  for (CommitEntry& entry : record->entries) {
    std::uint64_t old_modified = 0;
    if (!reader.string(&entry.target) || !reader.string(&entry.temporary) || !reader.string(&entry.backup) ||
        !reader.literal("new ") || !reader.number(&entry.new_size, ' ') || !reader.number(&entry.new_digest, '\n') ||
        !reader.literal("old ") || !reader.number(&entry.old_size, ' ') || !reader.number(&old_modified, '\n')) {
      return false;
    }
    entry.old_modified = static_cast<std::int64_t>(old_modified);
    if (!is_plain_name(entry.target) || !is_name_beside(entry.temporary, entry.target, PARTIAL_OUTPUT_MARK) ||
        (!entry.backup.empty() && !is_name_beside(entry.backup, entry.target, OLD_FILE_MARK))) {
      return false;
    }
  }
  return reader.at_end();
}

bool write_commit_record(Directory& directory, const CommitRecord& record, std::string* name, std::string* error) {
  const std::string start = record_name_start(record.entries.front().target, directory.longest_name());
  const std::string text = commit_record_text(record);
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = made_name(start, new_random_number());
    const std::string unfinished = *name + UNFINISHED_RECORD_SUFFIX;
    FileFacts facts;
    if (!directory.facts_of(*name, &facts) || facts.exists) continue;
    std::unique_ptr<File> file = directory.create_file(unfinished, NewFile::record);
    if (!file) {
      FileFacts there;
      if (directory.facts_of(unfinished, &there) && there.exists) continue;
      break;
    }
    const bool written =
        file->write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) && file->sync() && file->close();
    if (written && directory.rename(unfinished, *name, Renaming::replacing)) {
      // Where the directory cannot be synced (one that this user may not
      // read), the record still serves a run that is killed; the commit's
      // own warning says that its names may not last through a power cut.
      directory.sync();
      return true;
    }
    const std::string reason = written ? directory.error_text() : file->error_text();
    file.reset();
    *error = file_error(directory.shown(*name), "the record of the commit could not be written (" + reason + ")");
    if (!directory.remove(unfinished)) {
      *error += "\n" + left_file_line(directory.shown(unfinished), "an unfinished record of the commit is left here",
                                      directory.error_text());
    }
    return false;
  }
  *error = file_error(directory.shown(start),
                      "the record of the commit could not be written (" + directory.error_text() + ")");
  return false;
}

bool remove_commit_record(Directory& directory, const std::string& name, std::string* error) {
  if (!directory.remove(name)) {
    *error = directory.error_text();
    return false;
  }
  // As for the names of the commit: where this fails, the commit has said
  // that they may not last through a power cut.
  directory.sync();
  return true;
}

namespace {

// What a name of an entry holds now.
enum class Holds { nothing, new_file, old_file, other };

// One output of a commit, in its directory, with what its names hold now.
struct Found {
  CommitEntry entry;
  Directory* directory;
  Holds target = Holds::nothing;
  Holds temporary = Holds::nothing;
  Holds backup = Holds::nothing;
};

// A record found beside a run's file, trusted and read.
struct FoundRecord {
  Directory* directory;
  std::string name;
  CommitRecord record;
  // Still under the name it was written under: its commit was cut short
  // before it put anything in place, for every record of a commit has its
  // name before the first file is put in place.
  bool unfinished;
};

// What `name` in `directory` holds of `entry`: its new file, where it has
// the new file's size and digest; its old file, where it has the old
// file's size and time; nothing; or another file. False, with *error,
// where that cannot be told: a file that cannot be read is never taken for
// one or the other.
bool what_it_holds(Directory& directory, const std::string& name, const CommitEntry& entry, Holds* holds,
                   std::string* error) {
  *holds = Holds::nothing;
  if (name.empty()) return true;
  FileFacts facts;
  if (!directory.facts_of(name, &facts)) {
    *error = file_error(directory.shown(name), directory.error_text() + "; nothing was changed");
    return false;
  }
  if (!facts.exists) return true;
  *holds = Holds::other;
  if (!facts.regular) return true;
  if (facts.size == entry.new_size) {
    FileFacts opened;
    const std::unique_ptr<File> file = directory.open_file(name, &opened);
    // A file that this user may not read is none that its run wrote.
    if (!file && (!opened.exists || !facts.owned_by_user)) return true;
    if (!file) {
      *error = file_error(directory.shown(name), directory.error_text() + "; nothing was changed");
      return false;
    }
    if (opened.regular && opened.size == entry.new_size) {
      Digest digest;
      std::vector<std::uint8_t> buffer(64 * 1024);
      for (;;) {
        std::size_t count = 0;
        if (!file->read(buffer.data(), buffer.size(), &count)) {
          *error = file_error(directory.shown(name), file->error_text() + "; nothing was changed");
          return false;
        }
        if (count == 0) break;
        digest.add(buffer.data(), count);
      }
      if (digest.value() == entry.new_digest) {
        *holds = Holds::new_file;
        return true;
      }
    }
  }
  const std::int64_t apart = facts.modified - entry.old_modified;
  if (!entry.backup.empty() && facts.size == entry.old_size && apart <= TIME_SLACK && -apart <= TIME_SLACK) {
    *holds = Holds::old_file;
  }
  return true;
}

// Why the file that `facts` tell of, at a record's name, cannot be a record
// that a run of this user wrote; empty where it can. Whether the file
// system keeps rights is told only of an open file (`opened`).
std::string why_not_a_record(const FileFacts& facts, bool opened) {
  if (!facts.regular) return "it is not a regular file";
  if (!facts.owned_by_user) return "it belongs to " + printable_name(facts.owner);
  // Where the file system gives every file one mode, anyone who may write
  // there may write every file of the user's anyway, records or not.
  if (opened && facts.others_may_write && facts.rights_kept) return "others may write it";
  if (facts.links != 1) return "it has other names";
  if (facts.size > LONGEST_RECORD) return "it is too large";
  return {};
}

// The line of a file at a record's name that is not a record of this
// user's, which stays as it is.
std::string left_alone_line(Directory& directory, const std::string& name, const std::string& why) {
  return file_error(directory.shown(name),
                    "this is not the record of a commit of imgfsrom of yours (" + why + "); it is left alone");
}

// The records among `names`, those of the directory of `place`, of a commit
// that put its file in place, which a run of this user wrote, finished or
// not: added to *records, each once. A
// record of another file's commit may stand for `name` too, where the
// commit put both in place. A line in *warnings for each name beside `name`
// with the record's mark that is left alone.
void find_records(const RunPlace& place, const std::vector<std::string>& names, std::vector<FoundRecord>* records,
                  std::vector<std::string>* warnings, std::string* error) {
  Directory& directory = *place.directory;
  const std::string& name = place.name;
  const std::string beside = name + COMMIT_RECORD_MARK;
  for (const std::string& candidate : names) {
    const std::size_t mark = candidate.rfind(COMMIT_RECORD_MARK);
    if (mark == std::string::npos) continue;
    bool already = false;
    for (const FoundRecord& found : *records) {
      already = already || (found.directory == &directory && found.name == candidate);
    }
    if (already) continue;
    const bool unfinished = ends_with(candidate, UNFINISHED_RECORD_SUFFIX);
    const std::string record_name =
        unfinished ? candidate.substr(0, candidate.size() - (sizeof UNFINISHED_RECORD_SUFFIX - 1)) : candidate;
    const std::string start = record_name.substr(0, mark + sizeof COMMIT_RECORD_MARK - 1);
    // Only what stands beside `name` is said where it is left alone; the
    // records of other files are looked at only where they are this user's.
    const bool its_own = start == beside;
    std::string why;
    if (!is_made_name(record_name, start)) why = "no run of imgfsrom makes that name";
    FileFacts facts;
    if (why.empty() && (!directory.facts_of(candidate, &facts) || !facts.exists)) continue;
    if (why.empty()) why = why_not_a_record(facts, false);
    std::unique_ptr<File> file;
    if (why.empty()) {
      file = directory.open_file(candidate, &facts);
      why = file ? why_not_a_record(facts, true) : "it cannot be opened (" + directory.error_text() + ")";
    }
    std::string text;
    CommitRecord record;
    if (why.empty() && (!read_whole(*file, LONGEST_RECORD, &text) || !read_commit_record(text, &record))) {
      why = "it does not hold a whole record";
    }
    file.reset();
    if (!why.empty() && its_own && place.only_read && facts.regular && !facts.owned_by_user && facts.links == 1 &&
        !facts.others_may_write) {
      // Another user's run was cut short while it put this file in place,
      // where it is theirs too: it may be of another run than its pair.
      FileFacts read;
      if (directory.facts_of(name, &read) && read.exists && !read.owned_by_user && read.owner == facts.owner) {
        *error = file_error(directory.shown(name),
                            "a run of imgfsrom of " + printable_name(facts.owner) +
                                " was cut short while it put it "
                                "in place, as " +
                                printable_name(directory.shown(candidate)) +
                                " says: it may not be of "
                                "one extraction with the other split file; nothing was changed; a run of theirs here "
                                "puts it right");
        return;
      }
    }
    if (!why.empty()) {
      if (its_own) warnings->push_back(left_alone_line(directory, candidate, why));
      continue;
    }
    bool names_it = false;
    for (const CommitEntry& entry : record.entries) names_it = names_it || entry.target == name;
    if (!names_it) {
      if (its_own) warnings->push_back(left_alone_line(directory, candidate, "it is the record of other files"));
      continue;
    }
    records->push_back({&directory, candidate, std::move(record), unfinished});
  }
}

// The targets of a commit as a message lists them.
std::string targets_of(const std::vector<Found>& found) {
  std::string targets;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i > 0) targets += i + 1 == found.size() ? " and " : ", ";
    targets += printable_name(found[i].directory->shown(found[i].entry.target));
  }
  return targets;
}

// What a name holds, as the refusal of a changed commit says it.
std::string holds_text(Holds holds, const CommitEntry& entry) {
  switch (holds) {
    case Holds::nothing:
      return "no file";
    case Holds::new_file:
      return "the new " + printable_name(entry.target);
    case Holds::old_file:
      return "the old " + printable_name(entry.target);
    case Holds::other:
      break;
  }
  return "a file that the commit did not write, changed or put there since";
}

// Where the old file of `output` is: under its mark, or still under the
// temporary name after a swap; null where it is in neither place.
const std::string* old_file_place(const Found& output) {
  if (output.backup == Holds::old_file) return &output.entry.backup;
  if (output.temporary == Holds::old_file) return &output.entry.temporary;
  return nullptr;
}

// Whether `output` can be undone: each name holds what the commit left
// there, and the old file, where there was one, is found.
bool can_undo(const Found& output) {
  if (output.target == Holds::other) return false;
  if (output.entry.backup.empty()) return true;
  return output.target == Holds::old_file || old_file_place(output) != nullptr;
}

// Whether the commit of `found` leaves nothing to do: no name of its own
// holds a file of its.
bool nothing_left(const std::vector<Found>& found) {
  for (const Found& output : found) {
    if (output.temporary == Holds::new_file || output.temporary == Holds::old_file || output.backup == Holds::old_file)
      return false;
  }
  return true;
}

// Finishes the commit of `found`, every target of which holds its new file:
// each old file goes.
void finish(std::vector<Found>& found, Recovery* recovery) {
  for (Found& output : found) {
    for (const std::string* name : {&output.entry.backup, &output.entry.temporary}) {
      const Holds holds = name == &output.entry.backup ? output.backup : output.temporary;
      if (holds != Holds::old_file) continue;
      if (!output.directory->remove(*name)) {
        recovery->lines.push_back(left_file_line(output.directory->shown(*name),
                                                 "the old " + printable_name(output.entry.target) + " is kept here",
                                                 output.directory->error_text()));
      }
    }
  }
}

// Undoes the commit of `found`, each output of which can_undo(): each old
// file takes its target's name again, and each new one goes. False, with
// recovery->error, where a step fails.
bool undo(std::vector<Found>& found, Recovery* recovery) {
  bool all_back = true;
  for (Found& output : found) {
    const CommitEntry& entry = output.entry;
    Directory& directory = *output.directory;
    if (!entry.backup.empty() && output.target != Holds::old_file) {
      const std::string* kept = old_file_place(output);
      if (!directory.rename(*kept, entry.target, Renaming::replacing)) {
        recovery->error = file_error(directory.shown(entry.target), "its old file could not be put back from " +
                                                                        printable_name(directory.shown(*kept)) + " (" +
                                                                        directory.error_text() + ")");
        all_back = false;
        continue;
      }
      (kept == &entry.backup ? output.backup : output.temporary) = Holds::nothing;
      output.target = Holds::old_file;
    } else if (entry.backup.empty() && output.target == Holds::new_file) {
      // A target that held no file holds none again.
      if (!directory.remove(entry.target)) {
        recovery->error =
            file_error(directory.shown(entry.target),
                       "the new file of an unfinished commit could not be removed (" + directory.error_text() + ")");
        all_back = false;
        continue;
      }
    }
    // What is left: a second name of the old file, and the new file under
    // its temporary name.
    if (output.backup == Holds::old_file) directory.remove(entry.backup);
    if (output.temporary == Holds::new_file) directory.remove(entry.temporary);
  }
  return all_back;
}

// The refusal of a commit that cannot be finished or undone as its record
// says: what each name holds, and what to do.
std::string refusal_of(const std::vector<Found>& found, const std::vector<FoundRecord*>& records) {
  std::string error = "A run of imgfsrom was cut short while it put " + targets_of(found) +
                      " in place, and the files have changed since; nothing was changed:";
  for (const Found& output : found) {
    const CommitEntry& entry = output.entry;
    error +=
        "\n  " + printable_name(output.directory->shown(entry.target)) + " holds " + holds_text(output.target, entry);
    if (output.temporary != Holds::nothing) {
      error += "; " + printable_name(output.directory->shown(entry.temporary)) + " holds " +
               holds_text(output.temporary, entry);
    }
    if (output.backup != Holds::nothing) {
      error +=
          "; " + printable_name(output.directory->shown(entry.backup)) + " holds " + holds_text(output.backup, entry);
    }
  }
  std::string record_names;
  for (std::size_t i = 0; i < records.size(); ++i) {
    record_names += (i == 0 ? "" : " and ") + printable_name(records[i]->directory->shown(records[i]->name));
  }
  return error + "\nTo go on with the files as they are, remove " + record_names +
         " (and any of the files above that you do not want); to start again, run imgfsrom -x once more after that";
}

// Finishes or undoes the one commit of `records`.
void recover_commit(std::vector<FoundRecord*>& records, RecoveryMode mode, bool in_progress, Recovery* recovery) {
  std::vector<Found> found;
  for (FoundRecord* record : records) {
    for (const CommitEntry& entry : record->record.entries) {
      Found output{entry, record->directory};
      if (!what_it_holds(*record->directory, entry.target, entry, &output.target, &recovery->error) ||
          !what_it_holds(*record->directory, entry.temporary, entry, &output.temporary, &recovery->error) ||
          !what_it_holds(*record->directory, entry.backup, entry, &output.backup, &recovery->error)) {
        return;
      }
      found.push_back(std::move(output));
    }
  }
  const std::string shown_record = records.front()->directory->shown(records.front()->name);
  bool begun = true;  // every record had its name: files may have been put in place
  for (const FoundRecord* record : records) begun = begun && !record->unfinished;
  if (begun && records.size() < records.front()->record.directories) {
    recovery->error = file_error(shown_record,
                                 "the record of a commit that a run of imgfsrom cut short while it put files in place "
                                 "in other directories too, which this run does not reach; nothing was changed; run "
                                 "imgfsrom again where it reaches them, or remove the record to go on");
    return;
  }
  bool all_new = true;
  bool undoable = true;
  for (const Found& output : found) {
    all_new = all_new && output.target == Holds::new_file;
    undoable = undoable && can_undo(output);
  }
  // A commit cut short before it put anything in place is undone.
  if (!begun) all_new = false;
  const bool settled = !all_new && begun && nothing_left(found);
  const std::string targets = targets_of(found);
  const bool one = found.size() == 1;
  if (!all_new && !settled && !undoable) {
    recovery->error = refusal_of(found, records);
    return;
  }
  if (mode == RecoveryMode::say && in_progress) {
    recovery->lines.push_back(file_error(shown_record, "a run of imgfsrom is putting " + targets + " in place now"));
    return;
  }
  if (mode == RecoveryMode::say) {
    const char* next = all_new   ? (one ? " drops its old file" : " drops their old files")
                       : settled ? " leaves the files as they are"
                                 : (one ? " puts the old file back" : " puts the old files back");
    recovery->lines.push_back(file_error(shown_record, "a run of imgfsrom was cut short while it put " + targets +
                                                           " in place; the next run that writes or reads " +
                                                           (one ? "it" : "them") + next));
    return;
  }
  if (all_new) {
    const std::size_t first = recovery->lines.size();
    finish(found, recovery);
    recovery->lines.insert(
        recovery->lines.begin() + static_cast<std::ptrdiff_t>(first),
        "A run of imgfsrom was cut short after it put " + targets + " in place: " +
            (one ? "the new file stays, its old one is dropped" : "the new files stay, their old ones are dropped"));
  } else if (settled) {
    recovery->lines.push_back("A run of imgfsrom was cut short after it put " + targets +
                              " in place, and nothing of it is left to do: the files stay as they are");
  } else {
    if (!undo(found, recovery)) {
      recovery->error += "; the record stays as " + printable_name(shown_record);
      return;
    }
    recovery->lines.push_back("A run of imgfsrom was cut short while it put " + targets +
                              " in place: " + (one ? "the old file is back" : "the old files are back"));
  }
  // The names are on the disk before the records go.
  for (FoundRecord* record : records) record->directory->sync();
  for (FoundRecord* record : records) {
    std::string reason;
    if (!remove_commit_record(*record->directory, record->name, &reason)) {
      recovery->lines.push_back(file_error(record->directory->shown(record->name),
                                           "the record of a finished recovery could not be removed (" + reason + ")"));
    }
  }
}

}  // namespace

Recovery recover_commits(const std::vector<RunPlace>& places, RecoveryMode mode,
                         const std::function<bool()>& in_progress) {
  Recovery recovery;
  std::vector<FoundRecord> records;
  // Each directory's names, listed once.
  std::map<Directory*, std::vector<std::string>> listed;
  for (const RunPlace& place : places) {
    const auto [names, first] = listed.try_emplace(place.directory);
    if (first) place.directory->names_starting_with("", &names->second);
    find_records(place, names->second, &records, &recovery.warnings, &recovery.error);
    if (!recovery.error.empty()) return recovery;
  }
  const bool live = mode == RecoveryMode::say && !records.empty() && in_progress && in_progress();
  // The records of one commit, in the order that they were found.
  std::map<std::uint64_t, std::vector<FoundRecord*>> commits;
  std::vector<std::uint64_t> order;
  for (FoundRecord& record : records) {
    auto& of_commit = commits[record.record.commit];
    if (of_commit.empty()) order.push_back(record.record.commit);
    of_commit.push_back(&record);
  }
  for (const std::uint64_t commit : order) {
    recover_commit(commits[commit], mode, live, &recovery);
    if (!recovery.error.empty()) break;
  }
  return recovery;
}

std::vector<std::string> remove_left_partial_files(Directory& directory, const std::string& name) {
  std::vector<std::string> lines;
  const std::string prefix = name + PARTIAL_OUTPUT_MARK;
  std::vector<std::string> names;
  if (!directory.names_starting_with(prefix, &names)) return lines;
  for (const std::string& left : names) {
    FileFacts facts;
    if (!is_made_name(left, prefix) || !directory.facts_of(left, &facts) || !facts.regular || !facts.owned_by_user ||
        facts.links != 1) {
      continue;
    }
    const std::string shown = directory.shown(left);
    if (directory.remove(left)) {
      lines.push_back("Removed " + printable_name(shown) + ", an unfinished new " + printable_name(name) +
                      " that a run of imgfsrom cut short left");
    } else {
      lines.push_back(left_file_line(shown, "an unfinished new " + printable_name(name) + " that a run cut short left",
                                     directory.error_text()));
    }
  }
  return lines;
}

}  // namespace imgfsrom
