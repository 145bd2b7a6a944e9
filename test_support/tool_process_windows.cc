// Runs the tool as a process on Windows, with CreateProcessW.
#include <algorithm>
#include <thread>

#include <process.h>
#include <windows.h>

#include "disk_files.h"
#include "exit_status.h"
#include "tool_process.h"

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

// Starts the tool with its standard streams on the given handles; an invalid
// handle when it could not be started.
HANDLE start_tool(const std::filesystem::path& directory, const std::vector<std::string>& arguments, HANDLE input,
                  HANDLE out, HANDLE err) {
  std::string command_line;
  append_argument(command_line, tool_path());
  for (const auto& argument : arguments) append_argument(command_line, argument);
  std::wstring wide_command_line = widen(command_line);
  const std::wstring application = widen(tool_path());

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(application.c_str(), wide_command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      directory.c_str(), &startup, &process)) {
    return nullptr;
  }
  CloseHandle(process.hThread);
  return process.hProcess;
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
  wchar_t path[MAX_PATH];
  const DWORD size = GetModuleFileNameW(nullptr, path, MAX_PATH);
  const std::filesystem::path tests(std::wstring(path, size));
  return (tests.parent_path() / std::filesystem::path(IMGFSROM_EXECUTABLE).filename()).u8string();
}

ProcessResult run_tool(const std::filesystem::path& directory, const std::vector<std::string>& arguments,
                       const std::filesystem::path& piped_input) {
  // Beside the directory, so that the tool sees only what the test put there.
  const std::filesystem::path out = directory.wstring() + L".stdout";
  const std::filesystem::path err = directory.wstring() + L".stderr";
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
      *tool.out() = start_tool(directory, arguments, input_read.get(), out_file.get(), err_file.get());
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

}  // namespace imgfsrom::test
