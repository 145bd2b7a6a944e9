// What only a POSIX shell can do to a run of the tool: run it as another
// user or under a limit, and with its standard streams closed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tool_process.h"

namespace imgfsrom::test {

// Runs the tool as run_tool() does, with `before` put in front of it in the
// shell's command (a user to run it as, `ulimit -f 200;`), and with
// `streams` in place of the redirections of its standard streams (output
// and error are then collected only where `streams` leaves them alone).
ProcessResult run_tool_in_shell(const std::filesystem::path& directory, const std::vector<std::string>& arguments,
                                const std::string& before, const std::string& streams = {});

// A shell word that quotes `text` whole.
std::string shell_quoted(const std::string& text);

// What `before` takes to run the tool as the user `uid` in the group `gid`,
// with `groups` as its other groups.
std::string as_user(unsigned uid, unsigned gid, const std::vector<unsigned>& groups = {});

}  // namespace imgfsrom::test
