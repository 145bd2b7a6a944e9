# What the POSIX file layer may use beyond POSIX, each found by a check of
# its own and given to the code as IMGFSROM_HAVE_... in the generated
# platform_features.h (1 where the system has it, else 0). The code takes
# the portable way wherever one is 0. With IMGFSROM_LINUX_EXTRAS off every
# check fails, so that a Linux build runs the paths that macOS, the BSDs and
# file systems without these features take.
include(CheckCXXSourceCompiles)
include(CheckCXXSymbolExists)

set(IMGFSROM_FEATURES
    IMGFSROM_HAVE_RENAMEAT2
    IMGFSROM_HAVE_SCHED_GETAFFINITY
    IMGFSROM_HAVE_LINUX_XATTR
    IMGFSROM_HAVE_FS_IOC_GETFLAGS
    IMGFSROM_HAVE_F_SETPIPE_SZ
    IMGFSROM_HAVE_O_PATH
    IMGFSROM_HAVE_SYNC_FILE_RANGE)

if(WIN32 OR NOT IMGFSROM_LINUX_EXTRAS)
  foreach(feature IN LISTS IMGFSROM_FEATURES)
    set(${feature} 0)
  endforeach()
else()
  # renameat2() with the swap and the rename that replaces nothing.
  check_cxx_source_compiles([[
    #include <cstdio>
    #include <fcntl.h>
    int main() {
      return renameat2(AT_FDCWD, "a", AT_FDCWD, "b", RENAME_EXCHANGE) +
             renameat2(AT_FDCWD, "a", AT_FDCWD, "b", RENAME_NOREPLACE);
    }]] IMGFSROM_HAVE_RENAMEAT2)

  # The processors this process may run on.
  check_cxx_source_compiles([[
    #include <sched.h>
    int main() {
      cpu_set_t processors;
      return sched_getaffinity(0, sizeof processors, &processors) == 0 ? CPU_COUNT(&processors) : 0;
    }]] IMGFSROM_HAVE_SCHED_GETAFFINITY)

  # Extended attributes by descriptor, in Linux's form (macOS's calls take a
  # position and options, FreeBSD has extattr_* instead: neither is used).
  check_cxx_source_compiles([[
    #include <cerrno>
    #include <sys/types.h>
    #include <sys/xattr.h>
    int main() {
      char buffer[16];
      const ssize_t listed = flistxattr(0, buffer, sizeof buffer);
      const ssize_t got = fgetxattr(0, "user.a", buffer, sizeof buffer);
      return static_cast<int>(listed + got) + fsetxattr(0, "user.a", buffer, 1, 0) + fremovexattr(0, "user.a") +
             ENODATA;
    }]] IMGFSROM_HAVE_LINUX_XATTR)

  # The append-only and immutable flags of a file, by ioctl().
  check_cxx_source_compiles([[
    #include <linux/fs.h>
    #include <sys/ioctl.h>
    int main() {
      int flags = 0;
      return ioctl(0, FS_IOC_GETFLAGS, &flags) + (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL));
    }]] IMGFSROM_HAVE_FS_IOC_GETFLAGS)

  # A pipe's size, set by fcntl().
  check_cxx_symbol_exists(F_SETPIPE_SZ fcntl.h IMGFSROM_HAVE_F_SETPIPE_SZ)

  # A directory opened only to reach the names in it, which needs no right
  # to read it.
  check_cxx_source_compiles([[
    #include <fcntl.h>
    int main() {
      return openat(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }]] IMGFSROM_HAVE_O_PATH)

  # The write of a file's range onto the disk begun, and waited for, by range.
  check_cxx_source_compiles([[
    #include <fcntl.h>
    int main() {
      return sync_file_range(0, 0, 4096, SYNC_FILE_RANGE_WRITE) +
             sync_file_range(0, 0, 4096, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    }]] IMGFSROM_HAVE_SYNC_FILE_RANGE)
endif()

foreach(feature IN LISTS IMGFSROM_FEATURES)
  if(${feature})
    set(${feature} 1)
  else()
    set(${feature} 0)
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/platform_features.h.in ${PROJECT_BINARY_DIR}/generated/platform_features.h
               @ONLY)
