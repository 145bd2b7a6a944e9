#include "file_systems_posix.h"

#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "disk_files.h"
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

bool parse_system_call(const std::string& line, SystemCall* call) {
  const std::size_t open = line.find('(');
  const std::size_t equals = line.rfind(" = ");
  const std::size_t close = equals == std::string::npos ? equals : line.rfind(')', equals);
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  const std::size_t space = line.find_last_of(' ', open);
  const std::size_t start = space == std::string::npos ? 0 : space + 1;
  call->name = line.substr(start, open - start);
  const std::string arguments = line.substr(open + 1, close - open - 1);
  call->arguments.clear();
  for (std::size_t at = 0;;) {
    const std::size_t comma = arguments.find(", ", at);
    call->arguments.push_back(arguments.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 2;
  }
  const std::string after = line.substr(equals + 3);
  call->result = after.substr(0, after.find(' '));
  return true;
}

std::string access_control_list(const fs::path& path) {
  const std::string listing = path.string() + ".acl";
  const std::string command =
      "getfacl --omit-header --numeric " + shell_quoted(path.string()) + " >" + shell_quoted(listing) + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) return "getfacl failed";
  const std::string text = read_text(listing);
  fs::remove(listing);
  return text;
}

KernelSetting::KernelSetting(std::string path) : path_(std::move(path)) {
  std::ifstream(path_) >> old_;
}

KernelSetting::~KernelSetting() {
  if (changed_) std::ofstream(path_) << old_;
}

bool KernelSetting::set(const std::string& value) {
  if (old_.empty()) return false;
  std::ofstream(path_) << value;
  std::string now;
  std::ifstream(path_) >> now;
  changed_ = now == value;
  return changed_ || old_ == value;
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
    : image_(image), at_(at), type_(type), options_(options) {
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
  // attached is let go now, and so is the one that kept the first device.
  for (const fs::path& attached : {image_, fs::path(image_.string() + ".first")}) {
    shell("losetup -j " + shell_quoted(attached.string()) + " -O NAME -n | xargs -r losetup -d");
  }
}

bool ImageFileSystem::mount_again_elsewhere() {
  if (!mounted()) return false;
  const std::string quoted_image = shell_quoted(image_.string());
  const std::string first = shell_quoted(image_.string() + ".first");
  // The device it was on is taken by another image meanwhile, so that the
  // mount gets the next one.
  const std::string device = "$(losetup -j " + quoted_image + " -O NAME -n)";
  if (!shell("truncate -s 1M " + first + " && device=" + device + " && umount " + shell_quoted(at_.string()) +
             " && { losetup -d \"$device\" 2>/dev/null; losetup \"$device\" " + first + " || losetup -f " + first +
             "; }")) {
    why_not_ = "the " + type_ + " image could not be unmounted";
    return false;
  }
  if (!shell("mount -o loop," + options_ + " -t " + type_ + " " + quoted_image + " " + shell_quoted(at_.string()))) {
    why_not_ = "the " + type_ + " image could not be mounted again";
    return false;
  }
  return true;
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
