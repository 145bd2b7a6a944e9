// The parts of the platform layer that every system shares.
#include "platform.h"

#include <cstdio>

namespace imgfsrom {

bool File::write_gathered(const Piece* pieces, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!write(pieces[i].data, pieces[i].size)) return false;
  }
  return true;
}

namespace {

// Holds the ending signals for as long as it stands.
class EndingSignalsWait {
 public:
  EndingSignalsWait() { hold_ending_signals(); }
  ~EndingSignalsWait() { release_ending_signals(); }
  EndingSignalsWait(const EndingSignalsWait&) = delete;
  EndingSignalsWait& operator=(const EndingSignalsWait&) = delete;
};

}  // namespace

namespace {

// The line that names a file that a run leaves behind: where it is, what it
// holds, and why it stays.
std::string left_file_line(const std::string& path, const std::string& holds, const std::string& reason) {
  return file_error(path, holds + "; it could not be removed (" + reason + ")");
}

}  // namespace

bool commit_outputs(const std::vector<NamedOutput>& outputs, std::string* error, std::vector<std::string>* warnings) {
  const EndingSignalsWait held;
  for (std::size_t failed = 0; failed < outputs.size(); ++failed) {
    if (outputs[failed].file->commit()) continue;
    *error = file_error(outputs[failed].name, outputs[failed].file->error_text());
    // Those already in place go back, the last first.
    bool all_back = true;
    for (std::size_t i = failed; i-- > 0;) {
      OutputFile& back = *outputs[i].file;
      if (back.revert()) continue;
      all_back = false;
      const std::string kept = back.kept_old_file();
      *error += "; " + printable_name(outputs[i].name) + " could not be put back (" + back.error_text() +
                "): it holds the new file" +
                (kept.empty() ? std::string() : ", and the old one is kept as " + printable_name(kept));
    }
    if (outputs.size() > 1 && all_back) *error += "; nothing was changed";
    return false;
  }
  // Every file is in place now; what is left can fail only to remove an old
  // file or to sync a directory.
  for (const NamedOutput& output : outputs) {
    if (!output.file->settle()) {
      const std::string kept = output.file->kept_old_file();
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

std::string shrank_text(std::uint64_t expected, std::uint64_t got) {
  return "the file shrank while it was read (expected " + std::to_string(expected) + " bytes, got " +
         std::to_string(got) + ")";
}

std::string nowhere_to_write_text(const std::string& reason) {
  return "no new file can be made beside it (" + reason + "); nothing was changed";
}

std::string printable_name(const std::string& name) {
  std::string shown;
  shown.reserve(name.size());
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      shown += c;
      continue;
    }
    switch (c) {
      case '\n':
        shown += "\\n";
        break;
      case '\r':
        shown += "\\r";
        break;
      case '\t':
        shown += "\\t";
        break;
      default: {
        char octal[8];
        std::snprintf(octal, sizeof octal, "\\%03o", byte);
        shown += octal;
      }
    }
  }
  return shown;
}

std::string file_error(const std::string& name, const std::string& text) {
  return (name.empty() ? "''" : printable_name(name)) + ": " + text;
}

}  // namespace imgfsrom
