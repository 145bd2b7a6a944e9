// The commit machine and the record of a commit, on a directory in memory
// whose every step can fail or be where the run is cut short (a kill -9, a
// power cut): what the targets and the kept old files then hold, and what
// the next run's recovery leaves.
#include "replacing_output.h"

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commit_record.h"
#include "rom_builder.h"

namespace imgfsrom {
namespace {

using test::Bytes;

// Where a step stops the run dead: nothing after it happens, no destructor
// cleans up.
struct Cut {};

// A directory in memory. Each step that changes it (a link, a rename, a
// removal, a record written) is counted; the step numbered `cut_at` stops
// the run before it happens, and the one numbered `fail_at` fails.
class MemoryDirectory final : public Directory {
 public:
  struct Held {
    Bytes bytes;
    std::uint64_t number;
  };
  std::map<std::string, Held> names;
  int steps = 0;
  std::optional<int> cut_at;
  std::optional<int> fail_at;
  std::optional<int> fail_too_at;
  // The run was cut short: its outputs do nothing more, not even as they
  // are destroyed.
  bool run_gone = false;
  // The name of a record that another user made.
  std::string records_by_another_user;

  void put(const std::string& name, Bytes bytes) { names[name] = {std::move(bytes), ++last_number_}; }
  std::uint64_t new_number() { return ++last_number_; }

  // Counts a step that changes the directory: false where it fails.
  bool step() {
    ++steps;
    if (cut_at && steps == *cut_at) throw Cut();
    return !(fail_at && steps == *fail_at) && !(fail_too_at && steps == *fail_too_at);
  }
  bool link(const std::string& from, const std::string& to) {
    if (!step() || names.count(from) == 0 || names.count(to) != 0) return false;
    names[to] = names[from];
    return true;
  }

  FileIdentity identity() const override { return {1, 1}; }
  std::string reach() const override { return "/memory"; }
  std::string shown(const std::string& name) const override { return name; }
  std::size_t longest_name() const override { return 255; }
  bool identity_of(const std::string& name, FileIdentity* identity) override {
    const auto held = names.find(name);
    *identity = held == names.end() ? FileIdentity() : FileIdentity{1, held->second.number};
    return true;
  }
  bool read_small_file(const std::string& name, std::size_t, std::string* bytes, bool* missing,
                       bool* by_another_user) override {
    *by_another_user = name == records_by_another_user;
    const auto held = names.find(name);
    *missing = held == names.end();
    if (*missing) return false;
    bytes->assign(held->second.bytes.begin(), held->second.bytes.end());
    return true;
  }
  bool write_small_file(const std::string& name, const std::string& bytes) override {
    if (!step()) return false;
    put(name, Bytes(bytes.begin(), bytes.end()));
    return true;
  }
  bool rename(const std::string& from, const std::string& to) override {
    if (!step() || names.count(from) == 0) return false;
    // Two names of one file: the rename changes nothing.
    if (names.count(to) == 0 || names[to].number != names[from].number) names[to] = names[from];
    if (names[to].number == names[from].number && from != to) names.erase(from);
    return true;
  }
  bool remove(const std::string& name) override {
    if (names.count(name) == 0) return true;
    if (!step()) return false;
    names.erase(name);
    return true;
  }
  bool names_stay() const override { return false; }
  bool names_starting_with(const std::string& prefix, std::vector<std::string>* found) override {
    for (const auto& [name, held] : names) {
      if (name.compare(0, prefix.size(), prefix) == 0) found->push_back(name);
    }
    return true;
  }
  bool sync() override { return true; }
  std::string error_text() const override { return "injected failure"; }

 private:
  std::uint64_t last_number_ = 0;
};

// The new bytes of an output, kept until they take a name.
class BytesFile final : public File {
 public:
  Bytes bytes;
  bool read(std::uint8_t*, std::size_t, std::size_t* count) override {
    *count = 0;
    return true;
  }
  bool write(const std::uint8_t* data, std::size_t size) override {
    bytes.insert(bytes.end(), data, data + size);
    return true;
  }
  bool seek(std::uint64_t) override { return false; }
  bool close() override { return true; }
  std::string error_text() const override { return {}; }
};

// The primitives on a MemoryDirectory: the old file gets a second name, and
// the new one is renamed over the target.
class MemoryReplacement final : public Replacement {
 public:
  MemoryReplacement(MemoryDirectory& directory, std::string target)
      : directory_(directory),
        target_(std::move(target)),
        temporary_(target_ + PARTIAL_OUTPUT_MARK + "aaaaaa"),
        kept_(target_ + OLD_FILE_MARK + "bbbbbb") {
    if (directory_.names.count(target_) != 0) old_number_ = directory_.names[target_].number;
    new_number_ = directory_.new_number();
  }

  File& new_file() override { return file_; }
  bool finish() override {
    directory_.names[temporary_] = {file_.bytes, new_number_};
    return true;
  }
  std::unique_ptr<File> read_back() override { return nullptr; }
  bool put_in_place() override {
    if (old_number_ != 0 && !directory_.link(target_, kept_)) return false;
    if (directory_.rename(temporary_, target_)) {
      kept_now_ = old_number_ != 0;
      return true;
    }
    // The old file's second name goes again.
    if (old_number_ != 0) directory_.remove(kept_);
    return false;
  }
  bool put_old_back() override {
    if (old_number_ == 0) return directory_.remove(target_);
    return directory_.rename(kept_, target_);
  }
  bool drop_old_file() override { return old_number_ == 0 || directory_.remove(kept_); }
  bool remove_new_file() override {
    if (directory_.run_gone) return true;
    const auto held = directory_.names.find(temporary_);
    return held == directory_.names.end() || held->second.number != new_number_ || directory_.remove(temporary_);
  }
  bool sync_name() override { return true; }
  Directory& directory() override { return directory_; }
  CommitEntry entry() const override {
    return {"/memory",
            {1, 1},
            target_,
            temporary_,
            old_number_ != 0 ? kept_ : "",
            {1, new_number_},
            old_number_ != 0 ? FileIdentity{1, old_number_} : FileIdentity()};
  }
  std::string backup_name() const override { return kept_now_ ? kept_ : std::string(); }
  std::string temporary_file() const override { return temporary_; }
  std::string error_text() const override { return "injected failure"; }

 private:
  MemoryDirectory& directory_;
  BytesFile file_;
  std::string target_;
  std::string temporary_;
  std::string kept_;
  std::uint64_t old_number_ = 0;
  std::uint64_t new_number_ = 0;
  bool kept_now_ = false;  // the old file is kept under its second name
};

// A file system of the one directory, for the recovery.
class OneDirectory final : public FileSystem {
 public:
  explicit OneDirectory(MemoryDirectory& directory) : directory_(directory) {}
  std::unique_ptr<File> open_for_reading(const std::string&, std::uint64_t*, OpenFailure*) override { return nullptr; }
  std::unique_ptr<OutputFile> create(const std::string&, std::string*) override { return nullptr; }
  bool same_file(const std::string&, const std::string&) override { return false; }
  StandardStreams standard_streams_of(const std::string&) override { return {}; }
  std::unique_ptr<FileLock> lock_files(const std::vector<LockedPath>&, bool, LockReport*) override { return nullptr; }
  bool still_named(const File&, const std::string&) override { return true; }

 private:
  MemoryDirectory& directory_;
};

const Bytes OLD_RAW = test::plain_bytes(100, 1);
const Bytes OLD_REMOVED = test::plain_bytes(50, 2);
const Bytes NEW_RAW = test::plain_bytes(300, 3);
const Bytes NEW_REMOVED = test::plain_bytes(70, 4);

// What a directory holds, name by name.
std::map<std::string, Bytes> contents(const MemoryDirectory& directory) {
  std::map<std::string, Bytes> held;
  for (const auto& [name, file] : directory.names) held[name] = file.bytes;
  return held;
}

const std::map<std::string, Bytes> OLD_PAIR = {{"raw.bin", OLD_RAW}, {"removed.bin", OLD_REMOVED}};
const std::map<std::string, Bytes> NEW_PAIR = {{"raw.bin", NEW_RAW}, {"removed.bin", NEW_REMOVED}};

// A pair of outputs over an old pair in `directory`, written whole.
std::vector<std::unique_ptr<ReplacingOutput>> written_pair(MemoryDirectory& directory) {
  directory.put("raw.bin", OLD_RAW);
  directory.put("removed.bin", OLD_REMOVED);
  std::vector<std::unique_ptr<ReplacingOutput>> outputs;
  for (const auto& [name, bytes] : NEW_PAIR) {
    outputs.push_back(std::make_unique<ReplacingOutput>(std::make_unique<MemoryReplacement>(directory, name)));
    EXPECT_TRUE(outputs.back()->write(bytes.data(), bytes.size()));
    EXPECT_TRUE(outputs.back()->close());
  }
  return outputs;
}

std::vector<NamedOutput> named(const std::vector<std::unique_ptr<ReplacingOutput>>& outputs) {
  return {{outputs[0].get(), "raw.bin"}, {outputs[1].get(), "removed.bin"}};
}

// The steps of a pair's commit: each record written (2), each old file's
// second name and the rename of each new file (4), each old file dropped
// (2), each record removed (2).
constexpr int COMMIT_STEPS = 10;

// Commits `outputs` in `directory` and cuts the run short before the step
// numbered `cut_at`, as a kill would: whether the run was cut there (a
// commit of fewer steps ends first). The outputs do nothing more after a
// cut, and the directory's steps then go on uncut.
bool commit_cut_before(MemoryDirectory& directory, const std::vector<std::unique_ptr<ReplacingOutput>>& outputs,
                       int cut_at) {
  directory.steps = 0;
  directory.cut_at = cut_at;
  std::string error;
  std::vector<std::string> warnings;
  bool cut = false;
  try {
    commit_outputs(named(outputs), &error, &warnings);
  } catch (const Cut&) {
    cut = true;
    // A process that is gone cleans up nothing.
    directory.run_gone = true;
  }
  directory.cut_at.reset();
  return cut;
}

// The next run's recovery beside raw.bin, which refuses to act: what it
// says. It changes nothing in the directory.
std::string refused_recovery(MemoryDirectory& directory) {
  const auto before = contents(directory);
  OneDirectory files(directory);
  const Recovery recovery = recover_commit(files, directory, "raw.bin", true);
  EXPECT_EQ(contents(directory), before);
  return recovery.error;
}

// Each step of the commit fails in turn: the commit reports it, and the
// directory then holds the old pair and nothing else, or, once both new
// files are in place, the new pair, with an old file that stays named.
TEST(ReplacingOutput, EachStepThatFailsLeavesTheOldPairOrTheNewOne) {
  for (int fail_at = 1; fail_at <= COMMIT_STEPS; ++fail_at) {
    SCOPED_TRACE("step " + std::to_string(fail_at));
    MemoryDirectory directory;
    auto outputs = written_pair(directory);
    directory.steps = 0;
    directory.fail_at = fail_at;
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
    // Past the renames: the new pair, and what could not be dropped, named.
    EXPECT_EQ(warnings.size(), 1u);
    EXPECT_EQ(held.erase("raw.bin.imgfsrom-old-bbbbbb") + held.erase("removed.bin.imgfsrom-old-bbbbbb") +
                  held.erase("raw.bin.imgfsrom-commit") + held.erase("removed.bin.imgfsrom-commit"),
              1u);
    EXPECT_EQ(held, NEW_PAIR);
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
    OneDirectory files(directory);
    // As a run does, beside each of its files.
    const auto recover = [&] {
      Recovery all;
      for (const char* name : {"raw.bin", "removed.bin"}) {
        const Recovery recovery = recover_commit(files, directory, name, true);
        all.lines.insert(all.lines.end(), recovery.lines.begin(), recovery.lines.end());
        all.error += recovery.error;
      }
      return all;
    };
    const Recovery recovery = recover();
    EXPECT_EQ(recovery.error, "");
    const std::map<std::string, Bytes> held = contents(directory);
    if (!cut) {
      EXPECT_TRUE(recovery.lines.empty());
      EXPECT_EQ(held, NEW_PAIR);
      continue;
    }
    // Cut before a record stood: nothing to recover but the new files
    // under their partial names, which the lock's holder removes.
    if (cut_at == 1) {
      EXPECT_TRUE(recovery.lines.empty());
      EXPECT_EQ(remove_left_partial_files(directory, "raw.bin").size(), 1u);
      EXPECT_EQ(remove_left_partial_files(directory, "removed.bin").size(), 1u);
      EXPECT_EQ(contents(directory), OLD_PAIR);
      continue;
    }
    ASSERT_FALSE(recovery.lines.empty());
    // Both renames (steps 4 and 6) done: the new pair stays.
    const bool both_in_place = cut_at > 6;
    EXPECT_EQ(held, both_in_place ? NEW_PAIR : OLD_PAIR) << recovery.lines[0];
    EXPECT_TRUE(recover().lines.empty());
  }
}

// The second new file cannot take its name, nor can the first old one go
// back: the run says that the next one puts it back, and the next run does.
TEST(ReplacingOutput, AnOldFileThatCannotGoBackIsPutBackByTheNextRun) {
  MemoryDirectory directory;
  auto outputs = written_pair(directory);
  directory.steps = 0;
  directory.fail_at = 6;      // the rename of the second new file
  directory.fail_too_at = 8;  // the first old file's way back, after the second's link goes
  std::string error;
  std::vector<std::string> warnings;
  EXPECT_FALSE(commit_outputs(named(outputs), &error, &warnings));
  EXPECT_EQ(error,
            "removed.bin: injected failure; raw.bin could not be put back (injected failure): it holds the new file, "
            "and the old one is kept as raw.bin.imgfsrom-old-bbbbbb; the next run of imgfsrom on these files puts the "
            "old ones back");
  EXPECT_TRUE(discard_outputs(named(outputs)).empty());
  EXPECT_EQ(contents(directory)["raw.bin"], NEW_RAW);

  OneDirectory files(directory);
  directory.fail_at.reset();
  directory.fail_too_at.reset();
  const Recovery recovery = recover_commit(files, directory, "removed.bin", true);
  EXPECT_EQ(recovery.error, "");
  EXPECT_EQ(recovery.lines,
            std::vector<std::string>{"A run of imgfsrom was cut short while it put raw.bin and removed.bin in place: "
                                     "the old files are back"});
  EXPECT_EQ(contents(directory), OLD_PAIR);
}

// A record that is not one stops the run, and nothing is touched.
TEST(ReplacingOutput, ARecordThatCannotBeReadStopsTheRun) {
  const std::vector<std::string> not_records = {
      "",
      "imgfsrom commit record 1\nentries 1\n",
      "imgfsrom commit record 1\nentries 1\n7:/memory\n1 1\n7:raw.bin\n5:../up\n0:\n1 9\n0 0\n",
      "imgfsrom commit record 2\n",
      // Whole, but naming a file that is not one of the target's own.
      "imgfsrom commit record 1\nentries 1\n7:/memory\n1 1\n7:raw.bin\n31:raw.bin.imgfsrom-partial-aaaaaa\n"
      "13:important.txt\n1 9\n1 1\n",
      // Whole, but for another target than the one it stands beside.
      "imgfsrom commit record 1\nentries 1\n7:/memory\n1 1\n7:new.img\n31:new.img.imgfsrom-partial-aaaaaa\n0:\n1 9\n0 "
      "0\n",
  };
  for (const std::string& text : not_records) {
    SCOPED_TRACE(text);
    MemoryDirectory directory;
    directory.put("raw.bin", OLD_RAW);
    directory.put("raw.bin.imgfsrom-commit", Bytes(text.begin(), text.end()));
    const std::string error = refused_recovery(directory);
    EXPECT_NE(error.find("nothing was changed"), std::string::npos) << error;
  }
}

// A record whose second old file is not where it says changes nothing,
// not even the first, so that "nothing was changed" holds.
TEST(ReplacingOutput, ARecordThatCannotBeUndoneWholeChangesNothing) {
  MemoryDirectory directory;
  const auto outputs = written_pair(directory);
  ASSERT_TRUE(commit_cut_before(directory, outputs, 7));  // both new files in place, no old one dropped yet
  // Then the first target went, and so did the second old file.
  directory.names.erase("raw.bin");
  directory.names.erase("removed.bin.imgfsrom-old-bbbbbb");
  EXPECT_EQ(refused_recovery(directory),
            "removed.bin: its old file is not where the record of the commit says; nothing was changed; the record "
            "stays as raw.bin.imgfsrom-commit");
}

// Another user's record is not acted on: it could name this user's files.
TEST(ReplacingOutput, AnotherUsersRecordStopsTheRun) {
  MemoryDirectory directory;
  const auto outputs = written_pair(directory);
  ASSERT_TRUE(commit_cut_before(directory, outputs, 4));
  directory.records_by_another_user = "raw.bin.imgfsrom-commit";
  EXPECT_EQ(refused_recovery(directory),
            "raw.bin.imgfsrom-commit: the record of an unfinished commit belongs to another user, whose run of "
            "imgfsrom finishes or undoes it; nothing was changed");
}

TEST(CommitRecord, ReadsWhatItWrites) {
  const std::vector<CommitEntry> entries = {
      {"/a dir/with\nnewline",
       {7, 8},
       "raw.bin",
       "raw.bin.imgfsrom-partial-x",
       "raw.bin.imgfsrom-old-y",
       {7, 9},
       {7, 10}},
      {"", {7, 8}, "new.img", "new.img.imgfsrom-partial-z", "", {7, 11}, {}},
  };
  std::vector<CommitEntry> read;
  ASSERT_TRUE(read_commit_record(write_commit_record(entries), &read));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].directory, entries[0].directory);
  EXPECT_EQ(read[0].kept, entries[0].kept);
  EXPECT_EQ(read[1].old_file, FileIdentity());
  EXPECT_EQ(read[1].new_file, (FileIdentity{7, 11}));
  // A name too long for the directory gets a record of the mark and a hash.
  EXPECT_EQ(commit_record_name("rom.img", 255), "rom.img.imgfsrom-commit");
  EXPECT_EQ(commit_record_name(std::string(250, 'a'), 255).rfind(COMMIT_RECORD_MARK, 0), 0u);
}

}  // namespace
}  // namespace imgfsrom
