// File systems of a test's own on POSIX, and the superuser's tools that
// make, set and trace them: a tmpfs, a loop-mounted image of a chosen kind,
// an append-only directory, a kernel setting, the tool run under strace and
// the system calls it shows, and a file's ACL. Where this process may not
// mount, or a command is missing, each says so and the test is skipped.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace imgfsrom::test {

bool is_superuser();

// Runs `command` in the shell with its streams on /dev/null; whether it
// exited with 0.
bool shell(const std::string& command);

// Whether `command` is found on the PATH.
bool has_command(const std::string& command);

// What `before` takes (see run_tool_in_shell()) to run the tool under
// strace, with strace's `options` (`-e inject=fchmod:error=ENOSYS`) and its
// own lines in `trace` (the null device where empty).
std::string under_strace(const std::string& options, const std::filesystem::path& trace = {});

// A system call as a line of strace shows it: its name, its arguments as
// written, and what it returned.
struct SystemCall {
  std::string name;
  std::vector<std::string> arguments;
  std::string result;
};

// The call on `line` (`PID name(argument, ...) = result`); false for a line
// that holds none.
bool parse_system_call(const std::string& line, SystemCall* call);

// What `getfacl` shows of a file's rights, without its name; "getfacl
// failed" where it shows none (no ACLs on that file system, or no getfacl).
std::string access_control_list(const std::filesystem::path& path);

// Sets a kernel setting (a file under /proc/sys) for the object's life and
// then puts the old value back; where it cannot be set, set() says so.
class KernelSetting {
 public:
  explicit KernelSetting(std::string path);
  ~KernelSetting();
  KernelSetting(const KernelSetting&) = delete;
  KernelSetting& operator=(const KernelSetting&) = delete;
  bool set(const std::string& value);

 private:
  std::string path_;
  std::string old_;
  bool changed_ = false;
};

// A tmpfs of its own for the test's life; none where this process may not
// mount one.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::filesystem::path& at, const std::string& options);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

// A file system of the kind `type` (as mount -t takes it) in an image file
// of 64 MiB, made by the command `make` (which takes the image's path last)
// and loop-mounted at `at` with `options` for the test's life. Where it
// cannot be made or mounted, why_not() says why.
class ImageFileSystem {
 public:
  ImageFileSystem(const std::filesystem::path& image, const std::filesystem::path& at, const std::string& make,
                  const std::string& type, const std::string& options);
  ~ImageFileSystem();
  ImageFileSystem(const ImageFileSystem&) = delete;
  ImageFileSystem& operator=(const ImageFileSystem&) = delete;
  bool mounted() const { return why_not_.empty(); }
  const std::string& why_not() const { return why_not_; }
  // Unmounts it and mounts it again on another loop device, as a card that
  // was unplugged comes back: under another device number, and, on a file
  // system that numbers its files as it reads them (exFAT through FUSE),
  // other inode numbers. False, with why_not(), where it cannot.
  bool mount_again_elsewhere();

 private:
  std::filesystem::path image_;
  std::filesystem::path at_;
  std::string type_;
  std::string options_;
  std::string why_not_;
};

// Sets the append-only attribute (chattr +a) of a directory for the
// object's life: files can be made in it, but none removed or renamed. Where
// the file system or this process cannot set it, set() says so.
class AppendOnlyDirectory {
 public:
  explicit AppendOnlyDirectory(std::filesystem::path directory) : directory_(std::move(directory)) {}
  ~AppendOnlyDirectory();
  AppendOnlyDirectory(const AppendOnlyDirectory&) = delete;
  AppendOnlyDirectory& operator=(const AppendOnlyDirectory&) = delete;
  bool set();

 private:
  std::filesystem::path directory_;
  bool set_ = false;
};

}  // namespace imgfsrom::test
