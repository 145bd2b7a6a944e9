// Runs the tool as a process on Windows, with CreateProcessW.
#include <algorithm>
#include <string>
#include <thread>

#include <process.h>
#include <windows.h>

#include "disk_files.h"
#include "exit_status.h"
#include "tool_process.h"
#include "tool_process_windows.h"

namespace imgfsrom::test {
namespace {

// Appends `argument` to a command line so that the C runtime's parser gives
// it back unchanged: in double quotes, with a backslash before each quote,
// and doubled the backslashes that run into a quote, the closing one too.
void append_argument(std::string& command_line, const std::string& argument) {
  if (!command_line.empty()) command_line += ' ';
  command_line += '"';
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    command_line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    command_line += c;
    backslashes = 0;
  }
  command_line.append(2 * backslashes, '\\');
  command_line += '"';
}

// From UTF-8, in which the tool takes its command line back from UTF-16.
std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  HANDLE get() const { return handle_; }
  HANDLE* out() { return &handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (valid()) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

SECURITY_ATTRIBUTES inheritable() {
  return {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
}

HANDLE open_for_child(const wchar_t* path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES attributes = inheritable();
  return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Writes the whole file to `pipe`, or as much as the reader takes before it
// goes away.
void feed(const std::filesystem::path& input, HANDLE pipe) {
  const std::string bytes = read_text(input);
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD put = 0;
    const auto size = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 16));
    if (!WriteFile(pipe, bytes.data() + done, size, &put, nullptr)) break;
    done += put;
  }
}

// Starts `application` with the whole command line `command_line` (UTF-8),
// as `startup` and `flags` say; the handles that this process lets its
// children inherit reach it only where `startup` hands it standard handles.
// A null handle when it could not be started.
HANDLE launch_with_command_line(const std::string& application, const std::string& command_line,
                                const std::filesystem::path& directory, STARTUPINFOW startup, DWORD flags) {
  std::wstring wide_command_line = widen(command_line);
  const std::wstring wide_application = widen(application);
  startup.cb = sizeof startup;
  const BOOL inherit = (startup.dwFlags & STARTF_USESTDHANDLES) != 0;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(wide_application.c_str(), wide_command_line.data(), nullptr, nullptr, inherit, flags, nullptr,
                      directory.c_str(), &startup, &process)) {
    return nullptr;
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

// The command line of `application` with `arguments` after argument 0, each
// of them given back unchanged.
std::string command_line_of(const std::string& application, const std::vector<std::string>& arguments) {
  std::string command_line;
  append_argument(command_line, application);
  for (const auto& argument : arguments) append_argument(command_line, argument);
  return command_line;
}

// Standard streams on the given handles.
STARTUPINFOW with_standard_handles(HANDLE input, HANDLE out, HANDLE err) {
  STARTUPINFOW startup{};
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = out;
  startup.hStdError = err;
  return startup;
}

// Starts `application` with `arguments` after argument 0, its standard
// streams on the given handles; a null handle when it could not be started.
HANDLE launch_process(const std::string& application, const std::vector<std::string>& arguments,
                      const std::filesystem::path& directory, HANDLE input, HANDLE out, HANDLE err, DWORD flags = 0) {
  return launch_with_command_line(application, command_line_of(application, arguments), directory,
                                  with_standard_handles(input, out, err), flags);
}

// Beside the running test executable, as every program a test runs.
std::filesystem::path beside_tests(const std::filesystem::path& name) {
  wchar_t path[MAX_PATH];
  const DWORD size = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(std::wstring(path, size)).parent_path() / name.filename();
}

}  // namespace

// The whole 32-bit exit code 0xFFFFFFFF, which is -1 as an int.
const int FAILED_EXIT_STATUS = EXIT_FAILED;

int current_process_id() {
  return _getpid();
}

// Beside the running test executable: a cross build runs its tests where the
// build directory has another name than at build time (under Wine, Z:\...).
// In UTF-8, as the tool prints its own name.
std::string tool_path() {
  return beside_tests(IMGFSROM_EXECUTABLE).u8string();
}

namespace {

// Runs the tool with the whole command line `command_line` in `directory`
// and collects its streams, as run_tool() does.
ProcessResult run_with_command_line(const std::filesystem::path& directory, const std::string& command_line,
                                    const std::filesystem::path& piped_input) {
  const StreamFiles streams_beside(directory);
  const std::filesystem::path& out = streams_beside.out();
  const std::filesystem::path& err = streams_beside.err();
  ProcessResult result;
  std::string error;
  {
    OwnedHandle out_file(open_for_child(out.c_str(), GENERIC_WRITE, CREATE_ALWAYS));
    OwnedHandle err_file(open_for_child(err.c_str(), GENERIC_WRITE, CREATE_ALWAYS));
    OwnedHandle input_read;
    OwnedHandle input_write;
    if (piped_input.empty()) {
      *input_read.out() = open_for_child(L"NUL", GENERIC_READ, OPEN_EXISTING);
    } else if (CreatePipe(input_read.out(), input_write.out(), nullptr, 0)) {
      SetHandleInformation(input_read.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    OwnedHandle tool;
    if (out_file.valid() && err_file.valid() && input_read.valid()) {
      *tool.out() =
          launch_with_command_line(tool_path(), command_line, directory,
                                   with_standard_handles(input_read.get(), out_file.get(), err_file.get()), 0);
    }
    const DWORD start_error = GetLastError();
    // Now only the tool holds the read end, so the feed ends when the tool does.
    input_read.reset();
    out_file.reset();
    err_file.reset();
    if (!tool.valid()) {
      error = "run_tool: the tool could not be started (error " + std::to_string(start_error) + ")\n";
    } else {
      std::thread feeder;
      if (input_write.valid()) {
        feeder = std::thread([&] {
          feed(piped_input, input_write.get());
          input_write.reset();
        });
      }
      DWORD code = 0;
      if (WaitForSingleObject(tool.get(), INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(tool.get(), &code)) {
        error = "run_tool: the tool's end could not be awaited (error " + std::to_string(GetLastError()) + ")\n";
      }
      if (feeder.joinable()) feeder.join();
      result.exit_status = static_cast<int>(code);
    }
  }
  result.out = read_text(out);
  result.err = error.empty() ? read_text(err) : error;
  if (!error.empty()) result.exit_status = -1000;
  std::error_code ignored;
  std::filesystem::remove(out, ignored);
  std::filesystem::remove(err, ignored);
  return result;
}

}  // namespace

ProcessResult run_tool(const std::filesystem::path& directory, const std::vector<std::string>& arguments,
                       const std::filesystem::path& piped_input) {
  return run_with_command_line(directory, command_line_of(tool_path(), arguments), piped_input);
}

}  // namespace imgfsrom::test

namespace imgfsrom::test {

StreamsRun run_tool_on(Streams streams, unsigned code_page, const std::filesystem::path& directory,
                       const std::string& program_name, const std::vector<std::string>& arguments) {
  const std::string command_line = command_line_of(program_name, arguments);
  const std::string screens = beside_tests(IMGFSROM_CONSOLE_SCREEN).u8string();
  const char* const how[] = {"console", "console-write-only", "console-progress", "pipe",
                             "ctrl-c",  "ctrl-c-waiting",     "own-console"};
  const std::vector<std::string> screen_arguments = {std::to_string(code_page), how[static_cast<int>(streams)],
                                                     tool_path(), command_line};

  const std::filesystem::path report = directory.wstring() + L".report";
  const std::filesystem::path problems = directory.wstring() + L".problems";
  StreamsRun run;
  DWORD code = 0;
  {
    OwnedHandle report_file(open_for_child(report.c_str(), GENERIC_WRITE, CREATE_ALWAYS));
    OwnedHandle problems_file(open_for_child(problems.c_str(), GENERIC_WRITE, CREATE_ALWAYS));
    OwnedHandle input(open_for_child(L"NUL", GENERIC_READ, OPEN_EXISTING));
    // A console of its own, without a window.
    OwnedHandle screen(launch_process(screens, screen_arguments, directory, input.get(), report_file.get(),
                                      problems_file.get(), CREATE_NO_WINDOW));
    if (!screen.valid()) {
      run.not_run = screens + " could not be started (error " + std::to_string(GetLastError()) + ")";
    } else if (WaitForSingleObject(screen.get(), INFINITE) != WAIT_OBJECT_0 ||
               !GetExitCodeProcess(screen.get(), &code)) {
      run.not_run = screens + ": its end could not be awaited";
    }
  }
  const std::string text = read_text(report);
  if (run.not_run.empty() && code != 0) run.not_run = read_text(problems);
  std::error_code ignored;
  std::filesystem::remove(report, ignored);
  std::filesystem::remove(problems, ignored);
  if (!run.not_run.empty()) return run;

  // "exit N\nout S\n" S bytes "err S\n" S bytes.
  std::size_t at = 0;
  auto field = [&](const char* name, std::string* value) {
    const std::string head = std::string(name) + " ";
    const std::size_t end = text.find('\n', at);
    if (text.compare(at, head.size(), head) != 0 || end == std::string::npos) return false;
    *value = text.substr(at + head.size(), end - at - head.size());
    at = end + 1;
    return true;
  };
  auto bytes = [&](const char* name, std::string* value) {
    std::string size;
    if (!field(name, &size)) return false;
    const std::size_t count = std::stoul(size);
    if (at + count > text.size()) return false;
    *value = text.substr(at, count);
    at += count;
    return true;
  };
  std::string exit_status;
  if (!field("exit", &exit_status) || !bytes("out", &run.result.out) || !bytes("err", &run.result.err)) {
    run.not_run = "console_screen gave no report: " + text;
    return run;
  }
  run.result.exit_status = static_cast<int>(std::stol(exit_status));
  return run;
}

ProcessResult run_tool_with(const StandardHandles& handles, const std::filesystem::path& directory,
                            const std::vector<std::string>& arguments) {
  const StreamFiles streams_beside(directory);
  const std::filesystem::path& out = streams_beside.out();
  const std::filesystem::path& err = streams_beside.err();
  ProcessResult result;
  std::string error;
  {
    OwnedHandle input_file(open_for_child(L"NUL", GENERIC_READ, OPEN_EXISTING));
    OwnedHandle out_file(open_for_child(out.c_str(), GENERIC_WRITE, CREATE_ALWAYS));
    OwnedHandle err_file(open_for_child(err.c_str(), GENERIC_WRITE, CREATE_ALWAYS));
    auto handed = [](Handed how, const OwnedHandle& file) {
      return how == Handed::file ? file.get() : (how == Handed::null ? nullptr : INVALID_HANDLE_VALUE);
    };
    OwnedHandle tool(launch_process(tool_path(), arguments, directory, handed(handles.input, input_file),
                                    handed(handles.out, out_file), handed(handles.err, err_file),
                                    handles.detached ? DETACHED_PROCESS : 0));
    const DWORD start_error = GetLastError();
    input_file.reset();
    out_file.reset();
    err_file.reset();
    DWORD code = 0;
    if (!tool.valid()) {
      error = "run_tool_with: the tool could not be started (error " + std::to_string(start_error) + ")\n";
    } else if (WaitForSingleObject(tool.get(), INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(tool.get(), &code)) {
      error = "run_tool_with: the tool's end could not be awaited (error " + std::to_string(GetLastError()) + ")\n";
    }
    result.exit_status = error.empty() ? static_cast<int>(code) : -1000;
  }
  result.out = read_text(out);
  result.err = error.empty() ? read_text(err) : error;
  std::error_code ignored;
  std::filesystem::remove(out, ignored);
  std::filesystem::remove(err, ignored);
  return result;
}

ProcessResult run_tool_with_command_line(const std::filesystem::path& directory, const std::string& command_line) {
  return run_with_command_line(directory, command_line, {});
}

ProcessResult run_tool_on_unseen_console(UnseenConsole console, const std::filesystem::path& directory,
                                         const std::vector<std::string>& arguments, unsigned long limit_seconds) {
  STARTUPINFOW startup{};
  DWORD flags = CREATE_NO_WINDOW;
  if (console == UnseenConsole::hidden_window) {
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    flags = CREATE_NEW_CONSOLE;
  }
  ProcessResult result;
  const OwnedHandle tool(
      launch_with_command_line(tool_path(), command_line_of(tool_path(), arguments), directory, startup, flags));
  if (!tool.valid()) {
    result.exit_status = -1000;
    result.err =
        "run_tool_on_unseen_console: the tool could not be started (error " + std::to_string(GetLastError()) + ")\n";
    return result;
  }
  const DWORD waited = WaitForSingleObject(tool.get(), limit_seconds * 1000);
  DWORD code = 0;
  if (waited == WAIT_TIMEOUT) {
    TerminateProcess(tool.get(), 2);
    WaitForSingleObject(tool.get(), INFINITE);
    result.exit_status = -1000;
    result.err = "run_tool_on_unseen_console: the tool was still running after " + std::to_string(limit_seconds) +
                 " seconds, and was ended\n";
  } else if (waited != WAIT_OBJECT_0 || !GetExitCodeProcess(tool.get(), &code)) {
    result.exit_status = -1000;
    result.err = "run_tool_on_unseen_console: the tool's end could not be awaited (error " +
                 std::to_string(GetLastError()) + ")\n";
  } else {
    result.exit_status = static_cast<int>(code);
  }
  return result;
}

StartedTool::StartedTool(const std::filesystem::path& directory, const std::vector<std::string>& arguments) {
  SECURITY_ATTRIBUTES attributes = inheritable();
  HANDLE out_write = nullptr;
  HANDLE err_write = nullptr;
  // Large enough that the run's lines on standard error, read only at its
  // end, never hold it.
  if (!CreatePipe(&out_, &out_write, &attributes, 1 << 16) || !CreatePipe(&err_, &err_write, &attributes, 1 << 20)) {
    not_started_ = "StartedTool: CreatePipe failed (error " + std::to_string(GetLastError()) + ")";
    if (out_write != nullptr) CloseHandle(out_write);
    return;
  }
  // Only the tool gets the write ends, so each pipe ends when the tool does.
  SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_, HANDLE_FLAG_INHERIT, 0);
  OwnedHandle input(open_for_child(L"NUL", GENERIC_READ, OPEN_EXISTING));
  process_ = launch_process(tool_path(), arguments, directory, input.get(), out_write, err_write);
  if (process_ == nullptr) {
    not_started_ = "StartedTool: the tool could not be started (error " + std::to_string(GetLastError()) + ")";
  }
  CloseHandle(out_write);
  CloseHandle(err_write);
}

StartedTool::~StartedTool() {
  if (process_ != nullptr) {
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
      TerminateProcess(process_, 2);
      WaitForSingleObject(process_, INFINITE);
    }
    CloseHandle(process_);
  }
  if (out_ != nullptr) CloseHandle(out_);
  if (err_ != nullptr) CloseHandle(err_);
}

std::string StartedTool::read_out_until(const std::string& expected, unsigned long limit_seconds) {
  // By what the pipe holds, so that a run that never prints `expected` fails
  // the test after the limit instead of holding it.
  const ULONGLONG limit = GetTickCount64() + ULONGLONG{limit_seconds} * 1000;
  char buffer[4096];
  while (process_ != nullptr && out_text_.find(expected) == std::string::npos && GetTickCount64() < limit) {
    DWORD waiting = 0;
    if (!PeekNamedPipe(out_, nullptr, 0, nullptr, &waiting, nullptr)) break;
    if (waiting == 0) {
      Sleep(10);
      continue;
    }
    DWORD got = 0;
    if (!ReadFile(out_, buffer, std::min<DWORD>(waiting, sizeof buffer), &got, nullptr) || got == 0) break;
    out_text_.append(buffer, got);
  }
  return out_text_;
}

ProcessResult StartedTool::finish() {
  ProcessResult result;
  if (process_ == nullptr) {
    result.exit_status = -1000;
    result.err = not_started_ + "\n";
    return result;
  }
  // The run's lines are far fewer than a pipe holds, so one pipe can be read
  // to its end before the other.
  const auto read_to_end = [](HANDLE pipe, std::string* text) {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) text->append(buffer, got);
  };
  read_to_end(out_, &out_text_);
  read_to_end(err_, &result.err);
  DWORD code = 0;
  if (WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(process_, &code)) {
    result.exit_status = -1000;
    result.err += "StartedTool: the tool's end could not be awaited (error " + std::to_string(GetLastError()) + ")\n";
  } else {
    result.exit_status = static_cast<int>(code);
  }
  result.out = out_text_;
  return result;
}

// Read from the system by the ANSI call, not the wide one that the tool
// makes, so that a mistake in the tool's own reading of it shows: the
// English text, as the tool asks for it first, without its line end and
// final period, which the tool's lines leave out.
std::string system_message(unsigned long error) {
  constexpr DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  char message[1024];
  DWORD size =
      FormatMessageA(flags, nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), message, 1024, nullptr);
  if (size == 0) size = FormatMessageA(flags, nullptr, error, 0, message, 1024, nullptr);
  std::string text(message, size);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

HeldFile::HeldFile(const std::filesystem::path& path, unsigned long access, unsigned long sharing)
    : handle_(CreateFileW(path.c_str(), access, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}

HeldFile::~HeldFile() {
  if (held()) CloseHandle(handle_);
}

bool HeldFile::held() const {
  return handle_ != INVALID_HANDLE_VALUE;
}

std::string held_by_another_program(const std::string& name, unsigned long error) {
  return name + ": the file is open in another program (" + system_message(error) + ")\n";
}

LockElsewhere lock_files_elsewhere(const std::vector<LockedPath>& files) {
  LockElsewhere got;
  std::thread other([&] { got.taken = lock_files(system_file_system(), files, false, &got.report) != nullptr; });
  other.join();
  return got;
}

bool com1_is_the_null_device(std::string* why) {
  // Wine's own functions, which Windows lacks.
  using UnixNameOf = char*(CDECL*)(const wchar_t*);
  using DosNameOf = wchar_t*(CDECL*)(const char*);
  const HMODULE kernel = GetModuleHandleW(L"kernel32");
  const auto unix_name_of =
      reinterpret_cast<UnixNameOf>(reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_unix_file_name")));
  const auto dos_name_of =
      reinterpret_cast<DosNameOf>(reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_dos_file_name")));
  if (unix_name_of == nullptr || dos_name_of == nullptr) {
    *why = "COM1 is a serial port of this machine, not Wine's";
    return false;
  }
  // The Ports key first, so that a prefix that never pointed COM1 anywhere
  // has its port left unopened.
  wchar_t port[64] = {};
  DWORD size = sizeof port;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Wine\\Ports", L"COM1", RRF_RT_REG_SZ, nullptr, port, &size) !=
          ERROR_SUCCESS ||
      std::wstring(port) != L"/dev/null") {
    *why =
        "the Wine prefix's COM1 is not /dev/null (wine reg add HKLM\\Software\\Wine\\Ports /v COM1 /t REG_SZ /d "
        "/dev/null /f)";
    return false;
  }
  // Where dosdevices\com1 leads, which the wineserver makes from the key
  // when it starts.
  char* const entry = unix_name_of(L"\\\\.\\COM1");
  wchar_t* const dos_entry = entry != nullptr ? dos_name_of(entry) : nullptr;
  HeapFree(GetProcessHeap(), 0, entry);
  const HANDLE handle = dos_entry != nullptr ? CreateFileW(dos_entry, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)
                                             : INVALID_HANDLE_VALUE;
  HeapFree(GetProcessHeap(), 0, dos_entry);
  wchar_t reached[MAX_PATH] = {};
  const DWORD length =
      handle != INVALID_HANDLE_VALUE ? GetFinalPathNameByHandleW(handle, reached, MAX_PATH, VOLUME_NAME_DOS) : 0;
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  if (length == 0 || length >= MAX_PATH || std::wstring(reached) != L"\\\\?\\Z:\\dev\\null") {
    *why = "the Wine prefix's dosdevices\\com1 does not lead to /dev/null yet (wineserver -k, and it is made again)";
    return false;
  }
  return true;
}

}  // namespace imgfsrom::test
