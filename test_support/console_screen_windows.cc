// Runs a program with its standard output and standard error on screens of
// this process's console, or on pipes, and prints what each one shows, for
// the tests of what the tool shows a Windows user. It has to run in a console
// of its own, which its parent gives it (CREATE_NO_WINDOW makes one without a
// window, which Wine makes without a display too).
//
//   console_screen CODE-PAGE HOW APPLICATION COMMAND-LINE
//
// sets the console's output code page, starts APPLICATION with COMMAND-LINE
// and prints, in UTF-8, "exit N\n", then "out S\n" with the size in bytes S
// and the bytes of standard output, then "err S\n" and those of standard
// error. HOW is one of
//   console             each stream on a screen of this console;
//   console-write-only  each on a screen, through CONOUT$ opened for writing
//                       only, as a parent may hand it over;
//   console-progress    each on a screen, and once standard error's screen
//                       shows how far the run is (", reading and writing"),
//                       that screen's text is put in the file progress-shown
//                       of the current directory, for the test that holds
//                       the run to see while it is held;
//   pipe                each on a pipe;
//   ctrl-c              on pipes, and once a partial file of the tool's stands
//                       in the current directory, the console gets a Ctrl-C;
//   ctrl-c-waiting      on pipes, and once the tool says on standard error
//                       that it waits for another run, the console gets a
//                       Ctrl-C;
//   own-console         in a console of the program's own (CREATE_NEW_CONSOLE),
//                       both streams on its screen: once the tool's lock file
//                       stands in the current directory (the run is past its
//                       start), this process attaches to that console, waits
//                       for the tool to ask for a key, checks that it is still
//                       running, and presses a key; "out" is the screen and
//                       "err" is empty.
// A screen's text is its lines up to the cursor, without the spaces that pad
// them, each ended by a line feed; a pipe's is its bytes.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <iterator>
#include <string>

#include "file_lock.h"
#include "platform.h"

namespace {

std::string to_utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size, nullptr, nullptr);
  return utf8;
}

int fail(const char* what) {
  std::fprintf(stderr, "console_screen: %s failed (error %lu)\n", what, GetLastError());
  return 2;
}

// Lines long enough that the tool's never wrap (Wine takes no screen of
// fewer rows than its default).
constexpr SHORT SCREEN_WIDTH = 400;
constexpr SHORT SCREEN_HEIGHT = 150;

// A screen of this console, wide enough that no line of the tool wraps; an
// invalid handle when none can be made so.
HANDLE new_screen() {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  const HANDLE screen = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                  &inheritable, CONSOLE_TEXTMODE_BUFFER, nullptr);
  if (screen == INVALID_HANDLE_VALUE || SetConsoleScreenBufferSize(screen, COORD{SCREEN_WIDTH, SCREEN_HEIGHT})) {
    return screen;
  }
  CloseHandle(screen);
  return INVALID_HANDLE_VALUE;
}

std::string screen_text(HANDLE screen) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(screen, &info)) return "<no screen>";
  std::string text;
  for (SHORT row = 0; row <= info.dwCursorPosition.Y; ++row) {
    std::wstring line(static_cast<std::size_t>(info.dwSize.X), L' ');
    DWORD got = 0;
    ReadConsoleOutputCharacterW(screen, line.data(), static_cast<DWORD>(line.size()), COORD{0, row}, &got);
    line.resize(got);
    while (!line.empty() && line.back() == L' ') line.pop_back();
    if (row == info.dwCursorPosition.Y && line.empty()) break;
    text += to_utf8(line);
    if (row < info.dwCursorPosition.Y) text += '\n';
  }
  return text;
}

std::string pipe_text(HANDLE pipe) {
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  return text;
}

// Waits, for at most a minute, until the current directory holds a file
// that `pattern` matches.
bool wait_for_a_file(const wchar_t* pattern) {
  for (int tries = 0; tries < 6000; ++tries) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(pattern, &found);
    if (search != INVALID_HANDLE_VALUE) {
      FindClose(search);
      return true;
    }
    Sleep(10);
  }
  return false;
}

// Reads `pipe` into `*text` until it holds `wanted`; false where the pipe
// ends first.
bool read_until(HANDLE pipe, const char* wanted, std::string* text) {
  char buffer[4096];
  DWORD got = 0;
  while (text->find(wanted) == std::string::npos) {
    if (!ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) || got == 0) return false;
    text->append(buffer, got);
  }
  return true;
}

// Answers the tool's question in the console of its own that `program` has:
// attaches to that console once the program's lock file stands, waits, for
// at most a minute, until its screen holds `prompt`, checks that the program
// still runs, and presses a key there. Its screen's text in `*screen`.
int answer_in_own_console(HANDLE program, DWORD program_id, const std::string& prompt, std::string* screen) {
  static const std::wstring lock_file(std::begin(imgfsrom::LOCK_FILE_NAME), std::end(imgfsrom::LOCK_FILE_NAME) - 1);
  if (!wait_for_a_file(lock_file.c_str())) return fail("waiting for the lock file");
  FreeConsole();
  if (!AttachConsole(program_id)) return fail("AttachConsole");
  const HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  const HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE || input == INVALID_HANDLE_VALUE) return fail("opening the program's console");
  for (int tries = 0; screen_text(out).find(prompt) == std::string::npos; ++tries) {
    if (tries == 6000) return fail("waiting for the prompt");
    Sleep(10);
  }
  if (WaitForSingleObject(program, 0) != WAIT_TIMEOUT) return fail("the program ended before the key: it");
  INPUT_RECORD key{};
  key.EventType = KEY_EVENT;
  key.Event.KeyEvent.bKeyDown = TRUE;
  key.Event.KeyEvent.wRepeatCount = 1;
  key.Event.KeyEvent.wVirtualKeyCode = VK_SPACE;
  key.Event.KeyEvent.uChar.UnicodeChar = L' ';
  DWORD put = 0;
  if (!WriteConsoleInputW(input, &key, 1, &put) || put != 1) return fail("WriteConsoleInputW");
  if (WaitForSingleObject(program, INFINITE) != WAIT_OBJECT_0) return fail("waiting for the program");
  *screen = screen_text(out);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: console_screen CODE-PAGE HOW APPLICATION COMMAND-LINE\n");
    return 2;
  }
  _setmode(_fileno(stdout), _O_BINARY);
  const std::wstring how = argv[2];
  const bool on_console = how == L"console" || how == L"console-write-only" || how == L"console-progress";
  const bool own_console = how == L"own-console";
  if (!SetConsoleOutputCP(static_cast<UINT>(std::wcstoul(argv[1], nullptr, 10)))) return fail("SetConsoleOutputCP");

  HANDLE out = INVALID_HANDLE_VALUE;
  HANDLE err = INVALID_HANDLE_VALUE;
  HANDLE out_read = INVALID_HANDLE_VALUE;
  HANDLE err_read = INVALID_HANDLE_VALUE;
  HANDLE out_given = INVALID_HANDLE_VALUE;
  HANDLE err_given = INVALID_HANDLE_VALUE;
  if (on_console) {
    out = new_screen();
    err = new_screen();
    if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) return fail("making a screen");
    out_given = out;
    err_given = err;
    if (how == L"console-write-only") {
      // CONOUT$ is the active screen.
      SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
      const HANDLE screens[] = {out, err};
      HANDLE* const given[] = {&out_given, &err_given};
      for (int i = 0; i < 2; ++i) {
        if (!SetConsoleActiveScreenBuffer(screens[i])) return fail("SetConsoleActiveScreenBuffer");
        *given[i] = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                OPEN_EXISTING, 0, nullptr);
        if (*given[i] == INVALID_HANDLE_VALUE) return fail("opening CONOUT$ for writing");
      }
    }
  } else if (!own_console) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    if (!CreatePipe(&out_read, &out, &inheritable, 1 << 20) || !CreatePipe(&err_read, &err, &inheritable, 1 << 20)) {
      return fail("CreatePipe");
    }
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    out_given = out;
    err_given = err;
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (!own_console) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out_given;
    startup.hStdError = err_given;
  }
  std::wstring command_line = argv[4];
  PROCESS_INFORMATION process{};
  const DWORD flags = own_console ? CREATE_NEW_CONSOLE : 0;
  if (!CreateProcessW(argv[3], command_line.data(), nullptr, nullptr, !own_console, flags, nullptr, nullptr, &startup,
                      &process)) {
    return fail("CreateProcessW");
  }
  CloseHandle(process.hThread);
  std::string out_text;
  std::string err_text;
  if (how == L"ctrl-c" || how == L"ctrl-c-waiting") {
    // Only the program takes the event: this process ignores it from now on,
    // which the program, started before, does not inherit.
    CloseHandle(out);
    CloseHandle(err);
    static const std::wstring partial_file =
        L"*" + std::wstring(std::begin(imgfsrom::PARTIAL_OUTPUT_MARK), std::end(imgfsrom::PARTIAL_OUTPUT_MARK) - 1) +
        L"*";
    if (how == L"ctrl-c" && !wait_for_a_file(partial_file.c_str())) return fail("waiting for a partial file");
    if (how == L"ctrl-c-waiting" && !read_until(err_read, "Waiting for another run", &err_text)) {
      return fail("waiting for the line of a run that waits");
    }
    if (!SetConsoleCtrlHandler(nullptr, TRUE)) return fail("SetConsoleCtrlHandler");
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return fail("GenerateConsoleCtrlEvent");
  }
  if (how == L"console-progress") {
    std::string shown;
    for (int tries = 0; (shown = screen_text(err)).find(", reading and writing") == std::string::npos; ++tries) {
      if (tries == 6000 || WaitForSingleObject(process.hProcess, 0) != WAIT_TIMEOUT) {
        TerminateProcess(process.hProcess, 2);
        return fail("waiting for the progress");
      }
      Sleep(10);
    }
    // Written whole under another name first, so that the test never reads
    // a part of it.
    const HANDLE file = CreateFileW(L"progress-shown.part", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD put = 0;
    const bool written = file != INVALID_HANDLE_VALUE &&
                         WriteFile(file, shown.data(), static_cast<DWORD>(shown.size()), &put, nullptr) &&
                         put == shown.size();
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (!written || !MoveFileW(L"progress-shown.part", L"progress-shown")) return fail("writing progress-shown");
  }
  if (own_console) {
    const int failed =
        answer_in_own_console(process.hProcess, process.dwProcessId, imgfsrom::CLOSE_WINDOW_PROMPT, &out_text);
    if (failed != 0) {
      TerminateProcess(process.hProcess, 2);
      return failed;
    }
  } else if (!on_console) {
    // The tool's lines are far fewer than a pipe holds, so one pipe can be
    // read to its end before the other.
    if (how != L"ctrl-c" && how != L"ctrl-c-waiting") {
      CloseHandle(out);
      CloseHandle(err);
    }
    out_text = pipe_text(out_read);
    err_text += pipe_text(err_read);
  }
  DWORD code = 0;
  if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process.hProcess, &code)) {
    return fail("waiting for the program");
  }
  if (on_console) {
    out_text = screen_text(out);
    err_text = screen_text(err);
  }
  const std::string report = "exit " + std::to_string(static_cast<long>(code)) + "\nout " +
                             std::to_string(out_text.size()) + "\n" + out_text + "err " +
                             std::to_string(err_text.size()) + "\n" + err_text;
  return std::fwrite(report.data(), 1, report.size(), stdout) == report.size() && std::fflush(stdout) == 0 ? 0 : 2;
}
