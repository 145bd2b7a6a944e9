// Targets reached as the user's own paths reach them, run as a process on
// POSIX: the tool opens a target's directory as the path names it, relative
// to the current directory, and follows a symbolic link from the link's own
// directory, so that it replaces and makes files wherever the shell's `>`
// writes them: below a directory that the user may not search, from a
// current directory deeper than PATH_MAX, in a directory that may be written
// but not read (mode 0333), and through links into another directory. The
// rows that run the tool as a user who is not the superuser (who ignores
// rights) need the superuser to start it; without, they are passed over, and
// the test says so at its end.
#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "disk_files.h"
#include "expected_lines.h"
#include "file_systems_posix.h"
#include "platform_features.h"
#include "rom_builder.h"
#include "rom_layout.h"
#include "same_bytes.h"
#include "tool_process_posix.h"

namespace imgfsrom::test {
namespace {

namespace fs = std::filesystem;

// A chain of directories below `parent`, each named with NAME_MAX
// characters, whose bottom lies deeper than PATH_MAX: no path reaches it, so
// it is made and removed through descriptors, and the shell goes down one
// level at a time. The directory `staged` of `parent` is moved to the bottom
// for a run and back again for the test to look at.
class DeepDirectory {
 public:
  DeepDirectory(const fs::path& parent, std::string staged) : staged_(std::move(staged)) {
    levels_.push_back(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t depth = 0; depth < LEVELS && levels_.back() >= 0; ++depth) {
      if (mkdirat(levels_.back(), level_name().c_str(), 0755) != 0) break;
      levels_.push_back(openat(levels_.back(), level_name().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
  }
  ~DeepDirectory() {
    come_up();
    for (std::size_t level = levels_.size(); level-- > 1;) {
      if (levels_[level] >= 0) ::close(levels_[level]);
      unlinkat(levels_[level - 1], level_name().c_str(), AT_REMOVEDIR);
    }
    if (levels_[0] >= 0) ::close(levels_[0]);
  }
  DeepDirectory(const DeepDirectory&) = delete;
  DeepDirectory& operator=(const DeepDirectory&) = delete;

  bool made() const { return levels_.size() == LEVELS + 1 && levels_.back() >= 0; }
  bool go_down() {
    down_ = renameat(levels_.front(), staged_.c_str(), levels_.back(), staged_.c_str()) == 0;
    return down_;
  }
  bool come_up() {
    if (down_ && renameat(levels_.back(), staged_.c_str(), levels_.front(), staged_.c_str()) == 0) down_ = false;
    return !down_;
  }
  // The shell's commands from `parent` to the staged directory at the
  // bottom, each ended by " && ".
  std::string way_down() const {
    std::string way;
    for (std::size_t depth = 0; depth < LEVELS; ++depth) way += "cd -P " + level_name() + " && ";
    return way + "cd -P " + shell_quoted(staged_) + " && ";
  }

 private:
  static constexpr std::size_t LEVELS = PATH_MAX / NAME_MAX + 2;
  static std::string level_name() { return std::string(NAME_MAX, 'd'); }

  std::vector<int> levels_;  // `parent`, then each level down
  std::string staged_;
  bool down_ = false;
};

// Where a row's run takes place.
struct Layout {
  fs::path start;   // where the shell starts
  std::string way;  // the shell's commands from there to the run's directory, each ended by " && "
  fs::path run;     // the run's directory, as the test reaches it before and after the run
  fs::path files;   // where the files are that the run's names reach
  std::shared_ptr<DeepDirectory> deep;

  // The run's directory goes where the run takes place, and comes back to
  // `run` for the test; false where it cannot.
  bool go_down() const { return !deep || deep->go_down(); }
  bool come_up() const { return !deep || deep->come_up(); }
};

// Makes the directory `path` with `mode`, owned by USER where
// `owner_is_user`, else by the test's own user.
void make_directory(const fs::path& path, mode_t mode, bool owner_is_user) {
  fs::create_directory(path);
  ASSERT_TRUE(!owner_is_user || chown(path.c_str(), USER, USER) == 0);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// A directory of the superuser's that only they may search, with the
// user's `top` in it: `locked/top`.
fs::path below_a_locked_directory(const ScratchDirectory& d) {
  make_directory(d / "locked", 0700, false);
  make_directory(d / "locked" / "top", 0755, true);
  return d / "locked" / "top";
}

// The names that a run gives, each a link into `elsewhere` beside the run's
// directory, the raw-data file's through a second link in a directory of
// its own; the files they name exist only where the test puts them.
void link_names(const fs::path& run) {
  make_directory(run / "links", 0755, true);
  fs::create_symlink("../elsewhere/rom.img", run / "rom.img");
  fs::create_symlink("../elsewhere/" + std::string(REMOVED_DATA_FILE_NAME), run / REMOVED_DATA_FILE_NAME);
  fs::create_symlink("links/raw", run / RAW_DATA_FILE_NAME);
  fs::create_symlink("../../elsewhere/" + std::string(RAW_DATA_FILE_NAME), run / "links" / "raw");
}

TEST(Paths, TargetsAreReachedAsTheUsersPathsReachThem) {
  struct Row {
    const char* what;
    // Run as USER, which only the superuser can start; else as the test's
    // own user where it is not the superuser.
    bool needs_another_user;
    // The run's directory may not be read: only a descriptor that needs no
    // right to read it reaches its names (O_PATH), and the syncs of the
    // directory cannot be had there (its lock file can, through that
    // descriptor).
    bool unreadable;
    std::function<void(const ScratchDirectory&, Layout*)> make;
  };
  const Row rows[] = {
      {"below a directory that the user may not search, from a current directory inside it", true, false,
       [](const ScratchDirectory& d, Layout* layout) {
         layout->start = below_a_locked_directory(d) / "here";
         make_directory(layout->start, 0755, true);
         layout->run = layout->files = layout->start;
       }},
      {"from a current directory deeper than PATH_MAX", false, false,
       [](const ScratchDirectory& d, Layout* layout) {
         layout->start = d.path();
         layout->deep = std::make_shared<DeepDirectory>(d.path(), "work");
         ASSERT_TRUE(layout->deep->made());
         layout->way = layout->deep->way_down();
         layout->run = layout->files = d / "work";
         make_directory(layout->run, 0755, is_superuser());
       }},
      {"in a directory that may be written but not read", true, true,
       [](const ScratchDirectory& d, Layout* layout) {
         layout->start = layout->run = layout->files = d / "work";
         make_directory(layout->run, 0333, false);
       }},
      {"through links into another directory, below a directory that the user may not search", true, false,
       [](const ScratchDirectory& d, Layout* layout) {
         const fs::path top = below_a_locked_directory(d);
         layout->start = layout->run = top / "here";
         layout->files = top / "elsewhere";
         make_directory(layout->run, 0755, true);
         make_directory(layout->files, 0755, true);
         link_names(layout->run);
       }},
  };
  struct Run {
    const char* what;
    const char* mode;
    bool old_targets;  // the targets exist, with other bytes
  };
  const Run runs[] = {
      {"split files replaced", "-x", true},
      {"new split files", "-x", false},
      {"a ROM replaced", "-c", true},
      {"a new ROM", "-c", false},
  };
  ScratchDirectory expected;
  extract_split_files(expected, replacing_rom());
  write_file(expected / "rom.img", replacing_rom());
  ScratchDirectory old;
  extract_split_files(old, replaced_rom());
  write_file(old / "rom.img", replaced_rom());
  const std::string denied = system_text(EACCES);
  std::string passed_over;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string why_not;
    if (row.needs_another_user && !is_superuser()) why_not = "needs the superuser, to run the tool as another user";
    if (row.unreadable && !IMGFSROM_HAVE_O_PATH) {
      why_not =
          "this build opens a directory for reading to reach its names (it has no O_PATH, or "
          "IMGFSROM_LINUX_EXTRAS is off)";
    }
    if (!why_not.empty()) {
      passed_over += std::string(passed_over.empty() ? "" : "; ") + row.what + ": " + why_not;
      continue;
    }
    const std::string user = is_superuser() ? as_user(USER, USER) : "";
    for (const Run& run : runs) {
      SCOPED_TRACE(run.what);
      ScratchDirectory directory;
      Layout layout;
      row.make(directory, &layout);
      if (HasFatalFailure()) return;
      const bool rebuild = std::string(run.mode) == "-c";
      // The inputs, and the old targets where there are any; each may be
      // written by the user who runs the tool.
      std::vector<std::pair<std::string, fs::path>> files;
      if (rebuild) {
        files = {{RAW_DATA_FILE_NAME, expected / RAW_DATA_FILE_NAME},
                 {REMOVED_DATA_FILE_NAME, expected / REMOVED_DATA_FILE_NAME}};
        if (run.old_targets) files.push_back({"rom.img", old / "rom.img"});
      } else {
        files = {{"rom.img", expected / "rom.img"}};
        if (run.old_targets) {
          files.push_back({RAW_DATA_FILE_NAME, old / RAW_DATA_FILE_NAME});
          files.push_back({REMOVED_DATA_FILE_NAME, old / REMOVED_DATA_FILE_NAME});
        }
      }
      for (const auto& [name, from] : files) {
        fs::copy_file(from, layout.files / name);
        ASSERT_TRUE(!is_superuser() || chown((layout.files / name).c_str(), USER, USER) == 0);
      }
      ASSERT_TRUE(layout.go_down());

      const auto result = run_tool_in_shell(layout.start, {"rom.img", run.mode}, layout.way + user);
      ASSERT_TRUE(layout.come_up());
      const std::vector<std::string> outputs =
          rebuild ? std::vector<std::string>{"rom.img"}
                  : std::vector<std::string>{RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME};
      std::string err;
      if (row.unreadable) {
        for (const std::string& output : outputs) err += unsynced_name_warning(output, denied);
      }
      EXPECT_EQ(result.exit_status, EXIT_OK);
      EXPECT_EQ(result.out, rebuild ? rebuild_lines(0x100) : extraction_lines(0x100));
      EXPECT_EQ(result.err, err);
      for (const std::string& output : outputs) {
        SCOPED_TRACE(output);
        EXPECT_TRUE(same_bytes(read_file(layout.files / output), read_file(expected / output)));
        // A link stays, and names the new file.
        EXPECT_EQ(fs::is_symlink(layout.run / output), layout.files != layout.run);
      }
      EXPECT_EQ(leftovers(layout.files), std::vector<std::string>{});
      EXPECT_EQ(leftovers(layout.run), std::vector<std::string>{});
    }

    // The shell's `>` writes a new file there too, by the same name, as the
    // same user.
    ScratchDirectory directory;
    Layout layout;
    row.make(directory, &layout);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(layout.go_down());
    EXPECT_TRUE(
        shell("cd " + shell_quoted(layout.start.string()) + " && " + layout.way + user + "sh -c 'printf x > rom.img'"));
    ASSERT_TRUE(layout.come_up());
    EXPECT_EQ(read_text(layout.files / "rom.img"), "x");
  }
  if (!passed_over.empty()) GTEST_SKIP() << "passed over: " << passed_over;
}

}  // namespace
}  // namespace imgfsrom::test
