// What only the Windows process tests need of the process runner: the tool
// run with its streams on a console of its own or on pipes, on a console
// that no one sees, or with a command line made by hand; and a file that
// another program holds open.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tool_process.h"

namespace imgfsrom::test {

// Where the tool's standard output and standard error go.
enum class Streams {
  console,                         // each on a screen of a console
  console_write_only,              // each on a screen, by CONOUT$ opened for writing only
  console_progress,                // each on a screen, and once standard error's screen shows
                                   // how far the run is, its text goes to the file progress-shown
                                   // of `directory` (the test that holds the run waits for it)
  pipes,                           // each on a pipe
  pipes_and_ctrl_c,                // pipes, and the console gets a Ctrl-C once the run
                                   // has made a partial file
  pipes_and_ctrl_c_while_waiting,  // pipes, and the console gets a Ctrl-C
                                   // once the run says it waits for another
  own_console,                     // both on the screen of a console of the tool's own, as
                                   // Explorer starts it; once the tool asks for a key, one is
                                   // pressed there (standard error is then empty)
};

struct StreamsRun {
  // Empty when the tool ran; else why it could not be run so (no console
  // can be made here, say).
  std::string not_run;
  // On a console: each stream's screen, its lines ended by a line feed and
  // without the spaces that pad them. On pipes: their bytes.
  ProcessResult result;
};

// Runs the tool in `directory` with `arguments`, standard output and
// standard error each on a screen of a console whose output code page is
// `code_page`, or on a pipe. The tool gets `program_name` as its argument 0.
StreamsRun run_tool_on(Streams streams, unsigned code_page, const std::filesystem::path& directory,
                       const std::string& program_name, const std::vector<std::string>& arguments);

// How a standard handle is handed to the tool: a file, whose bytes the run
// collects; the null handle; or INVALID_HANDLE_VALUE.
enum class Handed { file, null, invalid };

struct StandardHandles {
  Handed input;
  Handed out;
  Handed err;
  // Started with DETACHED_PROCESS, with no console at all.
  bool detached;
};

// Runs the tool in `directory` with `arguments` and the standard handles
// that `handles` says, as a front end or a script host without a console
// starts it; a stream that is no file is collected as empty.
ProcessResult run_tool_with(const StandardHandles& handles, const std::filesystem::path& directory,
                            const std::vector<std::string>& arguments);

// Runs the tool in `directory` with `command_line` (UTF-8) as the whole
// command line that it reads, argument 0 too, as a program that makes the
// line itself hands it over; its streams are collected as run_tool()
// collects them.
ProcessResult run_tool_with_command_line(const std::filesystem::path& directory, const std::string& command_line);

// A console of the tool's own that no one sees, as a front end without a
// console window starts the tool, with nothing redirected: the tool's
// streams are that console's.
enum class UnseenConsole {
  without_window,  // CREATE_NO_WINDOW (as .NET's ProcessStartInfo.CreateNoWindow starts it)
  hidden_window,   // CREATE_NEW_CONSOLE, with SW_HIDE for its window (STARTUPINFO.wShowWindow)
};

// Runs the tool in `directory` with `arguments` on such a console, and waits
// at most `limit_seconds` for its end: a run that is still going then (one
// that waits for a key that no one can press) is ended, with -1000 as its
// status and the reason in `err`. Else its status; `out` and `err` are
// empty, as its lines went to the console.
ProcessResult run_tool_on_unseen_console(UnseenConsole console, const std::filesystem::path& directory,
                                         const std::vector<std::string>& arguments, unsigned long limit_seconds);

// The tool started in `directory` with `arguments`, its standard input the
// null device and its standard output and standard error each on a pipe
// that the test reads while the run goes on, as a front end that shows the
// lines reads them. A run still going when this ends (a test that failed
// before its end) is ended.
class StartedTool {
 public:
  StartedTool(const std::filesystem::path& directory, const std::vector<std::string>& arguments);
  ~StartedTool();
  StartedTool(const StartedTool&) = delete;
  StartedTool& operator=(const StartedTool&) = delete;

  // Empty when the tool runs; else why it could not be started.
  const std::string& not_started() const { return not_started_; }
  // Reads standard output until all that has come on it holds `expected`,
  // the pipe ends, or `limit_seconds` pass (which only a failed run lets
  // happen); all that has come on it so far.
  std::string read_out_until(const std::string& expected, unsigned long limit_seconds = 30);
  // Waits for the run's end: its status, and all that came on each stream.
  ProcessResult finish();

 private:
  void* process_ = nullptr;
  void* out_ = nullptr;
  void* err_ = nullptr;
  std::string not_started_;
  std::string out_text_;
};

// The system's message for a Windows error code, as the tool quotes it:
// without its closing full stop and line end.
std::string system_message(unsigned long error);

// A file held open by this test process, which is another program to the
// tool: opened as CreateFileW opens it with `access` and `sharing`, and held
// until the end of its scope.
class HeldFile {
 public:
  HeldFile(const std::filesystem::path& path, unsigned long access, unsigned long sharing);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  bool held() const;
  // The HANDLE, for a test to lock a range of the file by.
  void* handle() const { return handle_; }

 private:
  void* handle_;
};

// What a run says of its file `name` that another program holds open, for
// the Windows error `error` that the system gave it.
std::string held_by_another_program(const std::string& name, unsigned long error);

// Whether the first serial port, COM1, which AUX leads to as well, is the
// null device here: under Wine, where the prefix's Ports key points COM1 at
// /dev/null (`wine reg add HKLM\Software\Wine\Ports /v COM1 /t REG_SZ /d
// /dev/null /f`) and its dosdevices\com1 leads there. A test may write to
// those names only then: elsewhere they are a real port, which may be the
// machine's console. Else false, with the reason in *why.
bool com1_is_the_null_device(std::string* why);

}  // namespace imgfsrom::test
