// The two modes as the tool runs them, on files that a test makes up.
#include "modes.h"

#include "commit_record.h"
#include "file_lock.h"
#include "messages.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "expected_lines.h"
#include "in_memory_modes.h"
#include "memory_files.h"
#include "rom_builder.h"

namespace imgfsrom {
namespace {

using test::Bytes;

// `zeros` zero bytes, then `bytes`.
class ZeroPrefixed {
 public:
  ZeroPrefixed(std::uint64_t zeros, Bytes bytes) : zeros_(zeros), bytes_(std::move(bytes)) {}
  std::uint64_t size() const { return zeros_ + bytes_.size(); }

  // Fills `buffer` with the content from `offset` on.
  void content(std::uint64_t offset, std::uint8_t* buffer, std::size_t size) const {
    const auto zero_run =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, offset < zeros_ ? zeros_ - offset : 0));
    std::memset(buffer, 0, zero_run);
    if (size > zero_run) {
      std::memcpy(buffer + zero_run, bytes_.data() + (offset + zero_run - zeros_), size - zero_run);
    }
  }

 private:
  std::uint64_t zeros_;
  Bytes bytes_;
};

class ZeroPrefixedFile final : public File {
 public:
  explicit ZeroPrefixedFile(ZeroPrefixed content) : content_(std::move(content)) {}
  bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t* count) override {
    *count = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, content_.size() - position_));
    content_.content(position_, buffer, *count);
    position_ += *count;
    return true;
  }
  bool write(const std::uint8_t*, std::size_t) override { return false; }
  bool seek(std::uint64_t offset) override {
    position_ = std::min(offset, content_.size());
    return true;
  }
  bool close() override { return true; }
  std::string error_text() const override { return "not writable"; }

 private:
  ZeroPrefixed content_;
  std::uint64_t position_ = 0;
};

// Written bytes are compared with what is expected, and not kept, as a
// device takes them. The close tells `*whole` whether every byte came as
// expected, and no more.
class ExpectingFile final : public File {
 public:
  ExpectingFile(ZeroPrefixed expected, bool* whole) : expected_(std::move(expected)), whole_(whole) {}
  bool read(std::uint8_t*, std::size_t, std::size_t*) override { return false; }
  bool write(const std::uint8_t* data, std::size_t size) override {
    if (position_ + size > expected_.size()) return matches_ = false;
    scratch_.resize(size);
    expected_.content(position_, scratch_.data(), size);
    matches_ = matches_ && std::memcmp(scratch_.data(), data, size) == 0;
    position_ += size;
    return true;
  }
  bool seek(std::uint64_t) override { return false; }
  bool close() override {
    *whole_ = matches_ && position_ == expected_.size();
    return true;
  }
  // What was written, where it was what was expected.
  std::unique_ptr<File> read_again() override {
    if (!matches_ || position_ != expected_.size()) return nullptr;
    return std::make_unique<ZeroPrefixedFile>(expected_);
  }
  std::string error_text() const override { return "not readable"; }

 private:
  ZeroPrefixed expected_;
  bool* whole_;
  Bytes scratch_;
  std::uint64_t position_ = 0;
  bool matches_ = true;
};

// Hands the modes the files that a test makes for each name.
class MadeUpFiles final : public FileSystem {
 public:
  std::map<std::string, std::function<std::unique_ptr<File>(std::uint64_t* size)>> inputs;
  std::map<std::string, std::function<std::unique_ptr<File>()>> outputs;

  std::unique_ptr<File> open_for_reading(const std::string& path, std::uint64_t* size, SystemError*) override {
    return inputs.at(path)(size);
  }
  // Each output is written in place, as a device is.
  std::unique_ptr<File> open_for_writing(const std::string& path, SystemError*) override { return outputs.at(path)(); }
  std::unique_ptr<File> create_through_link(const std::string&, SystemError* error) override {
    error->kind = Failure::not_supported;
    return nullptr;
  }
  // In no directory: no lock, no record of a commit.
  bool place_of(const File&, const std::string&, Place*, SystemError* error) override { return none(error); }
  bool place_as_named(const std::string&, Place*, SystemError* error) override { return none(error); }
  bool locate(const std::string&, Place*, SystemError* error) override { return none(error); }
  bool same_file(const std::string&, const std::string&) override { return false; }
  StandardStreams standard_streams_of(const std::string&) override { return {}; }
  Directory* private_directory() override { return nullptr; }

 private:
  static bool none(SystemError* error) {
    error->kind = Failure::not_supported;
    return false;
  }
};

// A ROM past 4 GiB, without 4 GiB of memory or disk: its prefix is a run of
// zero bytes that the test files make up as they are read, and the outputs
// are compared as they are written.
TEST(Modes, ExtractAndRebuildARomWithItsImgfsPastFourGiB) {
  constexpr std::uint64_t PREFIX_SIZE = (std::uint64_t{1} << 32) + 0x100;
  test::RomShape shape;
  shape.sector_count = 70;
  shape.tail = test::plain_bytes(1000, 1);
  const Bytes sector_area = test::build_rom(shape);
  // The split files of the same ROM without its prefix.
  const auto small = test::extract_in_memory(sector_area);
  ASSERT_TRUE(small.run.succeeded) << small.err;

  const auto input = [](ZeroPrefixed content) {
    return [content](std::uint64_t* size) {
      *size = content.size();
      return std::make_unique<ZeroPrefixedFile>(content);
    };
  };
  std::ostringstream out;
  std::ostringstream err;
  const Console console{out, err};
  {
    bool raw_whole = false;
    bool removed_whole = false;
    MadeUpFiles files;
    files.inputs["rom.img"] = input({PREFIX_SIZE, sector_area});
    files.outputs[RAW_DATA_FILE_NAME] = [&] {
      return std::make_unique<ExpectingFile>(ZeroPrefixed{0, small.raw}, &raw_whole);
    };
    files.outputs[REMOVED_DATA_FILE_NAME] = [&] {
      return std::make_unique<ExpectingFile>(ZeroPrefixed{PREFIX_SIZE, small.removed}, &removed_whole);
    };
    const ExtractionRun run = run_extraction(files, "rom.img", console);
    EXPECT_TRUE(run.succeeded);
    EXPECT_EQ(run.signature.offset, PREFIX_SIZE);
    EXPECT_EQ(run.round_trip, RoundTrip::exact);
    EXPECT_TRUE(raw_whole);
    EXPECT_TRUE(removed_whole);
  }
  {
    MadeUpFiles files;
    files.inputs[RAW_DATA_FILE_NAME] = [&](std::uint64_t* size) {
      *size = small.raw.size();
      return std::make_unique<test::MemoryFile>(small.raw);
    };
    files.inputs[REMOVED_DATA_FILE_NAME] = input({PREFIX_SIZE, small.removed});
    bool rom_whole = false;
    files.outputs["rom.img"] = [&] {
      return std::make_unique<ExpectingFile>(ZeroPrefixed{PREFIX_SIZE, sector_area}, &rom_whole);
    };
    const RebuildRun run = run_rebuild(files, "rom.img", console);
    EXPECT_TRUE(run.succeeded);
    EXPECT_TRUE(run.start.files_match);
    EXPECT_TRUE(rom_whole);
  }
  EXPECT_EQ(out.str(), test::extraction_lines(0x100000100) + test::rebuild_lines(0x100000100));
  EXPECT_EQ(err.str(), "");
}

// Of `files`, the one whose byte a lock comes to first, which a waiting run
// names; empty for none.
std::string first_locked(const std::vector<std::string>& files) {
  std::string first;
  for (const std::string& file : files) {
    if (first.empty() || lock_byte_of(file) < lock_byte_of(first)) first = file;
  }
  return first;
}

// The old split files, or the old ROM, that a failed run must leave.
struct OldFiles {
  Bytes rom = test::build_rom(test::plain_shape(70, 256));
  Bytes old_rom = test::build_rom(test::plain_shape(5, 100));
  test::Extraction old_split = test::extract_in_memory(test::build_rom(test::plain_shape(3, 256)));
  test::Extraction new_split = test::extract_in_memory(rom);

  // The files that a run finds: the ROM and the old split files for an
  // extraction or a listing, the new split files and the old ROM for a
  // rebuild.
  test::MemoryFileSystem files_for(bool rebuild) const {
    test::MemoryFileSystem files;
    files.put(RAW_DATA_FILE_NAME, rebuild ? new_split.raw : old_split.raw);
    files.put(REMOVED_DATA_FILE_NAME, rebuild ? new_split.removed : old_split.removed);
    files.put(test::ROM_NAME, rebuild ? old_rom : rom);
    return files;
  }
  void expect_left(const test::MemoryFileSystem& files, bool rebuild) const {
    EXPECT_EQ(files.bytes_of(RAW_DATA_FILE_NAME), rebuild ? new_split.raw : old_split.raw);
    EXPECT_EQ(files.bytes_of(REMOVED_DATA_FILE_NAME), rebuild ? new_split.removed : old_split.removed);
    EXPECT_EQ(files.bytes_of(test::ROM_NAME), rebuild ? old_rom : rom);
  }
};

// Runs the rebuild or the extraction of test::ROM_NAME; whether it succeeded.
bool run_mode(bool rebuild, FileSystem& files, const Console& console) {
  return rebuild ? run_rebuild(files, test::ROM_NAME, console).succeeded
                 : run_extraction(files, test::ROM_NAME, console).succeeded;
}

// A run over the old files with a fault set on them first: whether it
// succeeds, what it then prints on its standard error, and whether it must
// leave the old files as they were.
struct FaultedRun {
  const char* what;
  bool rebuild;
  std::function<void(test::MemoryFileSystem&)> fault;
  bool succeeded;
  std::string err;
  bool left_as_they_were = false;
  // Where set, the standard error, by the names that the run left.
  std::function<std::string(const test::MemoryFileSystem&)> err_of = {};
};

// Runs each of `runs` over the old files: it ends as the row says, with
// the row's standard error, and prints the line of success only where it
// succeeds.
void expect_faulted_runs(const OldFiles& old, const std::vector<FaultedRun>& runs) {
  for (const FaultedRun& run : runs) {
    SCOPED_TRACE(run.what);
    test::MemoryFileSystem files = old.files_for(run.rebuild);
    run.fault(files);
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run_mode(run.rebuild, files, Console{out, err}), run.succeeded);
    EXPECT_EQ(err.str(), run.err_of ? run.err_of(files) : run.err);
    EXPECT_EQ(out.str().find("OK") != std::string::npos, run.succeeded);
    if (run.left_as_they_were) old.expect_left(files, run.rebuild);
  }
}

TEST(Modes, PutTheirOutputsInPlaceAllOrNone) {
  const OldFiles old;
  const std::string failure = std::string(": ") + test::INJECTED_FAILURE;
  const std::vector<FaultedRun> runs = {
      {"the raw-data file cannot be put in place", false,
       [](test::MemoryFileSystem& f) { f.faults(RAW_DATA_FILE_NAME).fail_commit = true; }, false,
       RAW_DATA_FILE_NAME + failure + "; nothing was changed\n", true},
      {"the removed-data file cannot, and the raw-data file goes back", false,
       [](test::MemoryFileSystem& f) { f.faults(REMOVED_DATA_FILE_NAME).fail_commit = true; }, false,
       REMOVED_DATA_FILE_NAME + failure + "; nothing was changed\n", true},
      {"the removed-data file cannot, nor can the raw-data file go back", false,
       [](test::MemoryFileSystem& f) {
         f.faults(REMOVED_DATA_FILE_NAME).fail_commit = true;
         f.faults(RAW_DATA_FILE_NAME).fail_revert = true;
       },
       false, "", false,
       [failure](const test::MemoryFileSystem& f) {
         return REMOVED_DATA_FILE_NAME + failure + "; " + RAW_DATA_FILE_NAME + " could not be put back (" +
                test::INJECTED_FAILURE + "): it holds the new file, and the old one is kept as " +
                f.left_name(RAW_DATA_FILE_NAME, OLD_FILE_MARK) +
                "; the next run of imgfsrom on these files puts the old ones back\n";
       }},
      {"the ROM cannot be put in place", true,
       [](test::MemoryFileSystem& f) { f.faults(test::ROM_NAME).fail_commit = true; }, false,
       test::ROM_NAME + failure + "\n", true},
  };
  expect_faulted_runs(old, runs);
}

// What a run cannot remove is named with what it holds: an old file that
// cannot be dropped once the new one is in place, as a warning of a run
// that succeeded; new files that cannot be removed, after the failure.
TEST(Modes, NameEveryFileTheyCannotRemove) {
  const OldFiles old;
  const std::string stays = std::string("; it could not be removed (") + test::INJECTED_FAILURE + ")\n";
  const std::string raw = RAW_DATA_FILE_NAME;
  const std::string removed = REMOVED_DATA_FILE_NAME;
  const std::vector<FaultedRun> runs = {
      {"the old raw-data file cannot be dropped", false,
       [](test::MemoryFileSystem& f) { f.faults(RAW_DATA_FILE_NAME).fail_settle = true; }, true, "", false,
       [=](const test::MemoryFileSystem& f) {
         return "Warning: " + f.left_name(raw, OLD_FILE_MARK) + ": the old " + raw + " is kept here" + stays;
       }},
      {"neither old split file can be dropped", false,
       [](test::MemoryFileSystem& f) {
         f.faults(RAW_DATA_FILE_NAME).fail_settle = true;
         f.faults(REMOVED_DATA_FILE_NAME).fail_settle = true;
       },
       true, "", false,
       [=](const test::MemoryFileSystem& f) {
         return "Warning: " + f.left_name(raw, OLD_FILE_MARK) + ": the old " + raw + " is kept here" + stays +
                "Warning: " + f.left_name(removed, OLD_FILE_MARK) + ": the old " + removed + " is kept here" + stays;
       }},
      {"the removed-data file cannot be put in place, and neither new file removed", false,
       [](test::MemoryFileSystem& f) {
         f.faults(REMOVED_DATA_FILE_NAME).fail_commit = true;
         f.faults(RAW_DATA_FILE_NAME).fail_discard = true;
         f.faults(REMOVED_DATA_FILE_NAME).fail_discard = true;
       },
       false, "", false,
       [=](const test::MemoryFileSystem& f) {
         // The new raw-data file went as the old one took its name back.
         return removed + ": " + test::INJECTED_FAILURE + "; nothing was changed\n" +
                f.left_name(removed, PARTIAL_OUTPUT_MARK) + ": the whole new " + removed + " is left here" + stays;
       }},
      {"a ROM that cannot be closed, nor removed", true,
       [](test::MemoryFileSystem& f) {
         f.faults(test::ROM_NAME).fail_close = true;
         f.faults(test::ROM_NAME).fail_discard = true;
       },
       false, "", false,
       [=](const test::MemoryFileSystem& f) {
         return std::string(test::ROM_NAME) + ": " + test::INJECTED_FAILURE + "\n" +
                f.left_name(test::ROM_NAME, PARTIAL_OUTPUT_MARK) + ": an unfinished new " + test::ROM_NAME +
                " is left here" + stays;
       }},
  };
  expect_faulted_runs(old, runs);
}

// An extraction cut short before each step that changes its directory (a
// file made, a link, a rename, a removal), as a kill would cut it: the next
// run that reads the split files, a rebuild, first finishes or undoes what
// the cut left, and then reads one whole pair, the old one or the new one,
// and rebuilds that pair's ROM byte for byte.
TEST(Modes, AnExtractionCutAtEachStepLeavesTheNextRunOnePairWhole) {
  const OldFiles old;
  const Bytes old_pair_rom = test::build_rom(test::plain_shape(3, 256));
  int cuts = 0;
  for (int cut_at = 1;; ++cut_at) {
    SCOPED_TRACE("cut before step " + std::to_string(cut_at));
    test::MemoryFileSystem files = old.files_for(false);
    test::MemoryContents& contents = files.directory().contents();
    contents.steps = 0;
    contents.cut_at = cut_at;
    bool cut = false;
    try {
      test::extract_in_memory(files);
    } catch (const test::Cut&) {
      cut = true;
    }
    contents.cut_at.reset();
    if (!cut) break;
    ++cuts;
    // Cut between its two renames, the pair is half old, half new until
    // the next run.
    const test::Rebuild next = test::rebuild_in_memory(files);
    EXPECT_TRUE(next.run.succeeded) << next.err;
    const bool new_pair = files.bytes_of(RAW_DATA_FILE_NAME) == old.new_split.raw;
    EXPECT_EQ(files.bytes_of(RAW_DATA_FILE_NAME), new_pair ? old.new_split.raw : old.old_split.raw);
    EXPECT_EQ(files.bytes_of(REMOVED_DATA_FILE_NAME), new_pair ? old.new_split.removed : old.old_split.removed);
    EXPECT_EQ(next.rom, new_pair ? old.rom : old_pair_rom);
  }
  // Two new files, two records' worth of steps, two renames, two drops.
  EXPECT_GE(cuts, 10);
}

// A raw-data file read from a pipe is known only at its end: one that fits
// rebuilds the ROM byte for byte and nothing is said; one a sector short or
// a sector long is refused as a file of that size is refused before the ROM
// is touched, and the old ROM stays.
TEST(Modes, ARawDataFileFromAPipeIsJudgedAtItsEnd) {
  const OldFiles old;
  const struct {
    const char* what;
    std::int64_t size_change;
  } cases[] = {{"whole", 0}, {"a sector short", -2048}, {"a sector long", 2048}, {"100 bytes long", 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::MemoryFileSystem files = old.files_for(true);
    Bytes raw = old.new_split.raw;
    raw.resize(static_cast<std::size_t>(static_cast<std::int64_t>(raw.size()) + c.size_change), 0x77);
    files.put(RAW_DATA_FILE_NAME, raw);
    files.faults(RAW_DATA_FILE_NAME).as_pipe = true;
    const test::Rebuild rebuild = test::rebuild_in_memory(files);
    EXPECT_EQ(rebuild.run.succeeded, c.size_change == 0);
    EXPECT_EQ(rebuild.err, c.size_change == 0 ? "" : test::sizes_do_not_fit_refusal(raw.size(), 70, false));
    EXPECT_EQ(rebuild.rom, c.size_change == 0 ? old.rom : old.old_rom);
  }
}

TEST(Modes, AnInputThatShrinksWhileItIsReadReplacesNothing) {
  const OldFiles old;
  const std::vector<FaultedRun> runs = {
      {"the ROM of an extraction", false, [](test::MemoryFileSystem& f) { f.faults(test::ROM_NAME).shrink_to = 5000; },
       false, std::string(test::ROM_NAME) + ": " + shrank_text(old.rom.size(), 5000) + "\n", true},
      {"the raw-data file of a rebuild", true,
       [](test::MemoryFileSystem& f) { f.faults(RAW_DATA_FILE_NAME).shrink_to = 5000; }, false,
       std::string(RAW_DATA_FILE_NAME) + ": " + shrank_text(old.new_split.raw.size(), 5000) + "\n", true},
  };
  expect_faulted_runs(old, runs);
}

TEST(Modes, ProgressLinesThatCannotBeWrittenReplaceNothing) {
  const OldFiles old;
  for (const bool rebuild : {false, true}) {
    SCOPED_TRACE(rebuild ? "rebuild" : "extraction");
    test::MemoryFileSystem files = old.files_for(rebuild);
    std::ostringstream out;
    std::ostringstream err;
    out.setstate(std::ios::badbit);
    const bool succeeded = run_mode(rebuild, files, Console{out, err});
    EXPECT_FALSE(succeeded);
    EXPECT_EQ(err.str(), "standard output: the progress lines could not be written; no file was replaced\n");
    old.expect_left(files, rebuild);
  }
}

// A run waits for another that writes one of its files, or reads one that
// it writes, and runs that only read a file do not wait for each other. The
// waiting line names the file, its lock file and, where the system tells
// it, the process that holds it; once the lock is free, the run does all
// that it would have done.
TEST(Modes, ARunWaitsForAnotherThatWritesItsFilesAndSaysSo) {
  const OldFiles old;
  struct Case {
    const char* what;
    bool rebuild;
    std::map<std::string, bool> other_run;  // the files the other run holds, and whether it writes each
    const char* waits_for;                  // null where the run does not wait
  };
  const Case cases[] = {
      {"an extraction beside another extraction",
       false,
       {{test::ROM_NAME, false}, {RAW_DATA_FILE_NAME, true}, {REMOVED_DATA_FILE_NAME, true}},
       RAW_DATA_FILE_NAME},
      {"an extraction whose ROM a rebuild writes",
       false,
       {{RAW_DATA_FILE_NAME, false}, {REMOVED_DATA_FILE_NAME, false}, {test::ROM_NAME, true}},
       test::ROM_NAME},
      {"an extraction of a ROM that another extraction reads, into other split files",
       false,
       {{test::ROM_NAME, false}, {"elsewhere/raw.bin", true}},
       nullptr},
      {"a rebuild beside an extraction",
       true,
       {{test::ROM_NAME, false}, {RAW_DATA_FILE_NAME, true}, {REMOVED_DATA_FILE_NAME, true}},
       RAW_DATA_FILE_NAME},
      {"a rebuild of a ROM that an extraction reads",
       true,
       {{test::ROM_NAME, false}, {"elsewhere/raw.bin", true}},
       test::ROM_NAME},
      {"a rebuild beside a rebuild of another ROM",
       true,
       {{RAW_DATA_FILE_NAME, false}, {REMOVED_DATA_FILE_NAME, false}, {"other.img", true}},
       nullptr},
  };
  for (const auto& c : cases) {
    for (const long holder : {0L, 1234L}) {
      SCOPED_TRACE(std::string(c.what) + ", holder " + std::to_string(holder));
      test::MemoryFileSystem files = old.files_for(c.rebuild);
      files.held_by_another_run = c.other_run;
      files.other_run_holder = holder;
      // Of the files that the two runs cannot share, the lock names the one
      // whose byte it comes to first.
      std::vector<std::string> unshared;
      for (const auto& [path, written] : c.other_run) {
        const bool run_writes =
            path == (c.rebuild ? test::ROM_NAME : RAW_DATA_FILE_NAME) || (!c.rebuild && path == REMOVED_DATA_FILE_NAME);
        const bool run_reads = path == test::ROM_NAME || path == RAW_DATA_FILE_NAME || path == REMOVED_DATA_FILE_NAME;
        if ((written && run_reads) || run_writes) unshared.push_back(path);
      }
      const std::string waits_for = first_locked(unshared);
      EXPECT_EQ(waits_for.empty(), c.waits_for == nullptr);
      const std::string err = waits_for.empty() ? "" : test::waiting_line(waits_for, test::lock_file_of("."), holder);
      if (c.rebuild) {
        const test::Rebuild run = test::rebuild_in_memory(files);
        EXPECT_EQ(run.err, err);
        EXPECT_TRUE(run.run.succeeded);
        EXPECT_EQ(run.out, test::rebuild_lines(0x100));
        EXPECT_EQ(run.rom, old.rom);
      } else {
        const test::Extraction run = test::extract_in_memory(files);
        EXPECT_EQ(run.err, err);
        EXPECT_TRUE(run.run.succeeded);
        EXPECT_EQ(run.out, test::extraction_lines(0x100));
        EXPECT_EQ(run.raw, old.new_split.raw);
        EXPECT_EQ(run.removed, old.new_split.removed);
      }
    }
  }
}

// A run that is refused, or whose inputs cannot be opened, fails at once:
// it takes no lock, and so does not wait for another run only to fail.
TEST(Modes, ARunThatCannotStartDoesNotWaitForTheLock) {
  const OldFiles old;
  struct Case {
    const char* what;
    bool rebuild;
    std::function<void(test::MemoryFileSystem&)> spoil;
    std::string err;
  };
  const std::string missing = std::string(": ") + std::strerror(ENOENT);
  const Case cases[] = {
      {"an extraction whose ROM is missing", false,
       [](test::MemoryFileSystem& files) { files = test::MemoryFileSystem(); }, test::ROM_NAME + missing + "\n"},
      {"a rebuild without its raw-data file", true,
       [&old](test::MemoryFileSystem& files) {
         files = test::MemoryFileSystem();
         files.put(REMOVED_DATA_FILE_NAME, old.new_split.removed);
       },
       RAW_DATA_FILE_NAME + missing + "\n" + test::split_files_hint()},
      {"a rebuild without its removed-data file", true,
       [&old](test::MemoryFileSystem& files) {
         files = test::MemoryFileSystem();
         files.put(RAW_DATA_FILE_NAME, old.new_split.raw);
       },
       REMOVED_DATA_FILE_NAME + missing + "\n" + test::split_files_hint()},
      {"an extraction whose standard output goes to its ROM", false,
       [](test::MemoryFileSystem& files) { files.standard_streams[test::ROM_NAME].output = true; },
       test::standard_stream_refusal(test::ROM_NAME, test::StandardStream::output, test::RunFileUse::rom_read)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::MemoryFileSystem files = old.files_for(c.rebuild);
    c.spoil(files);
    const std::string err = c.rebuild ? test::rebuild_in_memory(files).err : test::extract_in_memory(files).err;
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(files.lock_calls, 0) << "the run tried to take the lock";
  }
}

// While a run waits, the run that holds the lock may replace its inputs; the
// waiting run reads what their names name once it has the lock, never a
// file of before beside one of after.
TEST(Modes, AWaitingRunReadsTheInputsThatTheirNamesNameOnceItHasTheLock) {
  const OldFiles old;
  const Bytes other_rom = test::build_rom(test::plain_shape(40, 4096));
  const test::Extraction other_split = test::extract_in_memory(other_rom);
  struct Case {
    const char* what;
    bool rebuild;
    std::function<void(test::MemoryFileSystem&)> meanwhile;
  };
  const Case cases[] = {
      {"an extraction whose ROM a rebuild replaces", false,
       [&](test::MemoryFileSystem& files) { files.put(test::ROM_NAME, other_rom); }},
      {"a rebuild whose split files an extraction replaces", true,
       [&](test::MemoryFileSystem& files) {
         files.put(RAW_DATA_FILE_NAME, other_split.raw);
         files.put(REMOVED_DATA_FILE_NAME, other_split.removed);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::MemoryFileSystem files = old.files_for(c.rebuild);
    files.held_by_another_run = {{test::ROM_NAME, true}, {RAW_DATA_FILE_NAME, true}, {REMOVED_DATA_FILE_NAME, true}};
    files.while_waiting = c.meanwhile;
    const std::string waiting = test::waiting_line(
        first_locked({test::ROM_NAME, RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}), test::lock_file_of("."));
    if (c.rebuild) {
      const test::Rebuild run = test::rebuild_in_memory(files);
      EXPECT_EQ(run.err, waiting);
      EXPECT_TRUE(run.run.succeeded);
      EXPECT_EQ(run.rom, other_rom);
    } else {
      const test::Extraction run = test::extract_in_memory(files);
      EXPECT_EQ(run.err, waiting);
      EXPECT_TRUE(run.run.succeeded);
      EXPECT_EQ(run.raw, other_split.raw);
      EXPECT_EQ(run.removed, other_split.removed);
    }
  }
}

// Where no lock can be taken, the run says so and goes on unlocked.
TEST(Modes, ARunThatCanTakeNoLockSaysSoAndGoesOn) {
  const OldFiles old;
  for (const bool rebuild : {false, true}) {
    SCOPED_TRACE(rebuild ? "rebuild" : "extraction");
    test::MemoryFileSystem files = old.files_for(rebuild);
    files.unlockable = "No locks available";
    const std::string warning = test::no_lock_warning(".", "No locks available");
    if (rebuild) {
      const test::Rebuild run = test::rebuild_in_memory(files);
      EXPECT_EQ(run.err, warning);
      EXPECT_EQ(run.rom, old.rom);
    } else {
      const test::Extraction run = test::extract_in_memory(files);
      EXPECT_EQ(run.err, warning);
      EXPECT_EQ(run.raw, old.new_split.raw);
    }
  }
}

// A run whose standard output or standard error goes to one of its files
// is refused before its mode line, its lock and its first read: each file
// of each mode, with each stream on it, and with the other stream on
// another of its files. The refusal is said on the other stream, and not at
// all where that one goes to a file of the run too.
TEST(Modes, ARunWhoseStandardStreamGoesToOneOfItsFilesIsRefusedFirst) {
  const OldFiles old;
  struct RunFile {
    std::string mode;  // as the command line gives it
    std::string name;
    test::RunFileUse use;
  };
  const RunFile run_files[] = {
      {"-x", test::ROM_NAME, test::RunFileUse::rom_read},
      {"-x", RAW_DATA_FILE_NAME, test::RunFileUse::split_file_replaced},
      {"-x", REMOVED_DATA_FILE_NAME, test::RunFileUse::split_file_replaced},
      {"-l", test::ROM_NAME, test::RunFileUse::rom_read},
      {"-c", RAW_DATA_FILE_NAME, test::RunFileUse::split_file_read},
      {"-c", REMOVED_DATA_FILE_NAME, test::RunFileUse::split_file_read},
      {"-c", test::ROM_NAME, test::RunFileUse::rom_written},
  };
  for (const RunFile& file : run_files) {
    // Where the other stream goes to another file of the same mode, or none.
    std::vector<std::string> others = {""};
    for (const RunFile& other : run_files) {
      if (other.mode == file.mode && other.name != file.name) others.push_back(other.name);
    }
    for (const StandardStreams streams :
         {StandardStreams{true, false}, StandardStreams{false, true}, StandardStreams{true, true}}) {
      for (const std::string& other : others) {
        if (!other.empty() && streams.output && streams.error) continue;
        SCOPED_TRACE(file.mode + ", " + file.name + " on" + (streams.output ? " output" : "") +
                     (streams.error ? " error" : "") + (other.empty() ? "" : ", the other stream on " + other));
        const bool rebuild = file.mode == "-c";
        test::MemoryFileSystem files = old.files_for(rebuild);
        files.standard_streams[file.name] = streams;
        if (!other.empty()) files.standard_streams[other] = StandardStreams{!streams.output, !streams.error};
        std::ostringstream out;
        std::ostringstream err;
        const Console console{out, err};
        const bool succeeded = file.mode == "-x"   ? run_extraction(files, test::ROM_NAME, console).succeeded
                               : file.mode == "-l" ? run_listing(files, test::ROM_NAME, console).succeeded
                                                   : run_rebuild(files, test::ROM_NAME, console).succeeded;
        EXPECT_FALSE(succeeded);
        const bool said = other.empty() && !(streams.output && streams.error);
        const std::string refusal = test::standard_stream_refusal(
            file.name, streams.output ? test::StandardStream::output : test::StandardStream::error, file.use);
        EXPECT_EQ(out.str(), said && streams.error ? refusal : "");
        EXPECT_EQ(err.str(), said && streams.output ? refusal : "");
        old.expect_left(files, rebuild);
        for (const char* name : {test::ROM_NAME, RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}) {
          EXPECT_EQ(files.bytes_read(name), 0u) << name;
        }
        EXPECT_EQ(files.lock_calls, 0) << "the run asked for a lock";
      }
    }
  }
}

TEST(Modes, AListingTakesNoLockAndMakesNoFile) {
  const OldFiles old;
  test::MemoryFileSystem files = old.files_for(false);
  const auto listing = test::list_in_memory(files);
  EXPECT_TRUE(listing.run.succeeded);
  EXPECT_EQ(listing.err, "");
  EXPECT_EQ(listing.out, test::listing_lines(0x100, 70, 300));
  old.expect_left(files, false);
  EXPECT_EQ(files.lock_calls, 0) << "the listing asked for a lock";
}

}  // namespace
}  // namespace imgfsrom
