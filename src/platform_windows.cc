// The platform layer on Windows, on the wide API: files on handles, UTF-8
// names turned into UTF-16 at the boundary, outputs written beside their
// target and renamed over it, and the command line taken in UTF-16.
// NOMINMAX and WIN32_LEAN_AND_MEAN come from the build.
#include <windows.h>

#include <shellapi.h>

#include <aclapi.h>
#include <sddl.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iostream>
#include <streambuf>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "messages.h"
#include "owned.h"
#include "platform.h"
#include "replacing_output.h"

namespace imgfsrom {
namespace {

// ReadFile and WriteFile take a 32-bit count.
constexpr std::size_t MAX_TRANSFER = std::size_t{1} << 30;

// The marks in UTF-16; they are ASCII.
const std::wstring PARTIAL_SUFFIX(PARTIAL_OUTPUT_MARK, PARTIAL_OUTPUT_MARK + sizeof PARTIAL_OUTPUT_MARK - 1);
const std::wstring OLD_SUFFIX(OLD_FILE_MARK, OLD_FILE_MARK + sizeof OLD_FILE_MARK - 1);

// ---- Error texts ----

// The tool's own code, in the range that Windows leaves to applications, for
// a directory where a file was wanted: CreateFileW says only "access denied".
constexpr DWORD ERROR_IS_A_DIRECTORY = 0x20000000 | EISDIR;

// The C runtime's text for the errors that the tool words as it does on
// POSIX; the system's own message for the rest.
int errno_for(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_SEEK_ON_DEVICE:
      return ESPIPE;
    case ERROR_IS_A_DIRECTORY:
      return EISDIR;
    case ERROR_NO_UNICODE_TRANSLATION:
      return EILSEQ;
    default:
      return 0;
  }
}

std::string to_utf8(const wchar_t* text, std::size_t size) {
  if (size == 0) return {};
  const int length = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string utf8(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, utf8.data(), bytes, nullptr, nullptr);
  return utf8;
}

// The system's message for `error`, in English where the system has it,
// without its closing full stop and line end.
std::string system_message(DWORD error) {
  constexpr DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  wchar_t* message = nullptr;
  DWORD size = 0;
  for (const DWORD language : {DWORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, DWORD{0}}) {
    size = FormatMessageW(flags, nullptr, error, language, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    if (size > 0) break;
  }
  if (size == 0 || message == nullptr) return "system error " + std::to_string(error);
  std::wstring text(message, size);
  LocalFree(message);
  while (!text.empty() &&
         (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.')) {
    text.pop_back();
  }
  return to_utf8(text.data(), text.size());
}

// The tool's own code for a file that another program held all the while
// that a step of a commit was tried again (retried_while_held()).
constexpr DWORD ERROR_HELD_ALL_ALONG = 0x20000000 | 0x100;

std::string system_text(DWORD error) {
  // A file that another program holds (an editor, a scanner) is no matter of
  // permissions, as "Permission denied" would have the user believe.
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
    return "the file is open in another program (" + system_message(error) + ")";
  }
  if (error == ERROR_HELD_ALL_ALONG) {
    return "the file was open in another program for the two seconds that the step was tried (" +
           system_message(ERROR_SHARING_VIOLATION) + ")";
  }
  const int number = errno_for(error);
  return number != 0 ? std::strerror(number) : system_message(error);
}

// Takes `step` (a rename, a replacement, a removal) again, for about two
// seconds, while another program holds a file that it needs: an antivirus
// scanner that opens a file as it is closed lets go of it soon after. True
// once it works; else false with the last error, or ERROR_HELD_ALL_ALONG
// where the file was held to the end.
template <typename Step>
bool retried_while_held(Step step) {
  for (int attempt = 0;; ++attempt) {
    if (step()) return true;
    const DWORD error = GetLastError();
    // ReplaceFileW leaves both files under their names where it could not
    // remove the old one or rename the new one.
    const bool held = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
                      error == ERROR_UNABLE_TO_REMOVE_REPLACED || error == ERROR_UNABLE_TO_MOVE_REPLACEMENT;
    if (!held) return false;
    if (attempt == 40) {
      SetLastError(ERROR_HELD_ALL_ALONG);
      return false;
    }
    Sleep(50);
  }
}

// ---- Paths ----

// Names beside a target, and the parts of a path.

// `path` in UTF-16; false, with the reason in `*error`, for bytes that are no
// UTF-8 and for an empty name, which names no file.
bool to_wide(const std::string& path, std::wstring* wide, DWORD* error) {
  if (path.empty()) {
    *error = ERROR_FILE_NOT_FOUND;
    return false;
  }
  if (path.size() > INT_MAX || path.find('\0') != std::string::npos) {
    *error = ERROR_INVALID_NAME;
    return false;
  }
  const int length = static_cast<int>(path.size());
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), length, nullptr, 0);
  if (size <= 0) {
    *error = GetLastError();
    return false;
  }
  wide->assign(static_cast<std::size_t>(size), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), length, wide->data(), size) != size) {
    *error = GetLastError();
    return false;
  }
  return true;
}

bool starts_with(const std::wstring& text, const wchar_t* prefix) {
  return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

// The spelling of `path` that the wide API takes at any length: the path as
// given while its full path fits in MAX_PATH, else the \\?\ form of its
// full path. GetFullPathNameW applies the rules that the system applies to a
// short path (slashes, "." and "..", trailing dots and spaces), which the
// \\?\ form would skip.
std::wstring system_path(const std::wstring& path) {
  if (starts_with(path, L"\\\\?\\") || starts_with(path, L"\\\\.\\")) return path;
  DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring full(size, L'\0');
  size = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (size == 0 || size >= full.size()) return path;
  full.resize(size);
  if (full.size() < MAX_PATH || starts_with(full, L"\\\\.\\")) return path;
  // \\server\share\... becomes \\?\UNC\server\share\...
  if (starts_with(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// The UTF-16 system path of a UTF-8 name, as to_wide() and system_path()
// make it.
bool to_system_path(const std::string& path, std::wstring* wide, DWORD* error) {
  if (!to_wide(path, wide, error)) return false;
  *wide = system_path(*wide);
  return true;
}

bool is_directory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// What a failed CreateFileW of `path` says: a directory, which it refuses as
// access denied, is named as one.
DWORD open_error(const std::wstring& path, DWORD error) {
  return error == ERROR_ACCESS_DENIED && is_directory(path) ? ERROR_IS_A_DIRECTORY : error;
}

// Whether `path` names a named pipe, of this machine or another, in any
// case and with either slash: \\.\pipe\..., \\?\pipe\..., \\server\pipe\...,
// \\?\UNC\server\pipe\... and \\?\GLOBALROOT\Device\NamedPipe\....
bool names_a_pipe(const std::wstring& path) {
  std::wstring name = path;
  for (wchar_t& c : name) {
    if (c == L'/') c = L'\\';
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  std::wstring rest;
  if (starts_with(name, L"\\\\.\\") || starts_with(name, L"\\\\?\\")) {
    rest = name.substr(4);
    if (starts_with(rest, L"pipe\\") || starts_with(rest, L"globalroot\\device\\namedpipe\\")) return true;
    if (!starts_with(rest, L"unc\\")) return false;
    rest.erase(0, 4);
  } else if (starts_with(name, L"\\\\")) {
    rest = name.substr(2);
  } else {
    return false;
  }
  // The share after the server's name.
  const std::size_t server_end = rest.find(L'\\');
  return server_end != std::wstring::npos && rest.compare(server_end + 1, 5, L"pipe\\") == 0;
}

// A number for the unique part of a name beside a target, another on
// every call.
std::uint64_t name_number() {
  static volatile LONG64 counter = 0;
  const auto count = static_cast<std::uint64_t>(InterlockedIncrement64(&counter));
  return count * 0x9E3779B97F4A7C15u ^ (std::uint64_t{GetCurrentProcessId()} << 20) ^ GetTickCount64();
}

// The longest file name that the volume of `path` takes; 255, as NTFS, FAT
// and exFAT take, where the volume does not say.
std::size_t longest_name_on_volume_of(const std::wstring& path) {
  std::wstring root(path.size() + 2, L'\0');
  DWORD longest = 0;
  if (GetVolumePathNameW(path.c_str(), root.data(), static_cast<DWORD>(root.size())) &&
      GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, &longest, nullptr, nullptr, 0) && longest > 0) {
    return longest;
  }
  return 255;
}

// Where the last component of a path starts.
std::size_t name_start(const std::wstring& path) {
  const std::size_t separator = path.find_last_of(L"\\/");
  if (separator != std::wstring::npos) return separator + 1;
  return path.size() >= 2 && path[1] == L':' ? 2 : 0;  // C:name
}

// A name beside `target` (a name in its directory, in UTF-16) that marks a
// file of this tool: the target's name, cut so that the marked name is no
// longer than `longest` where the target's is not, in UTF-16 units and, for
// the file systems that count bytes (as Wine's Unix ones do), in UTF-8
// bytes (a surrogate pair stays whole); then `mark` and a unique part.
std::wstring name_beside(const std::wstring& target, std::size_t longest, const std::wstring& mark) {
  const std::size_t marked = mark.size() + UNIQUE_PART_SIZE;
  std::size_t end = target.size();
  auto fits = [&](std::size_t name_end) {
    const std::size_t bytes = to_utf8(target.data(), name_end).size();
    return name_end + marked <= longest && bytes + marked <= longest;
  };
  while (end > 0 && !fits(end)) {
    --end;
    if (end > 0 && IS_HIGH_SURROGATE(target[end - 1]) && IS_LOW_SURROGATE(target[end])) --end;
  }
  const std::string start = to_utf8(target.data(), end) + to_utf8(mark.data(), mark.size());
  const std::string made = made_name(start, name_number());
  std::wstring name;
  DWORD error = ERROR_SUCCESS;
  to_wide(made, &name, &error);
  return name;
}

// The directory that holds `path` as named (not through links), in UTF-16.
std::wstring directory_as_named(const std::wstring& path) {
  const std::size_t start = name_start(path);
  if (start == 0) return L".";
  if (start == 2 && path[1] == L':') return path.substr(0, 2) + L".";  // C:name
  std::wstring directory = path.substr(0, start);
  // The root keeps its separator; another directory needs none.
  if (directory.size() > 1 && directory[directory.size() - 2] != L':' && directory != L"\\\\") directory.pop_back();
  return directory;
}

// `directory` and `name` joined by one separator.
std::wstring joined(const std::wstring& directory, const std::wstring& name) {
  const bool separated = !directory.empty() && (directory.back() == L'\\' || directory.back() == L'/');
  return separated ? directory + name : directory + L"\\" + name;
}

// ---- Temporaries and the console events that end a run ----

// The byte of a lock file that every run that holds it holds too, shared,
// beyond those that stand for files (below 2^62): a run that can take it
// alone is the last, and removes the lock file.
constexpr std::uint64_t PRESENCE_BYTE = std::uint64_t{1} << 62;

// Locks or lets go of the byte `offset` of the file open as `handle`.
bool lock_byte(HANDLE handle, std::uint64_t offset, DWORD flags) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return LockFileEx(handle, flags, 0, 1, 0, &at) != 0;
}
void unlock_byte(HANDLE handle, std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  UnlockFileEx(handle, 0, 1, 0, &at);
}

// Lets go of the bytes `offsets` of the lock file open as `handle`, and of
// its presence; where no other run holds it then, marks it to go once its
// last handle closes, so that the last run leaves no lock file behind. A
// run that opened it meanwhile finds it going, and opens a new one.
void let_go_of_lock_file(HANDLE handle, const std::vector<std::uint64_t>& offsets) {
  for (const std::uint64_t offset : offsets) unlock_byte(handle, offset);
  unlock_byte(handle, PRESENCE_BYTE);
  if (!lock_byte(handle, PRESENCE_BYTE, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY)) return;
  FILE_DISPOSITION_INFO going{};
  going.DeleteFile = TRUE;
  SetFileInformationByHandle(handle, FileDispositionInfo, &going, sizeof going);
  unlock_byte(handle, PRESENCE_BYTE);
}

// Whether the file open as `handle` is going, as the last run that held a
// lock file marked it.
bool is_going(HANDLE handle) {
  FILE_STANDARD_INFO information{};
  return GetFileInformationByHandleEx(handle, FileStandardInfo, &information, sizeof information) &&
         information.DeletePending;
}

// The temporary files of the outputs being written, which the console
// control handler removes first. It runs on a thread of its own while the
// tool goes on, and waits while the ending events are held.
class Temporaries {
 public:
  static Temporaries& instance() {
    // Never destroyed: the handler may run while the process ends.
    static Temporaries* const temporaries = new Temporaries;
    return *temporaries;
  }

  // From the start of the run, so that an event ends it the same way while
  // it waits for another run or before its first temporary file exists.
  void handle_ending_events() { SetConsoleCtrlHandler(remove_all_and_end, TRUE); }

  void add(const std::wstring& path) {
    AcquireSRWLockExclusive(&lock_);
    paths_.push_back(path);
    const bool ending = ending_;
    ReleaseSRWLockExclusive(&lock_);
    // Made as the process ends: gone when its handle closes.
    if (ending) DeleteFileW(path.c_str());
  }

  void remove(const std::wstring& path) {
    AcquireSRWLockExclusive(&lock_);
    const auto found = std::find(paths_.begin(), paths_.end(), path);
    if (found != paths_.end()) paths_.erase(found);
    ReleaseSRWLockExclusive(&lock_);
  }

  // A lock file that the run holds the bytes `offsets` of, by `handle`,
  // which the handler lets go of and removes where no other run holds it.
  void add_lock_file(HANDLE handle, std::vector<std::uint64_t> offsets) {
    AcquireSRWLockExclusive(&lock_);
    lock_files_.push_back({handle, std::move(offsets)});
    ReleaseSRWLockExclusive(&lock_);
  }

  void remove_lock_file(HANDLE handle) {
    AcquireSRWLockExclusive(&lock_);
    lock_files_.erase(std::remove_if(lock_files_.begin(), lock_files_.end(),
                                     [&](const HeldLockFile& held) { return held.handle == handle; }),
                      lock_files_.end());
    ReleaseSRWLockExclusive(&lock_);
  }

  void hold() {
    AcquireSRWLockExclusive(&lock_);
    const bool ending = ending_;
    if (!ending) ++held_;
    ReleaseSRWLockExclusive(&lock_);
    // The handler has removed every temporary file and is ending the
    // process: nothing more may be made or put in place.
    if (ending) Sleep(INFINITE);
  }

  void release() {
    AcquireSRWLockExclusive(&lock_);
    const bool released = --held_ == 0;
    ReleaseSRWLockExclusive(&lock_);
    if (released) WakeAllConditionVariable(&released_);
  }

 private:
  Temporaries() = default;

  // Ctrl-C, Ctrl-Break, a closed console, a logoff or a shutdown: once no
  // file is being put in place, every temporary file goes (one still open
  // goes once the process has ended), and the process ends.
  static BOOL WINAPI remove_all_and_end(DWORD) {
    Temporaries& temporaries = instance();
    AcquireSRWLockExclusive(&temporaries.lock_);
    while (temporaries.held_ > 0) SleepConditionVariableSRW(&temporaries.released_, &temporaries.lock_, INFINITE, 0);
    temporaries.ending_ = true;
    for (const auto& path : temporaries.paths_) DeleteFileW(path.c_str());
    for (const HeldLockFile& held : temporaries.lock_files_) let_go_of_lock_file(held.handle, held.offsets);
    ReleaseSRWLockExclusive(&temporaries.lock_);
    // A run ended by any of them says so in its exit code, as the system's
    // own handler does for Ctrl-C on Windows (Wine's ends the process with
    // 0, the code of a run that put its files in place, and so would a
    // closed console's ending).
    ExitProcess(STATUS_CONTROL_C_EXIT);
  }

  struct HeldLockFile {
    HANDLE handle;
    std::vector<std::uint64_t> offsets;
  };

  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE released_ = CONDITION_VARIABLE_INIT;
  std::vector<std::wstring> paths_;
  std::vector<HeldLockFile> lock_files_;
  int held_ = 0;
  bool ending_ = false;
};

}  // namespace

void hold_ending_signals() {
  Temporaries::instance().hold();
}

void release_ending_signals() {
  Temporaries::instance().release();
}

namespace {

// ---- Files ----

// A handle (INVALID_HANDLE_VALUE holds none) of a kernel object, closed by
// CloseHandle, or of a search of a directory's names (FindFirstFileExW),
// closed by FindClose; its close fails with ERROR_INVALID_HANDLE where none
// is held.
enum class HandleKind { object, search };
template <HandleKind kind>
struct HandleTraits {
  using Value = HANDLE;
  static HANDLE none() { return INVALID_HANDLE_VALUE; }
  static bool close(HANDLE handle) {
    if (handle != none()) return (kind == HandleKind::search ? FindClose(handle) : CloseHandle(handle)) != 0;
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  static void close_quietly(HANDLE handle) {
    const DWORD error = GetLastError();
    close(handle);
    SetLastError(error);
  }
};
using OwnedHandle = Owned<HandleTraits<HandleKind::object>>;
using OwnedSearch = Owned<HandleTraits<HandleKind::search>>;

// A file on a handle. Reads end at `limit`, the size it had when opened; a
// read back of an output reads through a handle of its own.
class WindowsFile final : public OutputFile {
 public:
  WindowsFile(OwnedHandle handle, DWORD type, std::uint64_t limit)
      : handle_(std::move(handle)), type_(type), limit_(limit) {}
  WindowsFile(const WindowsFile&) = delete;
  WindowsFile& operator=(const WindowsFile&) = delete;

  bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t* count) override {
    *count = 0;
    std::size_t wanted = std::min(capacity, MAX_TRANSFER);
    if (limit_ != UNKNOWN_SIZE) {
      if (position_ >= limit_) return true;
      wanted = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, limit_ - position_));
    }
    if (wanted == 0) return true;
    DWORD got = 0;
    if (!ReadFile(handle(), buffer, static_cast<DWORD>(wanted), &got, nullptr)) {
      const DWORD error = GetLastError();
      // A pipe whose writer has closed it, or, a server's, disconnected it,
      // has ended.
      if (error != ERROR_BROKEN_PIPE && error != ERROR_PIPE_NOT_CONNECTED && error != ERROR_NO_DATA &&
          error != ERROR_HANDLE_EOF) {
        return fail(error);
      }
      got = 0;
    }
    // Short of the size taken at open, the end is a file that shrank.
    if (got == 0) return limit_ == UNKNOWN_SIZE || fail_with(shrank_text(limit_, position_));
    *count = got;
    position_ += got;
    return true;
  }

  bool write(const std::uint8_t* data, std::size_t size) override {
    while (size > 0) {
      DWORD put = 0;
      if (!WriteFile(handle(), data, static_cast<DWORD>(std::min(size, MAX_TRANSFER)), &put, nullptr)) {
        return fail(GetLastError());
      }
      if (put == 0) return fail(ERROR_DISK_FULL);
      data += put;
      size -= put;
      position_ += put;
    }
    return true;
  }

  bool seek(std::uint64_t offset) override {
    if (type_ == FILE_TYPE_PIPE) return fail(ERROR_SEEK_ON_DEVICE);
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return fail(ERROR_NEGATIVE_SEEK);
    LARGE_INTEGER distance;
    distance.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(handle(), distance, nullptr, FILE_BEGIN)) return fail(GetLastError());
    position_ = offset;
    return true;
  }

  bool sync() override { return FlushFileBuffers(handle()) || fail(GetLastError()); }
  bool close() override { return handle_.close() || fail(GetLastError()); }

  std::string error_text() const override { return error_text_; }
  // For the identity of the file held open: whether it is a file on the
  // disk, and its handle.
  bool on_disk() const { return type_ == FILE_TYPE_DISK; }
  HANDLE handle() const { return handle_.get(); }

 private:
  bool fail(DWORD error) { return fail_with(system_text(error)); }
  bool fail_with(std::string text) {
    error_text_ = std::move(text);
    return false;
  }

  OwnedHandle handle_;
  DWORD type_;
  std::uint64_t limit_;
  std::uint64_t position_ = 0;
  std::string error_text_;
};

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The device that the system opens for `path` in place of a file, as
// GetFullPathNameW tells it: \\.\AUX for "aux.img", "sub\aux.txt", "aux. "
// and "AUX" alike (and COM1, CON, CONOUT$, ...); `name` in capitals, empty
// where `path` names a file. `as_file_name` says whether the path reads as a
// file's name (an extension, a folder before it, trailing dots or spaces),
// which the user would take for a file, or names the device as one: "NUL",
// "nul:", \\.\NUL. A path in the \\?\ form is taken as written.
struct Device {
  std::wstring name;
  bool as_file_name = false;
};
Device device_of(const std::wstring& path) {
  Device device;
  if (starts_with(path, L"\\\\?\\")) return device;
  // A device's full path is short; a longer one names a file.
  wchar_t full[MAX_PATH];
  const DWORD size = GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
  if (size == 0 || size >= MAX_PATH || std::wcsncmp(full, L"\\\\.\\", 4) != 0) return device;
  const std::wstring name(full + 4, size - 4);
  // \\.\C:\..., \\.\pipe\...: a path below a device, not a device.
  if (name.empty() || name.find(L'\\') != std::wstring::npos) return device;
  // In capitals, with backslashes, as the system compares them.
  const auto spelled = [](const std::wstring& text) {
    std::wstring spelling = text;
    for (wchar_t& c : spelling) {
      if (c == L'/') c = L'\\';
      if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    }
    return spelling;
  };
  device.name = spelled(name);
  const std::wstring given = spelled(path);
  device.as_file_name = given != device.name && given != device.name + L":" && given != L"\\\\.\\" + device.name;
  return device;
}

// Whether `path` names what only the run's own open may open: a named pipe,
// where each opening takes an instance of the pipe and a server of one
// instance has only the one connection that the run's own open needs, or a
// device, which an opening may already set going (a serial port, a
// printer). Neither has an identity here, nor a directory.
bool opened_only_by_the_run(const std::wstring& path) {
  return names_a_pipe(path) || !device_of(path).name.empty();
}

// The volume serial number and file index of an existing file or directory,
// which is never opened where opened_only_by_the_run().
bool file_identity(const std::wstring& path, BY_HANDLE_FILE_INFORMATION* identity) {
  if (opened_only_by_the_run(path)) return false;
  const OwnedHandle handle(
      CreateFileW(path.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return handle.valid() && GetFileInformationByHandle(handle.get(), identity) != 0;
}

bool same_identity(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// ---- Directories ----

// Directories held open, and the places of files in them: a directory and
// a name, reached through the links that the name is.

// The identity of a file by what GetFileInformationByHandle tells of it.
FileIdentity identity_of_information(const BY_HANDLE_FILE_INFORMATION& information) {
  return {information.dwVolumeSerialNumber,
          std::uint64_t{information.nFileIndexHigh} << 32 | information.nFileIndexLow};
}

// What a file's information tells of it, but for its owner and ACL.
FileFacts facts_of_information(const BY_HANDLE_FILE_INFORMATION& information) {
  FileFacts facts;
  facts.exists = true;
  facts.regular = (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  facts.owned_by_user = true;
  facts.links = information.nNumberOfLinks;
  facts.size = std::uint64_t{information.nFileSizeHigh} << 32 | information.nFileSizeLow;
  // FILETIME counts 100 ns from 1601.
  const std::uint64_t ticks =
      std::uint64_t{information.ftLastWriteTime.dwHighDateTime} << 32 | information.ftLastWriteTime.dwLowDateTime;
  facts.modified = (static_cast<std::int64_t>(ticks) - 116444736000000000) * 100;
  return facts;
}

// The SID of the user that the process runs as; null where it cannot be
// told.
PSID user_sid() {
  static std::vector<BYTE> user = [] {
    std::vector<BYTE> token_user;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return token_user;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    token_user.resize(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, token_user.data(), size, &size)) token_user.clear();
    CloseHandle(token);
    return token_user;
  }();
  return user.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

// Whether `sid` may act as the user anyway: the user, the system itself,
// the administrators, and the owner of whatever it is on.
bool stands_for_the_user(PSID sid) {
  const PSID user = user_sid();
  if (user != nullptr && EqualSid(sid, user)) return true;
  for (const WELL_KNOWN_SID_TYPE kind :
       {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinCreatorOwnerSid, WinCreatorOwnerRightsSid}) {
    BYTE known[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof known;
    if (CreateWellKnownSid(kind, nullptr, known, &size) && EqualSid(sid, known)) return true;
  }
  return false;
}

// A SID as messages name it: the account's name where the system knows it,
// else its string form.
std::string sid_name(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
    return to_utf8(name, std::wcslen(name));
  }
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  const std::string shown = to_utf8(text, std::wcslen(text));
  LocalFree(text);
  return shown;
}

// What the file open as `handle` is, with its owner and whether its ACL lets
// another account write it. A file system without owners and ACLs (FAT,
// exFAT) gives every file to the user, and no one else can be kept from
// writing it there anyway. False where its information cannot be read.
bool facts_of_handle(HANDLE handle, FileFacts* facts) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information)) return false;
  *facts = facts_of_information(information);
  if (GetFileType(handle) != FILE_TYPE_DISK) facts->regular = false;
  PSID owner = nullptr;
  PACL access = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      &owner, nullptr, &access, nullptr, &descriptor);
  if (error == ERROR_ACCESS_DENIED) {
    facts->owned_by_user = false;
    facts->owner = "an account whose rights this user may not read";
    return true;
  }
  if (error != ERROR_SUCCESS) return true;
  const PSID user = user_sid();
  facts->owned_by_user = owner != nullptr && user != nullptr && EqualSid(owner, user);
  if (!facts->owned_by_user && owner != nullptr) facts->owner = sid_name(owner);
  constexpr ACCESS_MASK WRITING =
      FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_WRITE | GENERIC_ALL;
  // No ACL lets everyone do everything.
  facts->others_may_write = access == nullptr;
  for (DWORD i = 0; access != nullptr && i < access->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(access, i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & WRITING) != 0 && !stands_for_the_user(const_cast<DWORD*>(&allowed->SidStart))) {
      facts->others_may_write = true;
    }
  }
  LocalFree(descriptor);
  return true;
}

// The full path of the file or directory open as `handle`, as the system
// gives it, without the \\?\ that it puts before a drive's path (a share
// keeps its \\?\UNC\ form); empty where the system does not tell.
std::wstring final_path_of(HANDLE handle) {
  constexpr DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  DWORD size = GetFinalPathNameByHandleW(handle, nullptr, 0, flags);
  if (size == 0) return {};
  std::wstring path(size, L'\0');
  size = GetFinalPathNameByHandleW(handle, path.data(), size, flags);
  if (size == 0 || size >= path.size()) return {};
  path.resize(size);
  if (starts_with(path, L"\\\\?\\") && path.size() >= 6 && path[5] == L':') path.erase(0, 4);
  return path;
}

// A directory by its handle, which it owns, opened for listing and shared
// with every access, so that it stops nothing done in it. Its names are
// reached through the path that it was opened by, which the system resolves
// again for each; what is checked there is the identity of what it finds.
class WindowsDirectory final : public Directory {
 public:
  WindowsDirectory(OwnedHandle handle, std::wstring path, std::string shown_directory)
      : handle_(std::move(handle)),
        path_(std::move(path)),
        shown_directory_(std::move(shown_directory)),
        longest_(longest_name_on_volume_of(system_path(path_))) {}
  WindowsDirectory(const WindowsDirectory&) = delete;
  WindowsDirectory& operator=(const WindowsDirectory&) = delete;

  // The path by which the system reaches `name` in it; empty for a name that
  // is no UTF-8.
  std::wstring path_of(const std::string& name) const {
    std::wstring wide;
    DWORD error = ERROR_SUCCESS;
    return to_wide(name, &wide, &error) ? system_path(joined(path_, wide)) : std::wstring();
  }

  FileIdentity identity() const override {
    BY_HANDLE_FILE_INFORMATION information;
    return GetFileInformationByHandle(handle_.get(), &information) ? identity_of_information(information)
                                                                   : FileIdentity();
  }
  std::string shown(const std::string& name) const override { return shown_directory_ + name; }
  std::size_t longest_name() const override { return longest_; }

  bool identity_of(const std::string& name, FileIdentity* identity) override {
    *identity = {};
    const std::wstring path = path_of(name);
    if (path.empty()) return fail(ERROR_INVALID_NAME);
    // Without any access, so that no program's sharing stops it; the name
    // itself, where it is a link.
    OwnedHandle handle(CreateFileW(path.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid()) return GetLastError() == ERROR_FILE_NOT_FOUND || fail(GetLastError());
    BY_HANDLE_FILE_INFORMATION information;
    const bool known = GetFileInformationByHandle(handle.get(), &information) != 0;
    const DWORD error = GetLastError();
    handle.reset();
    if (!known) return fail(error);
    *identity = identity_of_information(information);
    return true;
  }

  bool facts_of(const std::string& name, FileFacts* facts) override {
    *facts = {};
    const std::wstring path = path_of(name);
    if (path.empty()) return fail(ERROR_INVALID_NAME);
    // The name itself, where it is a link, with the right to read its
    // owner and ACL where this user has it.
    OwnedHandle handle(CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid() && GetLastError() == ERROR_ACCESS_DENIED) {
      handle.reset(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    }
    if (!handle.valid()) {
      const DWORD error = GetLastError();
      return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || fail(error);
    }
    return facts_of_handle(handle.get(), facts) || fail(GetLastError());
  }

  std::unique_ptr<File> open_file(const std::string& name, FileFacts* facts) override {
    *facts = {};
    const std::wstring path = path_of(name);
    if (path.empty()) {
      fail(ERROR_INVALID_NAME);
      return nullptr;
    }
    OwnedHandle handle(CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    DWORD error = handle.valid() ? ERROR_SUCCESS : open_error(path, GetLastError());
    if (error == ERROR_SUCCESS && !facts_of_handle(handle.get(), facts)) error = GetLastError();
    if (error != ERROR_SUCCESS) {
      handle.reset();
      facts->exists = error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
      fail(error);
      return nullptr;
    }
    return std::make_unique<WindowsFile>(std::move(handle), FILE_TYPE_DISK, facts->regular ? facts->size : 0);
  }

  std::unique_ptr<File> create_file(const std::string& name) override {
    const std::wstring path = path_of(name);
    if (path.empty()) {
      fail(ERROR_INVALID_NAME);
      return nullptr;
    }
    OwnedHandle handle(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid()) {
      fail(open_error(path, GetLastError()));
      return nullptr;
    }
    return std::make_unique<WindowsFile>(std::move(handle), FILE_TYPE_DISK, 0);
  }

  bool rename(const std::string& from, const std::string& to) override {
    const std::wstring from_path = path_of(from);
    const std::wstring to_path = path_of(to);
    if (from_path.empty() || to_path.empty()) return fail(ERROR_INVALID_NAME);
    if (retried_while_held([&] {
          return MoveFileExW(from_path.c_str(), to_path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        })) {
      return true;
    }
    const DWORD error = GetLastError();
    std::wstring aside;
    if (error != ERROR_ACCESS_DENIED || !held_open(to_path) || !move_aside(to, &aside)) return fail(error);
    if (!MoveFileExW(from_path.c_str(), to_path.c_str(), MOVEFILE_WRITE_THROUGH)) {
      const DWORD moving = GetLastError();
      MoveFileExW(aside.c_str(), to_path.c_str(), MOVEFILE_WRITE_THROUGH);
      return fail(moving);
    }
    // Gone once the last handle closes; else the next run that writes the
    // file removes it by its mark.
    DeleteFileW(aside.c_str());
    return true;
  }

  bool remove(const std::string& name) override {
    const std::wstring path = path_of(name);
    if (path.empty()) return fail(ERROR_INVALID_NAME);
    std::wstring aside;
    const bool moved = held_open(path) && move_aside(name, &aside);
    return retried_while_held([&] { return DeleteFileW((moved ? aside : path).c_str()); }) ||
           GetLastError() == ERROR_FILE_NOT_FOUND || fail(GetLastError());
  }

  // Windows has no directory whose names stay once made.
  bool names_stay() const override { return false; }

  bool names_starting_with(const std::string& prefix, std::vector<std::string>* names) override {
    const std::wstring pattern = path_of(prefix + "*");
    if (pattern.empty()) return fail(ERROR_INVALID_NAME);
    WIN32_FIND_DATAW found;
    const OwnedSearch search(
        FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0));
    if (!search.valid()) return GetLastError() == ERROR_FILE_NOT_FOUND || fail(GetLastError());
    DWORD error = ERROR_SUCCESS;
    do {
      // The pattern matches short names too: only the names themselves
      // count.
      const std::string name = to_utf8(found.cFileName, std::wcslen(found.cFileName));
      if (name.compare(0, prefix.size(), prefix) == 0) names->push_back(name);
    } while (FindNextFileW(search.get(), &found));
    if (GetLastError() != ERROR_NO_MORE_FILES) error = GetLastError();
    return error == ERROR_SUCCESS || fail(error);
  }

  bool sync() override {
    // A handle opened only to list a directory may not flush it, and not
    // every file system flushes directories: NTFS journals its names all the
    // same.
    if (FlushFileBuffers(handle_.get())) return true;
    const DWORD error = GetLastError();
    return error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_PARAMETER ||
           error == ERROR_NOT_SUPPORTED || fail(error);
  }

  std::string error_text() const override { return system_text(error_); }

 private:
  bool fail(DWORD error) {
    error_ = error;
    return false;
  }

  // Whether another handle than a bare one for its attributes holds the
  // file `path` open (this run's own, of an input opened before a commit cut
  // short is undone, too). Windows then gives its name to no other file,
  // and keeps the name even once the file is deleted, until the last
  // handle closes.
  static bool held_open(const std::wstring& path) {
    const OwnedHandle handle(CreateFileW(path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (handle.valid()) return false;
    return GetLastError() == ERROR_SHARING_VIOLATION;
  }

  // Frees the name `name` of a file held open: the file takes a name of its
  // own beside it, with the partial mark, under which it is deleted (and
  // which the next run that writes `name` removes, should it stay);
  // `*aside` is its path then. False where it cannot be moved.
  bool move_aside(const std::string& name, std::wstring* aside) const {
    std::wstring wide;
    DWORD error = ERROR_SUCCESS;
    if (!to_wide(name, &wide, &error)) return false;
    for (int attempt = 0; attempt < 100; ++attempt) {
      *aside = system_path(joined(path_, name_beside(wide, longest_, PARTIAL_SUFFIX)));
      if (MoveFileExW(system_path(joined(path_, wide)).c_str(), aside->c_str(), MOVEFILE_WRITE_THROUGH)) return true;
      if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) return false;
    }
    return false;
  }

  OwnedHandle handle_;
  std::wstring path_;  // as it was opened, in UTF-16
  std::string shown_directory_;
  std::size_t longest_;
  DWORD error_ = ERROR_SUCCESS;
};

// Opens the directory `path` (UTF-16, as given), which messages name as
// `shown_directory` before a name; null, with the reason in `*error_text`,
// where it cannot be opened or is no directory.
std::unique_ptr<WindowsDirectory> open_directory(const std::wstring& path, std::string shown_directory,
                                                 std::string* error_text) {
  const std::wstring system = system_path(path);
  OwnedHandle handle(CreateFileW(system.c_str(), FILE_LIST_DIRECTORY, SHARE_ALL, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) {
    *error_text = system_text(GetLastError());
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION information;
  DWORD error = ERROR_SUCCESS;
  if (!GetFileInformationByHandle(handle.get(), &information)) {
    error = GetLastError();
  } else if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    error = ERROR_DIRECTORY;
  }
  if (error != ERROR_SUCCESS) {
    handle.reset();
    *error_text = system_text(error);
    return nullptr;
  }
  return std::make_unique<WindowsDirectory>(std::move(handle), path, std::move(shown_directory));
}

// Where an output's file lies: its directory, open, and its name there.
struct Place {
  std::unique_ptr<WindowsDirectory> directory;
  std::string name;
};

// The directory that holds `path` (UTF-16, as given) as named, and the name
// there; messages name the directory as `path` does.
bool place_as_named(const std::wstring& path, Place* place, std::string* error_text) {
  const std::size_t start = name_start(path);
  const std::wstring name = path.substr(start);
  if (name.empty() || name == L"." || name == L"..") {
    *error_text = system_text(ERROR_IS_A_DIRECTORY);
    return false;
  }
  place->directory = open_directory(directory_as_named(path), to_utf8(path.data(), start), error_text);
  place->name = to_utf8(name.data(), name.size());
  return place->directory != nullptr;
}

// The directory and name of the file open as `handle`, which `path` (UTF-16,
// as given) reached: from the file's final path where the system tells it,
// and then checked to name that very file; else as named. Messages name the
// directory as `path` does where that is the one, else by its full path (a
// link to a file elsewhere).
bool place_of(HANDLE handle, const std::wstring& path, Place* place, std::string* error_text) {
  const std::wstring final_path = final_path_of(handle);
  BY_HANDLE_FILE_INFORMATION opened;
  if (final_path.empty() || !GetFileInformationByHandle(handle, &opened))
    return place_as_named(path, place, error_text);
  const std::size_t start = name_start(final_path);
  const std::wstring directory = directory_as_named(final_path);
  BY_HANDLE_FILE_INFORMATION as_named;
  BY_HANDLE_FILE_INFORMATION reached;
  const bool same = file_identity(system_path(directory_as_named(path)), &as_named) &&
                    file_identity(system_path(directory), &reached) && same_identity(as_named, reached);
  const std::wstring shown = same ? path.substr(0, name_start(path)) : joined(directory, L"");
  place->directory = open_directory(directory, to_utf8(shown.data(), shown.size()), error_text);
  if (!place->directory) return false;
  place->name = to_utf8(final_path.data() + start, final_path.size() - start);
  FileIdentity named;
  if (!place->directory->identity_of(place->name, &named) || named != identity_of_information(opened)) {
    place->directory.reset();
    *error_text = "the file was moved or removed while it was opened";
    return false;
  }
  return true;
}

// Where the file that `path` names really is, and whether it is a file on
// the disk that a lock stands for (a device or a pipe is read or written in
// place, and needs none): an existing file where the system says its links
// lead (its final path), else its directory as named. Messages name the
// directory as `path` does where that is the one.
struct LockPlace {
  std::wstring directory;  // as the wide API takes it
  std::string shown_directory;
  std::string name;
};
bool place_in_effect(const std::wstring& path, LockPlace* place) {
  if (opened_only_by_the_run(path)) return false;
  const std::wstring named_directory = directory_as_named(path);
  place->directory = system_path(named_directory);
  place->shown_directory = to_utf8(named_directory.data(), named_directory.size());
  place->name = to_utf8(path.data() + name_start(path), path.size() - name_start(path));
  OwnedHandle handle(CreateFileW(system_path(path).c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!handle.valid()) return !place->name.empty();
  const bool on_disk = GetFileType(handle.get()) == FILE_TYPE_DISK;
  wchar_t final_path[32768];
  const DWORD length =
      on_disk ? GetFinalPathNameByHandleW(handle.get(), final_path, 32768, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS) : 0;
  handle.reset();
  if (!on_disk) return false;
  if (length == 0 || length >= 32768) return true;
  const std::wstring reached(final_path, length);
  const std::wstring reached_directory = directory_as_named(reached);
  BY_HANDLE_FILE_INFORMATION as_named;
  BY_HANDLE_FILE_INFORMATION really;
  place->name = to_utf8(reached.data() + name_start(reached), reached.size() - name_start(reached));
  if (file_identity(place->directory, &as_named) && file_identity(reached_directory, &really) &&
      same_identity(as_named, really)) {
    return true;
  }
  place->directory = reached_directory;
  const std::size_t shown = starts_with(reached_directory, L"\\\\?\\") ? 4 : 0;
  place->shown_directory = to_utf8(reached_directory.data() + shown, reached_directory.size() - shown);
  return true;
}

// ---- Rights ----

// ReplaceFileW gives a replaced file's successor the old one's ACL, owner,
// attributes and alternate data streams (WindowsReplacement::put_in_place());
// a new file has the rights that its directory passes on to any new file.
// Nothing is left to copy here.

// ---- Outputs ----

// A new temporary file for the output `place` names; its name there in
// `*temporary`. None (an invalid handle), with the reason in `*error`, when
// none can be made there.
OwnedHandle make_temporary(const Place& place, std::string* temporary, DWORD* error) {
  std::wstring target;
  if (!to_wide(place.name, &target, error)) return OwnedHandle();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring name = name_beside(target, place.directory->longest_name(), PARTIAL_SUFFIX);
    *temporary = to_utf8(name.data(), name.size());
    OwnedHandle handle(CreateFileW(place.directory->path_of(*temporary).c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                   nullptr));
    if (handle.valid()) return handle;
    *error = GetLastError();
    if (*error != ERROR_FILE_EXISTS && *error != ERROR_ALREADY_EXISTS) break;
  }
  return OwnedHandle();
}

// The steps that put an output written to a temporary file beside its
// target in the target's place. An existing target is replaced by
// ReplaceFileW, which gives the new file the old one's ACL, owner,
// attributes and alternate data streams and keeps the old file under its
// mark, a name chosen before the commit so that its record can name it; a
// new target is moved into place. Every new file is flushed to the disk
// before it takes the target's name. Until then, an existing target is held
// open for deletion (`guard_`), so that no other program can open it in a
// way that would stop its replacement.
class WindowsReplacement final : public Replacement {
 public:
  // `old` tells of the target's old file, or is null where it held none.
  WindowsReplacement(OwnedHandle handle, std::unique_ptr<WindowsDirectory> directory, std::string target,
                     std::string temporary, const BY_HANDLE_FILE_INFORMATION* old, OwnedHandle guard)
      : file_(std::move(handle), FILE_TYPE_DISK, UNKNOWN_SIZE),
        directory_(std::move(directory)),
        target_(std::move(target)),
        temporary_(std::move(temporary)),
        old_file_(old != nullptr ? identity_of_information(*old) : FileIdentity()),
        old_facts_(old != nullptr ? facts_of_information(*old) : FileFacts()),
        guard_(std::move(guard)),
        temporary_path_(directory_->path_of(temporary_)) {
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileInformationByHandle(file_.handle(), &information)) new_file_ = identity_of_information(information);
    if (old_file_.known()) kept_ = unused_name_beside(OLD_SUFFIX);
    Temporaries::instance().add(temporary_path_);
  }
  ~WindowsReplacement() override {
    release_guard();
    Temporaries::instance().remove(temporary_path_);
  }
  WindowsReplacement(const WindowsReplacement&) = delete;
  WindowsReplacement& operator=(const WindowsReplacement&) = delete;

  File& new_file() override { return file_; }

  bool finish() override {
    // The bytes are on the disk before the name: a power cut leaves the old
    // file or no file, never one that is cut short.
    if (!FlushFileBuffers(file_.handle())) {
      // The flush's error is the reason, whatever the close says.
      const std::string reason = system_text(GetLastError());
      file_.close();
      return fail_with(reason);
    }
    return file_.close() || fail_with(file_.error_text());
  }

  std::unique_ptr<File> read_back() override {
    // A handle of its own, with its own file pointer.
    OwnedHandle copy(ReOpenFile(file_.handle(), GENERIC_READ, SHARE_ALL, 0));
    LARGE_INTEGER size;
    if (!copy.valid() || !GetFileSizeEx(copy.get(), &size)) return nullptr;
    return std::make_unique<WindowsFile>(std::move(copy), FILE_TYPE_DISK, static_cast<std::uint64_t>(size.QuadPart));
  }

  bool put_in_place() override {
    // No file that is open, by this run too, is replaced.
    release_guard();
    const std::wstring target = directory_->path_of(target_);
    if (!old_file_.known()) {
      if (!retried_while_held(
              [&] { return MoveFileExW(temporary_path_.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH); })) {
        return fail(open_error(target, GetLastError()));
      }
      return placed();
    }
    // The record names the old file's place: a file that has taken that
    // name meanwhile is not replaced unseen.
    const std::wstring kept = directory_->path_of(kept_);
    if (GetFileAttributesW(kept.c_str()) != INVALID_FILE_ATTRIBUTES) return fail(ERROR_FILE_EXISTS);
    if (retried_while_held([&] {
          return ReplaceFileW(target.c_str(), temporary_path_.c_str(), kept.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS,
                              nullptr, nullptr);
        })) {
      return placed();
    }
    const DWORD error = GetLastError();
    // The old file went to its mark and the new one could not take its
    // place: the old one goes back, and where it cannot, stays whole under
    // its mark, which backup_name() names.
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
      kept_now_ = !MoveFileExW(kept.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
    }
    return fail(open_error(target, error));
  }

  bool put_old_back() override {
    // The target held no file: the new one goes, if it is still there.
    if (!old_file_.known()) return remove_if_it_holds(target_, new_file_);
    // Renamed over the target, the old file takes the new one's place.
    const std::wstring kept = directory_->path_of(kept_);
    const std::wstring target = directory_->path_of(target_);
    return retried_while_held([&] {
             return MoveFileExW(kept.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
           }) ||
           fail(GetLastError());
  }

  bool drop_old_file() override {
    if (!old_file_.known()) return true;
    const std::wstring kept = directory_->path_of(kept_);
    return retried_while_held([&] { return DeleteFileW(kept.c_str()); }) || GetLastError() == ERROR_FILE_NOT_FOUND ||
           fail(GetLastError());
  }

  bool remove_new_file() override {
    release_guard();
    // Its bytes go with it; a failure to close changes nothing of that.
    if (file_.handle() != INVALID_HANDLE_VALUE) file_.close();
    const bool removed = remove_if_it_holds(temporary_, new_file_);
    Temporaries::instance().remove(temporary_path_);
    return removed;
  }

  // The new name is on the disk already: MoveFileExW wrote it through, and
  // NTFS journals ReplaceFileW's renames.
  bool sync_name() override { return true; }

  Directory& directory() override { return *directory_; }

  CommitEntry entry() const override { return commit_entry(target_, temporary_, kept_, old_facts_); }

  std::string backup_name() const override { return kept_now_ ? directory_->shown(kept_) : std::string(); }
  std::string temporary_file() const override { return directory_->shown(temporary_); }
  std::string error_text() const override { return error_text_; }

 private:
  bool fail(DWORD error) { return fail_with(system_text(error)); }
  bool fail_with(std::string text) {
    error_text_ = std::move(text);
    return false;
  }

  // The new file has the target's name: the ending events no longer remove
  // it.
  bool placed() {
    Temporaries::instance().remove(temporary_path_);
    kept_now_ = old_file_.known();
    return true;
  }

  // Removes `name` where it holds the file `identity`; true where it holds
  // none.
  bool remove_if_it_holds(const std::string& name, const FileIdentity& identity) {
    FileIdentity holds;
    if (!directory_->identity_of(name, &holds)) return fail_with(directory_->error_text());
    if (!holds.known() || holds != identity) return true;
    return directory_->remove(name) || fail_with(directory_->error_text());
  }

  // A name beside the target with `mark` that holds no file now.
  std::string unused_name_beside(const std::wstring& mark) const {
    std::wstring target;
    DWORD error = ERROR_SUCCESS;
    to_wide(target_, &target, &error);
    std::string name;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::wstring wide = name_beside(target, directory_->longest_name(), mark);
      name = to_utf8(wide.data(), wide.size());
      if (GetFileAttributesW(directory_->path_of(name).c_str()) == INVALID_FILE_ATTRIBUTES &&
          GetLastError() == ERROR_FILE_NOT_FOUND) {
        break;
      }
    }
    return name;
  }

  void release_guard() { guard_.reset(); }

  WindowsFile file_;
  std::unique_ptr<WindowsDirectory> directory_;
  std::string target_;     // its name in the directory
  std::string temporary_;  // the new file's name there until it is put in place
  std::string kept_;       // where the old file is kept once the new one is in place; empty where none
  FileIdentity new_file_;
  FileIdentity old_file_;  // none where the target held no file
  FileFacts old_facts_;
  bool kept_now_ = false;        // the old file is kept under its mark
  OwnedHandle guard_;            // the old file, held open for deletion until the commit
  std::wstring temporary_path_;  // among the temporaries that an ending event removes
  std::string error_text_;
};

// ---- The lock of the files a run reads and writes ----

// The byte of a lock file that stands for one file, and whether the run
// writes that file.
struct LockedByte {
  BY_HANDLE_FILE_INFORMATION directory_identity;
  std::uint64_t offset;
  bool written;
  std::size_t lock_file;  // in WindowsFileLock::lock_files
  std::string name;       // the file's, in its directory
  std::string directory;  // as messages show it
};

// The lock file of `directory` as messages show it.
std::string lock_file_named(const std::string& directory) {
  const char last = directory.empty() ? '\\' : directory.back();
  return directory + (last == '\\' || last == '/' || last == ':' ? "" : "\\") + LOCK_FILE_NAME;
}

// The bytes that a run holds, and the lock files that hold them, each open
// by a handle of its own, which holds its locks whatever other handles of
// the file do; let go of when destroyed.
class WindowsFileLock final : public FileLock {
 public:
  ~WindowsFileLock() override {
    for (std::size_t i = 0; i < lock_files.size(); ++i) {
      Temporaries::instance().remove_lock_file(lock_files[i].get());
      std::vector<std::uint64_t> offsets;
      for (const LockedByte& byte : held) {
        if (byte.lock_file == i) offsets.push_back(byte.offset);
      }
      if (present[i]) let_go_of_lock_file(lock_files[i].get(), offsets);
    }
  }
  // Tells the handler of the ending events which bytes of which lock file
  // the run holds.
  void register_with_the_handler() const {
    for (std::size_t i = 0; i < lock_files.size(); ++i) {
      std::vector<std::uint64_t> offsets;
      for (const LockedByte& byte : held) {
        if (byte.lock_file == i) offsets.push_back(byte.offset);
      }
      if (present[i]) Temporaries::instance().add_lock_file(lock_files[i].get(), offsets);
    }
  }
  std::vector<OwnedHandle> lock_files;  // closed once their bytes are let go of
  std::vector<bool> present;            // of each lock file, whether the run holds its presence byte
  std::vector<LockedByte> held;
};

// ---- The file system ----

// The identity of the file that the standard stream `which` goes to, where
// that is a file on the disk.
bool disk_file_of(DWORD which, BY_HANDLE_FILE_INFORMATION* identity) {
  const HANDLE handle = GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK &&
         GetFileInformationByHandle(handle, identity) != 0;
}

class WindowsFileSystem final : public FileSystem {
 public:
  std::unique_ptr<File> open_for_reading(const std::string& path, std::uint64_t* size, OpenFailure* failure) override {
    std::wstring wide;
    DWORD error = ERROR_SUCCESS;
    if (!to_system_path(path, &wide, &error)) return refuse(error, &failure->text);
    if (refuse_device_file_name(wide, &failure->text)) return nullptr;
    OwnedHandle handle(
        CreateFileW(wide.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid()) {
      const DWORD reason = open_error(wide, GetLastError());
      failure->no_such_file = reason == ERROR_FILE_NOT_FOUND || reason == ERROR_PATH_NOT_FOUND;
      return refuse(reason, &failure->text);
    }
    auto close_on_failure = [&](DWORD reason) {
      handle.reset();
      return refuse(reason, &failure->text);
    };
    SetLastError(NO_ERROR);
    const DWORD type = GetFileType(handle.get());
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return close_on_failure(GetLastError());
    switch (type) {
      case FILE_TYPE_DISK: {
        BY_HANDLE_FILE_INFORMATION information;
        if (!GetFileInformationByHandle(handle.get(), &information)) return close_on_failure(GetLastError());
        if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
          return close_on_failure(ERROR_IS_A_DIRECTORY);
        }
        *size = std::uint64_t{information.nFileSizeHigh} << 32 | information.nFileSizeLow;
        break;
      }
      case FILE_TYPE_CHAR:
        *size = 0;
        break;
      default:  // a pipe, or what cannot be told
        *size = UNKNOWN_SIZE;
        break;
    }
    return std::make_unique<WindowsFile>(std::move(handle), type, *size);
  }

  std::unique_ptr<OutputFile> create(const std::string& path, std::string* error_text) override {
    std::wstring given;
    DWORD error = ERROR_SUCCESS;
    if (!to_wide(path, &given, &error)) return refuse(error, error_text);
    if (refuse_device_file_name(given, error_text)) return nullptr;
    const std::wstring target = system_path(given);

    // An existing target must be one that may be written; it is opened
    // without a change to tell.
    OwnedHandle guard;
    BY_HANDLE_FILE_INFORMATION old_file;
    bool replaces = false;
    Place place;
    OwnedHandle existing(
        CreateFileW(target.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (existing.valid()) {
      const DWORD type = GetFileType(existing.get());
      if (type != FILE_TYPE_DISK) {
        // A device or a named pipe: written in place.
        return std::make_unique<WindowsFile>(std::move(existing), type, UNKNOWN_SIZE);
      }
      BY_HANDLE_FILE_INFORMATION information;
      const bool known = GetFileInformationByHandle(existing.get(), &information);
      error = known ? ERROR_SUCCESS : GetLastError();
      if (known && (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = ERROR_IS_A_DIRECTORY;
      } else if (known && (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        // Windows refuses to write a read-only file, which a rename would
        // replace all the same (and so would Wine for a user whom Unix lets
        // write anything).
        error = ERROR_ACCESS_DENIED;
      }
      // Where the file lies, by the handle that opened it.
      const bool placed = error == ERROR_SUCCESS && place_of(existing.get(), given, &place, error_text);
      existing.reset();
      if (error != ERROR_SUCCESS) return refuse(error, error_text);
      if (!placed) return nullptr;
      old_file = information;
      replaces = true;
      // A program that holds the file open without delete sharing (an
      // editor, a scanner) would stop its replacement at the very end: it is
      // found now, before anything is written, and held off until then.
      guard.reset(CreateFileW(place.directory->path_of(place.name).c_str(), DELETE, SHARE_ALL, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!guard.valid()) return refuse(GetLastError(), error_text);
    } else {
      error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND) return refuse(open_error(target, error), error_text);
      if (!place_as_named(given, &place, error_text)) return nullptr;
    }

    std::string temporary;
    // An ending event between making the file and registering it would
    // leave it behind.
    Temporaries::instance().hold();
    OwnedHandle handle = make_temporary(place, &temporary, &error);
    std::unique_ptr<OutputFile> output;
    if (handle.valid()) {
      output = std::make_unique<ReplacingOutput>(
          std::make_unique<WindowsReplacement>(std::move(handle), std::move(place.directory), place.name, temporary,
                                               replaces ? &old_file : nullptr, std::move(guard)));
    }
    Temporaries::instance().release();
    if (output) return output;
    if (!guard.valid()) return refuse(error, error_text);
    // An existing file is only ever replaced whole.
    guard.reset();
    *error_text = nowhere_to_write_text(system_text(error));
    return nullptr;
  }

  bool same_file(const std::string& a, const std::string& b) override {
    std::wstring first_path;
    std::wstring second_path;
    DWORD error = ERROR_SUCCESS;
    if (!to_system_path(a, &first_path, &error) || !to_system_path(b, &second_path, &error)) return false;
    BY_HANDLE_FILE_INFORMATION first;
    BY_HANDLE_FILE_INFORMATION second;
    return file_identity(first_path, &first) && file_identity(second_path, &second) && same_identity(first, second);
  }

  // Only a file on the disk can be told by its identity: a console and the
  // null device are characters, and a pipe would have to be opened again.
  // `path` is opened only where a stream is a file on the disk, and never
  // where it names a pipe or a device. The console named as a device (CON,
  // CONOUT$) is where the progress lines are shown, whatever the streams
  // are: a ROM drawn on it or read from it is refused as standard output is.
  StandardStreams standard_streams_of(const std::string& path) override {
    StandardStreams streams;
    std::wstring given;
    DWORD ignored = ERROR_SUCCESS;
    if (to_wide(path, &given, &ignored)) {
      const Device device = device_of(given);
      if (!device.as_file_name && (device.name == L"CON" || device.name == L"CONOUT$")) {
        streams.output = true;
        return streams;
      }
    }
    BY_HANDLE_FILE_INFORMATION output;
    BY_HANDLE_FILE_INFORMATION error_stream;
    const bool output_on_disk = disk_file_of(STD_OUTPUT_HANDLE, &output);
    const bool error_on_disk = disk_file_of(STD_ERROR_HANDLE, &error_stream);
    if (!output_on_disk && !error_on_disk) return streams;
    std::wstring wide;
    DWORD error = ERROR_SUCCESS;
    BY_HANDLE_FILE_INFORMATION named;
    if (!to_system_path(path, &wide, &error) || !file_identity(wide, &named)) return streams;
    streams.output = output_on_disk && same_identity(output, named);
    streams.error = error_on_disk && same_identity(error_stream, named);
    return streams;
  }

  std::unique_ptr<FileLock> lock_files(const std::vector<LockedPath>& files, bool wait, LockReport* report) override {
    // A lock file that the last run to hold it marked to go meanwhile is
    // left for a new one, and every byte taken again.
    for (int tries = 0;; ++tries) {
      bool moved = false;
      std::unique_ptr<FileLock> lock = try_to_lock_files(files, wait, report, &moved);
      if (!moved || tries == 100) return lock;
      *report = LockReport();
      // The run that marked it closes it.
      Sleep(10);
    }
  }

  // Windows has no links that the tool follows here beyond those that
  // CreateFileW follows: the directory of the file that `path` opens where
  // there is one, by its final path, else the directory as named. A named
  // pipe or a device is in no directory, and is not opened.
  std::unique_ptr<Directory> directory_of(const std::string& path, std::string* name,
                                          std::string* error_text) override {
    std::wstring given;
    DWORD error = ERROR_SUCCESS;
    if (!to_wide(path, &given, &error)) return refuse(error, error_text);
    if (opened_only_by_the_run(given)) return refuse(ERROR_INVALID_FUNCTION, error_text);
    OwnedHandle existing(CreateFileW(system_path(given).c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    Place place;
    bool placed = false;
    if (existing.valid() && GetFileType(existing.get()) == FILE_TYPE_DISK) {
      placed = place_of(existing.get(), given, &place, error_text);
    } else {
      placed = place_as_named(given, &place, error_text);
    }
    existing.reset();
    if (!placed) return nullptr;
    *name = place.name;
    return std::move(place.directory);
  }

  bool still_named(const File& file, const std::string& path) override {
    const auto* opened = dynamic_cast<const WindowsFile*>(&file);
    BY_HANDLE_FILE_INFORMATION held;
    if (opened == nullptr || !opened->on_disk()) return true;
    // An identity that cannot be read is none that is known to be the same.
    if (!GetFileInformationByHandle(opened->handle(), &held)) return false;
    std::wstring wide;
    DWORD error = ERROR_SUCCESS;
    BY_HANDLE_FILE_INFORMATION named;
    return to_system_path(path, &wide, &error) && file_identity(wide, &named) && same_identity(held, named);
  }

 private:
  // Takes the lock of each of `files` as lock_files() does; null, with
  // *moved, where a lock file was found to be going.
  std::unique_ptr<FileLock> try_to_lock_files(const std::vector<LockedPath>& files, bool wait, LockReport* report,
                                              bool* moved) {
    // Each byte once, in one order for every run (by directory, then byte),
    // so that two runs never each hold what the other waits for. Which
    // process holds a byte the system does not tell.
    auto lock = std::make_unique<WindowsFileLock>();
    std::vector<LockedByte> bytes;
    std::vector<BY_HANDLE_FILE_INFORMATION> directories;  // of lock->lock_files
    for (const LockedPath& file : files) {
      std::wstring wide;
      DWORD error = ERROR_SUCCESS;
      LockPlace place;
      BY_HANDLE_FILE_INFORMATION directory;
      if (!to_wide(file.path, &wide, &error) || !place_in_effect(wide, &place) ||
          !file_identity(place.directory, &directory)) {
        continue;
      }
      std::size_t index = 0;
      while (index < directories.size() && !same_identity(directories[index], directory)) ++index;
      if (index == directories.size()) {
        const std::wstring path =
            place.directory + L"\\" + std::wstring(LOCK_FILE_NAME, LOCK_FILE_NAME + sizeof LOCK_FILE_NAME - 1);
        OwnedHandle lock_file = open_lock_file(path);
        if (!lock_file.valid()) {
          // No one who may not write the directory can lock a file there,
          // and so no one is kept waiting by them; where no file can be
          // made, no run writes one there either.
          const DWORD reason = GetLastError();
          if (reason != ERROR_ACCESS_DENIED && reason != ERROR_WRITE_PROTECT && reason != ERROR_PATH_NOT_FOUND &&
              reason != ERROR_FILE_NOT_FOUND && reason != ERROR_DISK_FULL) {
            report->add_unlockable(place.shown_directory, system_text(reason));
          }
          continue;
        }
        // Held by every run that holds the file, so that the last knows it
        // is; one that is going is not the lock file any more.
        const bool present = lock_byte(lock_file.get(), PRESENCE_BYTE, 0);
        const bool going = is_going(lock_file.get());
        lock->lock_files.push_back(std::move(lock_file));
        lock->present.push_back(present);
        directories.push_back(directory);
        if (going) {
          *moved = true;
          return nullptr;
        }
      }
      bytes.push_back({directory, lock_byte_of(place.name), file.written, index, place.name, place.shown_directory});
    }
    const auto key = [](const LockedByte& byte) {
      return std::make_tuple(byte.directory_identity.dwVolumeSerialNumber, byte.directory_identity.nFileIndexHigh,
                             byte.directory_identity.nFileIndexLow, byte.offset);
    };
    // A byte that stands for two files is written where either is: the
    // written one sorts first, and stays.
    std::sort(bytes.begin(), bytes.end(), [&](const LockedByte& a, const LockedByte& b) {
      return std::tuple_cat(key(a), std::make_tuple(b.written)) < std::tuple_cat(key(b), std::make_tuple(a.written));
    });
    bytes.erase(std::unique(bytes.begin(), bytes.end(),
                            [&](const LockedByte& a, const LockedByte& b) { return key(a) == key(b); }),
                bytes.end());
    for (const LockedByte& byte : bytes) {
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(byte.offset);
      at.OffsetHigh = static_cast<DWORD>(byte.offset >> 32);
      const DWORD flags = (byte.written ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
      if (LockFileEx(lock->lock_files[byte.lock_file].get(), flags, 0, 1, 0, &at)) {
        lock->held.push_back(byte);
        if (!is_going(lock->lock_files[byte.lock_file].get())) continue;
        *moved = true;
        return nullptr;
      }
      const DWORD error = GetLastError();
      if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
        report->held_file = byte.name;
        report->lock_file = lock_file_named(byte.directory);
        return nullptr;
      }
      // A file system without locks.
      report->add_unlockable(byte.directory, system_text(error));
    }
    lock->register_with_the_handler();
    return lock;
  }

  // The lock file `path`, opened for reading, writing and, where this user
  // may, its removal, and made hidden where there is none. One that the
  // last run to hold it marked to go stays until its last handle closes,
  // and one that another program holds open without sharing it (a scanner,
  // a backup) is let go of soon: each is waited for, a little.
  static OwnedHandle open_lock_file(const std::wstring& path) {
    OwnedHandle lock_file;
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 50; ++attempt) {
      for (const DWORD access : {GENERIC_READ | GENERIC_WRITE | DELETE, DWORD{GENERIC_READ | GENERIC_WRITE}}) {
        lock_file.reset(
            CreateFileW(path.c_str(), access, SHARE_ALL, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr));
        error = GetLastError();
        if (lock_file.valid()) return lock_file;
        if (error != ERROR_ACCESS_DENIED) break;
      }
      if (error != ERROR_SHARING_VIOLATION &&
          (error != ERROR_ACCESS_DENIED || GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)) {
        break;
      }
      Sleep(10);
    }
    SetLastError(error);
    return lock_file;
  }

  // Refuses a name that reads as a file's but that the system maps to a
  // device ("aux.img" to AUX): the user means a file, and the device would
  // take the ROM's bytes (a serial port, a printer) or give none (NUL),
  // where a run that ends with 0 would seem to have written or read one.
  static bool refuse_device_file_name(const std::wstring& path, std::string* error_text) {
    const Device device = device_of(path);
    if (!device.as_file_name) return false;
    *error_text = device_name_text(to_utf8(device.name.data(), device.name.size()));
    return true;
  }
  // No file, and the reason in `*error_text`.
  static std::nullptr_t refuse(DWORD error, std::string* error_text) {
    *error_text = system_text(error);
    return nullptr;
  }
};

}  // namespace

FileSystem& system_file_system() {
  static WindowsFileSystem file_system;
  return file_system;
}

// ---- The process ----

namespace {

// Standard output or standard error where it is a character device: on a
// console, the UTF-8 that the tool writes is shown as UTF-16 through
// WriteConsoleW, so that every name reads right whatever the console's code
// page (which stays as it was); a UTF-8 sequence cut at the end of the
// buffer waits for the rest. Whether the device is a console, the first
// write tells: a console handle opened for writing only is one, though
// GetConsoleMode refuses it, and a device that WriteConsoleW refuses (the
// null device, a serial port) gets the bytes as written.
class ConsoleBuffer final : public std::streambuf {
 public:
  explicit ConsoleBuffer(HANDLE device) : device_(device) { setp(bytes_, bytes_ + sizeof bytes_); }

 protected:
  int_type overflow(int_type c) override {
    if (!write_whole_sequences()) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (pptr() == epptr()) return traits_type::eof();
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }

  int sync() override { return write_whole_sequences() ? 0 : -1; }

 private:
  enum class Device { untried, console, other };

  // How many of the `size` bytes end on a whole UTF-8 sequence: all but a
  // lead byte and the continuation bytes after it that are fewer than it
  // announces. Bytes that are no UTF-8 are shown as U+FFFD.
  static std::size_t whole_sequences(const char* bytes, std::size_t size) {
    for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
      const auto byte = static_cast<unsigned char>(bytes[size - back]);
      if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
      const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      return length > back ? size - back : size;
    }
    return size;
  }

  bool write_whole_sequences() {
    const auto size = static_cast<std::size_t>(pptr() - pbase());
    const std::size_t whole = device_is_ == Device::other ? size : whole_sequences(bytes_, size);
    if (whole > 0 && !(device_is_ == Device::other ? write_bytes(whole) : write_text(whole))) return false;
    std::memmove(bytes_, bytes_ + whole, size - whole);
    setp(bytes_, bytes_ + sizeof bytes_);
    pbump(static_cast<int>(size - whole));
    return true;
  }

  bool write_text(std::size_t size) {
    const int units =
        MultiByteToWideChar(CP_UTF8, 0, bytes_, static_cast<int>(size), text_, static_cast<int>(sizeof bytes_));
    if (units <= 0) return false;
    for (int done = 0; done < units;) {
      DWORD put = 0;
      if (!WriteConsoleW(device_, text_ + done, static_cast<DWORD>(units - done), &put, nullptr) || put == 0) {
        if (device_is_ != Device::untried) return false;
        device_is_ = Device::other;
        return write_bytes(size);
      }
      device_is_ = Device::console;
      done += static_cast<int>(put);
    }
    return true;
  }

  bool write_bytes(std::size_t size) {
    for (std::size_t done = 0; done < size;) {
      DWORD put = 0;
      if (!WriteFile(device_, bytes_ + done, static_cast<DWORD>(size - done), &put, nullptr) || put == 0) return false;
      done += put;
    }
    return true;
  }

  HANDLE device_;
  Device device_is_ = Device::untried;
  char bytes_[4096];
  wchar_t text_[4096];  // no more UTF-16 units than UTF-8 bytes
};

// Points `stream` at the character device that `which` is, where it is one
// (a console, or the null device); each line is written as it comes.
void show_on_console(std::ostream& stream, DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_CHAR) return;
  // Never freed: the stream may be flushed as the process ends.
  stream.rdbuf(new ConsoleBuffer(handle));
  stream.setf(std::ios::unitbuf);
}

// A standard stream that has no handle, or one that is null or invalid (a
// process started detached, or with the standard handles of a program that
// has no console), gets the null device: its descriptor, the system's
// standard handle, and the C runtime's FILE* where the C runtime can open it
// again (Wine's cannot, where it has no descriptor). The C runtime leaves
// such a stream on no descriptor, where every write fails; the iostreams
// write to the handle (show_on_console()), which then takes their lines.
void open_missing_standard_streams() {
  struct Standard {
    int descriptor;
    DWORD which;
    std::FILE* stream;
    const char* mode;
    int flags;
  };
  const Standard standard[] = {{0, STD_INPUT_HANDLE, stdin, "rb", _O_RDONLY},
                               {1, STD_OUTPUT_HANDLE, stdout, "wb", _O_WRONLY},
                               {2, STD_ERROR_HANDLE, stderr, "wb", _O_WRONLY}};
  for (const Standard& s : standard) {
    const intptr_t handle = _get_osfhandle(s.descriptor);
    if (handle != -1 && handle != -2 && _fileno(s.stream) == s.descriptor) continue;
    const int null = _open("NUL", s.flags | _O_BINARY);
    if (null < 0) continue;
    if (null != s.descriptor) {
      _dup2(null, s.descriptor);
      _close(null);
    }
    if (_fileno(s.stream) != s.descriptor) std::freopen("NUL", s.mode, s.stream);
    SetStdHandle(s.which, reinterpret_cast<HANDLE>(_get_osfhandle(s.descriptor)));
  }
}

// Whether the console was this process's alone when it started: a window
// that the system opened for it (started from Explorer), which closes as the
// process ends.
bool console_is_its_own = false;

}  // namespace

std::vector<std::string> start_process(int argc, char** argv) {
  Temporaries::instance().handle_ending_events();
  // The run's lines with nowhere to go are dropped, not failed.
  open_missing_standard_streams();
  DWORD process_ids[2];
  console_is_its_own = GetConsoleProcessList(process_ids, 2) == 1;
  // Lines end in a bare line feed, as on every system, in a file or a pipe;
  // a console is written in UTF-16.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  show_on_console(std::cout, STD_OUTPUT_HANDLE);
  show_on_console(std::cerr, STD_ERROR_HANDLE);

  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** const wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide != nullptr) {
    for (int i = 0; i < count; ++i) arguments.push_back(to_utf8(wide[i], std::wcslen(wide[i])));
    LocalFree(wide);
    return arguments;
  }
  // Only when the system cannot split its own line: the C runtime's argv.
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return arguments;
}

void finish_process() {
  if (!console_is_its_own) return;
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE || GetFileType(out) != FILE_TYPE_CHAR) return;
  const OwnedHandle console_input(CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!console_input.valid()) return;
  const HANDLE input = console_input.get();
  // Keys pressed during the run are no answer; Ctrl-C is a key like any
  // other here, which ends the wait and keeps the run's status.
  FlushConsoleInputBuffer(input);
  DWORD mode = 0;
  const bool has_mode = GetConsoleMode(input, &mode) != 0;
  if (has_mode) SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT));
  const std::wstring prompt(CLOSE_WINDOW_PROMPT, CLOSE_WINDOW_PROMPT + std::strlen(CLOSE_WINDOW_PROMPT));
  DWORD put = 0;
  // Where standard output is no console (the null device), no one would see it.
  if (WriteConsoleW(out, prompt.data(), static_cast<DWORD>(prompt.size()), &put, nullptr)) {
    INPUT_RECORD record;
    DWORD got = 0;
    while (ReadConsoleInputW(input, &record, 1, &got)) {
      if (got == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) break;
    }
  }
  if (has_mode) SetConsoleMode(input, mode);
}

unsigned usable_processors() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) return 1;
  unsigned count = 0;
  for (; process_mask != 0; process_mask &= process_mask - 1) ++count;
  return count > 0 ? count : 1;
}

// Console control events come on a thread of the system's own, so a worker
// needs nothing blocked.
bool start_worker_thread(std::function<void()> work, std::thread* thread) {
  try {
    *thread = std::thread(std::move(work));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace imgfsrom
