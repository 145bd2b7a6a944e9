#include "file_systems_posix.h"

#include <cstdlib>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "tool_process_posix.h"

namespace imgfsrom::test {

namespace fs = std::filesystem;

bool is_superuser() {
  return geteuid() == 0;
}

bool shell(const std::string& command) {
  return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()) == 0;
}

bool has_command(const std::string& command) {
  return shell("command -v " + shell_quoted(command));
}

std::string under_strace(const std::string& options, const fs::path& trace) {
  // LeakSanitizer cannot work in a traced process: a sanitized tool leaves
  // its leaks to the runs that are not traced.
  return "strace -f -qq -E \"ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" -o " +
         shell_quoted(trace.empty() ? "/dev/null" : trace.string()) + " " + options + " ";
}

SmallFileSystem::SmallFileSystem(const fs::path& at, const std::string& options) : at_(at) {
  fs::create_directory(at_);
  mounted_ = mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallFileSystem::~SmallFileSystem() {
  if (mounted_) umount(at_.c_str());
}

ImageFileSystem::ImageFileSystem(const fs::path& image, const fs::path& at, const std::string& make,
                                 const std::string& type, const std::string& options)
    : image_(image), at_(at) {
  fs::create_directory(at_);
  const std::string quoted_image = shell_quoted(image_.string());
  if (!shell("truncate -s 64M " + quoted_image + " && " + make + " " + quoted_image)) {
    why_not_ = "no " + type + " image can be made here (" + make + ")";
  } else if (!shell("mount -o loop," + options + " -t " + type + " " + quoted_image + " " +
                    shell_quoted(at_.string()))) {
    why_not_ = "no " + type + " image can be mounted here";
  }
}

ImageFileSystem::~ImageFileSystem() {
  if (mounted()) shell("umount " + shell_quoted(at_.string()));
  // The loop device goes once its file system lets it go; one still
  // attached is let go now.
  shell("losetup -j " + shell_quoted(image_.string()) + " -O NAME -n | xargs -r losetup -d");
}

namespace {

// Sets or clears the append-only attribute of `directory`.
bool set_append_only(const fs::path& directory, bool on) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

}  // namespace

bool AppendOnlyDirectory::set() {
  set_ = set_append_only(directory_, true);
  return set_;
}

AppendOnlyDirectory::~AppendOnlyDirectory() {
  if (set_) set_append_only(directory_, false);
}

}  // namespace imgfsrom::test
