// The commit machine and the record of a commit, on a directory in memory
// whose every step can fail or be where the run is cut short (a kill -9, a
// power cut): what the targets and the kept old files then hold, and what
// the next run's recovery leaves.
#include "replacing_output.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commit_record.h"
#include "memory_files.h"
#include "rom_builder.h"

namespace imgfsrom {
namespace {

using test::Bytes;

using test::Cut;
using test::MemoryDirectory;

const Bytes OLD_RAW = test::plain_bytes(100, 1);
const Bytes OLD_REMOVED = test::plain_bytes(50, 2);
const Bytes NEW_RAW = test::plain_bytes(300, 3);
const Bytes NEW_REMOVED = test::plain_bytes(70, 4);

// What a directory holds, name by name.
std::map<std::string, Bytes> contents(const MemoryDirectory& directory) {
  std::map<std::string, Bytes> held;
  for (const auto& [name, file] : directory.contents().names) held[name] = *file.bytes;
  return held;
}

const std::map<std::string, Bytes> OLD_PAIR = {{"raw.bin", OLD_RAW}, {"removed.bin", OLD_REMOVED}};
const std::map<std::string, Bytes> NEW_PAIR = {{"raw.bin", NEW_RAW}, {"removed.bin", NEW_REMOVED}};

// A pair of outputs over an old pair in `directory`, written whole.
// A run's handle of the directory; none of its steps are counted.
std::vector<std::unique_ptr<Output>> written_pair(MemoryDirectory& directory) {
  directory.contents().put("raw.bin", OLD_RAW);
  directory.contents().put("removed.bin", OLD_REMOVED);
  std::vector<std::unique_ptr<Output>> outputs;
  for (const auto& [name, bytes] : NEW_PAIR) {
    Place place{directory.handle(), name};
    FileFacts old_facts;
    std::unique_ptr<File> old_file = place.directory->open_file(name, &old_facts);
    const std::string temporary = name_beside(*place.directory, name, PARTIAL_OUTPUT_MARK);
    std::unique_ptr<File> new_file = place.directory->create_file(temporary, NewFile::replacing);
    outputs.push_back(std::make_unique<Output>(std::make_unique<ReplacingOutput>(
        std::move(place), std::move(old_file), old_facts, temporary, std::move(new_file), nullptr)));
    EXPECT_TRUE(outputs.back()->file().write(bytes.data(), bytes.size()));
    EXPECT_TRUE(outputs.back()->file().close());
  }
  directory.contents().steps = 0;
  return outputs;
}

std::vector<NamedOutput> named(const std::vector<std::unique_ptr<Output>>& outputs) {
  return {{outputs[0].get(), "raw.bin"}, {outputs[1].get(), "removed.bin"}};
}

// The name that the run gave the old file of `target` beside it.
std::string kept_name(const MemoryDirectory& directory, const std::string& target) {
  return test::name_starting_with(directory, target + OLD_FILE_MARK);
}

// The steps of a pair's commit: the record made and renamed to its name
// (2), each old file's second name and the rename of each new file (4),
// each old file dropped (2), the record removed (1).
constexpr int COMMIT_STEPS = 9;
// The step after which both new files have their targets' names.
constexpr int BOTH_IN_PLACE = 6;

// The name of the record in `directory`, or empty.
std::string record_in(const MemoryDirectory& directory) {
  for (const auto& [name, held] : directory.contents().names) {
    if (name.find(COMMIT_RECORD_MARK) != std::string::npos) return name;
  }
  return {};
}

// Commits `outputs` in `directory` and cuts the run short before the step
// numbered `cut_at`, as a kill would: whether the run was cut there (a
// commit of fewer steps ends first). The outputs do nothing more after a
// cut, and the directory's steps then go on uncut.
bool commit_cut_before(MemoryDirectory& directory, const std::vector<std::unique_ptr<Output>>& outputs, int cut_at) {
  directory.contents().steps = 0;
  directory.contents().cut_at = cut_at;
  std::string error;
  std::vector<std::string> warnings;
  bool cut = false;
  try {
    commit_outputs(named(outputs), &error, &warnings);
  } catch (const Cut&) {
    // A process that is gone cleans up nothing: the cut ended its handles.
    cut = true;
  }
  directory.contents().cut_at.reset();
  return cut;
}

// The next run's recovery, as a run does it beside its two split files.
Recovery recover(MemoryDirectory& directory) {
  return recover_commits({{&directory, "raw.bin"}, {&directory, "removed.bin"}}, RecoveryMode::change);
}

// The next run's recovery, which refuses to act: what it says. It changes
// nothing in the directory.
std::string refused_recovery(MemoryDirectory& directory) {
  const auto before = contents(directory);
  const Recovery recovery = recover(directory);
  EXPECT_EQ(contents(directory), before);
  return recovery.error;
}

// Each step of the commit fails in turn: the commit reports it, and the
// directory then holds the old pair and nothing else, or, once both new
// files are in place, the new pair, with what could not be removed named:
// an old file that could not be dropped stays with the record, for the
// next run to drop, and a record that could not be removed stays alone.
TEST(ReplacingOutput, EachStepThatFailsLeavesTheOldPairOrTheNewOne) {
  for (int fail_at = 1; fail_at <= COMMIT_STEPS; ++fail_at) {
    SCOPED_TRACE("step " + std::to_string(fail_at));
    MemoryDirectory directory;
    auto outputs = written_pair(directory);
    directory.contents().fail_at = fail_at;
    std::string error;
    std::vector<std::string> warnings;
    const bool committed = commit_outputs(named(outputs), &error, &warnings);
    const std::vector<std::string> left = discard_outputs(named(outputs));
    EXPECT_TRUE(left.empty());
    std::map<std::string, Bytes> held = contents(directory);
    if (!committed) {
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(held, OLD_PAIR);
      continue;
    }
    // A link that fails has its ways round (a swap of the names): then
    // nothing stays. Else an old file that could not be dropped stays with
    // the record, and a record that could not be removed stays alone, each
    // said.
    const std::size_t old_files =
        held.erase(kept_name(directory, "raw.bin")) + held.erase(kept_name(directory, "removed.bin"));
    const std::size_t records = held.erase(record_in(directory));
    EXPECT_EQ(records, old_files > 0 ? 1u : records);
    EXPECT_EQ(warnings.size(), old_files > 0 ? old_files : records);
    EXPECT_LE(warnings.size(), 1u);
    EXPECT_EQ(held, NEW_PAIR);
    // The next run drops what stayed.
    directory.contents().fail_at.reset();
    EXPECT_EQ(recover(directory).error, "");
    EXPECT_EQ(contents(directory), NEW_PAIR);
  }
}

// The run is cut short before each step of the commit in turn; the next
// run's recovery then leaves the whole old pair or the whole new pair, and
// nothing of the cut run; a second recovery finds nothing more to do.
TEST(ReplacingOutput, ARecoveryAfterACutAtEachStepLeavesOnePairWhole) {
  for (int cut_at = 1; cut_at <= COMMIT_STEPS + 1; ++cut_at) {
    SCOPED_TRACE("cut before step " + std::to_string(cut_at));
    MemoryDirectory directory;
    const auto outputs = written_pair(directory);
    const bool cut = commit_cut_before(directory, outputs, cut_at);
    const Recovery recovery = recover(directory);
    EXPECT_EQ(recovery.error, "");
    EXPECT_TRUE(recovery.warnings.empty());
    const std::map<std::string, Bytes> held = contents(directory);
    if (!cut) {
      EXPECT_TRUE(recovery.lines.empty());
      EXPECT_EQ(held, NEW_PAIR);
      continue;
    }
    // Cut before a record was begun: nothing to recover but the new files
    // under their partial names, which the lock's holder removes. Once one
    // is begun, it names them, and the recovery removes them.
    if (cut_at == 1) {
      EXPECT_TRUE(recovery.lines.empty());
      EXPECT_EQ(remove_left_partial_files(directory, "raw.bin").size(), 1u);
      EXPECT_EQ(remove_left_partial_files(directory, "removed.bin").size(), 1u);
      EXPECT_EQ(contents(directory), OLD_PAIR);
      continue;
    }
    ASSERT_EQ(recovery.lines.size(), 1u);
    EXPECT_EQ(held, cut_at > BOTH_IN_PLACE ? NEW_PAIR : OLD_PAIR) << recovery.lines[0];
    EXPECT_TRUE(recover(directory).lines.empty());
  }
}

// The recovery itself is cut short before each of its steps, after a
// commit cut before each of its own: the recovery after that leaves the
// whole old pair or the whole new pair, and nothing of either run.
TEST(ReplacingOutput, ARecoveryCutShortAtEachStepIsFinishedByTheNext) {
  for (int commit_cut = 2; commit_cut <= COMMIT_STEPS; ++commit_cut) {
    for (int recovery_cut = 1;; ++recovery_cut) {
      SCOPED_TRACE("commit cut before step " + std::to_string(commit_cut) + ", recovery before step " +
                   std::to_string(recovery_cut));
      MemoryDirectory directory;
      const auto outputs = written_pair(directory);
      ASSERT_TRUE(commit_cut_before(directory, outputs, commit_cut));
      directory.contents().steps = 0;
      directory.contents().cut_at = recovery_cut;
      bool cut = false;
      try {
        recover(directory);
      } catch (const Cut&) {
        cut = true;
      }
      directory.contents().cut_at.reset();
      const Recovery next = recover(directory);
      EXPECT_EQ(next.error, "");
      const std::map<std::string, Bytes> held = contents(directory);
      EXPECT_TRUE(held == OLD_PAIR || held == NEW_PAIR) << held.size() << " files";
      if (!cut) break;
    }
  }
}

// The second new file cannot take its name, nor can the first old one go
// back: the run says that the next one puts it back, and the next run does,
// from beside either file.
TEST(ReplacingOutput, AnOldFileThatCannotGoBackIsPutBackByTheNextRun) {
  MemoryDirectory directory;
  auto outputs = written_pair(directory);
  directory.contents().fail_at = 6;      // the rename of the second new file
  directory.contents().fail_too_at = 8;  // the first old file's way back, after the second's link goes
  std::string error;
  std::vector<std::string> warnings;
  EXPECT_FALSE(commit_outputs(named(outputs), &error, &warnings));
  const std::string kept = kept_name(directory, "raw.bin");
  EXPECT_EQ(error,
            "removed.bin: injected failure; raw.bin could not be put back (injected failure): it holds the new "
            "file, and the old one is kept as " +
                kept + "; the next run of imgfsrom on these files puts the old ones back");
  EXPECT_TRUE(discard_outputs(named(outputs)).empty());
  EXPECT_EQ(contents(directory)["raw.bin"], NEW_RAW);

  directory.contents().fail_at.reset();
  directory.contents().fail_too_at.reset();
  const Recovery recovery = recover_commits({{&directory, "removed.bin"}}, RecoveryMode::change);
  EXPECT_EQ(recovery.error, "");
  EXPECT_EQ(recovery.lines,
            std::vector<std::string>{"A run of imgfsrom was cut short while it put raw.bin and removed.bin in place: "
                                     "the old files are back"});
  EXPECT_EQ(contents(directory), OLD_PAIR);
}

// What another account, a person or a damaged disk may have put at a
// record's name: none of it is a record of this user's, so each is left
// alone, said once, and blocks nothing; no other file is touched.
TEST(ReplacingOutput, AnythingButARecordOfTheUsersOwnIsLeftAlone) {
  const std::string partial = made_name("raw.bin" + std::string(PARTIAL_OUTPUT_MARK), 1);
  const auto whole = [](const std::string& entries) {
    return "imgfsrom commit record 2\ncommit 7\ndirectories 1\nentries 1\n" + entries;
  };
  struct Case {
    const char* what;
    std::string name;  // beside raw.bin; a made name where empty
    std::string text;
    void (*change)(FileFacts*);
  };
  const std::string record =
      whole("7:raw.bin\n" + std::to_string(partial.size()) + ":" + partial + "\n0:\nnew 3 1\nold 0 0\n");
  const Case cases[] = {
      {"another user's", "", record, [](FileFacts* facts) { facts->owned_by_user = false; }},
      {"one that others may write", "", record, [](FileFacts* facts) { facts->others_may_write = true; }},
      {"a link, a pipe or a directory", "", record, [](FileFacts* facts) { facts->regular = false; }},
      {"a name that no run makes", "raw.bin.imgfsrom-commit-abcdef", record, nullptr},
      {"empty", "", "", nullptr},
      {"a record of the old kind", "", "imgfsrom commit record 1\nentries 1\n", nullptr},
      {"cut short", "", record.substr(0, record.size() - 4), nullptr},
      {"a name that leads up", "", whole("7:raw.bin\n5:../up\n0:\nnew 3 1\nold 0 0\n"), nullptr},
      {"a path", "", whole("7:raw.bin\n12:/etc/passwd\n0:\nnew 3 1\nold 0 0\n"), nullptr},
      {"a file that is not the target's own", "",
       whole("7:raw.bin\n" + std::to_string(partial.size()) + ":" + partial + "\n13:important.txt\nnew 3 1\nold 1 1\n"),
       nullptr},
      {"another target's", "",
       whole("7:new.img\n" + std::to_string(partial.size()) + ":" + partial + "\n0:\nnew 3 1\nold 0 0\n"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryDirectory directory;
    directory.contents().put("raw.bin", OLD_RAW);
    directory.contents().put(partial, NEW_RAW);
    directory.contents().put("important.txt", OLD_REMOVED);
    const std::string name = c.name.empty() ? made_name("raw.bin" + std::string(COMMIT_RECORD_MARK), 3) : c.name;
    directory.contents().put(name, Bytes(c.text.begin(), c.text.end()));
    if (c.change != nullptr) c.change(&directory.contents().names[name].facts);
    const auto before = contents(directory);
    const Recovery recovery = recover(directory);
    EXPECT_EQ(recovery.error, "");
    EXPECT_TRUE(recovery.lines.empty());
    ASSERT_EQ(recovery.warnings.size(), 1u);
    EXPECT_EQ(recovery.warnings[0].find(name + ": this is not the record of a commit of imgfsrom of yours ("), 0u)
        << recovery.warnings[0];
    EXPECT_EQ(contents(directory), before);
  }
}

// A file that has changed since the cut (edited in place, replaced) is
// never taken for the new or the old one: the recovery touches nothing,
// and says what each name holds and what to do.
TEST(ReplacingOutput, ACommitWhoseFilesChangedSinceTheCutIsLeftAsItIs) {
  struct Case {
    const char* what;
    int cut_at;
    std::string changed;
  };
  const Case cases[] = {
      {"the first new file in place, then edited", 5, "raw.bin"},
      {"both in place, then the second target went", BOTH_IN_PLACE + 1, "-removed.bin"},
      {"the old file kept, then edited", 5, "raw.bin" + std::string(OLD_FILE_MARK)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryDirectory directory;
    const auto outputs = written_pair(directory);
    ASSERT_TRUE(commit_cut_before(directory, outputs, c.cut_at));
    if (c.changed[0] == '-') {
      directory.contents().names.erase(c.changed.substr(1));
      directory.contents().names.erase(kept_name(directory, "removed.bin"));
    } else {
      // A mark stands for the name that the run made with it.
      directory.contents().edit(test::name_starting_with(directory, c.changed));
    }
    const std::string error = refused_recovery(directory);
    EXPECT_EQ(error.find("A run of imgfsrom was cut short while it put raw.bin and removed.bin in place, and the "
                         "files have changed since; nothing was changed:\n"),
              0u)
        << error;
    EXPECT_NE(error.find("To go on with the files as they are, remove " + record_in(directory)), std::string::npos)
        << error;
  }
}

// A commit whose record stayed after both new files were in place and every
// old one was dropped: nothing is left to undo, whatever the user has done
// to the files since, and the files stay as they are.
TEST(ReplacingOutput, ACommitWithNothingLeftToDoIsSettledAsItIs) {
  MemoryDirectory directory;
  const auto outputs = written_pair(directory);
  ASSERT_TRUE(commit_cut_before(directory, outputs, COMMIT_STEPS));
  directory.contents().edit("raw.bin");
  std::map<std::string, Bytes> expected = contents(directory);
  expected.erase(record_in(directory));
  const Recovery recovery = recover(directory);
  EXPECT_EQ(recovery.error, "");
  EXPECT_EQ(recovery.lines, std::vector<std::string>{"A run of imgfsrom was cut short after it put raw.bin and "
                                                     "removed.bin in place, and nothing of it is left to do: the "
                                                     "files stay as they are"});
  EXPECT_EQ(contents(directory), expected);
}

// Only the partial files that a run of this user can have made are removed:
// not another user's, nor one whose name no run makes.
TEST(ReplacingOutput, OnlyPartialFilesThatARunMadeAreRemoved) {
  MemoryDirectory directory;
  const std::string made = made_name("rom.img" + std::string(PARTIAL_OUTPUT_MARK), 5);
  const std::string others = made_name("rom.img" + std::string(PARTIAL_OUTPUT_MARK), 6);
  const std::string by_hand = "rom.img" + std::string(PARTIAL_OUTPUT_MARK) + "abc123";
  for (const std::string& name : {made, others, by_hand}) directory.contents().put(name, NEW_RAW);
  directory.contents().names[others].facts.owned_by_user = false;
  EXPECT_EQ(remove_left_partial_files(directory, "rom.img"),
            std::vector<std::string>{"Removed " + made +
                                     ", an unfinished new rom.img that a run of imgfsrom cut short left"});
  EXPECT_EQ(directory.contents().names.count(others) + directory.contents().names.count(by_hand), 2u);
}

// A new file is asked to be written back a whole range at a time as it is
// written, and the range two behind the last one is waited for, every one
// of them by the time the file is closed: for sizes around a range's,
// written in pieces that end anywhere.
TEST(ReplacingOutput, AsksForEachWholeRangeToBeWrittenBackAsItIsWritten) {
  const std::uint64_t range = WRITE_BACK_RANGE;
  for (const std::uint64_t size : {range - 1, range, range + 1, 3 * range + 5}) {
    SCOPED_TRACE(size);
    MemoryDirectory directory;
    Place place{directory.handle(), "out.bin"};
    const std::string temporary = name_beside(*place.directory, place.name, PARTIAL_OUTPUT_MARK);
    std::unique_ptr<File> new_file = place.directory->create_file(temporary, NewFile::as_shell);
    ReplacingOutput output(std::move(place), nullptr, FileFacts(), temporary, std::move(new_file), nullptr);
    const Bytes piece(3 * 1024 * 1024 + 7, 0x5A);
    for (std::uint64_t written = 0; written < size;) {
      const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - written));
      ASSERT_TRUE(output.write(piece.data(), part));
      written += part;
    }
    ASSERT_TRUE(output.close());
    std::vector<std::string> expected;
    for (std::uint64_t at = 0; at + range <= size; at += range) {
      expected.push_back("begin " + std::to_string(at) + " " + std::to_string(range));
      if (at >= 2 * range) expected.push_back("wait " + std::to_string(at - 2 * range) + " " + std::to_string(range));
    }
    EXPECT_EQ(directory.contents().written_back, expected);
  }
}

// While the disk has not written the ranges behind, a run writes no more
// than WRITE_BACK_AHEAD bytes and one write past them: the system's cache
// never fills with the file. Once the disk catches up, the run goes on.
TEST(ReplacingOutput, WritesNoFurtherAheadOfTheDiskThanItMay) {
  MemoryDirectory directory;
  Place place{directory.handle(), "out.bin"};
  const std::string temporary = name_beside(*place.directory, place.name, PARTIAL_OUTPUT_MARK);
  std::unique_ptr<File> new_file = place.directory->create_file(temporary, NewFile::as_shell);
  std::mutex mutex;
  std::condition_variable disk_signal;
  bool disk_writes = false;
  static_cast<test::MemoryFile&>(*new_file).on_write_back = [&](std::uint64_t, std::uint64_t, bool wait) {
    std::unique_lock<std::mutex> lock(mutex);
    if (wait) disk_signal.wait(lock, [&] { return disk_writes; });
  };
  ReplacingOutput output(std::move(place), nullptr, FileFacts(), temporary, std::move(new_file), nullptr);
  const Bytes piece(1024 * 1024 + 3, 0x5A);
  const std::uint64_t size = 3 * WRITE_BACK_AHEAD;
  // The bytes handed to write(), counted as each write begins.
  std::atomic<std::uint64_t> handed{0};
  std::thread writer([&] {
    while (handed < size) {
      const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - handed));
      handed += part;
      if (!output.write(piece.data(), part)) return;
    }
  });
  for (int tries = 0; tries < 1000 && handed <= WRITE_BACK_AHEAD; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GT(handed.load(), WRITE_BACK_AHEAD);
  EXPECT_LE(handed.load(), WRITE_BACK_AHEAD + piece.size());
  {
    const std::lock_guard<std::mutex> lock(mutex);
    disk_writes = true;
  }
  disk_signal.notify_all();
  writer.join();
  EXPECT_TRUE(output.close());
  EXPECT_EQ(directory.contents().names.at(temporary).bytes->size(), size);
}

TEST(CommitRecord, ReadsWhatItWrites) {
  CommitRecord record;
  record.commit = 123456789;
  record.directories = 2;
  CommitEntry with_old;
  with_old.target = "raw\nbin";
  with_old.temporary = made_name("raw\nbin" + std::string(PARTIAL_OUTPUT_MARK), 1);
  with_old.backup = made_name("raw\nbin" + std::string(OLD_FILE_MARK), 1);
  with_old.new_size = 300;
  with_old.new_digest = UINT64_MAX;
  with_old.old_size = 100;
  with_old.old_modified = 1'700'000'000'123'456'789;
  CommitEntry without = with_old;
  without.target = "new.img";
  without.temporary = made_name(std::string(PARTIAL_OUTPUT_MARK), 2);
  without.backup.clear();
  record.entries = {with_old, without};
  CommitRecord read;
  ASSERT_TRUE(read_commit_record(commit_record_text(record), &read));
  EXPECT_EQ(read.commit, record.commit);
  EXPECT_EQ(read.directories, 2u);
  ASSERT_EQ(read.entries.size(), 2u);
  EXPECT_EQ(read.entries[0].target, with_old.target);
  EXPECT_EQ(read.entries[0].backup, with_old.backup);
  EXPECT_EQ(read.entries[0].new_digest, with_old.new_digest);
  EXPECT_EQ(read.entries[0].old_modified, with_old.old_modified);
  EXPECT_EQ(read.entries[1].temporary, without.temporary);
  EXPECT_EQ(read.entries[1].backup, "");
}

}  // namespace
}  // namespace imgfsrom
