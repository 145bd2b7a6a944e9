#include "commit_record.h"
#include "messages.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace imgfsrom {
namespace {

constexpr char RECORD_FIRST_LINE[] = "imgfsrom commit record 1\n";
// A record holds a few names; anything longer is not one.
constexpr std::size_t LONGEST_RECORD = 64 * 1024;

void put_string(std::string* text, const std::string& value) {
  *text += std::to_string(value.size()) + ":" + value + "\n";
}

void put_identity(std::string* text, const FileIdentity& identity) {
  *text += std::to_string(identity.device) + " " + std::to_string(identity.number) + "\n";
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
  bool identity(FileIdentity* identity) { return number(&identity->device, ' ') && number(&identity->number, '\n'); }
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
// the mark and six characters.
bool is_name_beside(const std::string& name, const std::string& target, const std::string& mark) {
  const std::size_t at = name.find(mark);
  return at != std::string::npos && target.compare(0, at, name, 0, at) == 0 &&
         name.size() == at + mark.size() + UNIQUE_PART_SIZE;
}

// Whether the entries are those of a commit that its record, beside `name`
// in the directory `here`, can stand for: one of them is `name` there, and
// each names only its target's own partial and old files.
bool names_a_commit_of(const std::vector<CommitEntry>& entries, const std::string& name, const FileIdentity& here) {
  bool beside = false;
  for (const CommitEntry& entry : entries) {
    beside = beside || (entry.target == name && entry.directory_identity == here);
    if (!is_name_beside(entry.temporary, entry.target, PARTIAL_OUTPUT_MARK) ||
        (!entry.kept.empty() && !is_name_beside(entry.kept, entry.target, OLD_FILE_MARK))) {
      return false;
    }
  }
  return beside;
}

}  // namespace

std::string commit_record_name(const std::string& target, std::size_t longest) {
  const std::string name = target + COMMIT_RECORD_MARK;
  if (name.size() <= longest) return name;
  char hash[24];
  std::snprintf(hash, sizeof hash, "-%016llx", static_cast<unsigned long long>(name_hash(target)));
  return COMMIT_RECORD_MARK + std::string(hash);
}

std::string write_commit_record(const std::vector<CommitEntry>& entries) {
  std::string text = RECORD_FIRST_LINE;
  text += "entries " + std::to_string(entries.size()) + "\n";
  for (const CommitEntry& entry : entries) {
    put_string(&text, entry.directory);
    put_identity(&text, entry.directory_identity);
    put_string(&text, entry.target);
    put_string(&text, entry.temporary);
    put_string(&text, entry.kept);
    put_identity(&text, entry.new_file);
    put_identity(&text, entry.old_file);
  }
  return text;
}

bool read_commit_record(const std::string& text, std::vector<CommitEntry>* entries) {
  RecordReader reader(text);
  std::uint64_t count = 0;
  if (!reader.literal(RECORD_FIRST_LINE) || !reader.literal("entries ") || !reader.number(&count, '\n')) return false;
  if (count == 0 || count > 16) return false;
  entries->assign(static_cast<std::size_t>(count), CommitEntry());
  for (CommitEntry& entry : *entries) {
    if (!reader.string(&entry.directory) || !reader.identity(&entry.directory_identity) ||
        !reader.string(&entry.target) || !reader.string(&entry.temporary) || !reader.string(&entry.kept) ||
        !reader.identity(&entry.new_file) || !reader.identity(&entry.old_file)) {
      return false;
    }
    if (!is_plain_name(entry.target) || !is_plain_name(entry.temporary) ||
        (!entry.kept.empty() && !is_plain_name(entry.kept)) || !entry.new_file.known() ||
        entry.kept.empty() != !entry.old_file.known()) {
      return false;
    }
  }
  return reader.at_end();
}

namespace {

// One output of a record, in its directory, with what its names hold now.
struct Found {
  CommitEntry entry;
  Directory* directory;
  FileIdentity target;
  FileIdentity temporary;
  FileIdentity kept;
};

// The targets of a record as a message lists them.
std::string targets_of(const std::vector<Found>& found) {
  std::string targets;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i > 0) targets += i + 1 == found.size() ? " and " : ", ";
    targets += printable_name(found[i].directory->shown(found[i].entry.target));
  }
  return targets;
}

// Finishes the commit of `found`, every target of which holds its new file:
// each old file goes.
void finish(std::vector<Found>& found, Recovery* recovery) {
  for (Found& output : found) {
    if (!output.entry.old_file.known()) continue;
    for (const std::string* name : {&output.entry.kept, &output.entry.temporary}) {
      FileIdentity holds;
      if (!output.directory->identity_of(*name, &holds) || holds != output.entry.old_file) continue;
      if (!output.directory->remove(*name)) {
        recovery->lines.push_back(left_file_line(output.directory->shown(*name),
                                                 "the old " + printable_name(output.entry.target) + " is kept here",
                                                 output.directory->error_text()));
      }
    }
  }
}

// Where the old file of `output` is kept: under its mark, or still under
// the temporary name after a swap; null where it is in neither place.
const std::string* old_file_place(const Found& output) {
  if (output.kept == output.entry.old_file) return &output.entry.kept;
  if (output.temporary == output.entry.old_file) return &output.entry.temporary;
  return nullptr;
}

// Undoes the commit of `found`: each old file takes its target's name
// again, and each new one goes. False, with recovery->error, where an old
// file cannot be put back; the others are back then.
bool undo(std::vector<Found>& found, Recovery* recovery) {
  // Every old file that has to go back is found first, so that a record
  // that says otherwise changes nothing.
  for (const Found& output : found) {
    if (output.entry.old_file.known() && output.target != output.entry.old_file && old_file_place(output) == nullptr) {
      recovery->error = printable_name(output.directory->shown(output.entry.target)) +
                        ": its old file is not where the record of the commit says; nothing was changed";
      return false;
    }
  }
  bool all_back = true;
  for (Found& output : found) {
    const CommitEntry& entry = output.entry;
    Directory& directory = *output.directory;
    const std::string shown_target = printable_name(directory.shown(entry.target));
    if (entry.old_file.known() && output.target != entry.old_file) {
      const std::string* kept = old_file_place(output);
      if (output.target.known() && output.target != entry.new_file) {
        // Another program has put a file there since: it stays, and so
        // does the old one.
        recovery->lines.push_back(shown_target +
                                  " holds a file that the commit did not put there; the old one is "
                                  "kept as " +
                                  printable_name(directory.shown(*kept)));
        continue;
      }
      if (!directory.rename(*kept, entry.target)) {
        recovery->error = file_error(directory.shown(entry.target), "its old file could not be put back from " +
                                                                        printable_name(directory.shown(*kept)) + " (" +
                                                                        directory.error_text() + ")");
        all_back = false;
        continue;
      }
      (kept == &entry.kept ? output.kept : output.temporary) = {};
      output.target = entry.old_file;
    } else if (!entry.old_file.known() && output.target == entry.new_file) {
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
    if (output.kept.known() && output.kept == entry.old_file && output.target == entry.old_file) {
      directory.remove(entry.kept);
    }
    if (output.temporary == entry.new_file) directory.remove(entry.temporary);
  }
  return all_back;
}

}  // namespace

Recovery recover_commit(FileSystem& files, Directory& directory, const std::string& name, bool change) {
  Recovery recovery;
  const std::string record_name = commit_record_name(name, directory.longest_name());
  const std::string shown_record = directory.shown(record_name);
  std::string text;
  bool missing = false;
  bool by_another_user = false;
  if (!directory.read_small_file(record_name, LONGEST_RECORD, &text, &missing, &by_another_user)) {
    if (!missing) {
      recovery.error = file_error(shown_record, "the record of an unfinished commit could not be read (" +
                                                    directory.error_text() + "); nothing was changed");
    }
    return recovery;
  }
  // Another user's record could name this user's files to rename or remove;
  // only its own user's run acts on it.
  if (by_another_user) {
    recovery.error = file_error(shown_record,
                                "the record of an unfinished commit belongs to another user, whose run of "
                                "imgfsrom finishes or undoes it; nothing was changed");
    return recovery;
  }
  std::vector<CommitEntry> entries;
  if (!read_commit_record(text, &entries) || !names_a_commit_of(entries, name, directory.identity())) {
    recovery.error = file_error(shown_record,
                                "this is not a record of a commit that imgfsrom can read; move it away to go on; "
                                "nothing was changed");
    return recovery;
  }
  // Every directory of the record, reached again and checked to be the one.
  std::vector<std::unique_ptr<Directory>> others;
  std::vector<Found> found;
  for (const CommitEntry& entry : entries) {
    Directory* in = &directory;
    if (entry.directory_identity != directory.identity()) {
      std::string error_text;
      for (const auto& other : others) {
        if (other->identity() == entry.directory_identity) in = other.get();
      }
      if (in == &directory) {
        std::unique_ptr<Directory> reached = files.directory_at(entry.directory, entry.directory_identity, &error_text);
        if (!reached) {
          recovery.error =
              file_error(shown_record, "the record of an unfinished commit names the directory " +
                                           printable_name(entry.directory) + ", which cannot be reached (" +
                                           error_text + "); nothing was changed");
          return recovery;
        }
        in = reached.get();
        others.push_back(std::move(reached));
      }
    }
    Found output{entry, in, {}, {}, {}};
    if (!in->identity_of(entry.target, &output.target) || !in->identity_of(entry.temporary, &output.temporary) ||
        (!entry.kept.empty() && !in->identity_of(entry.kept, &output.kept))) {
      recovery.error = file_error(in->shown(entry.target), in->error_text() + "; nothing was changed");
      return recovery;
    }
    found.push_back(std::move(output));
  }
  bool all_new = true;
  for (const Found& output : found) all_new = all_new && output.target == output.entry.new_file;
  const std::string targets = targets_of(found);
  const bool one = found.size() == 1;
  if (!change) {
    recovery.lines.push_back(
        file_error(shown_record, "a run of imgfsrom was cut short while it put " + targets +
                                     " in place; the next run that writes or reads " + (one ? "it" : "them") +
                                     (all_new ? (one ? " drops its old file" : " drops their old files")
                                              : (one ? " puts the old file back" : " puts the old files back"))));
    return recovery;
  }
  if (all_new) {
    finish(found, &recovery);
    recovery.lines.insert(
        recovery.lines.begin(),
        "A run of imgfsrom was cut short after it put " + targets + " in place: " +
            (one ? "the new file stays, its old one is dropped" : "the new files stay, their old ones are dropped"));
  } else {
    if (!undo(found, &recovery)) {
      recovery.error += "; the record stays as " + printable_name(shown_record);
      return recovery;
    }
    recovery.lines.insert(recovery.lines.begin(),
                          "A run of imgfsrom was cut short while it put " + targets +
                              " in place: " + (one ? "the old file is back" : "the old files are back"));
  }
  // The names are on the disk before the records go.
  for (Found& output : found) output.directory->sync();
  for (Found& output : found) {
    Directory& in = *output.directory;
    const std::string record = commit_record_name(output.entry.target, in.longest_name());
    if (!in.remove(record)) {
      recovery.lines.push_back(file_error(
          in.shown(record), "the record of a finished recovery could not be removed (" + in.error_text() + ")"));
    }
  }
  return recovery;
}

std::vector<std::string> remove_left_partial_files(Directory& directory, const std::string& name) {
  std::vector<std::string> lines;
  const std::string prefix = name + PARTIAL_OUTPUT_MARK;
  std::vector<std::string> names;
  if (!directory.names_starting_with(prefix, &names)) return lines;
  for (const std::string& left : names) {
    if (left.size() != prefix.size() + UNIQUE_PART_SIZE) continue;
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
