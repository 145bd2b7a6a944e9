// What a Windows user sees of the tool's lines, run as a process under
// Windows (or Wine): every name right on a console whatever its code page,
// and the UTF-8 bytes as written where the streams are redirected; the
// question for a key only where the console's window can be seen; the
// command line split as the system splits it; and, with the streams in
// files, a ROM on a pipe of one instance, which the checks of the run's
// files must leave to the run's own read. And what the executable says of
// itself to Explorer and to the loader: its version resource, its manifest,
// and the DLLs it imports.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "disk_files.h"
#include "expected_lines.h"
#include "in_memory_modes.h"
#include "platform.h"
#include "rom_builder.h"
#include "rom_layout.h"
#include "same_bytes.h"
#include "tool_process.h"
#include "tool_process_windows.h"
#include "version.h"

namespace imgfsrom::test {
namespace {

namespace fs = std::filesystem;

// What the tool prints, the same lines whether its streams are a console, a
// pipe or a file; a console shows them so in any code page, and a pipe or a
// file holds them as UTF-8, byte for byte.
struct ShownCase {
  const char* what;
  std::string program_name;
  std::vector<std::string> arguments;
  int exit_status;
  std::string out;
  std::string err;
};

std::vector<ShownCase> shown_cases() {
  const std::string user_program = "C:\\Users\\Пользователь\\Загрузки\\imgfsrom.exe";
  return {
      {"a Cyrillic ROM name that names no file",
       tool_path(),
       {"Нет.img", "-x"},
       FAILED_EXIT_STATUS,
       "Extracting mode\n",
       "Нет.img: " + system_text(ENOENT) + "\n"},
      {"a CJK ROM name that names no file",
       tool_path(),
       {"固件.img", "-c"},
       FAILED_EXIT_STATUS,
       "Creating mode\n",
       std::string(RAW_DATA_FILE_NAME) + ": " + system_text(ENOENT) + "\n" + split_files_hint()},
      {"a CJK ROM name in an extraction",
       tool_path(),
       {"固件.img", "-x"},
       FAILED_EXIT_STATUS,
       "Extracting mode\n",
       "固件.img: " + system_text(ENOENT) + "\n"},
      {"the usage of a tool in a Cyrillic folder", user_program, {}, FAILED_EXIT_STATUS, usage_text(user_program), ""},
  };
}

// On a console handle as the console itself gives it, and on one opened for
// writing only (which the console mode cannot be read of); a console that
// the tool shares never asks for a key.
TEST(Console, ShowsEveryNameRightWhateverItsCodePage) {
  for (const Streams streams : {Streams::console, Streams::console_write_only}) {
    for (const unsigned code_page : {437u, 866u}) {
      for (const auto& c : shown_cases()) {
        SCOPED_TRACE(std::string(c.what) + ", code page " + std::to_string(code_page) +
                     (streams == Streams::console ? "" : ", write-only handles"));
        ScratchDirectory directory;
        const StreamsRun run = run_tool_on(streams, code_page, directory.path(), c.program_name, c.arguments);
        if (!run.not_run.empty()) GTEST_SKIP() << "no console can be made here: " << run.not_run;
        EXPECT_EQ(run.result.exit_status, c.exit_status);
        EXPECT_EQ(run.result.out, c.out);
        EXPECT_EQ(run.result.err, c.err);
      }
    }
  }
}

// Started in a console window of its own, as Explorer starts it, the tool
// asks for a key after its last line and waits for it before it ends.
TEST(Console, OfItsOwnAsksForAKeyAfterTheLastLine) {
  // Wine makes a console window of its own only on a display.
  const bool under_wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  const DWORD display = GetEnvironmentVariableW(L"DISPLAY", nullptr, 0);
  if (under_wine && display == 0) GTEST_SKIP() << "Wine without a display (DISPLAY is not set) makes no console window";
  ScratchDirectory directory;
  write_file(directory / "rom.img", build_rom(small_plain_shape()));
  const StreamsRun run = run_tool_on(Streams::own_console, 437, directory.path(), tool_path(), {"rom.img", "-x"});
  if (!run.not_run.empty()) GTEST_SKIP() << "no console of the tool's own can be made here: " << run.not_run;
  EXPECT_EQ(run.result.exit_status, 0);
  EXPECT_EQ(run.result.out, extraction_lines(0x100) + CLOSE_WINDOW_PROMPT);
  EXPECT_EQ(run.result.err, "");
}

// Started where no one sees its console, by a front end that shows none
// (CREATE_NO_WINDOW, as .NET's ProcessStartInfo.CreateNoWindow starts it),
// or in a console whose window is hidden (SW_HIDE), with nothing
// redirected, the tool asks for no key: it ends once its work is done, with
// its status, as after a double-click with no mode given. A run that asked
// would wait for ever, so one still going after 30 seconds fails.
TEST(Console, OfItsOwnThatNoOneSeesAsksForNoKey) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    int exit_status;
  };
  const Case cases[] = {
      {"an extraction", {"rom.img", "-x"}, EXIT_OK},
      {"the usage, for no mode", {}, FAILED_EXIT_STATUS},
  };
  const Bytes rom = build_rom(small_plain_shape());
  const Extraction expected = extract_in_memory(rom);
  for (const UnseenConsole console : {UnseenConsole::without_window, UnseenConsole::hidden_window}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) +
                   (console == UnseenConsole::without_window ? ", without a window" : ", hidden"));
      ScratchDirectory directory;
      write_file(directory / "rom.img", rom);
      const ProcessResult result = run_tool_on_unseen_console(console, directory.path(), c.arguments, 30);
      EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
      EXPECT_EQ(result.err, "");
      if (c.exit_status != EXIT_OK) continue;
      EXPECT_TRUE(same_bytes(read_file(directory / RAW_DATA_FILE_NAME), expected.raw));
      EXPECT_TRUE(same_bytes(read_file(directory / REMOVED_DATA_FILE_NAME), expected.removed));
    }
  }
}

// The system's own split of `command_line`, by shell32's CommandLineToArgvW,
// which the tool splits as; empty where it cannot be had.
std::vector<std::string> split_by_the_system(const std::string& command_line) {
  const HMODULE shell = LoadLibraryW(L"shell32.dll");
  if (shell == nullptr) return {};
  using Split = wchar_t**(WINAPI*)(const wchar_t*, int*);
  const auto split = reinterpret_cast<Split>(reinterpret_cast<void*>(GetProcAddress(shell, "CommandLineToArgvW")));
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** const split_line = split != nullptr ? split(fs::u8path(command_line).wstring().c_str(), &count) : nullptr;
  if (split_line == nullptr) return {};
  for (int i = 0; i < count; ++i) arguments.push_back(fs::path(split_line[i]).u8string());
  LocalFree(split_line);
  return arguments;
}

// The tool reads its command line without shell32 (which would load
// user32, and take the logoff and shutdown events from it), and splits it
// as CommandLineToArgvW does: each line here is checked by what the tool
// does with its arguments (the name that it cannot open, the argument that
// it names before the usage, the usage with argument 0), and is split so by
// the system too.
TEST(CommandLine, IsSplitAsTheSystemSplitsIt) {
  const std::string tool = tool_path();
  const std::string program = "\"" + tool + "\"";
  const std::string missing = ": " + system_text(ENOENT) + "\n";
  struct Case {
    const char* what;
    std::string command_line;
    std::vector<std::string> arguments;  // as the system splits the line, argument 0 too
    int exit_status;
    std::string out;
    std::string err;
  };
  // An extraction of a ROM that is not there, which names it; the ROM's
  // name after the mode, which the tool shows in its place before the
  // usage; and an argument too many, which it names.
  const auto not_there = [&](const char* what, const std::string& tail, const std::string& rom) {
    return Case{what, program + tail, {tool, rom, "-x"}, FAILED_EXIT_STATUS, EXTRACTING_MODE_LINE, rom + missing};
  };
  const auto after_the_mode = [&](const char* what, const std::string& tail, const std::string& rom) {
    return Case{what,
                program + " -x " + tail,
                {tool, "-x", rom},
                FAILED_EXIT_STATUS,
                usage_text(tool),
                file_name_first_line("-x", rom)};
  };
  const std::vector<Case> cases = {
      not_there("spaces within quotes, in Cyrillic", " \"Нет такого.img\" -x", "Нет такого.img"),
      not_there("quotes around a part of an argument", " Нет\" \"такого.img -x", "Нет такого.img"),
      not_there("CJK and a character beyond 16 bits, unquoted", " 固件😀.img -x", "固件😀.img"),
      not_there("tabs and runs of spaces between arguments and after the last", "\t 固件.img \t  -x \t ", "固件.img"),
      {"an empty quoted argument",
       program + " \"\" -x",
       {tool, "", "-x"},
       FAILED_EXIT_STATUS,
       EXTRACTING_MODE_LINE,
       "''" + missing},
      {"an empty quoted argument last",
       program + " missing.img \"\"",
       {tool, "missing.img", ""},
       FAILED_EXIT_STATUS,
       usage_text(tool),
       not_a_mode_line("")},
      after_the_mode("2n backslashes before a quote: n, and the quote ends the quoted part", "\"C:\\Roms\\\\\"",
                     "C:\\Roms\\"),
      after_the_mode("backslashes before no quote, as they stand", "\\\\server\\share\\rom.img\\",
                     "\\\\server\\share\\rom.img\\"),
      after_the_mode("a backslash before a quote: the quote, within a quoted part", "\"say \\\"hi\\\".img\"",
                     "say \"hi\".img"),
      after_the_mode("2n + 1 backslashes before a quote: n and the quote", "a\\\\\\\"b.img", "a\\\"b.img"),
      after_the_mode("2n backslashes before a quote that begins a quoted part", "a\\\\\\\\\"b c.img\"", "a\\\\b c.img"),
      after_the_mode("two quotes within a quoted part: a quote, and the part ends", "a\"b\"\"", "ab\""),
      {"two quotes within a quoted part, and the spaces after it separate",
       program + " a\"b\"\" c d",
       {tool, "ab\"", "c", "d"},
       FAILED_EXIT_STATUS,
       usage_text(tool),
       argument_too_many_line("d")},
      {"argument 0 unquoted", "imgfsrom.exe", {"imgfsrom.exe"}, FAILED_EXIT_STATUS, usage_text("imgfsrom.exe"), ""},
      {"argument 0 quoted, with spaces",
       "\"C:\\Program Files\\imgfsrom\\imgfsrom.exe\"",
       {"C:\\Program Files\\imgfsrom\\imgfsrom.exe"},
       FAILED_EXIT_STATUS,
       usage_text("C:\\Program Files\\imgfsrom\\imgfsrom.exe"),
       ""},
      {"argument 0 unquoted, its backslashes and quotes as they stand",
       "C:\\\"Tools\"\\imgfsrom.exe",
       {"C:\\\"Tools\"\\imgfsrom.exe"},
       FAILED_EXIT_STATUS,
       usage_text("C:\\\"Tools\"\\imgfsrom.exe"),
       ""},
      {"a line that begins with a space: argument 0 is empty", " --help", {"", "--help"}, EXIT_OK, usage_text(""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.command_line);
    EXPECT_EQ(split_by_the_system(c.command_line), c.arguments);
    ScratchDirectory directory;
    const ProcessResult result = run_tool_with_command_line(directory.path(), c.command_line);
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_TRUE(fs::is_empty(directory.path()));
  }
}

// An empty command line is the program alone, by its path, as the system
// splits it.
TEST(CommandLine, AnEmptyOneIsTheProgramByItsPath) {
  ScratchDirectory directory;
  const ProcessResult result = run_tool_with_command_line(directory.path(), "");
  EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
  EXPECT_EQ(result.out, usage_text(tool_path()));
  EXPECT_EQ(result.err, "");
}

// Started by a front end or a script host without a console (as pythonw or
// a program with a window of its own starts it), or with a standard handle
// that is null or invalid, a run goes as on a console: its files are in
// place, its status is 0, and the lines with nowhere to go are dropped.
TEST(StandardHandles, MissingNullOrInvalidOnesChangeOnlyWhereTheLinesGo) {
  struct Case {
    const char* what;
    StandardHandles handles;
    bool out_shown;
  };
  const Case cases[] = {
      {"standard output null", {Handed::file, Handed::null, Handed::file, false}, false},
      {"standard output invalid", {Handed::file, Handed::invalid, Handed::file, false}, false},
      {"standard error null", {Handed::file, Handed::file, Handed::null, false}, true},
      {"standard input invalid", {Handed::invalid, Handed::file, Handed::file, false}, true},
      {"detached, with all three null", {Handed::null, Handed::null, Handed::null, true}, false},
      {"detached, with its streams in files", {Handed::file, Handed::file, Handed::file, true}, true},
  };
  const Bytes rom = build_rom(small_plain_shape());
  ScratchDirectory reference;
  extract_split_files(reference, rom);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    write_file(directory / "rom.img", rom);
    const ProcessResult result = run_tool_with(c.handles, directory.path(), {"rom.img", "-x"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, c.out_shown ? extraction_lines(0x100) : "");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(read_file(directory / RAW_DATA_FILE_NAME), read_file(reference / RAW_DATA_FILE_NAME)));
    EXPECT_TRUE(
        same_bytes(read_file(directory / REMOVED_DATA_FILE_NAME), read_file(reference / REMOVED_DATA_FILE_NAME)));
    EXPECT_EQ(leftovers(directory), std::vector<std::string>{});
  }
}

TEST(Console, RedirectedOutputIsTheUtf8BytesAsWritten) {
  for (const auto& c : shown_cases()) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    // On pipes, in a console whose code page is not UTF-8.
    const StreamsRun run = run_tool_on(Streams::pipes, 866, directory.path(), c.program_name, c.arguments);
    if (!run.not_run.empty()) GTEST_SKIP() << "no console can be made here: " << run.not_run;
    EXPECT_EQ(run.result.exit_status, c.exit_status);
    EXPECT_EQ(run.result.out, c.out);
    EXPECT_EQ(run.result.err, c.err);
    // In files, where the tool's own name is its path.
    if (c.program_name != tool_path()) continue;
    const auto result = run_tool(directory.path(), c.arguments);
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

// A ROM read from a named pipe whose server takes one connection: with
// standard output and standard error in files, the checks that the ROM is
// neither a split file nor a standard stream take the pipe for no file and
// leave it unopened, and the run's one read gets the whole ROM.
TEST(Inputs, ARomFromAPipeOfOneInstanceIsExtractedAsFromItsFile) {
  ScratchDirectory directory;
  const Bytes rom = build_rom(small_plain_shape());
  const std::wstring pipe_name = L"\\\\.\\pipe\\imgfsrom-one-" + std::to_wstring(current_process_id());
  const HANDLE pipe = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 1 << 16,
                                       1 << 16, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  // The server: its one connection gets the ROM, and the pipe then ends.
  std::thread server([&] {
    if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
      DWORD put = 0;
      for (std::size_t done = 0; done < rom.size(); done += put) {
        const auto size = static_cast<DWORD>(std::min<std::size_t>(rom.size() - done, 1 << 16));
        if (!WriteFile(pipe, rom.data() + done, size, &put, nullptr)) break;
      }
      FlushFileBuffers(pipe);
    }
    CloseHandle(pipe);
  });
  std::string rom_name;
  for (const wchar_t c : pipe_name) rom_name += static_cast<char>(c);

  const auto result = run_tool(directory.path(), {rom_name, "-x"});
  // A run that never opened the pipe leaves the server waiting: a client of
  // this process lets it end.
  const HANDLE client = CreateFileW(pipe_name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
  server.join();
  EXPECT_EQ(result.exit_status, EXIT_OK);
  EXPECT_EQ(result.out, extraction_lines(0x100));
  EXPECT_EQ(result.err, "");
  const Extraction expected = extract_in_memory(rom);
  EXPECT_TRUE(same_bytes(read_file(directory / RAW_DATA_FILE_NAME), expected.raw));
  EXPECT_TRUE(same_bytes(read_file(directory / REMOVED_DATA_FILE_NAME), expected.removed));
}

// The server of a named pipe of one instance that the test feeds a ROM
// through, as the run reads it: the run is held, reading, wherever the test
// has not yet written the bytes it reads next. Overlapped, so that a run
// that never connects fails the test instead of holding it.
class RomPipe {
 public:
  explicit RomPipe(const char* what)
      : name_(L"\\\\.\\pipe\\imgfsrom-" + fs::u8path(what).wstring() + L"-" + std::to_wstring(current_process_id())),
        pipe_(CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE | PIPE_WAIT,
                               1, 1 << 16, 1 << 16, 0, nullptr)),
        event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~RomPipe() {
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
    if (event_ != nullptr) CloseHandle(event_);
  }
  RomPipe(const RomPipe&) = delete;
  RomPipe& operator=(const RomPipe&) = delete;

  bool made() const { return pipe_ != INVALID_HANDLE_VALUE && event_ != nullptr; }
  // The name that the run opens, as its ROM argument.
  std::string rom_name() const { return fs::path(name_).u8string(); }
  // Whether the run opened the pipe within 30 seconds.
  bool connected() {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event_;
    if (ConnectNamedPipe(pipe_, &overlapped) || GetLastError() == ERROR_PIPE_CONNECTED) return true;
    if (GetLastError() != ERROR_IO_PENDING) return false;
    DWORD ignored = 0;
    if (WaitForSingleObject(event_, 30000) == WAIT_OBJECT_0) {
      return GetOverlappedResult(pipe_, &overlapped, &ignored, FALSE);
    }
    CancelIo(pipe_);
    GetOverlappedResult(pipe_, &overlapped, &ignored, TRUE);
    return false;
  }
  // Writes `size` bytes from `bytes`; returns once the run has taken all but
  // what the pipe holds, or false where the run went away first.
  bool write(const std::uint8_t* bytes, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
      OVERLAPPED overlapped{};
      overlapped.hEvent = event_;
      const auto part = static_cast<DWORD>(std::min<std::size_t>(size - done, 1 << 16));
      DWORD put = 0;
      if (!WriteFile(pipe_, bytes + done, part, nullptr, &overlapped) && GetLastError() != ERROR_IO_PENDING) {
        return false;
      }
      if (!GetOverlappedResult(pipe_, &overlapped, &put, TRUE)) return false;
      done += put;
    }
    return true;
  }
  // The ROM's end: the run reads what the pipe still holds, and then its end.
  void close() {
    FlushFileBuffers(pipe_);
    CloseHandle(pipe_);
    pipe_ = INVALID_HANDLE_VALUE;
  }

 private:
  std::wstring name_;
  HANDLE pipe_;
  HANDLE event_;
};

// Each line reaches a pipe on standard output when it is printed, as a
// front end that shows the lines reads them: the run is held by its ROM, a
// named pipe that the test feeds, at each point where it waits for bytes,
// and the lines of the steps before must have come by then. In a pipe each
// line ends in a bare line feed.
TEST(Lines, EachReachesAPipeWhenItIsPrinted) {
  ScratchDirectory directory;
  const Bytes rom = build_rom(plain_shape(600, 0x1000));
  // The terminating record and the tail, held back until the lines of the
  // split's start have come.
  const std::size_t held_back = SECTOR_RECORD_SIZE + 256;
  RomPipe pipe("lines");
  ASSERT_TRUE(pipe.made()) << system_message(GetLastError());
  StartedTool tool(directory.path(), {pipe.rom_name(), "-x"});
  ASSERT_EQ(tool.not_started(), "");
  // The run prints its mode before it opens its ROM, and may have said that
  // it searches before its first read, which no byte answers yet.
  ASSERT_TRUE(pipe.connected());
  const std::string searching = extraction_lines(0x1000, ExtractionEnd::signature_found);
  const std::string opened = tool.read_out_until(EXTRACTING_MODE_LINE);
  EXPECT_TRUE(opened == EXTRACTING_MODE_LINE ||
              opened == searching.substr(0, searching.find('\n', EXTRACTING_MODE_LINE.size()) + 1))
      << opened;
  // Held as it reads the last records.
  ASSERT_TRUE(pipe.write(rom.data(), rom.size() - held_back));
  const std::string started = extraction_lines(0x1000, ExtractionEnd::splitting);
  EXPECT_EQ(tool.read_out_until(started), started);
  ASSERT_TRUE(pipe.write(rom.data() + rom.size() - held_back, held_back));
  pipe.close();
  const ProcessResult result = tool.finish();
  EXPECT_EQ(result.exit_status, EXIT_OK) << result.err;
  EXPECT_EQ(result.out, extraction_lines(0x1000));
  EXPECT_EQ(result.err, "");
}

// On a console, once a run has gone on for about a second, standard
// error's screen shows how far it is (its ROM a pipe, by the bytes alone),
// drawn in place, and wiped at the run's end: standard output's screen
// ends with the run's lines alone, and standard error's is empty. The run
// is held by its ROM, a named pipe that the test feeds, until the screen
// has shown it.
TEST(Progress, OnAConsoleShowsHowFarARunIsAndWipesItBeforeItsLines) {
  ScratchDirectory directory;
  const Bytes rom = build_rom(plain_shape(600, 0x1000));
  const std::size_t held_back = SECTOR_RECORD_SIZE + 256;
  RomPipe pipe("progress");
  ASSERT_TRUE(pipe.made()) << system_message(GetLastError());
  const fs::path shown_file = directory / "progress-shown";
  std::thread server([&] {
    if (!pipe.connected() || !pipe.write(rom.data(), rom.size() - held_back)) return;
    // Held until the screen has shown the progress (30 seconds at most,
    // which only a run that shows none takes).
    for (int tries = 0; tries < 3000 && !fs::exists(shown_file); ++tries) Sleep(10);
    if (pipe.write(rom.data() + rom.size() - held_back, held_back)) pipe.close();
  });
  const StreamsRun run =
      run_tool_on(Streams::console_progress, 437, directory.path(), tool_path(), {pipe.rom_name(), "-x"});
  // A run that never opened the pipe leaves the server waiting: a client of
  // this process lets it end.
  const HANDLE client =
      CreateFileW(fs::u8path(pipe.rom_name()).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
  server.join();
  if (!run.not_run.empty()) GTEST_SKIP() << "no console can be made here: " << run.not_run;
  const std::string shown = fs::exists(shown_file) ? read_text(shown_file) : "";
  EXPECT_EQ(shown.rfind("imgfsrom: ", 0), 0u) << shown;
  EXPECT_NE(shown.find(", reading and writing"), std::string::npos) << shown;
  EXPECT_EQ(run.result.exit_status, EXIT_OK);
  EXPECT_EQ(run.result.out, extraction_lines(0x1000));
  EXPECT_EQ(run.result.err, "");
}

// The strings of the version resource that Explorer's Properties show, as
// VerQueryValueW finds them in U.S. English, UTF-16; empty where there is
// none.
std::string version_string(const std::vector<unsigned char>& block, const wchar_t* name) {
  const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  void* value = nullptr;
  UINT units = 0;
  if (!VerQueryValueW(block.data(), path.c_str(), &value, &units) || units == 0) return "";
  return fs::path(static_cast<const wchar_t*>(value)).u8string();
}

TEST(Executable, ItsVersionResourceSaysWhatItIsAndTheVersionItPrints) {
  const std::wstring tool = fs::path(tool_path()).wstring();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(tool.c_str(), &ignored);
  ASSERT_NE(size, 0u) << "no version resource: " << system_message(GetLastError());
  std::vector<unsigned char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(tool.c_str(), 0, size, block.data()));

  ScratchDirectory directory;
  const auto printed = run_tool(directory.path(), {"--version"});
  ASSERT_EQ(printed.exit_status, EXIT_OK);
  EXPECT_EQ(printed.out, "imgfsrom " + version_string(block, L"ProductVersion") + "\n");
  EXPECT_EQ(version_string(block, L"ProductVersion"), IMGFSROM_VERSION);
  EXPECT_EQ(version_string(block, L"FileVersion"), IMGFSROM_VERSION);
  EXPECT_EQ(version_string(block, L"ProductName"), "imgfsrom");
  EXPECT_EQ(version_string(block, L"OriginalFilename"), fs::path(tool_path()).filename().u8string());
  EXPECT_NE(version_string(block, L"LegalCopyright").find("Copyright"), std::string::npos);
  EXPECT_NE(version_string(block, L"FileDescription"), "");
}

// The manifest is where the loader looks for it, as resource 1 of type
// RT_MANIFEST (24; the header's RT_MANIFEST is the narrow one), and asks for the caller's rights and long paths.
TEST(Executable, ItsManifestIsWhereTheLoaderReadsIt) {
  const std::wstring tool = fs::path(tool_path()).wstring();
  const std::unique_ptr<std::remove_pointer_t<HMODULE>, decltype(&FreeLibrary)> module(
      LoadLibraryExW(tool.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE), &FreeLibrary);
  ASSERT_NE(module, nullptr) << system_message(GetLastError());
  const HRSRC found = FindResourceW(module.get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr) << "no manifest: " << system_message(GetLastError());
  const HGLOBAL loaded = LoadResource(module.get(), found);
  ASSERT_NE(loaded, nullptr);
  const auto* bytes = static_cast<const char*>(LockResource(loaded));
  const std::string manifest(bytes, SizeofResource(module.get(), found));
  EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"asInvoker\""), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(">true</longPathAware>"), std::string::npos) << manifest;
}

// The names of the DLLs that the executable `image` (its bytes) imports, by
// its import table and its delay-load table, in upper case; with the reason
// in `*why` where the headers cannot be read so.
std::vector<std::string> imported_dlls(const Bytes& image, std::string* why) {
  const auto read = [&](std::size_t at, auto* value) {
    if (at > image.size() || image.size() - at < sizeof *value) return false;
    std::memcpy(value, image.data() + at, sizeof *value);
    return true;
  };
  IMAGE_DOS_HEADER dos{};
  std::uint32_t signature = 0;
  IMAGE_FILE_HEADER file{};
  WORD magic = 0;
  if (!read(0, &dos) || dos.e_magic != IMAGE_DOS_SIGNATURE) {
    *why = "no MZ header";
    return {};
  }
  const auto nt_at = static_cast<std::size_t>(dos.e_lfanew);
  const std::size_t optional_at = nt_at + sizeof signature + sizeof file;
  if (!read(nt_at, &signature) || signature != IMAGE_NT_SIGNATURE || !read(nt_at + sizeof signature, &file) ||
      !read(optional_at, &magic) || magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    *why = "no PE32+ header";
    return {};
  }
  IMAGE_OPTIONAL_HEADER64 optional{};
  if (file.SizeOfOptionalHeader < sizeof optional || !read(optional_at, &optional)) {
    *why = "an optional header cut short";
    return {};
  }
  // Where in the file the address `rva` of the loaded image lies, by the
  // section that holds it; 0 where none does.
  const std::size_t sections_at = optional_at + file.SizeOfOptionalHeader;
  const auto file_offset = [&](DWORD rva) -> std::size_t {
    for (WORD i = 0; i < file.NumberOfSections; ++i) {
      IMAGE_SECTION_HEADER section{};
      if (!read(sections_at + i * sizeof section, &section)) return 0;
      const DWORD size = std::max(section.Misc.VirtualSize, section.SizeOfRawData);
      if (rva >= section.VirtualAddress && rva - section.VirtualAddress < size) {
        return std::size_t{section.PointerToRawData} + (rva - section.VirtualAddress);
      }
    }
    return 0;
  };
  const auto name_at = [&](DWORD rva) {
    std::string name;
    for (std::size_t at = file_offset(rva); at != 0 && at < image.size() && image[at] != 0; ++at) {
      const auto c = static_cast<char>(image[at]);
      name += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return name;
  };
  std::vector<std::string> names;
  // Each table is a run of descriptors ended by one of zeros; the name's
  // address is at `name_field` in each.
  const auto read_table = [&](int entry, std::size_t descriptor_size, std::size_t name_field) {
    if (optional.NumberOfRvaAndSizes <= static_cast<DWORD>(entry)) return;
    const IMAGE_DATA_DIRECTORY table = optional.DataDirectory[entry];
    if (table.VirtualAddress == 0) return;
    const std::size_t at = file_offset(table.VirtualAddress);
    if (at == 0) return;
    for (std::size_t descriptor = at;; descriptor += descriptor_size) {
      DWORD name = 0;
      if (!read(descriptor + name_field, &name) || name == 0) return;
      names.push_back(name_at(name));
    }
  };
  read_table(IMAGE_DIRECTORY_ENTRY_IMPORT, sizeof(IMAGE_IMPORT_DESCRIPTOR), offsetof(IMAGE_IMPORT_DESCRIPTOR, Name));
  read_table(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT, sizeof(IMAGE_DELAYLOAD_DESCRIPTOR),
             offsetof(IMAGE_DELAYLOAD_DESCRIPTOR, DllNameRVA));
  return names;
}

// The system gives a console process the logoff and shutdown events, which
// end a run and remove its temporary files, only while it has loaded
// neither user32 nor gdi32: the executable imports neither, nor shell32,
// which loads user32 (the tool splits its own command line).
TEST(Executable, ImportsNoDllThatTakesTheLogoffAndShutdownEventsFromIt) {
  std::string why;
  const std::vector<std::string> names = imported_dlls(read_file(fs::path(tool_path())), &why);
  ASSERT_EQ(why, "");
  // The headers were read right: every Windows program imports kernel32.
  EXPECT_NE(std::find(names.begin(), names.end(), "KERNEL32.DLL"), names.end()) << ::testing::PrintToString(names);
  for (const char* const loads_user32 : {"USER32.DLL", "GDI32.DLL", "SHELL32.DLL"}) {
    EXPECT_EQ(std::find(names.begin(), names.end(), loads_user32), names.end())
        << loads_user32 << " among " << ::testing::PrintToString(names);
  }
}

}  // namespace
}  // namespace imgfsrom::test
