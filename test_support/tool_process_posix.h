// What only a POSIX shell can do to a run of the tool: run it as another
// user or under a limit, and with its standard streams closed, or start it
// so that a test can signal it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tool_process.h"

namespace imgfsrom::test {

// Two users that are not the superuser, for the tests that run as the
// superuser: the one who runs the tool, and another, with a group that both
// are in.
constexpr unsigned USER = 65534;
constexpr unsigned OTHER_USER = 4242;
constexpr unsigned TEAM = 4243;

// Runs the tool as run_tool() does, with `before` put in front of it in the
// shell's command (a user to run it as, `ulimit -f 200;`), and with
// `streams` in place of the redirections of its standard streams (output
// and error are then collected only where `streams` leaves them alone).
ProcessResult run_tool_in_shell(const std::filesystem::path& directory, const std::vector<std::string>& arguments,
                                const std::string& before, const std::string& streams = {});

// Starts the tool in `directory`, its standard streams on the null device,
// under a shell that first runs `before` (commands each ended by `;`, such
// as `ulimit -S -t 1;`) and then becomes the tool, and returns at once: the
// id of the process, which is the tool's own from then on, for a test to
// signal and wait for; -1 where none could be started.
pid_t start_tool_in_shell(const std::filesystem::path& directory, const std::vector<std::string>& arguments,
                          const std::string& before);

// A shell word that quotes `text` whole.
std::string shell_quoted(const std::string& text);

// What `before` takes to run the tool as the user `uid` in the group `gid`,
// with `groups` as its other groups.
std::string as_user(unsigned uid, unsigned gid, const std::vector<unsigned>& groups = {});

}  // namespace imgfsrom::test
