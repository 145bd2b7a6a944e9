// The rights that a replaced file keeps on POSIX, run as a process: on file
// systems that hold none (FAT, exFAT), where the system cannot give one
// (strace makes the call fail), with what only what differs changes, and
// what a write takes away (security.capability, the set-user-ID bit) given
// back; and in a test of its own, the ACL and the group that a replaced
// file keeps, and the rights a new file gets as the shell gives them. Many
// of these need the superuser (to mount, to run the tool as another user,
// to set a capability) or strace; a row that cannot run here is passed
// over, and the test says so at its end.
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "disk_files.h"
#include "expected_lines.h"
#include "file_systems_posix.h"
#include "platform_features.h"
#include "rom_builder.h"
#include "same_bytes.h"
#include "tool_process_posix.h"

namespace imgfsrom::test {
namespace {

namespace fs = std::filesystem;

constexpr char CAPABILITY[] = "security.capability";

// The old ROM's extended attribute of the user's own namespace.
constexpr char ORIGIN[] = "user.origin";
const std::string ORIGIN_VALUE = "dumped from the phone";

mode_t mode_of(const fs::path& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// The value of the extended attribute `name` of `path`; "(none)" where it
// has none.
std::string attribute_of(const fs::path& path, const char* name) {
  std::string value(256, '\0');
  const ssize_t got = getxattr(path.c_str(), name, value.data(), value.size());
  if (got < 0) return "(none)";
  value.resize(static_cast<std::size_t>(got));
  return value;
}

// security.capability as the kernel stores it: cap_net_raw, permitted and
// effective.
std::string net_raw_capability() {
  vfs_cap_data data{};
  data.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
  data.data[0].permitted = 1u << CAP_NET_RAW;
  return std::string(reinterpret_cast<const char*>(&data), XATTR_CAPS_SZ_2);
}

// What a row's directory needs for its life (a mounted file system).
using Held = std::vector<std::shared_ptr<void>>;
// Makes the directory `*work` of a row's run; empty, or why it cannot be
// made here.
using Make = std::function<std::string(const ScratchDirectory&, fs::path* work, Held& held)>;
// More that a row does to the files in `work` once they are there; empty,
// or why it cannot be done here.
using More = std::function<std::string(const fs::path& work)>;

// Puts the split files of replacing_rom() and the old ROM, of mode `mode`, in
// `work`.
std::string put_files(const fs::path& work, mode_t mode, const More& more) {
  ScratchDirectory source;
  extract_split_files(source, replacing_rom());
  for (const char* name : {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}) fs::copy_file(source / name, work / name);
  write_file(work / "rom.img", replaced_rom());
  if (chmod((work / "rom.img").c_str(), mode) != 0) return "the old ROM's mode cannot be set";
  return more ? more(work) : "";
}

// The files in the test's own directory, with `more` done to them; with
// `needs` (the superuser, strace) said where this machine lacks it.
Make here(mode_t mode, const More& more = {}) {
  return [=](const ScratchDirectory& d, fs::path* work, Held&) {
    *work = d.path();
    return put_files(*work, mode, more);
  };
}
Make as_superuser(const char* why, const Make& make) {
  return [=](const ScratchDirectory& d, fs::path* work, Held& held) {
    return is_superuser() ? make(d, work, held) : std::string("needs the superuser, ") + why;
  };
}
Make with_strace(const Make& make) {
  return [=](const ScratchDirectory& d, fs::path* work, Held& held) {
    return has_command("strace") ? make(d, work, held) : std::string("needs strace");
  };
}

// The files for a row about extended attributes, which a build without
// Linux's calls for them does not copy.
Make with_attributes_copied(const Make& make) {
  return [=](const ScratchDirectory& d, fs::path* work, Held& held) {
    return IMGFSROM_HAVE_LINUX_XATTR ? make(d, work, held)
                                     : std::string(
                                           "this build copies no extended attributes (it has not Linux's "
                                           "xattr calls, or IMGFSROM_LINUX_EXTRAS is off)");
  };
}

// The files on a file system of the kind `type` of their own, made by the
// command `make`, that every user may write.
Make on_image(const char* make, const char* type) {
  return as_superuser("to mount", [=](const ScratchDirectory& d, fs::path* work, Held& held) {
    if (!has_command(make)) return std::string("needs ") + make;
    fs::permissions(d.path(), fs::perms::all);
    *work = d / "mounted";
    auto image = std::make_shared<ImageFileSystem>(d / "image", *work, make, type, "umask=0");
    held.push_back(image);
    if (!image->mounted()) return image->why_not();
    return put_files(*work, 0644, {});
  });
}

More with_attribute(const char* name, const std::string& value) {
  return [=](const fs::path& work) {
    if (setxattr((work / "rom.img").c_str(), name, value.data(), value.size(), 0) != 0) {
      return std::string("no ") + name + " here (" + system_text(errno) + ")";
    }
    return std::string();
  };
}

using Check = std::function<void(const fs::path& work, const fs::path& trace)>;

void replaced(const fs::path& work, const fs::path&) {
  EXPECT_TRUE(same_bytes(read_file(work / "rom.img"), replacing_rom()));
}

void left_as_it_was(const fs::path& work, const fs::path&) {
  EXPECT_TRUE(same_bytes(read_file(work / "rom.img"), replaced_rom()));
}

Check replaced_and(const std::function<void(const fs::path& rom, const fs::path& trace)>& also) {
  return [=](const fs::path& work, const fs::path& trace) {
    replaced(work, trace);
    also(work / "rom.img", trace);
  };
}

struct RightsCase {
  const char* name;  // the row's name among the tests
  const char* what;
  Make make;
  bool by_user;        // run by USER, not by this process's user
  std::string traced;  // where not empty: run under strace with these options, its lines kept
  int exit_status;
  std::string err;
  Check check;
};

std::string refused(int error) {
  return "rom.img: its rights cannot be given to a new file (" + system_text(error) + "); nothing was changed\n";
}

std::vector<RightsCase> rights_cases() {
  const More set_user_id = [](const fs::path& work) {
    for (const char* name : {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME, "rom.img", "."}) {
      if (chown((work / name).c_str(), USER, USER) != 0) return std::string("the files cannot be given to the user");
    }
    return chmod((work / "rom.img").c_str(), 04755) == 0 ? std::string() : "the set-user-ID bit cannot be set";
  };
  return {
      {"Fat", "a FAT file system, whose files all have one mode, written by a user", on_image("mkfs.vfat", "vfat"),
       true, "", 0, "", replaced},
      {"ExFatThroughFuse", "an exFAT file system through FUSE, whose files all have one mode, written by a user",
       on_image("mkfs.exfat", "exfat-fuse"), true, "", 0, "", replaced},
      {"NoFchmod", "a file system without fchmod (ENOSYS)", with_strace(here(0640)), false,
       "-e inject=fchmod:error=ENOSYS", 0, "", replaced_and([](const fs::path& rom, const fs::path&) {
         EXPECT_EQ(mode_of(rom), 0600u) << "the mode it was made with";
       })},
      {"NoModes", "a file system that cannot hold a mode (EOPNOTSUPP)", with_strace(here(0640)), false,
       "-e inject=fchmod:error=EOPNOTSUPP", 0, "", replaced},
      {"ModeRefused", "a mode refused (EPERM) where the file system holds each file's own", with_strace(here(0640)),
       false, "-e inject=fchmod:error=EPERM", FAILED_EXIT_STATUS, refused(EPERM), left_as_it_was},
      {"AttributeKept", "an extended attribute",
       with_attributes_copied(here(0644, with_attribute(ORIGIN, ORIGIN_VALUE))), false, "", 0, "",
       replaced_and([](const fs::path& rom, const fs::path&) { EXPECT_EQ(attribute_of(rom, ORIGIN), ORIGIN_VALUE); })},
      {"AttributeRefused", "an extended attribute that the new file cannot get",
       with_attributes_copied(with_strace(here(0644, with_attribute(ORIGIN, ORIGIN_VALUE)))), false,
       "-e inject=fsetxattr:error=EOPNOTSUPP", FAILED_EXIT_STATUS,
       std::string("rom.img: its extended attribute ") + ORIGIN + " cannot be given to a new file (" +
           system_text(EOPNOTSUPP) + "); nothing was changed\n",
       left_as_it_was},
      {"CapabilityKept", "security.capability, which the first write drops",
       with_attributes_copied(
           as_superuser("to set a capability", here(0755, with_attribute(CAPABILITY, net_raw_capability())))),
       false, "", 0, "", replaced_and([](const fs::path& rom, const fs::path&) {
         EXPECT_EQ(attribute_of(rom, CAPABILITY), net_raw_capability());
       })},
      {"SetUserIdKept", "the set-user-ID bit of the user's own file, which the first write drops",
       as_superuser("to run the tool as another user", here(0755, set_user_id)), true, "", 0, "",
       replaced_and([](const fs::path& rom, const fs::path&) { EXPECT_EQ(mode_of(rom), 04755u); })},
      {"EqualLeftAlone", "a mode and an owner that equal the new file's already, which are left alone",
       with_strace(here(0600)), false, "-e trace=fchmod,fchmodat,chmod,fchown,fchownat,chown,lchown", 0, "",
       replaced_and([](const fs::path& rom, const fs::path& trace) {
         EXPECT_EQ(mode_of(rom), 0600u);
         const std::string calls = read_text(trace);
         EXPECT_EQ(calls.find("chmod"), std::string::npos) << calls;
         EXPECT_EQ(calls.find("chown"), std::string::npos) << calls;
       })},
  };
}

// A row as the test's report shows it.
void PrintTo(const RightsCase& row, std::ostream* out) {
  *out << row.what;
}

class Rights : public testing::TestWithParam<RightsCase> {};

// A rebuild over an old ROM: it is replaced with the rights that its file
// system can hold, or refused where one that it holds cannot be given.
TEST_P(Rights, AReplacedFileKeepsWhatItsFileSystemCanHold) {
  const RightsCase& c = GetParam();
  SCOPED_TRACE(c.what);
  ScratchDirectory directory;
  fs::path work;
  Held held;
  const std::string why_not = c.make(directory, &work, held);
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  // Beside the directory, so that the tool sees only what the test put there.
  const fs::path trace = directory.path().string() + ".trace";
  const std::string before =
      (c.by_user ? as_user(USER, USER) : "") + (c.traced.empty() ? "" : under_strace(c.traced, trace));

  const auto result = run_tool_in_shell(work, {"rom.img", "-c"}, before);
  EXPECT_EQ(result.exit_status, c.exit_status);
  EXPECT_EQ(result.out, c.exit_status == 0 ? rebuild_lines(0x100) : CREATING_MODE_LINE);
  EXPECT_EQ(result.err, c.err);
  c.check(work, trace);
  EXPECT_EQ(leftovers(work), std::vector<std::string>{});
  fs::remove(trace);
}

INSTANTIATE_TEST_SUITE_P(Cases, Rights, testing::ValuesIn(rights_cases()),
                         [](const testing::TestParamInfo<RightsCase>& row) { return row.param.name; });

// The ACL and the group of a replaced file, and a new file's rights as the
// shell would give them.
TEST(Rights, AReplacedFileKeepsItsRightsAndANewFileGetsTheShells) {
  if (!shell("command -v setfacl && command -v getfacl")) GTEST_SKIP() << "needs setfacl and getfacl (the acl package)";
  const Bytes rom = build_rom(plain_shape(70, 256));
  struct Case {
    const char* what;
    bool needs_superuser;
    std::function<void(const ScratchDirectory&)> make;  // the split files, or none, and the directory
    std::string before;                                 // what runs the tool
    std::function<void(const ScratchDirectory&)> check;
    // The row needs the extended attributes, where the ACL is, copied.
    bool attributes_copied = false;
  };
  const Case cases[] = {
      {"an ACL entry of a replaced file", false,
       [&](const ScratchDirectory& d) {
         extract_split_files(d, build_rom(plain_shape(3, 256)));
         shell("setfacl -m u:" + std::to_string(OTHER_USER) + ":--- " + (d / RAW_DATA_FILE_NAME).string());
       },
       "",
       [&](const ScratchDirectory& d) {
         const std::string acl = access_control_list(d / RAW_DATA_FILE_NAME);
         EXPECT_NE(acl.find("user:" + std::to_string(OTHER_USER) + ":---"), std::string::npos) << acl;
       },
       true},
      {"the group of another user's file, where only the group may be kept", true,
       [&](const ScratchDirectory& d) {
         extract_split_files(d, build_rom(plain_shape(3, 256)));
         for (const char* name : {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}) {
           ASSERT_EQ(chown((d / name).c_str(), OTHER_USER, TEAM), 0);
           ASSERT_EQ(chmod((d / name).c_str(), 0660), 0);
         }
         ASSERT_EQ(chown(d.path().c_str(), 0, TEAM), 0);
         ASSERT_EQ(chmod(d.path().c_str(), 0775), 0);
       },
       as_user(USER, USER, {TEAM}),
       [&](const ScratchDirectory& d) {
         for (const char* name : {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}) {
           SCOPED_TRACE(name);
           struct stat status;
           ASSERT_EQ(::stat((d / name).c_str(), &status), 0);
           EXPECT_EQ(status.st_uid, USER);
           EXPECT_EQ(status.st_gid, TEAM);
           EXPECT_EQ(status.st_mode & 07777, 0660u);
         }
       }},
      {"a new file under a directory's default ACL, as the shell makes one", false,
       [&](const ScratchDirectory& d) {
         shell("setfacl -d -m u:" + std::to_string(OTHER_USER) + ":rw " + d.path().string());
         shell("echo made by the shell >" + (d / "shell.txt").string());
       },
       "",
       [&](const ScratchDirectory& d) {
         const std::string by_the_shell = access_control_list(d / "shell.txt");
         EXPECT_NE(by_the_shell.find("user:" + std::to_string(OTHER_USER) + ":rw-"), std::string::npos) << by_the_shell;
         EXPECT_EQ(access_control_list(d / RAW_DATA_FILE_NAME), by_the_shell);
         EXPECT_EQ(access_control_list(d / REMOVED_DATA_FILE_NAME), by_the_shell);
       }},
  };
  std::string passed_over;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_superuser && !is_superuser()) continue;
    if (c.attributes_copied && !IMGFSROM_HAVE_LINUX_XATTR) {
      passed_over += std::string(passed_over.empty() ? "" : "; ") + c.what;
      continue;
    }
    ScratchDirectory directory;
    write_file(directory.path().string() + ".rom", rom);
    c.make(directory);
    // A file system without ACLs cannot show them.
    if (access_control_list(directory.path()).find("getfacl failed") != std::string::npos) {
      GTEST_SKIP() << "no ACLs here";
    }
    const auto result = run_tool_in_shell(directory.path(), {directory.path().string() + ".rom", "-x"}, c.before);
    fs::remove(directory.path().string() + ".rom");
    EXPECT_EQ(result.exit_status, EXIT_OK) << result.err;
    c.check(directory);
  }
  if (!passed_over.empty()) {
    GTEST_SKIP() << "this build copies no extended attributes, where the ACL is (it has not Linux's xattr calls, or "
                    "IMGFSROM_LINUX_EXTRAS is off); passed over: "
                 << passed_over;
  }
}

}  // namespace
}  // namespace imgfsrom::test
