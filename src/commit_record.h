// The record of a commit: written beside each output that replaces its
// target before the first one is put in place, and removed once every one is
// settled or back. A run that a crash cut short in between leaves it; the
// next run that reads or writes one of those files finds it beside that
// file and finishes the commit (every target already holds its new file:
// the old ones are dropped) or undoes it (each old file takes its target's
// name again, each new one goes), before it goes on. So, whatever instant
// the crash picked, the user has the whole old files or the whole new ones.
//
// The record is a small text file, `<target>.imgfsrom-commit`:
//
//   imgfsrom commit record 1
//   entries 2
//   <one entry after the other>
//
// where an entry is its directory (a path that reaches it from anywhere,
// and its identity), the target's name, the temporary file's and the name
// where the old file is kept there, and the identities of the new and the
// old file, each string as `<length>:<bytes>` and each identity as two
// numbers on a line. Names are compared by identity, never by their bytes:
// a name that holds another file is left alone.
#pragma once

#include <string>
#include <vector>

#include "platform.h"

namespace imgfsrom {

// What a record says of one output.
struct CommitEntry {
  std::string directory;  // a path that reaches its directory, from anywhere; empty where none is known
  FileIdentity directory_identity;
  std::string target;  // the names in that directory
  std::string temporary;
  std::string kept;  // empty where the target held no file
  FileIdentity new_file;
  FileIdentity old_file;  // none where the target held no file
};

// The mark of a record's name: `<target>.imgfsrom-commit`.
inline constexpr char COMMIT_RECORD_MARK[] = ".imgfsrom-commit";

// The name of the record beside `target` in a directory whose names take at
// most `longest` bytes: `<target>.imgfsrom-commit`, or, where that is too
// long, the mark and a hash of the target's name.
std::string commit_record_name(const std::string& target, std::size_t longest);

std::string write_commit_record(const std::vector<CommitEntry>& entries);
// False where `text` is not a whole record.
bool read_commit_record(const std::string& text, std::vector<CommitEntry>* entries);

// What a run found beside the files it reads or writes, and did about it.
struct Recovery {
  // The lines that say what was found and done, for standard error.
  std::vector<std::string> lines;
  // Where the recovery could not be made, the line that says why; the run
  // then stops, and every file stays as it is.
  std::string error;
};

// Finds the record beside the file `name` in `directory`, if any, and
// finishes or undoes the commit that it records, in every directory that it
// names (reached through `files`). With `change` false, only says what it
// found.
Recovery recover_commit(FileSystem& files, Directory& directory, const std::string& name, bool change);

// Removes the temporary files `<name>.imgfsrom-partial-XXXXXX` beside
// `name` in `directory` that a run cut short left, which no run can be
// writing while this one holds the lock of `name`: a line for each, for
// standard error, and one for each that cannot be removed.
std::vector<std::string> remove_left_partial_files(Directory& directory, const std::string& name);

}  // namespace imgfsrom
