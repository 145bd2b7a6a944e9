#include "messages.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace imgfsrom {

std::string left_file_line(const std::string& path, const std::string& holds, const std::string& reason) {
  return file_error(path, holds + "; it could not be removed (" + reason + ")");
}

std::string waited_line(std::uint64_t seconds) {
  return "Waited " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds") +
         " for the other run of imgfsrom.\n";
}

std::string shrank_text(std::uint64_t expected, std::uint64_t got) {
  return "the file shrank while it was read (expected " + std::to_string(expected) + " bytes, got " +
         std::to_string(got) + ")";
}

std::string nowhere_to_write_text(const std::string& reason) {
  return "no new file can be made beside it (" + reason + "); nothing was changed";
}

std::string device_name_text(const std::string& device) {
  return "Windows keeps this name for the device " + device + "; choose another name";
}

std::string reason_text(const SystemError& error) {
  if (error.kind == Failure::device_name) return device_name_text(error.text);
  if (error.kind == Failure::moved) return "the file was moved or removed while it was opened";
  return error.text;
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
