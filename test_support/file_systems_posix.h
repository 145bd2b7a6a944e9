// File systems of a test's own on POSIX, and the superuser's tools that
// make and trace them: a tmpfs, a loop-mounted image of a chosen kind, and
// the tool run under strace. Where this process may not mount, or a command
// is missing, each says so and the test is skipped.
#pragma once

#include <filesystem>
#include <string>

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

 private:
  std::filesystem::path image_;
  std::filesystem::path at_;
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
