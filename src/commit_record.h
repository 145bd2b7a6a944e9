// The record of a commit: written beside the outputs that replace their
// targets before the first one is put in place, and removed once every one
// is settled or back. A run that a crash cut short in between leaves it;
// the next run that reads or writes one of those files finds it beside that
// file and finishes the commit (every target already holds its new file:
// the old ones are dropped) or undoes it (each old file takes its target's
// name again, each new one goes), before it goes on. So, whatever instant
// the crash picked, the user has the whole old files or the whole new ones.
//
// A record is a small text file, `<target>.imgfsrom-commit-<unique part>`,
// one in each directory that the commit puts files in, named after the
// first of them there:
//
//   imgfsrom commit record 2
//   commit <the commit's own number, the same in each of its records>
//   directories <how many directories it has a record in>
//   entries <how many outputs it has in this directory>
//   <one entry after the other>
//
// where an entry is the target's name, the name of its temporary file and
// the name where its old file is kept, each as `<length>:<bytes>` on a line
// of its own (names in the record's own directory, and no path), then
// `new <size> <digest>`, the new file's, and `old <size> <time>`, the old
// file's (`old 0 0` where the target held no file). A file is known by
// these, which survive a remount, never by device and inode numbers; one
// that has changed since the cut is not touched.
//
// Trust: a record is acted on only where it is provably one that a run of
// this user wrote: a regular file, not reached through a link, owned by the
// user, that no one else may write, with one name, at a name that a run
// made. Anything else at such a name is said once and left alone; it
// blocks nothing. A record is written whole under a name of its own, synced
// and then renamed, so that a cut at any moment leaves either no record or
// a whole one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform.h"

namespace imgfsrom {

// What a record says of one output, in the record's directory.
struct CommitEntry {
  std::string target;
  std::string temporary;
  std::string backup;  // where the old file is kept; empty where the target held no file
  std::uint64_t new_size = 0;
  std::uint64_t new_digest = 0;
  std::uint64_t old_size = 0;  // where `backup` is not empty
  std::int64_t old_modified = 0;
};

// One record: the commit's number, how many directories the commit has a
// record in, and the entries of this one.
struct CommitRecord {
  std::uint64_t commit = 0;
  std::uint64_t directories = 1;
  std::vector<CommitEntry> entries;
};

// The mark of a record's name: `<target>.imgfsrom-commit-<unique part>`,
// and, while it is being written, that name with `.new` after it.
inline constexpr char COMMIT_RECORD_MARK[] = ".imgfsrom-commit-";
// What marks the name under which a replaced target's old file is kept while
// the new one is put in its place: `<target>.imgfsrom-old-<unique part>`.
// A run cut short may leave one: it holds the target's old file, whole.
inline constexpr char OLD_FILE_MARK[] = ".imgfsrom-old-";
inline constexpr char UNFINISHED_RECORD_SUFFIX[] = ".new";

// What a record says of an output before its new bytes are counted: its
// names, and the old file's size and time (none where `backup` is empty).
CommitEntry commit_entry(const std::string& target, const std::string& temporary, const std::string& backup,
                         const FileFacts& old_file);

// A number for a new commit, which no other commit is likely to have.
std::uint64_t new_commit_number();

std::string commit_record_text(const CommitRecord& record);
// False where `text` is not a whole record.
bool read_commit_record(const std::string& text, CommitRecord* record);

// Writes `record` whole in `directory`, beside its first target: under a
// name of its own first, synced, then renamed to its name (*name), and the
// directory synced where it can be. False, with *error the line, where it
// cannot be written, and then no part of it stays (or a second line names
// what does).
bool write_commit_record(Directory& directory, const CommitRecord& record, std::string* name, std::string* error);
// Removes the record `name` of `directory`, and syncs the directory where
// it can be, so that the removal lasts through a power cut. False, with
// *error the reason, where it cannot be removed.
bool remove_commit_record(Directory& directory, const std::string& name, std::string* error);

// What a run found beside the files it reads or writes, and did about it.
struct Recovery {
  // The lines that say what was found and done, for standard error.
  std::vector<std::string> lines;
  // The files at a record's name that are not this user's records, each
  // left alone, for standard error as warnings.
  std::vector<std::string> warnings;
  // Where the recovery could not be made, the line that says why; the run
  // then stops, and every file stays as it is.
  std::string error;
};

// A file that a run reads or writes: the directory it is in, its name
// there, and whether the run only reads it.
struct RunPlace {
  Directory* directory;
  std::string name;
  bool only_read = false;
};

// What recover_commits() is to do: finish or undo what it finds (a run
// that holds the lock of its files), or only say it (a listing).
enum class RecoveryMode { change, say };

// Finds the records beside each of `places`, and finishes or undoes each
// commit that they record (with the records of its other directories, where
// those are among `places` too), or says what it found. A record of another
// user's beside a file that the run only reads, and that user's, is the
// mark of a commit of theirs cut short, which may have left that file and
// its pair of two runs: the run is refused, and nothing is changed. Where
// it only says what it finds, `in_progress`, asked once and only where a
// record stands, tells whether another run is making that commit now.
Recovery recover_commits(const std::vector<RunPlace>& places, RecoveryMode mode,
                         const std::function<bool()>& in_progress = {});

// Removes the temporary files `<name>.imgfsrom-partial-<unique part>`
// beside `name` in `directory` that a run of this user cut short left,
// which no run can be writing while this one holds the lock of `name`: a
// line for each, for standard error, and one for each that cannot be
// removed. A file that a run of this user cannot have made there (another
// user's, one with a name that no run makes) is left alone.
std::vector<std::string> remove_left_partial_files(Directory& directory, const std::string& name);

}  // namespace imgfsrom
