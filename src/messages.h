// The wording of the lines that name files: how a name is shown, the shape
// of a failing file's line, and the reasons that the tool gives in its own
// words beside the system's. Every system and the modes use them.
#pragma once

#include <cstdint>
#include <string>

#include "platform.h"

namespace imgfsrom {

// The line that reports a failing file: its name as printable_name() shows
// it, ": " and the system's text; an empty name is shown as ''.
std::string file_error(const std::string& name, const std::string& text);
// The line that names a file that a run leaves behind: where it is, what it
// holds, and why it stays (`reason`, in the system's words).
std::string left_file_line(const std::string& path, const std::string& holds, const std::string& reason);
// The reason given for a file that ended before the size it had when it was
// opened.
std::string shrank_text(std::uint64_t expected, std::uint64_t got);
// The reason given for an existing file beside which no new file can be made.
std::string nowhere_to_write_text(const std::string& reason);
// The reason given for a name that reads as a file's but that the system
// keeps for `device` (Windows: "aux.img" for AUX).
std::string device_name_text(const std::string& device);

// The reason that a line gives for a failure of the system's: its text,
// but in the tool's own words for a name that the system keeps for a device
// and for a file that was moved or removed while it was opened.
std::string reason_text(const SystemError& error);

// The line that says, once the run that it waited for has let go of its
// files, how long a run waited: "Waited 12 seconds for the other run of
// imgfsrom.".
std::string waited_line(std::uint64_t seconds);

// `name` as a message shows it, so that it cannot move the cursor, forge a
// line or be shown reordered: valid UTF-8 (Cyrillic, CJK, emoji) as it is,
// but escaped
// - the control characters below 0x20 and 0x7F as \n, \r, \t or in octal
//   (\033);
// - the C1 controls U+0080 to U+009F, and the bidirectional controls U+202A
//   to U+202E and U+2066 to U+2069, as \u and four hex digits (\u009b,
//   \u202e);
// - each byte that is not part of a valid UTF-8 sequence (a lone
//   continuation byte, an overlong form, a surrogate, a sequence cut short)
//   as \x and two hex digits (\x9b).
std::string printable_name(const std::string& name);

}  // namespace imgfsrom
