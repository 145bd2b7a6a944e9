// The platform layer on Windows, on the wide API: files on handles, UTF-8
// names turned into UTF-16 at the boundary, outputs written beside their
// target and renamed over it, and the command line taken in UTF-16.
// NOMINMAX and WIN32_LEAN_AND_MEAN come from the build.
#include <windows.h>

#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "platform.h"

namespace imgfsrom {
namespace {

// ReadFile and WriteFile take a 32-bit count.
constexpr std::size_t MAX_TRANSFER = std::size_t{1} << 30;

// The mark in UTF-16; it is ASCII.
const std::wstring PARTIAL_SUFFIX(PARTIAL_OUTPUT_MARK, PARTIAL_OUTPUT_MARK + sizeof PARTIAL_OUTPUT_MARK - 1);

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
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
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

std::string error_text_for(DWORD error) {
  const int number = errno_for(error);
  return number != 0 ? std::strerror(number) : system_message(error);
}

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

bool is_directory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// What a failed CreateFileW of `path` says: a directory, which it refuses as
// access denied, is named as one.
DWORD open_error(const std::wstring& path, DWORD error) {
  return error == ERROR_ACCESS_DENIED && is_directory(path) ? ERROR_IS_A_DIRECTORY : error;
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The volume serial number and file index of an existing file or directory.
bool file_identity(const std::wstring& path, BY_HANDLE_FILE_INFORMATION* identity) {
  const HANDLE handle =
      CreateFileW(path.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool known = GetFileInformationByHandle(handle, identity) != 0;
  CloseHandle(handle);
  return known;
}

bool same_identity(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// The temporary files of the outputs not yet committed, for the console
// control handler to remove: it runs on a thread of its own while the tool
// goes on.
class Temporaries {
 public:
  static Temporaries& instance() {
    // Never destroyed: the handler may run while the process ends.
    static Temporaries* const temporaries = new Temporaries;
    return *temporaries;
  }

  void add(const std::wstring& path) {
    AcquireSRWLockExclusive(&lock_);
    if (!handler_set_) handler_set_ = SetConsoleCtrlHandler(remove_all_and_end, TRUE) != 0;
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

 private:
  Temporaries() = default;

  // Ctrl-C, Ctrl-Break, a closed console, a logoff or a shutdown: every
  // temporary file goes (one still open goes once the process has ended),
  // and the system's default handler then ends the process.
  static BOOL WINAPI remove_all_and_end(DWORD) {
    Temporaries& temporaries = instance();
    AcquireSRWLockExclusive(&temporaries.lock_);
    temporaries.ending_ = true;
    for (const auto& path : temporaries.paths_) DeleteFileW(path.c_str());
    ReleaseSRWLockExclusive(&temporaries.lock_);
    return FALSE;
  }

  SRWLOCK lock_ = SRWLOCK_INIT;
  std::vector<std::wstring> paths_;
  bool handler_set_ = false;
  bool ending_ = false;
};

// A file on a handle. Reads stop at `limit`, the size it had when opened.
class HandleFile : public OutputFile {
 public:
  HandleFile(HANDLE handle, DWORD type, std::uint64_t limit) : handle_(handle), type_(type), limit_(limit) {}
  ~HandleFile() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  HandleFile(const HandleFile&) = delete;
  HandleFile& operator=(const HandleFile&) = delete;

  bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t* count) override {
    *count = 0;
    std::size_t wanted = std::min(capacity, MAX_TRANSFER);
    if (limit_ != UNKNOWN_SIZE) {
      if (position_ >= limit_) return true;
      wanted = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, limit_ - position_));
    }
    if (wanted == 0) return true;
    DWORD got = 0;
    if (!ReadFile(handle_, buffer, static_cast<DWORD>(wanted), &got, nullptr)) {
      const DWORD error = GetLastError();
      // A pipe whose writer has gone has ended.
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return true;
      return fail(error);
    }
    *count = got;
    position_ += got;
    return true;
  }

  bool write(const std::uint8_t* data, std::size_t size) override {
    while (size > 0) {
      DWORD put = 0;
      if (!WriteFile(handle_, data, static_cast<DWORD>(std::min(size, MAX_TRANSFER)), &put, nullptr)) {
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
    if (!SetFilePointerEx(handle_, distance, nullptr, FILE_BEGIN)) return fail(GetLastError());
    position_ = offset;
    return true;
  }

  bool close() override {
    const HANDLE handle = std::exchange(handle_, INVALID_HANDLE_VALUE);
    if (handle == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
    // On the disk before it takes the target's place, so that a power cut
    // leaves the old file or the whole new one.
    const bool flushed = !flush_on_close_ || FlushFileBuffers(handle);
    const DWORD flush_error = flushed ? ERROR_SUCCESS : GetLastError();
    const bool closed = CloseHandle(handle);
    if (!flushed) return fail(flush_error);
    return closed || fail(GetLastError());
  }

  std::string error_text() const override { return error_text_for(error_); }

  bool commit() override { return true; }

 protected:
  bool fail(DWORD error) {
    error_ = error;
    return false;
  }
  bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }

  bool flush_on_close_ = false;

 private:
  HANDLE handle_;
  DWORD type_;
  std::uint64_t limit_;
  std::uint64_t position_ = 0;
  DWORD error_ = ERROR_SUCCESS;
};

// An output written to a temporary file beside its target, which commit()
// renames over it.
class ReplacingFile final : public HandleFile {
 public:
  ReplacingFile(HANDLE handle, std::wstring target, std::wstring temporary)
      : HandleFile(handle, FILE_TYPE_DISK, UNKNOWN_SIZE), target_(std::move(target)), temporary_(std::move(temporary)) {
    flush_on_close_ = true;
    Temporaries::instance().add(temporary_);
  }
  ~ReplacingFile() override {
    if (committed_) return;
    if (is_open()) close();
    DeleteFileW(temporary_.c_str());
    Temporaries::instance().remove(temporary_);
  }

  bool commit() override {
    if (committed_) return true;
    if (is_open() && !close()) return abandon(ERROR_SUCCESS);
    // The old file's looks go to the new one: hidden, system, archive and
    // the like.
    const DWORD attributes = GetFileAttributesW(target_.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      constexpr DWORD kept =
          FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
      if ((attributes & kept) != 0 && !SetFileAttributesW(temporary_.c_str(), attributes & kept)) {
        return abandon(GetLastError());
      }
    }
    if (!MoveFileExW(temporary_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return abandon(open_error(target_, GetLastError()));
    }
    committed_ = true;
    Temporaries::instance().remove(temporary_);
    return true;
  }

 private:
  // Leaves the target as it was and removes the temporary file; `error` is
  // the reason, or ERROR_SUCCESS when it is already kept.
  bool abandon(DWORD error) {
    DeleteFileW(temporary_.c_str());
    Temporaries::instance().remove(temporary_);
    committed_ = true;  // nothing left to remove
    return error == ERROR_SUCCESS ? false : fail(error);
  }

  std::wstring target_;
  std::wstring temporary_;
  bool committed_ = false;
};

// Six characters for a temporary file's name, another on every call.
std::wstring unique_part() {
  static volatile LONG64 counter = 0;
  std::uint64_t value = static_cast<std::uint64_t>(InterlockedIncrement64(&counter));
  value = value * 0x9E3779B97F4A7C15u ^ (std::uint64_t{GetCurrentProcessId()} << 20) ^ GetTickCount64();
  constexpr wchar_t digits[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
  std::wstring part;
  for (int i = 0; i < 6; ++i) {
    part += digits[value % 36];
    value /= 36;
  }
  return part;
}

// A new temporary file for `target`, in its directory; an invalid handle,
// with the reason in `*error`, when none can be made there.
HANDLE create_temporary(const std::wstring& target, std::wstring* temporary, DWORD* error) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temporary = target + PARTIAL_SUFFIX + unique_part();
    const HANDLE handle =
        CreateFileW(temporary->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) return handle;
    *error = GetLastError();
    if (*error != ERROR_FILE_EXISTS && *error != ERROR_ALREADY_EXISTS) break;
  }
  return INVALID_HANDLE_VALUE;
}

class SystemFileSystem final : public FileSystem {
 public:
  std::unique_ptr<File> open_for_reading(const std::string& path, std::uint64_t* size,
                                         std::string* error_text) override {
    std::wstring wide;
    DWORD error = ERROR_SUCCESS;
    if (!to_wide(path, &wide, &error)) return refuse(error, error_text);
    const HANDLE handle =
        CreateFileW(wide.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return refuse(open_error(wide, GetLastError()), error_text);
    auto close_on_failure = [&](DWORD reason) {
      CloseHandle(handle);
      return refuse(reason, error_text);
    };
    SetLastError(NO_ERROR);
    const DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return close_on_failure(GetLastError());
    switch (type) {
      case FILE_TYPE_DISK: {
        BY_HANDLE_FILE_INFORMATION information;
        if (!GetFileInformationByHandle(handle, &information)) return close_on_failure(GetLastError());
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
    return std::make_unique<HandleFile>(handle, type, *size);
  }

  std::unique_ptr<OutputFile> create(const std::string& path, std::string* error_text) override {
    std::wstring target;
    DWORD error = ERROR_SUCCESS;
    if (!to_wide(path, &target, &error)) return refuse(error, error_text);

    // An existing target must be one that may be written; it is opened
    // without a change to tell.
    bool exists = false;
    const HANDLE existing =
        CreateFileW(target.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (existing != INVALID_HANDLE_VALUE) {
      const DWORD type = GetFileType(existing);
      if (type != FILE_TYPE_DISK) {
        // A device or a named pipe: written in place.
        return std::make_unique<HandleFile>(existing, type, UNKNOWN_SIZE);
      }
      BY_HANDLE_FILE_INFORMATION information;
      const bool known = GetFileInformationByHandle(existing, &information);
      error = known ? ERROR_SUCCESS : GetLastError();
      CloseHandle(existing);
      if (!known) return refuse(error, error_text);
      if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return refuse(ERROR_IS_A_DIRECTORY, error_text);
      }
      // Windows refuses to write a read-only file, which a rename would
      // replace all the same (and so would Wine for a user whom Unix lets
      // write anything).
      if ((information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) return refuse(ERROR_ACCESS_DENIED, error_text);
      exists = true;
    } else {
      error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND) return refuse(open_error(target, error), error_text);
    }

    std::wstring temporary;
    const HANDLE handle = create_temporary(target, &temporary, &error);
    if (handle != INVALID_HANDLE_VALUE) return std::make_unique<ReplacingFile>(handle, target, temporary);
    if (!exists) return refuse(error, error_text);

    // Nothing can be made beside the target, which may itself be written.
    const HANDLE in_place = CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL, nullptr,
                                        TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in_place == INVALID_HANDLE_VALUE) return refuse(open_error(target, GetLastError()), error_text);
    return std::make_unique<HandleFile>(in_place, FILE_TYPE_DISK, UNKNOWN_SIZE);
  }

  bool same_file(const std::string& a, const std::string& b) override {
    std::wstring first_path;
    std::wstring second_path;
    DWORD error = ERROR_SUCCESS;
    if (!to_wide(a, &first_path, &error) || !to_wide(b, &second_path, &error)) return false;
    BY_HANDLE_FILE_INFORMATION first;
    BY_HANDLE_FILE_INFORMATION second;
    return file_identity(first_path, &first) && file_identity(second_path, &second) && same_identity(first, second);
  }

  // Only a file on the disk can be told by its identity; a console or a
  // pipe is never taken for a named file.
  bool is_standard_output(const std::string& path) override {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE || GetFileType(out) != FILE_TYPE_DISK) return false;
    std::wstring wide;
    DWORD error = ERROR_SUCCESS;
    BY_HANDLE_FILE_INFORMATION output;
    BY_HANDLE_FILE_INFORMATION named;
    return to_wide(path, &wide, &error) && GetFileInformationByHandle(out, &output) && file_identity(wide, &named) &&
           same_identity(output, named);
  }

 private:
  // No file, and the reason in `*error_text`.
  static std::nullptr_t refuse(DWORD error, std::string* error_text) {
    *error_text = error_text_for(error);
    return nullptr;
  }
};

}  // namespace

FileSystem& system_file_system() {
  static SystemFileSystem file_system;
  return file_system;
}

std::vector<std::string> start_process(int argc, char** argv) {
  // Lines end in a bare line feed, as on every system.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);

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

}  // namespace imgfsrom
