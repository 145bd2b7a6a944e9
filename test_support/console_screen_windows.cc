// Runs a program with its standard output and standard error on screens of
// this process's console, or on pipes, and prints what each one shows, for
// the tests of what the tool shows a Windows user. It has to run in a console
// of its own, which its parent gives it (CREATE_NO_WINDOW makes one without a
// window, which Wine makes without a display too).
//
//   console_screen CODE-PAGE console|pipe|ctrl-c APPLICATION COMMAND-LINE
//
// sets the console's output code page, starts APPLICATION with COMMAND-LINE
// (with `ctrl-c`, on pipes, and once a partial file of the tool's stands in
// the current directory, sends the console a Ctrl-C) and prints, in UTF-8, "exit N\n", then "out S\n" with the size in
// bytes S and the bytes of standard output, then "err S\n" and those of standard error. A screen's text is its lines up
// to the cursor, without the spaces that pad them, each ended by a line feed; a pipe's is its bytes.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <iterator>
#include <string>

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

// Waits, for at most a minute, until the current directory holds a partial
// file of the tool's.
bool wait_for_a_partial_file() {
  for (int tries = 0; tries < 6000; ++tries) {
    WIN32_FIND_DATAW found;
    static const std::wstring pattern =
        L"*" + std::wstring(std::begin(imgfsrom::PARTIAL_OUTPUT_MARK), std::end(imgfsrom::PARTIAL_OUTPUT_MARK) - 1) +
        L"*";
    const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      FindClose(search);
      return true;
    }
    Sleep(10);
  }
  return false;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: console_screen CODE-PAGE console|pipe|ctrl-c APPLICATION COMMAND-LINE\n");
    return 2;
  }
  _setmode(_fileno(stdout), _O_BINARY);
  const bool on_console = std::wcscmp(argv[2], L"console") == 0;
  const bool ctrl_c = std::wcscmp(argv[2], L"ctrl-c") == 0;
  if (!SetConsoleOutputCP(static_cast<UINT>(std::wcstoul(argv[1], nullptr, 10)))) return fail("SetConsoleOutputCP");

  HANDLE out = INVALID_HANDLE_VALUE;
  HANDLE err = INVALID_HANDLE_VALUE;
  HANDLE out_read = INVALID_HANDLE_VALUE;
  HANDLE err_read = INVALID_HANDLE_VALUE;
  if (on_console) {
    out = new_screen();
    err = new_screen();
    if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) return fail("making a screen");
  } else {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    if (!CreatePipe(&out_read, &out, &inheritable, 1 << 20) || !CreatePipe(&err_read, &err, &inheritable, 1 << 20)) {
      return fail("CreatePipe");
    }
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = err;
  std::wstring command_line = argv[4];
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(argv[3], command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    return fail("CreateProcessW");
  }
  CloseHandle(process.hThread);
  if (ctrl_c) {
    // Only the program takes the event: this process ignores it from now on,
    // which the program, started before, does not inherit.
    if (!wait_for_a_partial_file()) return fail("waiting for a partial file");
    if (!SetConsoleCtrlHandler(nullptr, TRUE)) return fail("SetConsoleCtrlHandler");
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return fail("GenerateConsoleCtrlEvent");
  }
  std::string out_text;
  std::string err_text;
  if (!on_console) {
    // The tool's lines are far fewer than a pipe holds, so one pipe can be
    // read to its end before the other.
    CloseHandle(out);
    CloseHandle(err);
    out_text = pipe_text(out_read);
    err_text = pipe_text(err_read);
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
