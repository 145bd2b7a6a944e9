// How a replaced target takes its new file, run as a process on POSIX: the
// old file keeps a second name of its own while the new one takes the
// target's name in one step, so that whichever system call of the commit a
// kill -9 or a failure picks, the target's name holds the whole old file or
// the whole new one; and where the file system has no hard links or cannot
// swap two names, the ways that remain give the same files.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "commit_record.h"
#include "disk_files.h"
#include "exit_status.h"
#include "expected_lines.h"
#include "file_systems_posix.h"
#include "platform.h"
#include "platform_features.h"
#include "rom_builder.h"
#include "rom_layout.h"
#include "same_bytes.h"
#include "tool_process.h"
#include "tool_process_posix.h"

namespace imgfsrom::test {
namespace {

namespace fs = std::filesystem;

// The files of `directory` whose names hold `mark`.
std::vector<fs::path> files_marked(const fs::path& directory, const char* mark) {
  std::vector<fs::path> marked;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().filename().string().find(mark) != std::string::npos) marked.push_back(entry.path());
  }
  return marked;
}

// The rows of a table that this build cannot show: each is passed over and
// named, the others run, and the test then ends skipped, saying what the
// build lacks and which rows it passed over.
class RowsPassedOver {
 public:
  // Whether the row `what` runs: where this build cannot show it, it is
  // noted instead.
  bool runs(bool shown, const char* what) {
    if (!shown) names_ += std::string(names_.empty() ? "" : "; ") + what;
    return shown;
  }
  // Skips the test where any row was passed over; `lacking` says what this
  // build lacks.
  void skip_if_any(const std::string& lacking) const {
    if (!names_.empty()) GTEST_SKIP() << "this build " << lacking << "; passed over: " << names_;
  }

 private:
  std::string names_;
};

// Runs the tool in `directory` with `arguments`, under strace's
// `injections`, which are to cut the run short: whether they did.
::testing::AssertionResult cut_short(const fs::path& directory, const std::vector<std::string>& arguments,
                                     const std::string& injections) {
  const auto run = run_tool_in_shell(directory, arguments, under_strace(injections));
  if (run.exit_status != EXIT_OK) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the run was not cut short: " << run.err;
}

// Nothing is lost wherever the run stops: the target holds the whole old
// ROM or the whole new one, and the other stands whole beside it, the old
// one under its own mark once the new one is in place.
TEST(Commits, TheTargetHoldsTheWholeOldOrNewFileWhereverTheCommitIsCut) {
  if (!has_command("strace")) GTEST_SKIP() << "needs strace, to stop the run at a chosen system call";
  struct Case {
    const char* what;
    std::string strace;  // what strace does to the run
    bool new_in_place;   // the target then holds the new ROM; else the old one
    // The mark of the file that holds the other ROM; none after a run that
    // ended by itself.
    const char* other_under;
    std::size_t left = 1;  // the files left with either mark
    // The row shows the swap of two names in one step (renameat2), which a
    // build without it does not make: it moves the old file aside instead.
    bool swaps = false;
  };
  const Case cases[] = {
      {"killed before the old file gets its second name", "-e inject=linkat:signal=SIGKILL", false,
       PARTIAL_OUTPUT_MARK},
      // The first rename gives the record of the commit its name.
      {"killed once the old file has its second name", "-e inject=renameat:signal=SIGKILL:when=2", false,
       PARTIAL_OUTPUT_MARK},
      {"killed once the new file is in place", "-e inject=unlinkat:signal=SIGKILL", true, OLD_FILE_MARK},
      {"no hard links: the two names are swapped", "-e inject=linkat:error=EPERM", true, nullptr, 0},
      {"no hard links, killed at the swap", "-e inject=linkat:error=EPERM -e inject=renameat2:signal=SIGKILL:when=1",
       false, PARTIAL_OUTPUT_MARK, 1, true},
      // The one moment at which the old file stands under the partial mark.
      {"no hard links, killed once swapped", "-e inject=linkat:error=EPERM -e inject=renameat2:signal=SIGKILL:when=2",
       true, PARTIAL_OUTPUT_MARK, 1, true},
      {"no hard links, the old file marked and killed",
       "-e inject=linkat:error=EPERM -e inject=unlinkat:signal=SIGKILL", true, OLD_FILE_MARK, 1, true},
      {"no hard links and no swap: the old file is moved aside first",
       "-e inject=linkat:error=EPERM -e inject=renameat2:error=EINVAL", true, nullptr, 0},
  };
  const Bytes new_rom = build_rom(plain_shape(70, 256));
  const Bytes old_rom = build_rom(plain_shape(5, 100));
  RowsPassedOver passed_over;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!passed_over.runs(!c.swaps || IMGFSROM_HAVE_RENAMEAT2, c.what)) continue;
    ScratchDirectory directory;
    extract_split_files(directory, new_rom);
    write_file(directory / "rom.img", old_rom);

    const auto result = run_tool_in_shell(directory.path(), {"rom.img", "-c"}, under_strace(c.strace));
    EXPECT_TRUE(same_bytes(read_file(directory / "rom.img"), c.new_in_place ? new_rom : old_rom));
    const std::vector<fs::path> partial = files_marked(directory.path(), PARTIAL_OUTPUT_MARK);
    const std::vector<fs::path> old = files_marked(directory.path(), OLD_FILE_MARK);
    if (c.other_under == nullptr) {
      EXPECT_EQ(result.exit_status, EXIT_OK) << result.err;
      EXPECT_EQ(result.err, "");
      EXPECT_TRUE(partial.empty());
      EXPECT_TRUE(old.empty());
      continue;
    }
    const std::vector<fs::path>& other = std::string(c.other_under) == OLD_FILE_MARK ? old : partial;
    ASSERT_EQ(other.size(), 1u);
    EXPECT_TRUE(same_bytes(read_file(other[0]), c.new_in_place ? old_rom : new_rom));
    // A second name that the old file got before the run was cut holds it
    // too, and nothing else is left.
    for (const fs::path& name : old) EXPECT_TRUE(same_bytes(read_file(name), old_rom));
    EXPECT_EQ(partial.size() + old.size(),
              std::string(c.what) == "killed once the old file has its second name" ? 2u : 1u);
  }
  passed_over.skip_if_any("swaps no two names in one step (it has no renameat2, or IMGFSROM_LINUX_EXTRAS is off)");
}

// Through a symbolic link to no file, the file is made beside the name that
// the link gives and takes that name once whole: a run killed before then
// leaves no file under it, only the partial file beside it; a run that ends
// leaves the link, and the whole new ROM under its name.
TEST(Commits, AFileMadeThroughALinkToNoFileTakesItsNameOnlyWhole) {
  if (!has_command("strace")) GTEST_SKIP() << "needs strace, to stop the run at a chosen system call";
  struct Case {
    const char* what;
    std::string strace;
    bool finished;
    // The row shows the hard link that gives the name where renameat2 cannot,
    // which only a build that has renameat2 and sees a directory's flags
    // makes.
    bool links = false;
  };
  const Case cases[] = {
      {"killed as the new file takes its name", "-e inject=renameat,renameat2,linkat:signal=SIGKILL", false},
      // Without renameat2's no-replace, a hard link gives the new name in
      // one step, and the partial name then goes.
      {"without renameat2, killed as the link gives the new name",
       "-e inject=renameat2:error=EINVAL -e inject=linkat:signal=SIGKILL", false, true},
      {"without renameat2, left to end", "-e inject=renameat2:error=EINVAL", true},
      {"killed as the new file is synced", "-e inject=fsync:signal=SIGKILL", false},
      {"left to end", "", true},
  };
  const Bytes rom = build_rom(plain_shape(70, 256));
  RowsPassedOver passed_over;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!passed_over.runs(!c.links || (IMGFSROM_HAVE_RENAMEAT2 && IMGFSROM_HAVE_FS_IOC_GETFLAGS), c.what)) continue;
    ScratchDirectory directory;
    extract_split_files(directory, rom);
    fs::create_directory(directory / "roms");
    fs::create_symlink("roms/made.img", directory / "rom.img");

    const auto result =
        run_tool_in_shell(directory.path(), {"rom.img", "-c"}, c.strace.empty() ? "" : under_strace(c.strace));
    EXPECT_TRUE(fs::is_symlink(directory / "rom.img"));
    const std::vector<fs::path> partial = files_marked(directory / "roms", PARTIAL_OUTPUT_MARK);
    if (c.finished) {
      EXPECT_EQ(result.exit_status, EXIT_OK) << result.err;
      EXPECT_TRUE(same_bytes(read_file(directory / "roms" / "made.img"), rom));
      EXPECT_TRUE(partial.empty());
      continue;
    }
    EXPECT_FALSE(fs::exists(directory / "roms" / "made.img"));
    ASSERT_EQ(partial.size(), 1u);
  }
  passed_over.skip_if_any("gives a new name by no hard link (it has no renameat2, or sees no directory's flags)");
}

// How the outputs of a run are committed together and to the disk, and
// what a run leaves: both split files put in place or neither, two
// extractions at once that never mix their files, every output synced
// before it takes its name, and every file a run leaves behind named with
// what it holds.

// In a sticky directory the user may write another user's file open to all
// but not rename over it: the removed-data file cannot be put in place, so
// the raw-data file, put in place first, goes back.
TEST(Commits, BothSplitFilesArePutInPlaceOrNeither) {
  if (!is_superuser()) GTEST_SKIP() << "needs the superuser, to run the tool as two other users";
  KernelSetting protected_regular("/proc/sys/fs/protected_regular");
  protected_regular.set("0");
  ScratchDirectory directory;
  fs::permissions(directory.path(), fs::perms::all);
  const fs::path shared = directory / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  write_file(directory / "rom.img", build_rom(plain_shape(70, 256)));
  extract_split_files(directory, build_rom(plain_shape(5, 100)));
  for (const char* name : {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}) {
    fs::rename(directory / name, shared / name);
    ASSERT_EQ(chmod((shared / name).c_str(), 0666), 0);
  }
  ASSERT_EQ(chown((shared / RAW_DATA_FILE_NAME).c_str(), USER, USER), 0);
  ASSERT_EQ(chown((shared / REMOVED_DATA_FILE_NAME).c_str(), OTHER_USER, OTHER_USER), 0);
  const auto before = contents(shared);

  const auto result = run_tool_in_shell(shared, {"../rom.img", "-x"}, as_user(USER, USER));
  EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
  EXPECT_EQ(result.out, extraction_lines(0x100, ExtractionEnd::sectors_read));
  EXPECT_EQ(result.err, std::string(REMOVED_DATA_FILE_NAME) + ": " + system_text(EPERM) + "; nothing was changed\n");
  expect_unchanged(shared, before);
}

// Each run's pair is one ROM's: the second run waits for the first, and its
// round-trip check reads only its own files. A run that waits names one of
// its own files, whose byte of the lock file the other run holds: mostly a
// split file, or its ROM where it comes while the other run, at its end,
// holds the whole lock file to see whether it may remove it.
TEST(Commits, TwoExtractionsAtOnceNeverMixTheirFiles) {
  ScratchDirectory directory;
  const Bytes first = build_rom(plain_shape(600, 256));
  const Bytes second = build_rom(plain_shape(900, 4096));
  write_file(directory / "first.img", first);
  write_file(directory / "second.img", second);
  std::vector<std::pair<Bytes, Bytes>> pairs;
  for (const char* name : {"first.img", "second.img"}) {
    ScratchDirectory alone;
    fs::copy_file(directory / name, alone / name);
    ASSERT_EQ(run_tool(alone.path(), {name, "-x"}).exit_status, EXIT_OK);
    pairs.emplace_back(read_file(alone / RAW_DATA_FILE_NAME), read_file(alone / REMOVED_DATA_FILE_NAME));
  }
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    auto other = std::async(std::launch::async, [&] { return run_tool(directory.path(), {"second.img", "-x"}); });
    const auto one = run_tool(directory.path(), {"first.img", "-x"});
    const auto two = other.get();
    EXPECT_EQ(one.exit_status, EXIT_OK);
    EXPECT_EQ(two.exit_status, EXIT_OK);
    const auto files_of = [](const char* rom) {
      return std::vector<std::string>{rom, RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME};
    };
    EXPECT_TRUE(one.err.empty() || is_waiting_line(one.err, files_of("first.img"), lock_file_of("."))) << one.err;
    EXPECT_TRUE(two.err.empty() || is_waiting_line(two.err, files_of("second.img"), lock_file_of("."))) << two.err;
    const std::pair<Bytes, Bytes> left(read_file(directory / RAW_DATA_FILE_NAME),
                                       read_file(directory / REMOVED_DATA_FILE_NAME));
    EXPECT_TRUE(left == pairs[0] || left == pairs[1]) << "the split files are of two ROMs";
  }
  EXPECT_EQ(leftovers(directory), std::vector<std::string>{});
}

// Every output is on the disk before its name: strace shows that each
// temporary file's bytes are synced before it takes its target's name, and
// its directory after, for a new target as for a replaced one. The
// directory is synced through the descriptor that reaches its names, or,
// where that one cannot be synced (O_PATH), through one opened for reading
// through it as ".".
TEST(Commits, EveryOutputIsSyncedBeforeItTakesItsName) {
  if (!has_command("strace")) GTEST_SKIP() << "needs strace";
  struct Case {
    const char* what;
    const char* mode;
    bool old_targets;
  };
  const Case cases[] = {
      {"a new ROM", "-c", false},
      {"a replaced ROM", "-c", true},
      {"new split files", "-x", false},
      {"replaced split files", "-x", true},
  };
  const Bytes rom = build_rom(plain_shape(70, 256));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    const bool rebuild = std::string(c.mode) == "-c";
    write_file(directory.path().string() + ".rom", rom);
    if (rebuild) extract_split_files(directory, rom);
    if (c.old_targets) {
      write_file(directory / "rom.img", Bytes(10, 0x42));
      if (!rebuild) extract_split_files(directory, build_rom(plain_shape(3, 256)));
    }
    const fs::path trace = directory.path().string() + ".trace";
    const auto result =
        run_tool_in_shell(directory.path(), {rebuild ? "rom.img" : directory.path().string() + ".rom", c.mode},
                          under_strace("-e trace=openat,fsync,fdatasync,rename,renameat,renameat2", trace));
    const std::string calls = read_text(trace);
    fs::remove(trace);
    fs::remove(directory.path().string() + ".rom");
    EXPECT_EQ(result.exit_status, EXIT_OK) << result.err;

    // Each temporary file's steps, by the line they are on.
    struct Steps {
      std::string fd;
      std::size_t made = 0, synced = 0, renamed = 0, directory_synced = 0;
      std::string directory;
      std::string directory_for_reading;  // the last one opened, while no other file has its number
    };
    std::map<std::string, Steps> outputs;  // by target
    std::istringstream lines(calls);
    std::string line;
    for (std::size_t number = 1; std::getline(lines, line); ++number) {
      SystemCall call;
      if (!parse_system_call(line, &call) || call.result.empty() || call.result[0] == '-') continue;
      // The target whose temporary file argument `index` names, or none.
      const auto temporary_of = [&](std::size_t index) {
        if (call.arguments.size() <= index) return std::string();
        const std::string& name = call.arguments[index];
        const std::size_t mark = name.find(PARTIAL_OUTPUT_MARK);
        return mark == std::string::npos || mark < 1 ? std::string() : name.substr(1, mark - 1);
      };
      if (call.name == "openat") {
        for (auto& [target, steps] : outputs) {
          const bool for_reading =
              call.arguments.size() > 1 && call.arguments[0] == steps.directory && call.arguments[1] == "\".\"";
          if (for_reading) {
            steps.directory_for_reading = call.result;
          } else if (call.result == steps.directory_for_reading) {
            steps.directory_for_reading.clear();
          }
        }
      }
      if (call.name == "openat" && !temporary_of(1).empty() && call.arguments.size() > 2 &&
          call.arguments[2].find("O_CREAT") != std::string::npos) {
        outputs[temporary_of(1)] = {call.result, number, 0, 0, 0, call.arguments[0], {}};
      } else if ((call.name.compare(0, 6, "rename") == 0 || call.name == "linkat") &&
                 outputs.count(temporary_of(1)) != 0) {
        if (outputs[temporary_of(1)].renamed == 0) outputs[temporary_of(1)].renamed = number;
      } else if ((call.name == "fsync" || call.name == "fdatasync") && call.arguments.size() == 1) {
        for (auto& [target, steps] : outputs) {
          if (call.arguments[0] == steps.fd && steps.synced == 0 && steps.renamed == 0) steps.synced = number;
          const bool of_directory =
              call.arguments[0] == steps.directory ||
              (!steps.directory_for_reading.empty() && call.arguments[0] == steps.directory_for_reading);
          if (of_directory && steps.renamed != 0 && steps.directory_synced == 0) {
            steps.directory_synced = number;
          }
        }
      }
    }
    const std::vector<std::string> targets = rebuild
                                                 ? std::vector<std::string>{"rom.img"}
                                                 : std::vector<std::string>{RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME};
    EXPECT_EQ(outputs.size(), targets.size()) << calls;
    for (const std::string& target : targets) {
      SCOPED_TRACE(target);
      const Steps& steps = outputs[target];
      EXPECT_GT(steps.made, 0u) << calls;
      EXPECT_GT(steps.synced, steps.made) << calls;
      EXPECT_GT(steps.renamed, steps.synced) << calls;
      EXPECT_GT(steps.directory_synced, steps.renamed) << calls;
    }
  }
}

// The record of a commit is whole on the disk before it has its name: made
// under a name of its own, synced, then renamed; and its removal is synced,
// so that a power cut after the run's last line brings back no record.
TEST(Commits, ARecordHasItsNameOnlyWholeAndItsRemovalIsSynced) {
  if (!has_command("strace")) GTEST_SKIP() << "needs strace";
  ScratchDirectory directory;
  extract_split_files(directory, build_rom(plain_shape(3, 256)));
  write_file(directory / "rom.img", build_rom(plain_shape(70, 256)));
  const fs::path trace = directory.path().string() + ".trace";
  const auto result = run_tool_in_shell(directory.path(), {"rom.img", "-x"},
                                        under_strace("-e trace=openat,fsync,renameat,unlinkat", trace));
  EXPECT_EQ(result.exit_status, EXIT_OK) << result.err;
  std::istringstream lines(read_text(trace));
  fs::remove(trace);
  std::string record_fd;
  std::string record;  // its name, quoted as strace shows it
  bool synced = false;
  bool renamed = false;
  bool removed = false;
  bool removal_synced = false;
  for (std::string line; std::getline(lines, line);) {
    SystemCall call;
    if (!parse_system_call(line, &call) || call.result.empty() || call.result[0] == '-') continue;
    const auto argument = [&](std::size_t index) {
      return index < call.arguments.size() ? call.arguments[index] : std::string();
    };
    if (call.name == "openat" && argument(1).find(COMMIT_RECORD_MARK) != std::string::npos &&
        argument(2).find("O_CREAT") != std::string::npos) {
      record_fd = call.result;
      record = argument(1).substr(0, argument(1).size() - 5) + "\"";  // without ".new"
      EXPECT_EQ(argument(1).substr(argument(1).size() - 5), std::string(UNFINISHED_RECORD_SUFFIX) + "\"");
    } else if (call.name == "fsync" && !record_fd.empty() && argument(0) == record_fd && !renamed) {
      synced = true;
    } else if (call.name == "renameat" && !record.empty() && argument(3) == record) {
      EXPECT_TRUE(synced) << "renamed before it was synced";
      renamed = true;
    } else if (call.name == "unlinkat" && !record.empty() && argument(1) == record) {
      removed = true;
    } else if (call.name == "fsync" && removed) {
      removal_synced = true;
    }
  }
  EXPECT_TRUE(renamed);
  EXPECT_TRUE(removed);
  EXPECT_TRUE(removal_synced);
  EXPECT_EQ(leftovers(directory.path()), std::vector<std::string>());
}

// Every file that a run leaves behind is named, with what it holds: in an
// append-only directory (chattr +a), where files can be made but none
// removed or renamed, the new files that cannot take their targets' places;
// and, where strace makes unlinkat fail, the old files that cannot be
// dropped once the new ones are in place, named through a link by the path
// of the directory they are in; the record of their commit stays with
// them, and the next run drops them.
TEST(Commits, EveryFileThatARunLeavesIsNamedWithWhatItHolds) {
  if (!is_superuser()) GTEST_SKIP() << "needs the superuser, to make a directory append-only";
  const std::string stays = "; it could not be removed (" + system_text(EPERM) + ")\n";
  struct Case {
    const char* what;
    const char* mode;
    bool old_targets;    // the outputs' targets exist before the run
    bool append_only;    // the run's directory
    std::string traced;  // where not empty: run under strace with these options
    bool through_link;   // rom.img is a link to roms/real.img beside the run's directory
    int exit_status;
    std::string out;
    // Standard error, from the names of the files left as messages show
    // them, by target.
    std::function<std::string(std::map<std::string, std::string>& left)> err;
    // The run needs to see that a directory is append-only (FS_IOC_GETFLAGS),
    // which a build without it does not: the old file's second name stays.
    bool flags_seen = false;
  };
  const std::string raw = RAW_DATA_FILE_NAME;
  const std::string removed = REMOVED_DATA_FILE_NAME;
  const Case cases[] = {
      {"an extraction over split files in an append-only directory", "-x", true, true, "", false, FAILED_EXIT_STATUS,
       extraction_lines(0x100, ExtractionEnd::sectors_read),
       [&](std::map<std::string, std::string>& left) {
         return raw + ": " + system_text(EPERM) + "; nothing was changed\n" + left[raw] + ": the whole new " + raw +
                " is left here" + stays + left[removed] + ": the whole new " + removed + " is left here" + stays;
       },
       true},
      {"a new ROM in an append-only directory", "-c", false, true, "", false, FAILED_EXIT_STATUS,
       rebuild_lines(0x100, RebuildEnd::start_found),
       [&](std::map<std::string, std::string>& left) {
         // Where the directory's flags are not seen, a record of the commit
         // is begun there, which cannot take its name, and stays.
         if (!IMGFSROM_HAVE_FS_IOC_GETFLAGS) {
           const std::string& record = left["record"];
           return record.substr(0, record.size() - 4) + ": the record of the commit could not be written (" +
                  system_text(EPERM) + ")\n" + record + ": an unfinished record of the commit is left here" + stays +
                  left["rom.img"] + ": the whole new rom.img is left here" + stays;
         }
         return "rom.img: " + system_text(EPERM) + "\n" + left["rom.img"] + ": the whole new rom.img is left here" +
                stays;
       }},
      {"old split files that cannot be dropped", "-x", true, false, "-e inject=unlinkat:error=EPERM", false, EXIT_OK,
       extraction_lines(0x100),
       [&](std::map<std::string, std::string>& left) {
         return "Warning: " + left[raw] + ": the old " + raw + " is kept here" + stays + "Warning: " + left[removed] +
                ": the old " + removed + " is kept here" + stays;
       }},
      {"an old ROM that cannot be dropped", "-c", true, false, "-e inject=unlinkat:error=EPERM", false, EXIT_OK,
       rebuild_lines(0x100),
       [&](std::map<std::string, std::string>& left) {
         return "Warning: " + left["rom.img"] + ": the old rom.img is kept here" + stays;
       }},
      {"an old ROM through a link into another directory that cannot be dropped", "-c", true, false,
       "-e inject=unlinkat:error=EPERM", true, EXIT_OK, rebuild_lines(0x100),
       [&](std::map<std::string, std::string>& left) {
         return "Warning: " + left["real.img"] + ": the old rom.img is kept here" + stays;
       }},
  };
  const Bytes rom = build_rom(plain_shape(70, 256));
  const Bytes old_rom = build_rom(plain_shape(3, 256));
  ScratchDirectory expected;
  extract_split_files(expected, rom);
  RowsPassedOver passed_over;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.traced.empty() && !has_command("strace")) GTEST_SKIP() << "needs strace";
    if (!passed_over.runs(!c.flags_seen || IMGFSROM_HAVE_FS_IOC_GETFLAGS, c.what)) continue;
    ScratchDirectory directory;
    const fs::path work = directory / "work";
    fs::create_directory(work);
    write_file(directory / "rom.img", rom);
    const bool rebuild = std::string(c.mode) == "-c";
    if (rebuild || c.old_targets) extract_split_files(directory, rebuild ? rom : old_rom);
    for (const char* name : {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}) {
      if (fs::exists(directory / name)) fs::rename(directory / name, work / name);
    }
    // Where the targets are.
    const fs::path where = c.through_link ? directory / "roms" : work;
    if (c.through_link) {
      fs::create_directory(where);
      fs::create_symlink("../roms/real.img", work / "rom.img");
    }
    if (rebuild && c.old_targets) write_file(where / (c.through_link ? "real.img" : "rom.img"), old_rom);
    const auto before = contents(where);
    AppendOnlyDirectory append_only(work);
    if (c.append_only && !append_only.set()) GTEST_SKIP() << "no append-only directory can be made here";

    const auto result = run_tool_in_shell(work, {rebuild ? "rom.img" : "../rom.img", c.mode},
                                          c.traced.empty() ? "" : under_strace(c.traced));
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.out, c.out);
    const auto left = left_by_target(where);
    std::map<std::string, std::string> shown;
    // Through the link, as the link reaches the file from the run's directory.
    for (const auto& [target, name] : left) shown[target] = c.through_link ? "../roms/" + name : name;
    for (const fs::path& record : files_marked(where, COMMIT_RECORD_MARK)) shown["record"] = record.filename().string();
    EXPECT_EQ(result.err, c.err(shown));
    // What each file left holds, and what is in the targets' places: the
    // old files kept after a run that put the new ones in place, the new
    // ones left after a run that put none.
    std::map<std::string, Bytes> new_bytes = {{"rom.img", rom}, {"real.img", rom}};
    for (const char* name : {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}) new_bytes[name] = read_file(expected / name);
    for (const auto& [target, name] : left) {
      SCOPED_TRACE(name);
      const auto was =
          std::find_if(before.begin(), before.end(), [&](const auto& file) { return file.first == target; });
      if (c.exit_status == EXIT_OK) {
        ASSERT_NE(was, before.end());
        EXPECT_TRUE(same_bytes(read_file(where / name), was->second));
        EXPECT_TRUE(same_bytes(read_file(where / target), new_bytes[target]));
      } else {
        EXPECT_TRUE(same_bytes(read_file(where / name), new_bytes[target]));
        EXPECT_EQ(fs::exists(where / target), was != before.end());
        if (was != before.end()) {
          EXPECT_TRUE(same_bytes(read_file(where / target), was->second));
        }
      }
    }
    EXPECT_EQ(left.size(), rebuild ? 1u : 2u);
    if (c.exit_status != EXIT_OK) continue;
    const auto next = run_tool_in_shell(work, {rebuild ? "rom.img" : "../rom.img", c.mode}, "");
    EXPECT_EQ(next.exit_status, EXIT_OK) << next.err;
    EXPECT_EQ(next.err.find("A run of imgfsrom was cut short after it put "), 0u) << next.err;
    EXPECT_EQ(leftovers(where), std::vector<std::string>());
  }
  passed_over.skip_if_any(
      "cannot see that a directory is append-only (it has no FS_IOC_GETFLAGS, or IMGFSROM_LINUX_EXTRAS is off)");
}

// An extraction over the split files of another ROM, killed at each step of
// its commit of the two files, on each way that a file system lets a target
// be replaced; then the next run. Whatever step the kill picked, the next
// run that reads or writes the split files finds the record of the commit,
// says what it does, and leaves the whole old pair or the whole new pair,
// never one of each, and nothing of the cut run beside them.
TEST(Commits, TheNextRunFinishesOrUndoesAPairCommitThatAKillCutShort) {
  if (!has_command("strace")) GTEST_SKIP() << "needs strace, to stop the run at a chosen system call";
  struct Case {
    const char* what;
    std::string strace;
    bool new_pair;       // the next run finds both new files in place
    bool swaps = false;  // the row needs renameat2, which a portable build does not use
  };
  const std::string no_links = "-e inject=linkat:error=EPERM ";
  const std::string no_swap = no_links + "-e inject=renameat2:error=EINVAL ";
  const Case cases[] = {
      // The record of the commit: written under a name of its own, then
      // renamed to its name, before any file is put in place.
      {"killed as the record is written", "-e inject=fsync:signal=SIGKILL:when=3", false},
      {"killed as the record takes its name", "-e inject=renameat:signal=SIGKILL:when=1", false},
      // Hard links: a second name for each old file, then a rename over it.
      {"killed as the first old file gets its second name", "-e inject=linkat:signal=SIGKILL:when=1", false},
      {"killed as the first new file takes its name", "-e inject=renameat:signal=SIGKILL:when=2", false},
      {"killed between the two files", "-e inject=linkat:signal=SIGKILL:when=2", false},
      {"killed as the second new file takes its name", "-e inject=renameat:signal=SIGKILL:when=3", false},
      {"killed as the first old file is dropped", "-e inject=unlinkat:signal=SIGKILL:when=1", true},
      {"killed as the second old file is dropped", "-e inject=unlinkat:signal=SIGKILL:when=2", true},
      {"killed as the record is removed", "-e inject=unlinkat:signal=SIGKILL:when=3", true},
      // No hard links: the names are swapped, and each old file then takes
      // its mark.
      {"no links, killed at the first swap", no_links + "-e inject=renameat2:signal=SIGKILL:when=1", false, true},
      {"no links, killed as the first old file takes its mark", no_links + "-e inject=renameat2:signal=SIGKILL:when=2",
       false, true},
      {"no links, killed between the two swaps", no_links + "-e inject=renameat2:signal=SIGKILL:when=3", false, true},
      {"no links, killed once both are swapped", no_links + "-e inject=unlinkat:signal=SIGKILL:when=1", true, true},
      // Neither: each old file is moved aside, and for a moment its name
      // holds no file.
      {"no links or swaps, killed with the first name empty", no_swap + "-e inject=renameat:signal=SIGKILL:when=3",
       false},
      {"no links or swaps, killed with the second name empty", no_swap + "-e inject=renameat:signal=SIGKILL:when=5",
       false},
      {"no links or swaps, killed once both are in place", no_swap + "-e inject=unlinkat:signal=SIGKILL:when=1", true},
  };
  const Bytes new_rom = build_rom(plain_shape(70, 256));
  const Bytes old_rom = build_rom(plain_shape(5, 100));
  ScratchDirectory old_pair;
  extract_split_files(old_pair, old_rom);
  ScratchDirectory new_pair;
  extract_split_files(new_pair, new_rom);
  RowsPassedOver passed_over;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!passed_over.runs(!c.swaps || IMGFSROM_HAVE_RENAMEAT2, c.what)) continue;
    ScratchDirectory directory;
    extract_split_files(directory, old_rom);
    write_file(directory / "new.img", new_rom);
    ASSERT_TRUE(cut_short(directory.path(), {"new.img", "-x"}, c.strace));

    // A listing says what it finds, and changes nothing, but for the lock
    // file that the killed run left, which the listing, the last to hold it
    // as it looks whether a run is putting the files in place now, removes.
    std::vector<std::string> left = leftovers(directory.path());
    left.erase(std::remove(left.begin(), left.end(), LOCK_FILE_NAME), left.end());
    const auto listed = run_tool_in_shell(directory.path(), {"new.img", "-l"}, "");
    EXPECT_EQ(listed.exit_status, EXIT_OK) << listed.err;
    EXPECT_NE(listed.err.find("a run of imgfsrom was cut short while it put"), std::string::npos) << listed.err;
    EXPECT_EQ(leftovers(directory.path()), left);

    const auto next = run_tool_in_shell(directory.path(), {"rebuilt.img", "-c"}, "");
    EXPECT_EQ(next.exit_status, EXIT_OK) << next.err;
    const std::string said =
        std::string("A run of imgfsrom was cut short ") + (c.new_pair ? "after it put " : "while it put ") +
        RAW_DATA_FILE_NAME + " and " + REMOVED_DATA_FILE_NAME +
        " in place: " + (c.new_pair ? "the new files stay, their old ones are dropped" : "the old files are back") +
        "\n";
    EXPECT_EQ(next.err.substr(0, said.size()), said);
    const ScratchDirectory& pair = c.new_pair ? new_pair : old_pair;
    for (const char* split_file : {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}) {
      EXPECT_TRUE(same_bytes(read_file(directory / split_file), read_file(pair / split_file))) << split_file;
    }
    EXPECT_TRUE(same_bytes(read_file(directory / "rebuilt.img"), c.new_pair ? new_rom : old_rom));
    EXPECT_EQ(leftovers(directory.path()), std::vector<std::string>());
  }
  passed_over.skip_if_any("swaps no two names in one step");
}

// A rebuild over an existing ROM, killed at each step of its commit; then
// an extraction of that ROM, which finds the record beside it, puts the old
// ROM back or drops it, and extracts the ROM that then stands there. Where
// the ROM was moved aside, its name held no file for a moment: the
// extraction finds it again all the same.
TEST(Commits, TheNextRunThatReadsARomFinishesOrUndoesItsCommit) {
  if (!has_command("strace")) GTEST_SKIP() << "needs strace, to stop the run at a chosen system call";
  struct Case {
    const char* what;
    std::string strace;
    bool new_rom;
  };
  const std::string no_swap = "-e inject=linkat:error=EPERM -e inject=renameat2:error=EINVAL ";
  const Case cases[] = {
      // The first rename gives the record of the commit its name.
      {"killed as the new ROM takes its name", "-e inject=renameat:signal=SIGKILL:when=2", false},
      {"killed as the old ROM is dropped", "-e inject=unlinkat:signal=SIGKILL:when=1", true},
      {"no links or swaps, killed with the name empty", no_swap + "-e inject=renameat:signal=SIGKILL:when=3", false},
  };
  const Bytes new_rom = build_rom(plain_shape(70, 256));
  const Bytes old_rom = build_rom(plain_shape(5, 100));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    extract_split_files(directory, new_rom);
    write_file(directory / "rom.img", old_rom);
    ASSERT_TRUE(cut_short(directory.path(), {"rom.img", "-c"}, c.strace));

    fs::create_directory(directory / "again");
    const auto next = run_tool_in_shell(directory / "again", {"../rom.img", "-x"}, "");
    EXPECT_EQ(next.exit_status, EXIT_OK) << next.err;
    EXPECT_EQ(next.err.substr(0, 27), "A run of imgfsrom was cut s") << next.err;
    EXPECT_TRUE(same_bytes(read_file(directory / "rom.img"), c.new_rom ? new_rom : old_rom));
    ScratchDirectory expected;
    extract_split_files(expected, c.new_rom ? new_rom : old_rom);
    EXPECT_TRUE(
        same_bytes(read_file(directory / "again" / RAW_DATA_FILE_NAME), read_file(expected / RAW_DATA_FILE_NAME)));
    EXPECT_EQ(leftovers(directory.path()), std::vector<std::string>());
  }
}

// Split files that are links into two other directories: a kill between
// the two commits leaves a record beside each, naming both directories, and
// the next run puts both old files back, wherever it runs from.
TEST(Commits, APairInTwoDirectoriesIsPutBackWhole) {
  if (!has_command("strace")) GTEST_SKIP() << "needs strace, to stop the run at a chosen system call";
  const Bytes new_rom = build_rom(plain_shape(70, 256));
  const Bytes old_rom = build_rom(plain_shape(5, 100));
  ScratchDirectory old_pair;
  extract_split_files(old_pair, old_rom);
  ScratchDirectory directory;
  const fs::path work = directory / "work";
  for (const char* folder : {"work", "raw", "removed"}) fs::create_directory(directory / folder);
  fs::copy_file(old_pair / RAW_DATA_FILE_NAME, directory / "raw" / "raw.bin");
  fs::copy_file(old_pair / REMOVED_DATA_FILE_NAME, directory / "removed" / "removed.bin");
  fs::create_symlink("../raw/raw.bin", work / RAW_DATA_FILE_NAME);
  fs::create_symlink("../removed/removed.bin", work / REMOVED_DATA_FILE_NAME);
  write_file(work / "new.img", new_rom);
  // Killed as the second new file takes its name, after the records had
  // theirs.
  ASSERT_TRUE(cut_short(work, {"new.img", "-x"}, "-e inject=renameat:signal=SIGKILL:when=4"));
  // The record, the new file, the old one's second name, and the lock file,
  // which a run killed cannot remove.
  EXPECT_EQ(leftovers(directory / "removed").size(), 4u);

  const auto next = run_tool_in_shell(work, {"rebuilt.img", "-c"}, "");
  EXPECT_EQ(next.exit_status, EXIT_OK) << next.err;
  EXPECT_EQ(next.err.find("A run of imgfsrom was cut short while it put "), 0u) << next.err;
  EXPECT_TRUE(same_bytes(read_file(directory / "raw" / "raw.bin"), read_file(old_pair / RAW_DATA_FILE_NAME)));
  EXPECT_TRUE(
      same_bytes(read_file(directory / "removed" / "removed.bin"), read_file(old_pair / REMOVED_DATA_FILE_NAME)));
  EXPECT_TRUE(same_bytes(read_file(work / "rebuilt.img"), old_rom));
  for (const char* folder : {"raw", "removed"}) EXPECT_EQ(leftovers(directory / folder), std::vector<std::string>());
}

// Where the file system can neither link nor swap, the old ROM is moved
// aside first; where the new one then cannot take its name, nor the old one
// go back, the run says where the old ROM is, and the next run that reads it
// puts it back.
TEST(Commits, AnOldFileMovedAsideThatCannotGoBackIsNamedAndPutBackNextTime) {
  if (!has_command("strace")) GTEST_SKIP() << "needs strace, to make a chosen system call fail";
  const Bytes new_rom = build_rom(plain_shape(70, 256));
  const Bytes old_rom = build_rom(plain_shape(5, 100));
  ScratchDirectory directory;
  extract_split_files(directory, new_rom);
  write_file(directory / "rom.img", old_rom);
  const auto failed = run_tool_in_shell(
      directory.path(), {"rom.img", "-c"},
      under_strace(
          "-e inject=linkat:error=EPERM -e inject=renameat2:error=EINVAL -e inject=renameat:error=EIO:when=3+"));
  EXPECT_EQ(failed.exit_status, FAILED_EXIT_STATUS);
  const std::vector<std::string> left = leftovers(directory.path());
  std::string kept;
  std::string record;
  for (const std::string& name : left) {
    if (name.find(OLD_FILE_MARK) != std::string::npos) kept = name;
    if (name.find(COMMIT_RECORD_MARK) != std::string::npos) record = name;
  }
  ASSERT_FALSE(kept.empty());
  EXPECT_FALSE(fs::exists(directory / "rom.img"));
  EXPECT_TRUE(same_bytes(read_file(directory / kept), old_rom));
  EXPECT_EQ(failed.err, "rom.img: " + system_text(EIO) +
                            "; its old file could not take its name again: it is kept as " + kept +
                            "; the next run of imgfsrom on these files puts the old ones back\n");

  // A listing cannot read the ROM until then, and says why.
  const auto listed = run_tool_in_shell(directory.path(), {"rom.img", "-l"}, "");
  EXPECT_EQ(listed.exit_status, FAILED_EXIT_STATUS);
  EXPECT_EQ(listed.err, "Warning: " + record +
                            ": a run of imgfsrom was cut short while it put rom.img in place; the next run that "
                            "writes or reads it puts the old file back\nrom.img: " +
                            system_text(ENOENT) + "\n");
  const auto again = run_tool_in_shell(directory.path(), {"rom.img", "-x"}, "");
  EXPECT_EQ(again.exit_status, EXIT_OK) << again.err;
  EXPECT_EQ(again.err.find("A run of imgfsrom was cut short while it put rom.img in place: the old file is back\n"), 0u)
      << again.err;
  EXPECT_TRUE(same_bytes(read_file(directory / "rom.img"), old_rom));
  EXPECT_EQ(leftovers(directory.path()), std::vector<std::string>());
}

// A listing tells a commit that another run is making now, whose lock it
// holds, from one that a run was cut short in, and changes nothing of
// either.
TEST(Commits, AListingTellsACommitInProgressFromOneCutShort) {
  const Bytes old_rom = build_rom(plain_shape(5, 100));
  const Bytes new_rom = build_rom(plain_shape(70, 256));
  ScratchDirectory old_pair;
  ScratchDirectory new_pair;
  extract_split_files(old_pair, old_rom);
  extract_split_files(new_pair, new_rom);
  ScratchDirectory directory;
  write_file(directory / "rom.img", old_rom);
  std::vector<CutOutput> cut;
  for (const char* name : {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}) {
    cut.push_back({name, read_file(old_pair / name), read_file(new_pair / name), false});
  }
  lay_out_cut_commit(directory.path(), cut);
  const std::vector<std::string> laid_out = leftovers(directory.path());
  std::string record;
  for (const std::string& name : laid_out) {
    if (name.find(COMMIT_RECORD_MARK) != std::string::npos) record = name;
  }
  const std::string targets = std::string(RAW_DATA_FILE_NAME) + " and " + REMOVED_DATA_FILE_NAME;
  {
    // As the run that makes the commit holds them.
    LockReport report;
    const auto held = lock_files(
        system_file_system(),
        {{(directory / RAW_DATA_FILE_NAME).string(), true}, {(directory / REMOVED_DATA_FILE_NAME).string(), true}},
        false, &report);
    ASSERT_NE(held, nullptr);
    const auto listed = run_tool_in_shell(directory.path(), {"rom.img", "-l"}, "");
    EXPECT_EQ(listed.exit_status, EXIT_OK) << listed.err;
    EXPECT_EQ(listed.err, "Warning: " + record + ": a run of imgfsrom is putting " + targets + " in place now\n");
    std::vector<std::string> with_lock = laid_out;
    with_lock.insert(with_lock.begin(), LOCK_FILE_NAME);
    EXPECT_EQ(leftovers(directory.path()), with_lock);
  }
  const auto listed = run_tool_in_shell(directory.path(), {"rom.img", "-l"}, "");
  EXPECT_EQ(listed.exit_status, EXIT_OK) << listed.err;
  EXPECT_EQ(listed.err, "Warning: " + record + ": a run of imgfsrom was cut short while it put " + targets +
                            " in place; the next run that writes or reads them puts the old files back\n");
  EXPECT_EQ(leftovers(directory.path()), laid_out);
}

// A run killed while it writes leaves its partial files, and its lock
// file; the next run that writes those files, and so holds their lock,
// removes them and names each, and, the last to hold it, the lock file. A
// file that only looks like a partial file, or that another user made, is
// none that a run of this user left, and stays.
TEST(Commits, TheNextRunRemovesThePartialFilesOfARunKilledWhileItWrote) {
  if (!has_command("strace")) GTEST_SKIP() << "needs strace, to stop the run at a chosen system call";
  const Bytes rom = build_rom(plain_shape(70, 256));
  ScratchDirectory directory;
  write_file(directory / "rom.img", rom);
  ASSERT_TRUE(cut_short(directory.path(), {"rom.img", "-x"}, "-e inject=fsync:signal=SIGKILL"));
  std::vector<fs::path> left = files_marked(directory.path(), PARTIAL_OUTPUT_MARK);
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(fs::exists(directory / LOCK_FILE_NAME));
  std::vector<std::string> stay = {RAW_DATA_FILE_NAME + std::string(PARTIAL_OUTPUT_MARK) + "abc123"};
  if (is_superuser()) {
    // A partial file's name, as a run of another user makes it.
    const fs::path others = directory / made_name(RAW_DATA_FILE_NAME + std::string(PARTIAL_OUTPUT_MARK), 12345);
    fs::copy_file(left[0], others);
    ASSERT_EQ(chown(others.c_str(), OTHER_USER, OTHER_USER), 0);
    stay.push_back(others.filename());
  }
  write_file(directory / stay[0], rom);
  std::sort(stay.begin(), stay.end());

  const auto next = run_tool_in_shell(directory.path(), {"rom.img", "-x"}, "");
  EXPECT_EQ(next.exit_status, EXIT_OK) << next.err;
  std::string said;
  for (const fs::path& path : left) {
    const std::string name = path.filename();
    said += "Removed " + name + ", an unfinished new " + name.substr(0, name.find(PARTIAL_OUTPUT_MARK)) +
            " that a run of imgfsrom cut short left\n";
  }
  EXPECT_EQ(next.err, said);
  EXPECT_EQ(leftovers(directory.path()), stay);
}

}  // namespace
}  // namespace imgfsrom::test
