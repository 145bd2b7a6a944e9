// What only a POSIX shell can do to a run of the tool: run it as another
// user or under a limit, and with its standard streams closed, or start it
// so that a test can signal it, hold it at a pipe and see what it began.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

#include "rom_builder.h"
#include "tool_process.h"

namespace imgfsrom::test {

// Two users that are not the superuser: the one who runs the tool, and
// another, with a group that both are in.
inline constexpr unsigned USER = 65534;
inline constexpr unsigned OTHER_USER = 4242;
inline constexpr unsigned TEAM = 4243;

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

// Starts the tool as start_tool_in_shell() does, after `limits` (shell
// commands), and without a core file: SIGQUIT and SIGXCPU would leave one
// beside the outputs where the system dumps into the working directory.
pid_t start_tool(const std::filesystem::path& directory, const std::vector<std::string>& arguments,
                 const std::string& limits);

// Waits, for at most a minute, until a run has made the temporary files of
// `count` outputs at least in `directory`; false where it has not. A run
// whose input is a pipe that the test holds open is then held there.
bool wait_for_a_temporary(const std::filesystem::path& directory, std::size_t count = 1);

// Writes `chunk` to the pipe `feed` again and again until its reader has
// gone, which a write then says with EPIPE (SIGPIPE is ignored meanwhile);
// false where the reader is still there after 256 GiB.
bool feed_until_the_reader_goes(int feed, const Bytes& chunk);

// A shell word that quotes `text` whole.
std::string shell_quoted(const std::string& text);

// What `before` takes to run the tool as the user `uid` in the group `gid`,
// with `groups` as its other groups.
std::string as_user(unsigned uid, unsigned gid, const std::vector<unsigned>& groups = {});

}  // namespace imgfsrom::test
