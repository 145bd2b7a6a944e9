// The system's side of the seam on Windows, on the wide API: files on
// handles, UTF-8 names turned into UTF-16 at the boundary, directories held
// open whose names are reached through the path they were opened by, lock
// files by byte-range locks, the console's events that end a run, and the
// command line taken in UTF-16 and split as the system splits it. NOMINMAX
// and WIN32_LEAN_AND_MEAN come from the build.
#include <windows.h>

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
#include <functional>
#include <iostream>
#include <streambuf>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "owned.h"
#include "platform.h"

namespace imgfsrom {
namespace {

// ReadFile and WriteFile take a 32-bit count.
constexpr std::size_t MAX_TRANSFER = std::size_t{1} << 30;

// ---- Error texts ----

// The tool's own code, in the range that Windows leaves to applications, for
// a directory where a file was wanted: CreateFileW says only "access denied".
constexpr DWORD ERROR_IS_A_DIRECTORY = 0x20000000 | EISDIR;

// The errors that the tool words as it does on POSIX, by the C runtime's
// text (the system's own message where `number` is 0, as for any other),
// and the kind of failure that each is, for what the tool does next: a
// missing drive or share reads as a missing file, but is none that a hint
// or a recovery could find.
struct KnownError {
  DWORD error;
  int number;
  Failure kind;
};
constexpr KnownError KNOWN_ERRORS[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT, Failure::no_such_file},
    {ERROR_PATH_NOT_FOUND, ENOENT, Failure::no_such_file},
    {ERROR_INVALID_DRIVE, ENOENT, Failure::other},
    {ERROR_BAD_NETPATH, ENOENT, Failure::other},
    {ERROR_BAD_NET_NAME, ENOENT, Failure::other},
    {ERROR_ACCESS_DENIED, EACCES, Failure::refused},
    {ERROR_WRITE_PROTECT, 0, Failure::refused},
    {ERROR_DISK_FULL, ENOSPC, Failure::no_room},
    {ERROR_HANDLE_DISK_FULL, ENOSPC, Failure::no_room},
    {ERROR_FILE_EXISTS, EEXIST, Failure::exists},
    {ERROR_ALREADY_EXISTS, EEXIST, Failure::exists},
    {ERROR_INVALID_PARAMETER, EINVAL, Failure::other},
    {ERROR_BROKEN_PIPE, EPIPE, Failure::other},
    {ERROR_NO_DATA, EPIPE, Failure::other},
    {ERROR_SEEK_ON_DEVICE, ESPIPE, Failure::other},
    {ERROR_IS_A_DIRECTORY, EISDIR, Failure::is_directory},
    {ERROR_NO_UNICODE_TRANSLATION, EILSEQ, Failure::other},
};

const KnownError* known_error(DWORD error) {
  for (const KnownError& known : KNOWN_ERRORS) {
    if (known.error == error) return &known;
  }
  return nullptr;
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

std::string to_utf8(const std::wstring& text) {
  return to_utf8(text.data(), text.size());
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
  return to_utf8(text);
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
  const KnownError* const known = known_error(error);
  return known != nullptr && known->number != 0 ? std::strerror(known->number) : system_message(error);
}

// The kind of failure that `error` is, and its text.
SystemError error_of(DWORD error) {
  const KnownError* const known = known_error(error);
  return {known != nullptr ? known->kind : Failure::other, system_text(error)};
}

// What a call that Windows cannot make at all fails with.
SystemError not_supported() {
  return {Failure::not_supported, system_text(ERROR_NOT_SUPPORTED)};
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

// The last component of `path`, in UTF-8.
std::string name_in(const std::wstring& path) {
  const std::size_t start = name_start(path);
  return to_utf8(path.data() + start, path.size() - start);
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

// A lock file that the run holds, by its handle, the bytes of it that the
// run holds but for its presence, and whether the run waits for a byte of
// it. The system takes the calls on a handle not opened for overlapped I/O
// one at a time, so that any other call on it would wait too; and while
// another run holds a byte, this run is not the last to hold the file.
struct HeldLockFile {
  HANDLE handle;
  std::vector<std::uint64_t> offsets;
  bool waiting = false;
};

// The temporary files of the outputs being written, which the console
// control handler removes first, and the lock files that it then lets go
// of, but for one that the run waits on. It runs on a thread of its own
// while the tool goes on, and waits while the ending events are held. It
// prints nothing: a file still open goes once the process has ended.
class Temporaries {
 public:
  static Temporaries& instance() {
    // Never destroyed: the handler may run while the process ends.
    static Temporaries* const temporaries = new Temporaries;
    return *temporaries;
  }

  // From the start of the run, so that an event ends it the same way while
  // it waits for another run or before its first temporary file exists. The
  // system gives a console process the logoff and shutdown events only while
  // it has loaded neither user32 nor gdi32, so the tool imports neither, nor
  // shell32, which loads user32: it splits its own command line
  // (split_command_line()), and loads user32 only once its work is done
  // (finish_process()).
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

  // A lock file that the handler lets go of and removes where no other run
  // holds it, by the bytes that `*held` says as it runs.
  void add_lock_file(HeldLockFile* held) {
    AcquireSRWLockExclusive(&lock_);
    lock_files_.push_back(held);
    ReleaseSRWLockExclusive(&lock_);
  }

  void remove_lock_file(HeldLockFile* held) {
    AcquireSRWLockExclusive(&lock_);
    lock_files_.erase(std::remove(lock_files_.begin(), lock_files_.end(), held), lock_files_.end());
    ReleaseSRWLockExclusive(&lock_);
  }

  // Makes `change` to what a lock file holds while the handler does not
  // read it.
  void change_lock_file(const std::function<void()>& change) {
    AcquireSRWLockExclusive(&lock_);
    change();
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
  // goes once the process has ended), every lock file is let go of, and the
  // process ends.
  static BOOL WINAPI remove_all_and_end(DWORD) {
    Temporaries& temporaries = instance();
    AcquireSRWLockExclusive(&temporaries.lock_);
    while (temporaries.held_ > 0) SleepConditionVariableSRW(&temporaries.released_, &temporaries.lock_, INFINITE, 0);
    temporaries.ending_ = true;
    for (const auto& path : temporaries.paths_) DeleteFileW(path.c_str());
    for (const HeldLockFile* held : temporaries.lock_files_) {
      if (!held->waiting) let_go_of_lock_file(held->handle, held->offsets);
    }
    ReleaseSRWLockExclusive(&temporaries.lock_);
    // A run ended by any of them says so in its exit code, as the system's
    // own handler does for Ctrl-C on Windows (Wine's ends the process with
    // 0, the code of a run that put its files in place, and so would a
    // closed console's ending).
    ExitProcess(STATUS_CONTROL_C_EXIT);
  }

  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE released_ = CONDITION_VARIABLE_INIT;
  std::vector<std::wstring> paths_;
  std::vector<HeldLockFile*> lock_files_;
  int held_ = 0;
  bool ending_ = false;
};

// A temporary file, by its full path, that the handler removes until this
// is destroyed.
class WindowsEndingRemoval final : public EndingRemoval {
 public:
  explicit WindowsEndingRemoval(std::wstring path) : path_(std::move(path)) { Temporaries::instance().add(path_); }
  ~WindowsEndingRemoval() override { Temporaries::instance().remove(path_); }
  WindowsEndingRemoval(const WindowsEndingRemoval&) = delete;
  WindowsEndingRemoval& operator=(const WindowsEndingRemoval&) = delete;
  // The handler says nothing of a file either way.
  void whole() override {}

 private:
  std::wstring path_;
};

}  // namespace

void hold_ending_signals() {
  Temporaries::instance().hold();
}

void release_ending_signals() {
  Temporaries::instance().release();
}

std::uint64_t new_random_number() {
  static volatile LONG64 counter = 0;
  const auto count = static_cast<std::uint64_t>(InterlockedIncrement64(&counter));
  return count * 0x9E3779B97F4A7C15u ^ (std::uint64_t{GetCurrentProcessId()} << 20) ^ GetTickCount64();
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

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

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
  facts.identity = identity_of_information(information);
  facts.links = information.nNumberOfLinks;
  facts.size = std::uint64_t{information.nFileSizeHigh} << 32 | information.nFileSizeLow;
  // FILETIME counts 100 ns from 1601.
  const std::uint64_t ticks =
      std::uint64_t{information.ftLastWriteTime.dwHighDateTime} << 32 | information.ftLastWriteTime.dwLowDateTime;
  facts.modified = (static_cast<std::int64_t>(ticks) - 116444736000000000) * 100;
  return facts;
}

// A file on a handle. Reads end at `limit`, the size it had when opened. A
// new file takes no rights here (the defaults of take_rights_of() and
// take_rights_again()): ReplaceFileW gives a replaced file's successor the
// old one's ACL, owner, attributes and alternate data streams, and a new
// file has the rights that its directory passes on to any new file.
class WindowsFile final : public File {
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
    // Short of the size taken at open, the end is a file that shrank, which
    // the reader of it is to tell.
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

  // Only a file on the disk that is no directory is regular, whatever
  // reparse point it carries (a deduplicated file, a cloud placeholder),
  // and has an identity: its volume's serial number and its file index.
  bool facts(FileFacts* facts) const override {
    *facts = {};
    SetLastError(NO_ERROR);
    const DWORD type = GetFileType(handle());
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return fail(GetLastError());
    if (type != FILE_TYPE_DISK) {
      facts->exists = true;
      return true;
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle(), &information)) return fail(GetLastError());
    *facts = facts_of_information(information);
    facts->regular = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    return true;
  }

  std::unique_ptr<File> read_again() override {
    if (type_ != FILE_TYPE_DISK) return nullptr;
    // A handle of its own, with its own file pointer.
    OwnedHandle copy(ReOpenFile(handle(), GENERIC_READ, SHARE_ALL, 0));
    LARGE_INTEGER size;
    if (!copy.valid() || !GetFileSizeEx(copy.get(), &size)) return nullptr;
    return std::make_unique<WindowsFile>(std::move(copy), FILE_TYPE_DISK, static_cast<std::uint64_t>(size.QuadPart));
  }

  // For the place of the file held open.
  HANDLE handle() const { return handle_.get(); }

 private:
  bool fail(DWORD error) const {
    error_text_ = system_text(error);
    return false;
  }

  OwnedHandle handle_;
  DWORD type_;
  std::uint64_t limit_;
  std::uint64_t position_ = 0;
  mutable std::string error_text_;  // facts() may fail too
};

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

// The identity of an existing file or directory, through its links; none
// where there is none, and where opened_only_by_the_run(), which is never
// opened.
FileIdentity file_identity(const std::wstring& path) {
  if (opened_only_by_the_run(path)) return {};
  const OwnedHandle handle(
      CreateFileW(path.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION information;
  return handle.valid() && GetFileInformationByHandle(handle.get(), &information) ? identity_of_information(information)
                                                                                  : FileIdentity();
}

// ---- Directories ----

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
// Messages name a file in it by `shown_prefix`, the directory as its path
// spelled it, with the separator after it ("sub\", "C:\dir\", "C:"; empty
// for the current directory), and the name.
class WindowsDirectory final : public Directory {
 public:
  WindowsDirectory(OwnedHandle handle, std::wstring path, std::string shown_prefix)
      : handle_(std::move(handle)), path_(std::move(path)), shown_prefix_(std::move(shown_prefix)) {}
  WindowsDirectory(const WindowsDirectory&) = delete;
  WindowsDirectory& operator=(const WindowsDirectory&) = delete;

  FileIdentity identity() const override {
    BY_HANDLE_FILE_INFORMATION information;
    return GetFileInformationByHandle(handle_.get(), &information) ? identity_of_information(information)
                                                                   : FileIdentity();
  }

  // As the path spelled it, but for the separator after it, which a root
  // keeps ("C:\", "\"); "C:." for the current directory of a drive.
  std::string shown_directory() const override {
    const std::size_t size = shown_prefix_.size();
    if (size == 0) return ".";
    if (size == 2 && shown_prefix_[1] == ':') return shown_prefix_ + ".";
    const bool separated = shown_prefix_.back() == '\\' || shown_prefix_.back() == '/';
    const bool root = size == 1 || shown_prefix_[size - 2] == ':' || shown_prefix_ == "\\\\";
    return separated && !root ? shown_prefix_.substr(0, size - 1) : shown_prefix_;
  }
  std::string shown(const std::string& name) const override { return shown_prefix_ + name; }
  // Asked of the volume the first time it is needed: a directory opened
  // for its lock never needs it.
  std::size_t longest_name() const override {
    if (longest_ == 0) longest_ = longest_name_on_volume_of(system_path(path_));
    return longest_;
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
    if (path.empty()) return no_file(ERROR_INVALID_NAME);
    OwnedHandle handle(CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    DWORD error = handle.valid() ? ERROR_SUCCESS : open_error(path, GetLastError());
    if (error == ERROR_SUCCESS && !facts_of_handle(handle.get(), facts)) error = GetLastError();
    if (error != ERROR_SUCCESS) {
      handle.reset();
      facts->exists = error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
      return no_file(error);
    }
    return std::make_unique<WindowsFile>(std::move(handle), FILE_TYPE_DISK, facts->regular ? facts->size : 0);
  }

  // A record is written only, and shared with no one while it is; a new
  // file beside a target is read back too, and may be read and renamed or
  // removed meanwhile, but by no one written.
  std::unique_ptr<File> create_file(const std::string& name, NewFile how) override {
    const std::wstring path = path_of(name);
    if (path.empty()) return no_file(ERROR_INVALID_NAME);
    const bool record = how == NewFile::record;
    OwnedHandle handle(CreateFileW(path.c_str(), record ? GENERIC_WRITE : GENERIC_READ | GENERIC_WRITE,
                                   record ? 0 : FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid()) return no_file(open_error(path, GetLastError()));
    return std::make_unique<WindowsFile>(std::move(handle), FILE_TYPE_DISK, record ? 0 : UNKNOWN_SIZE);
  }

  // A second name of the old file is not needed: replace() keeps it.
  bool link(const std::string& from, const std::string& to) override {
    (void)from, (void)to;
    error_ = not_supported();
    return false;
  }

  bool rename(const std::string& from, const std::string& to, Renaming how) override {
    const std::wstring from_path = path_of(from);
    const std::wstring to_path = path_of(to);
    if (from_path.empty() || to_path.empty()) return fail(ERROR_INVALID_NAME);
    if (how == Renaming::exchanging) {
      error_ = not_supported();
      return false;
    }
    if (how == Renaming::not_replacing) {
      return retried_while_held(
                 [&] { return MoveFileExW(from_path.c_str(), to_path.c_str(), MOVEFILE_WRITE_THROUGH); }) ||
             fail(open_error(to_path, GetLastError()));
    }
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

  // Where the old file left the target's name and the new one could not
  // take it (ERROR_UNABLE_TO_MOVE_REPLACEMENT_2), the old one stays where it
  // is kept: the caller sees what the names hold, and puts it back.
  bool replace(const std::string& from, const std::string& to, const std::string& kept) override {
    const std::wstring from_path = path_of(from);
    const std::wstring to_path = path_of(to);
    const std::wstring kept_path = path_of(kept);
    if (from_path.empty() || to_path.empty() || kept_path.empty()) return fail(ERROR_INVALID_NAME);
    return retried_while_held([&] {
             return ReplaceFileW(to_path.c_str(), from_path.c_str(), kept_path.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS,
                                 nullptr, nullptr);
           }) ||
           fail(open_error(to_path, GetLastError()));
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

  std::unique_ptr<LockFile> open_lock_file(const std::string& name, bool shared) override;

  // The handler of the ending events prints nothing, so the lines are not
  // kept.
  std::unique_ptr<EndingRemoval> remove_when_ending(const std::string& name, const std::string& left_unfinished,
                                                    const std::string& left_whole) override {
    (void)left_unfinished, (void)left_whole;
    const std::wstring path = path_of(name);
    if (path.empty()) return nullptr;
    return std::make_unique<WindowsEndingRemoval>(path);
  }

  const SystemError& error() const override { return error_; }

 private:
  // The path by which the system reaches `name` in it; empty for a name that
  // is no UTF-8.
  std::wstring path_of(const std::string& name) const {
    std::wstring wide;
    DWORD error = ERROR_SUCCESS;
    return to_wide(name, &wide, &error) ? system_path(joined(path_, wide)) : std::wstring();
  }

  bool fail(DWORD error) {
    error_ = error_of(error);
    return false;
  }
  std::nullptr_t no_file(DWORD error) {
    fail(error);
    return nullptr;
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
    const std::wstring from = system_path(joined(path_, wide));
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::wstring beside;
      if (!to_wide(name_beside(*this, name, PARTIAL_OUTPUT_MARK), &beside, &error)) return false;
      *aside = system_path(joined(path_, beside));
      if (MoveFileExW(from.c_str(), aside->c_str(), MOVEFILE_WRITE_THROUGH)) return true;
      if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) return false;
    }
    return false;
  }

  OwnedHandle handle_;
  std::wstring path_;  // as it was opened, in UTF-16
  std::string shown_prefix_;
  mutable std::size_t longest_ = 0;
  SystemError error_;
};

// Opens the directory `path` (UTF-16, as given), which messages name by
// `shown_prefix` before a name; null, with the reason in `*error`, where it
// cannot be opened or is no directory.
std::unique_ptr<WindowsDirectory> open_directory(const std::wstring& path, std::string shown_prefix,
                                                 SystemError* error) {
  const std::wstring system = system_path(path);
  OwnedHandle handle(CreateFileW(system.c_str(), FILE_LIST_DIRECTORY, SHARE_ALL, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) {
    *error = error_of(GetLastError());
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION information;
  DWORD failure = ERROR_SUCCESS;
  if (!GetFileInformationByHandle(handle.get(), &information)) {
    failure = GetLastError();
  } else if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    failure = ERROR_DIRECTORY;
  }
  if (failure != ERROR_SUCCESS) {
    handle.reset();
    *error = error_of(failure);
    return nullptr;
  }
  return std::make_unique<WindowsDirectory>(std::move(handle), path, std::move(shown_prefix));
}

// The directory that holds `path` (UTF-16, as given) as named, and the name
// there; messages name the directory as `path` does.
bool place_as_named(const std::wstring& path, Place* place, SystemError* error) {
  const std::size_t start = name_start(path);
  const std::wstring name = path.substr(start);
  if (name.empty() || name == L"." || name == L"..") {
    *error = error_of(ERROR_IS_A_DIRECTORY);
    return false;
  }
  place->directory = open_directory(directory_as_named(path), to_utf8(path.data(), start), error);
  place->name = to_utf8(name);
  return place->directory != nullptr;
}

// The directory and name of the file open as `handle`, which `path` (UTF-16,
// as given) reached: from the file's final path where the system tells it,
// else as named. Messages name the directory as `path` does where that is
// the one, else by its full path (a link to a file elsewhere). Where
// `checked`, the name found has to hold that very file, else the file was
// moved (Failure::moved).
bool place_of_handle(HANDLE handle, const std::wstring& path, bool checked, Place* place, SystemError* error) {
  const std::wstring final_path = final_path_of(handle);
  BY_HANDLE_FILE_INFORMATION opened;
  if (final_path.empty() || !GetFileInformationByHandle(handle, &opened)) return place_as_named(path, place, error);
  const std::wstring directory = directory_as_named(final_path);
  const FileIdentity as_named = file_identity(system_path(directory_as_named(path)));
  const bool same = as_named.known() && as_named == file_identity(system_path(directory));
  const std::wstring shown = same ? path.substr(0, name_start(path)) : joined(directory, L"");
  std::unique_ptr<WindowsDirectory> opened_directory = open_directory(directory, to_utf8(shown), error);
  if (!opened_directory) return false;
  const std::string name = name_in(final_path);
  FileFacts named;
  if (checked && (!opened_directory->facts_of(name, &named) || named.identity != identity_of_information(opened))) {
    *error = {Failure::moved, {}};
    return false;
  }
  place->directory = std::move(opened_directory);
  place->name = name;
  return true;
}

// ---- Lock files ----

// A lock file held open by a handle of its own, which holds its locks
// whatever other handles of the file do, with its presence byte held
// shared where the file system has locks. The handler of the ending events
// lets go of it as release() does, with the bytes that it holds then.
class WindowsLockFile final : public LockFile {
 public:
  WindowsLockFile(OwnedHandle handle, bool present) : handle_(std::move(handle)), present_(present) {
    held_.handle = handle_.get();
    if (present_) Temporaries::instance().add_lock_file(&held_);
  }
  ~WindowsLockFile() override {
    const std::vector<std::uint64_t> offsets = held_.offsets;
    release(offsets);
  }
  WindowsLockFile(const WindowsLockFile&) = delete;
  WindowsLockFile& operator=(const WindowsLockFile&) = delete;

  bool lock(std::uint64_t offset, bool exclusive, bool wait) override {
    const DWORD flags = (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    Temporaries& temporaries = Temporaries::instance();
    if (wait) temporaries.change_lock_file([&] { held_.waiting = true; });
    const bool locked = lock_byte(handle_.get(), offset, flags);
    const DWORD error = GetLastError();
    temporaries.change_lock_file([&] {
      held_.waiting = false;
      if (locked) held_.offsets.push_back(offset);
    });
    if (locked) return true;
    // Else a file system without locks.
    const bool held = error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING;
    error_ = {held ? Failure::held : Failure::no_locks, system_text(error)};
    return false;
  }

  // Which process holds a byte Windows does not tell.
  long holder() const override { return 0; }

  bool still_named() override { return !is_going(handle_.get()); }

  // Its presence goes with the last byte that it holds.
  void release(const std::vector<std::uint64_t>& offsets) override {
    Temporaries::instance().change_lock_file([&] {
      for (const std::uint64_t offset : offsets) {
        const auto found = std::find(held_.offsets.begin(), held_.offsets.end(), offset);
        if (found != held_.offsets.end()) held_.offsets.erase(found);
      }
    });
    if (!held_.offsets.empty() || !present_) {
      for (const std::uint64_t offset : offsets) unlock_byte(handle_.get(), offset);
      return;
    }
    present_ = false;
    Temporaries::instance().remove_lock_file(&held_);
    let_go_of_lock_file(handle_.get(), offsets);
  }

  const SystemError& error() const override { return error_; }

 private:
  OwnedHandle handle_;  // closed once its bytes are let go of
  bool present_;        // the run holds its presence byte
  HeldLockFile held_;
  SystemError error_;
};

// The lock file `path`, opened for reading, writing and, where this user
// may, its removal, and made hidden where there is none. One that the last
// run to hold it marked to go stays until its last handle closes, and one
// that another program holds open without sharing it (a scanner, a backup)
// is let go of soon: each is waited for, a little.
OwnedHandle open_lock_handle(const std::wstring& path) {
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

// A new lock file takes the rights that its directory passes on, shared or
// not: Windows has no directory where others may make names but not remove
// the user's.
std::unique_ptr<LockFile> WindowsDirectory::open_lock_file(const std::string& name, bool shared) {
  (void)shared;
  const std::wstring path = path_of(name);
  if (path.empty()) return no_file(ERROR_INVALID_NAME);
  OwnedHandle handle = open_lock_handle(path);
  if (!handle.valid()) return no_file(GetLastError());
  // Held by every run that holds the file, so that the last knows it is.
  const bool present = lock_byte(handle.get(), PRESENCE_BYTE, 0);
  return std::make_unique<WindowsLockFile>(std::move(handle), present);
}

// ---- The file system ----

// The identity of the file that the standard stream `which` goes to, where
// that is a file on the disk.
FileIdentity disk_file_of(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  BY_HANDLE_FILE_INFORMATION information;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK &&
                 GetFileInformationByHandle(handle, &information)
             ? identity_of_information(information)
             : FileIdentity();
}

class WindowsFileSystem final : public FileSystem {
 public:
  std::unique_ptr<File> open_for_reading(const std::string& path, std::uint64_t* size, SystemError* error) override {
    std::wstring wide;
    DWORD failure = ERROR_SUCCESS;
    if (!to_system_path(path, &wide, &failure)) return refuse(failure, error);
    if (refuse_device_file_name(wide, error)) return nullptr;
    OwnedHandle handle(
        CreateFileW(wide.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid()) return refuse(open_error(wide, GetLastError()), error);
    auto close_on_failure = [&](DWORD reason) {
      handle.reset();
      return refuse(reason, error);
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

  // A device or a named pipe comes back open for writing, to be written in
  // place. A file on the disk is opened for writing only to tell that it may
  // be written, without a change; what comes back holds it for its
  // deletion, the very file opened, so that a program that holds it open
  // without delete sharing (an editor, a scanner), which would stop its
  // replacement at the very end, is found now, before anything is written,
  // and held off until the File goes.
  std::unique_ptr<File> open_for_writing(const std::string& path, SystemError* error) override {
    std::wstring given;
    if (!given_path(path, &given, error)) return nullptr;
    if (refuse_device_file_name(given, error)) return nullptr;
    const std::wstring target = system_path(given);
    OwnedHandle existing(
        CreateFileW(target.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!existing.valid()) return refuse(open_error(target, GetLastError()), error);
    const DWORD type = GetFileType(existing.get());
    if (type != FILE_TYPE_DISK) return std::make_unique<WindowsFile>(std::move(existing), type, UNKNOWN_SIZE);
    BY_HANDLE_FILE_INFORMATION information;
    DWORD failure = GetFileInformationByHandle(existing.get(), &information) ? ERROR_SUCCESS : GetLastError();
    if (failure == ERROR_SUCCESS && (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      failure = ERROR_IS_A_DIRECTORY;
    } else if (failure == ERROR_SUCCESS && (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
      // Windows refuses to write a read-only file, which a rename would
      // replace all the same (and so would Wine for a user whom Unix lets
      // write anything).
      failure = ERROR_ACCESS_DENIED;
    }
    OwnedHandle guard;
    if (failure == ERROR_SUCCESS) {
      guard.reset(ReOpenFile(existing.get(), DELETE | FILE_READ_ATTRIBUTES, SHARE_ALL, 0));
      if (!guard.valid()) failure = GetLastError();
    }
    existing.reset();
    if (failure != ERROR_SUCCESS) return refuse(failure, error);
    return std::make_unique<WindowsFile>(std::move(guard), FILE_TYPE_DISK, UNKNOWN_SIZE);
  }

  // Windows has no links that the tool makes a file through: a new target
  // is made in its directory as named.
  std::unique_ptr<File> create_through_link(const std::string& path, SystemError* error) override {
    (void)path;
    *error = not_supported();
    return nullptr;
  }

  // Only this file system's files come here.
  bool place_of(const File& opened, const std::string& path, Place* place, SystemError* error) override {
    std::wstring given;
    if (!given_path(path, &given, error)) return false;
    return place_of_handle(static_cast<const WindowsFile&>(opened).handle(), given, true, place, error);
  }

  bool place_as_named(const std::string& path, Place* place, SystemError* error) override {
    std::wstring given;
    if (!given_path(path, &given, error)) return false;
    return imgfsrom::place_as_named(given, place, error);
  }

  // An existing file is where the system says its links lead (its final
  // path), else it is in its directory as named. A named pipe or a device
  // is read or written in place, needs no lock and is in no directory
  // (Failure::not_supported), and is not opened.
  bool locate(const std::string& path, Place* place, SystemError* error) override {
    std::wstring given;
    if (!given_path(path, &given, error)) return false;
    if (opened_only_by_the_run(given)) {
      *error = not_supported();
      return false;
    }
    OwnedHandle handle(CreateFileW(system_path(given).c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!handle.valid()) return imgfsrom::place_as_named(given, place, error);
    if (GetFileType(handle.get()) != FILE_TYPE_DISK) {
      *error = not_supported();
      return false;
    }
    return place_of_handle(handle.get(), given, false, place, error);
  }

  bool same_file(const std::string& a, const std::string& b) override {
    std::wstring first_path;
    std::wstring second_path;
    DWORD error = ERROR_SUCCESS;
    if (!to_system_path(a, &first_path, &error) || !to_system_path(b, &second_path, &error)) return false;
    const FileIdentity first = file_identity(first_path);
    return first.known() && first == file_identity(second_path);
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
    const FileIdentity output = disk_file_of(STD_OUTPUT_HANDLE);
    const FileIdentity error_stream = disk_file_of(STD_ERROR_HANDLE);
    if (!output.known() && !error_stream.known()) return streams;
    std::wstring wide;
    DWORD error = ERROR_SUCCESS;
    if (!to_system_path(path, &wide, &error)) return streams;
    const FileIdentity named = file_identity(wide);
    streams.output = named.known() && output == named;
    streams.error = named.known() && error_stream == named;
    return streams;
  }

  // Windows has no directory where others may make names but not remove
  // the user's, which a lock file would have to be kept out of.
  Directory* private_directory() override { return nullptr; }

 private:
  // Refuses a name that reads as a file's but that the system maps to a
  // device ("aux.img" to AUX): the user means a file, and the device would
  // take the ROM's bytes (a serial port, a printer) or give none (NUL),
  // where a run that ends with 0 would seem to have written or read one.
  // The text is the device's name.
  static bool refuse_device_file_name(const std::wstring& path, SystemError* error) {
    const Device device = device_of(path);
    if (!device.as_file_name) return false;
    *error = {Failure::device_name, to_utf8(device.name)};
    return true;
  }
  // No file, and the reason in `*error`.
  static std::nullptr_t refuse(DWORD failure, SystemError* error) {
    *error = error_of(failure);
    return nullptr;
  }
  // `path` as the user gave it, in UTF-16; false, with *error, where it is
  // no UTF-8.
  static bool given_path(const std::string& path, std::wstring* given, SystemError* error) {
    DWORD failure = ERROR_SUCCESS;
    if (to_wide(path, given, &failure)) return true;
    *error = error_of(failure);
    return false;
  }
};

}  // namespace

FileSystem& system_file_system() {
  static WindowsFileSystem file_system;
  return file_system;
}

std::string path_in(const std::string& directory, const std::string& name) {
  const char last = directory.empty() ? '\\' : directory.back();
  return directory + (last == '\\' || last == '/' || last == ':' ? "" : "\\") + name;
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

// Whether the console was this process's alone when it started: one that
// the system made for it as it started (from Explorer, or by a program that
// asked for a new console, with a window or without), which goes as the
// process ends.
bool console_is_its_own = false;

bool is_blank(wchar_t c) {
  return c == L' ' || c == L'\t';
}

// The path of this process's executable; empty where the system does not
// tell it.
std::wstring executable_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (size == 0) return {};
    if (size < path.size()) {
      path.resize(size);
      return path;
    }
    // Cut short: the longest path that the system takes is 32767 units.
    if (path.size() > 32768) return {};
    path.resize(path.size() * 2);
  }
}

// The arguments of the command line `line`, as CommandLineToArgvW splits it
// (shell32, which the tool does not import: handle_ending_events()).
// Argument 0, the program, runs from a quote to the next quote, else to the
// first space or tab, every character as it stands; where the line begins
// with a space or a tab, it is empty. After it, spaces and tabs outside a
// quoted part separate the arguments, and within an argument:
// - 2n backslashes before a quote stand for n backslashes, and the quote
//   begins or ends a quoted part;
// - 2n + 1 backslashes before a quote stand for n backslashes and a quote
//   of the argument's own;
// - backslashes before anything else stand as they are;
// - two quotes within a quoted part stand for a quote of the argument's
//   own, and end the part (where the C runtime of Visual C++ 2008 and later
//   stays in it).
// An empty line is the program alone, by its path (empty where the system
// does not tell it).
std::vector<std::wstring> split_command_line(const std::wstring& line) {
  std::vector<std::wstring> arguments;
  if (line.empty()) {
    arguments.push_back(executable_path());
    return arguments;
  }
  std::size_t at = 0;
  if (line[0] == L'"') {
    const std::size_t end = line.find(L'"', 1);
    arguments.push_back(line.substr(1, end == std::wstring::npos ? std::wstring::npos : end - 1));
    at = end == std::wstring::npos ? line.size() : end + 1;
  } else {
    while (at < line.size() && !is_blank(line[at])) ++at;
    arguments.push_back(line.substr(0, at));
  }
  for (;;) {
    while (at < line.size() && is_blank(line[at])) ++at;
    if (at == line.size()) return arguments;
    std::wstring argument;
    bool quoted = false;
    while (at < line.size() && (quoted || !is_blank(line[at]))) {
      if (line[at] == L'\\') {
        const std::size_t first = at;
        while (at < line.size() && line[at] == L'\\') ++at;
        const std::size_t backslashes = at - first;
        if (at == line.size() || line[at] != L'"') {
          argument.append(backslashes, L'\\');
          continue;
        }
        argument.append(backslashes / 2, L'\\');
        if (backslashes % 2 == 1) {
          argument += L'"';
          ++at;
        }
        // Else the quote begins or ends a quoted part, below.
        continue;
      }
      if (line[at] == L'"') {
        ++at;
        if (quoted && at < line.size() && line[at] == L'"') {
          argument += L'"';
          ++at;
        }
        quoted = !quoted;
        continue;
      }
      argument += line[at++];
    }
    arguments.push_back(std::move(argument));
  }
}

// Whether someone can see the console's window, to read the run's lines
// there and press a key: a console made without a window (CREATE_NO_WINDOW,
// as a front end that shows no console starts the tool) has none, or none
// that is shown, and one whose window the starting program asked hidden
// (STARTF_USESHOWWINDOW with SW_HIDE), or that is hidden now, shows nothing.
// user32, which tells the last, is loaded only here, once the run's work is
// done: from then on the process gets no logoff or shutdown event, and has
// no file left for one to remove. Where user32 cannot tell, the window is
// taken as seen.
bool console_window_is_seen() {
  const HWND window = GetConsoleWindow();
  if (window == nullptr) return false;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  GetStartupInfoW(&startup);
  if ((startup.dwFlags & STARTF_USESHOWWINDOW) != 0 && startup.wShowWindow == SW_HIDE) return false;
  const HMODULE user = LoadLibraryW(L"user32.dll");
  if (user == nullptr) return true;
  using IsWindowVisibleCall = BOOL(WINAPI*)(HWND);
  const auto is_window_visible =
      reinterpret_cast<IsWindowVisibleCall>(reinterpret_cast<void*>(GetProcAddress(user, "IsWindowVisible")));
  return is_window_visible == nullptr || is_window_visible(window) != FALSE;
}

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

  const wchar_t* const line = GetCommandLineW();
  const bool empty_line = line == nullptr || *line == L'\0';
  std::vector<std::string> arguments;
  for (const std::wstring& argument : split_command_line(empty_line ? L"" : line)) {
    arguments.push_back(to_utf8(argument));
  }
  // The C runtime's argv, in the ANSI code page, only for the program of an
  // empty line where the system does not tell the executable's path.
  if (empty_line && arguments[0].empty() && argc > 0 && argv[0] != nullptr) {
    const std::string program = argv[0];
    const int length = static_cast<int>(std::min<std::size_t>(program.size(), INT_MAX));
    const int size = MultiByteToWideChar(CP_ACP, 0, program.data(), length, nullptr, 0);
    if (size > 0) {
      std::wstring wide(static_cast<std::size_t>(size), L'\0');
      MultiByteToWideChar(CP_ACP, 0, program.data(), length, wide.data(), size);
      arguments[0] = to_utf8(wide);
    }
  }
  return arguments;
}

void finish_process() {
  if (!console_is_its_own) return;
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE || GetFileType(out) != FILE_TYPE_CHAR) return;
  // Asked last, as it loads user32.
  if (!console_window_is_seen()) return;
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

// A console, which show_on_console() writes in UTF-16 and where a carriage
// return redraws a line in place. A handle of one opened for writing only,
// which GetConsoleMode refuses, is taken for no console here: the run then
// shows no progress, and its lines are as they would be anyway.
bool standard_error_is_terminal() {
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  return err != nullptr && err != INVALID_HANDLE_VALUE && GetFileType(err) == FILE_TYPE_CHAR &&
         GetConsoleMode(err, &mode) != 0;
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
