// The parts of the platform layer that every system shares.
#include "platform.h"

#include <cstdint>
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

// FNV-1a over the name's bytes, its top two bits dropped.
std::uint64_t lock_byte_of(const std::string& name) {
  std::uint64_t hash = 0xcbf29ce484222325;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3;
  }
  return hash >> 2;
}

namespace {

// The length of the valid UTF-8 sequence of more than one byte that starts
// at `at` in `text`, with its code point in *code_point; 0 where none starts
// there. Valid are the shortest form of each code point from U+0080 to
// U+10FFFF but the surrogates U+D800 to U+DFFF.
std::size_t utf8_sequence(const std::string& text, std::size_t at, std::uint32_t* code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  // The range of the second byte, narrower after some leads: no overlong
  // form, no surrogate, nothing past U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    *code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    *code_point = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    *code_point = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - at < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0u) != 0x80u) return 0;
    *code_point = (*code_point << 6) | (byte(i) & 0x3Fu);
  }
  return length;
}

// The code points that a name shows escaped: the C1 controls, and the
// bidirectional controls that would show it reordered (the embeddings and
// overrides, and the isolates).
bool is_hidden_control(std::uint32_t code_point) {
  return (code_point >= 0x80 && code_point <= 0x9F) || (code_point >= 0x202A && code_point <= 0x202E) ||
         (code_point >= 0x2066 && code_point <= 0x2069);
}

}  // namespace

std::string printable_name(const std::string& name) {
  std::string shown;
  shown.reserve(name.size());
  char escape[8];
  for (std::size_t at = 0; at < name.size();) {
    const auto byte = static_cast<unsigned char>(name[at]);
    if (byte >= 0x80) {
      std::uint32_t code_point = 0;
      const std::size_t length = utf8_sequence(name, at, &code_point);
      if (length == 0) {
        std::snprintf(escape, sizeof escape, "\\x%02x", byte);
        shown += escape;
        ++at;
      } else if (is_hidden_control(code_point)) {
        std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(code_point));
        shown += escape;
        at += length;
      } else {
        shown.append(name, at, length);
        at += length;
      }
      continue;
    }
    ++at;
    if (byte >= 0x20 && byte != 0x7F) {
      shown += static_cast<char>(byte);
      continue;
    }
    switch (byte) {
      case '\n':
        shown += "\\n";
        break;
      case '\r':
        shown += "\\r";
        break;
      case '\t':
        shown += "\\t";
        break;
      default:
        std::snprintf(escape, sizeof escape, "\\%03o", byte);
        shown += escape;
    }
  }
  return shown;
}

std::string file_error(const std::string& name, const std::string& text) {
  return (name.empty() ? "''" : printable_name(name)) + ": " + text;
}

}  // namespace imgfsrom
