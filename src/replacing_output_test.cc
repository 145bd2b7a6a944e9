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

// A directory in memory. Each step that changes it (a file made, a link, a
// rename, a removal) is counted; the step numbered `cut_at` stops the run
// before it happens, and the one numbered `fail_at` fails.
class MemoryDirectory final : public Directory {
 public:
  struct Held {
    Bytes bytes;
    std::uint64_t number;
    std::int64_t modified = 0;
    FileFacts facts;  // but for its size, its time and its names, what it says of itself
  };
  std::map<std::string, Held> names;
  int steps = 0;
  std::optional<int> cut_at;
  std::optional<int> fail_at;
  std::optional<int> fail_too_at;
  // The run was cut short: its outputs do nothing more, not even as they
  // are destroyed.
  bool run_gone = false;

  void put(const std::string& name, Bytes bytes) {
    Held held{std::move(bytes), ++last_number_, clock_ += TICK, {}};
    held.facts.exists = true;
    held.facts.regular = true;
    held.facts.owned_by_user = true;
    names[name] = std::move(held);
  }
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
  std::string shown(const std::string& name) const override { return name; }
  std::size_t longest_name() const override { return 255; }
  bool identity_of(const std::string& name, FileIdentity* identity) override {
    const auto held = names.find(name);
    *identity = held == names.end() ? FileIdentity() : FileIdentity{1, held->second.number};
    return true;
  }
  bool facts_of(const std::string& name, FileFacts* facts) override {
    const auto held = names.find(name);
    *facts = {};
    if (held == names.end()) return true;
    *facts = held->second.facts;
    facts->size = held->second.bytes.size();
    facts->modified = held->second.modified;
    facts->links = 0;
    for (const auto& [other, file] : names) facts->links += file.number == held->second.number;
    return true;
  }
  std::unique_ptr<File> open_file(const std::string& name, FileFacts* facts) override;
  std::unique_ptr<File> create_file(const std::string& name) override;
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

  // Changes the bytes that `name` holds, as an edit in place does.
  void edit(const std::string& name) {
    names[name].bytes.back() ^= 1;
    names[name].modified = clock_ += TICK;
  }

 private:
  // Files are made and changed a minute apart.
  static constexpr std::int64_t TICK = 60'000'000'000;
  std::uint64_t last_number_ = 0;
  std::int64_t clock_ = 0;
};

// The bytes of a file in memory, read from the first.
class BytesReader final : public File {
 public:
  explicit BytesReader(Bytes bytes) : bytes_(std::move(bytes)) {}
  bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t* count) override {
    *count = std::min(capacity, bytes_.size() - at_);
    if (*count > 0) std::memcpy(buffer, bytes_.data() + at_, *count);
    at_ += *count;
    return true;
  }
  bool write(const std::uint8_t*, std::size_t) override { return false; }
  bool seek(std::uint64_t) override { return false; }
  bool close() override { return true; }
  std::string error_text() const override { return "injected failure"; }

 private:
  Bytes bytes_;
  std::size_t at_ = 0;
};

// A new file in a MemoryDirectory, whose bytes are its name's as they are
// written.
class NamedFile final : public File {
 public:
  NamedFile(MemoryDirectory& directory, std::string name) : directory_(directory), name_(std::move(name)) {}
  bool read(std::uint8_t*, std::size_t, std::size_t*) override { return false; }
  bool write(const std::uint8_t* data, std::size_t size) override {
    Bytes& bytes = directory_.names[name_].bytes;
    bytes.insert(bytes.end(), data, data + size);
    return true;
  }
  bool seek(std::uint64_t) override { return false; }
  bool close() override { return true; }
  std::string error_text() const override { return "injected failure"; }

 private:
  MemoryDirectory& directory_;
  std::string name_;
};

std::unique_ptr<File> MemoryDirectory::open_file(const std::string& name, FileFacts* facts) {
  if (!facts_of(name, facts) || !facts->exists) return nullptr;
  return std::make_unique<BytesReader>(names[name].bytes);
}

std::unique_ptr<File> MemoryDirectory::create_file(const std::string& name) {
  if (names.count(name) != 0 || !step()) return nullptr;
  put(name, {});
  return std::make_unique<NamedFile>(*this, name);
}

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
        temporary_(made_name(target_ + PARTIAL_OUTPUT_MARK, 1)),
        kept_(made_name(target_ + OLD_FILE_MARK, 2)) {
    if (directory_.names.count(target_) != 0) {
      old_number_ = directory_.names[target_].number;
      directory_.facts_of(target_, &old_facts_);
    }
    new_number_ = directory_.new_number();
  }

  File& new_file() override { return file_; }
  bool finish() override {
    directory_.put(temporary_, file_.bytes);
    directory_.names[temporary_].number = new_number_;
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
    return commit_entry(target_, temporary_, old_number_ != 0 ? kept_ : "", old_facts_);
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
  FileFacts old_facts_;
  std::uint64_t new_number_ = 0;
  bool kept_now_ = false;  // the old file is kept under its second name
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

// The steps of a pair's commit: the record made and renamed to its name
// (2), each old file's second name and the rename of each new file (4),
// each old file dropped (2), the record removed (1).
constexpr int COMMIT_STEPS = 9;
// The step after which both new files have their targets' names.
constexpr int BOTH_IN_PLACE = 6;

// The name of the record in `directory`, or empty.
std::string record_in(const MemoryDirectory& directory) {
  for (const auto& [name, held] : directory.names) {
    if (name.find(COMMIT_RECORD_MARK) != std::string::npos) return name;
  }
  return {};
}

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
    EXPECT_EQ(warnings.size(), 1u);
    const std::size_t old_files = held.erase(made_name("raw.bin" + std::string(OLD_FILE_MARK), 2)) +
                                  held.erase(made_name("removed.bin" + std::string(OLD_FILE_MARK), 2));
    EXPECT_EQ(old_files, fail_at < COMMIT_STEPS ? 1u : 0u);
    EXPECT_EQ(held.erase(record_in(directory)), 1u);
    EXPECT_EQ(held, NEW_PAIR);
    // The next run drops what stayed.
    directory.fail_at.reset();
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
      directory.steps = 0;
      directory.cut_at = recovery_cut;
      bool cut = false;
      try {
        recover(directory);
      } catch (const Cut&) {
        cut = true;
      }
      directory.cut_at.reset();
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
  directory.steps = 0;
  directory.fail_at = 6;      // the rename of the second new file
  directory.fail_too_at = 8;  // the first old file's way back, after the second's link goes
  std::string error;
  std::vector<std::string> warnings;
  EXPECT_FALSE(commit_outputs(named(outputs), &error, &warnings));
  const std::string kept = made_name("raw.bin" + std::string(OLD_FILE_MARK), 2);
  EXPECT_EQ(error,
            "removed.bin: injected failure; raw.bin could not be put back (injected failure): it holds the new "
            "file, and the old one is kept as " +
                kept + "; the next run of imgfsrom on these files puts the old ones back");
  EXPECT_TRUE(discard_outputs(named(outputs)).empty());
  EXPECT_EQ(contents(directory)["raw.bin"], NEW_RAW);

  directory.fail_at.reset();
  directory.fail_too_at.reset();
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
    directory.put("raw.bin", OLD_RAW);
    directory.put(partial, NEW_RAW);
    directory.put("important.txt", OLD_REMOVED);
    const std::string name = c.name.empty() ? made_name("raw.bin" + std::string(COMMIT_RECORD_MARK), 3) : c.name;
    directory.put(name, Bytes(c.text.begin(), c.text.end()));
    if (c.change != nullptr) c.change(&directory.names[name].facts);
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
      {"the old file kept, then edited", 5, made_name("raw.bin" + std::string(OLD_FILE_MARK), 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryDirectory directory;
    const auto outputs = written_pair(directory);
    ASSERT_TRUE(commit_cut_before(directory, outputs, c.cut_at));
    if (c.changed[0] == '-') {
      directory.names.erase(c.changed.substr(1));
      directory.names.erase(made_name("removed.bin" + std::string(OLD_FILE_MARK), 2));
    } else {
      directory.edit(c.changed);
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
  directory.edit("raw.bin");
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
  for (const std::string& name : {made, others, by_hand}) directory.put(name, NEW_RAW);
  directory.names[others].facts.owned_by_user = false;
  EXPECT_EQ(remove_left_partial_files(directory, "rom.img"),
            std::vector<std::string>{"Removed " + made +
                                     ", an unfinished new rom.img that a run of imgfsrom cut short left"});
  EXPECT_EQ(directory.names.count(others) + directory.names.count(by_hand), 2u);
}

TEST(CommitRecord, ReadsWhatItWrites) {
  CommitRecord record;
  record.commit = 123456789;
  record.directories = 2;
  CommitEntry with_old;
  with_old.target = "raw\nbin";
  with_old.temporary = made_name("raw\nbin" + std::string(PARTIAL_OUTPUT_MARK), 1);
  with_old.kept = made_name("raw\nbin" + std::string(OLD_FILE_MARK), 1);
  with_old.new_size = 300;
  with_old.new_digest = UINT64_MAX;
  with_old.old_size = 100;
  with_old.old_modified = 1'700'000'000'123'456'789;
  CommitEntry without = with_old;
  without.target = "new.img";
  without.temporary = made_name(std::string(PARTIAL_OUTPUT_MARK), 2);
  without.kept.clear();
  record.entries = {with_old, without};
  CommitRecord read;
  ASSERT_TRUE(read_commit_record(commit_record_text(record), &read));
  EXPECT_EQ(read.commit, record.commit);
  EXPECT_EQ(read.directories, 2u);
  ASSERT_EQ(read.entries.size(), 2u);
  EXPECT_EQ(read.entries[0].target, with_old.target);
  EXPECT_EQ(read.entries[0].kept, with_old.kept);
  EXPECT_EQ(read.entries[0].new_digest, with_old.new_digest);
  EXPECT_EQ(read.entries[0].old_modified, with_old.old_modified);
  EXPECT_EQ(read.entries[1].temporary, without.temporary);
  EXPECT_EQ(read.entries[1].kept, "");
}

}  // namespace
}  // namespace imgfsrom
