// The system's file layer, in the test process: real files with 64-bit
// offsets, gathered writes, the sizes that reads end at, and the same-file
// test. Where Windows has a form of its own, the test says so.
#include "platform.h"
#include "messages.h"
#include "modes.h"
#include "replacing_output.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "byte_stream.h"
#include "disk_files.h"
#include "rom_builder.h"
#include "same_bytes.h"
#include "scratch_directory.h"
#include "tool_process.h"

namespace imgfsrom {
namespace {

namespace fs = std::filesystem;

// Whether `path`, located now, still names the file that `file` is.
bool still_named(FileSystem& files, const File& file, const std::string& path) {
  Place place;
  SystemError ignored;
  return files.locate(path, &place, &ignored) && still_at(file, place);
}
using test::Bytes;
using test::ScratchDirectory;

TEST(SystemFiles, SeekReadAndSizePastTwoAndFourGibibytes) {
  const Bytes marker = {0x11, 0x22, 0x33, 0x44};
  for (const std::uint64_t offset : {(std::uint64_t{1} << 31) + 5, (std::uint64_t{1} << 32) + 7}) {
    SCOPED_TRACE(offset);
    ScratchDirectory directory;
    const fs::path path = directory / "sparse.bin";
    test::write_file_at(path, marker, offset);

    SystemError failure;
    std::uint64_t size = 0;
    const auto file = system_file_system().open_for_reading(path.string(), &size, &failure);
    ASSERT_TRUE(file) << failure.text;
    EXPECT_EQ(size, offset + marker.size());
    Reader reader(*file, path.string(), 4096);
    ASSERT_TRUE(reader.seek(offset - 1));
    ASSERT_EQ(reader.fill(6), 5u);
    EXPECT_EQ(reader.position(), offset - 1);
    EXPECT_EQ(Bytes(reader.data(), reader.data() + 5), (Bytes{0x00, 0x11, 0x22, 0x33, 0x44}));
  }
}

TEST(SystemFiles, ReadsEndAtTheSizeTakenWhenTheFileWasOpened) {
  ScratchDirectory directory;
  const fs::path path = directory / "growing.bin";
  test::write_file(path, Bytes(100, 0x01));
  SystemError failure;
  std::uint64_t size = 0;
  const auto file = system_file_system().open_for_reading(path.string(), &size, &failure);
  ASSERT_TRUE(file) << failure.text;
  EXPECT_EQ(size, 100u);
  std::ofstream(path, std::ios::binary | std::ios::app) << std::string(5000, 'x');
  Reader reader(*file, path.string(), 4096);
  EXPECT_EQ(reader.fill(4096), 100u);
  EXPECT_FALSE(reader.failed());
}

// More pieces than one system call takes, some of them empty.
TEST(SystemFiles, ManyGatheredPiecesReachTheFileWholeAndInOrder) {
  ScratchDirectory directory;
  const std::string path = (directory / "gathered.bin").string();
  const Bytes bytes = test::plain_bytes(20000, 9);
  std::vector<Piece> pieces;
  for (std::size_t offset = 0, i = 0; offset < bytes.size(); ++i) {
    const std::size_t size = std::min<std::size_t>(i % 5, bytes.size() - offset);
    pieces.push_back({bytes.data() + offset, size});
    offset += size;
  }
  ASSERT_GT(pieces.size(), 4096u);

  std::string error_text;
  const auto file = open_output(system_file_system(), path, &error_text);
  ASSERT_NE(file, nullptr) << error_text;
  Writer writer(file->file(), path, 64);
  ASSERT_TRUE(writer.write_gathered(pieces.data(), pieces.size())) << writer.error();
  ASSERT_TRUE(writer.close()) << writer.error();
  std::string error;
  std::vector<std::string> warnings;
  ASSERT_TRUE(commit_outputs({{file.get(), path}}, &error, &warnings)) << error;
  EXPECT_TRUE(test::same_bytes(test::read_file(path), bytes));
}

TEST(SameFile, TellsOneFileByAnyNameFromTwoFiles) {
  ScratchDirectory directory;
  const auto at = [&](const std::string& name) { return (directory / name).string(); };
  test::write_file(at("a.bin"), Bytes(16, 0x61));
  test::write_file(at("b.bin"), Bytes(16, 0x61));
  fs::create_hard_link(at("a.bin"), at("a-link.bin"));
  fs::create_directory(at("sub"));

  struct Case {
    const char* what;
    std::string first;
    std::string second;
    bool same;
  };
  std::vector<Case> cases = {
      {"one name", at("a.bin"), at("a.bin"), true},
      {"with ./", at("a.bin"), at("./a.bin"), true},
      {"through ..", at("a.bin"), at("sub/../a.bin"), true},
      {"a hard link", at("a.bin"), at("a-link.bin"), true},
      {"two files of equal bytes", at("a.bin"), at("b.bin"), false},
      {"a file and no file", at("a.bin"), at("missing.bin"), false},
      {"no file twice", at("missing.bin"), at("missing.bin"), false},
  };
#ifdef _WIN32
  // Windows spellings of one file; its symbolic links need a privilege that a
  // test cannot count on.
  const std::string absolute = fs::absolute(at("a.bin")).string();
  cases.push_back({"another case", at("a.bin"), at("A.BIN"), true});
  cases.push_back({"a trailing dot", at("a.bin"), at("a.bin."), true});
  cases.push_back({"forward slashes", at("a.bin"), fs::path(absolute).generic_string(), true});
  cases.push_back({"a \\\\?\\ path", at("a.bin"), "\\\\?\\" + absolute, true});
#else
  fs::create_symlink("a.bin", at("a-symlink.bin"));
  cases.push_back({"a symbolic link", at("a.bin"), at("a-symlink.bin"), true});
  cases.push_back({"another case", at("a.bin"), at("A.BIN"), false});
#endif
  for (const auto& c : cases) {
    EXPECT_EQ(system_file_system().same_file(c.first, c.second), c.same)
        << c.what << ": " << c.first << " and " << c.second;
  }
}

std::unique_ptr<Output> written_output(const fs::path& path, const Bytes& bytes) {
  std::string error_text;
  auto output = open_output(system_file_system(), path.u8string(), &error_text);
  EXPECT_NE(output, nullptr) << error_text;
  if (!output) return nullptr;
  Writer writer(output->file(), path.u8string());
  writer.write(bytes.data(), bytes.size());
  EXPECT_TRUE(writer.close()) << writer.error();
  return output;
}

// An old file replaced and a new one made: both are put in place, or the
// first goes back when the second cannot follow (a file of its name has
// appeared meanwhile, which is never replaced unseen).
TEST(SystemFiles, APairOfOutputsIsPutInPlaceAllOrNone) {
  for (const bool second_blocked : {false, true}) {
    SCOPED_TRACE(second_blocked ? "the second blocked" : "both put in place");
    ScratchDirectory directory;
    const Bytes old_first = test::plain_bytes(5000, 1);
    const Bytes new_first = test::plain_bytes(7000, 2);
    const Bytes new_second = test::plain_bytes(3000, 3);
    const Bytes intruder = test::plain_bytes(100, 4);
    test::write_file(directory / "first.bin", old_first);
    auto first = written_output(directory / "first.bin", new_first);
    auto second = written_output(directory / "second.bin", new_second);
    ASSERT_TRUE(first && second);
    if (second_blocked) test::write_file(directory / "second.bin", intruder);

    std::string error;
    std::vector<std::string> warnings;
    const bool committed =
        commit_outputs({{first.get(), "first.bin"}, {second.get(), "second.bin"}}, &error, &warnings);
    first.reset();
    second.reset();
    EXPECT_EQ(committed, !second_blocked);
    EXPECT_EQ(error, second_blocked ? "second.bin: " + test::system_text(EEXIST) + "; nothing was changed" : "");
    EXPECT_EQ(warnings, std::vector<std::string>{});
    EXPECT_TRUE(test::same_bytes(test::read_file(directory / "first.bin"), second_blocked ? old_first : new_first));
    EXPECT_TRUE(test::same_bytes(test::read_file(directory / "second.bin"), second_blocked ? intruder : new_second));
    EXPECT_EQ(test::leftovers(directory), std::vector<std::string>{});
  }
}

// A file that a run writes is held by it alone, by whatever name another
// run gives it; other files of its directory, and files of other
// directories, are free; a file that runs only read is held by them all;
// and the file is free again once the lock is gone.
TEST(SystemFiles, ARunThatWritesAFileHoldsItAlone) {
  ScratchDirectory directory;
  ScratchDirectory other;
  fs::create_directory(directory / "sub");
  const std::string raw = (directory / "raw.bin").u8string();
  const std::string raw_by_another_name = (directory / "sub" / ".." / "raw.bin").u8string();
  struct Case {
    const char* what;
    bool written;                    // by the run that holds the lock
    std::vector<LockedPath> wanted;  // by another run
    bool taken;
  };
  const Case cases[] = {
      {"written, and read by another name", true, {{raw_by_another_name, false}}, false},
      {"written, and written again", true, {{raw, true}}, false},
      {"written, and another file of its directory", true, {{(directory / "removed.bin").u8string(), true}}, true},
      {"written, and the file's name in another directory", true, {{(other / "raw.bin").u8string(), true}}, true},
      {"read, and read again", false, {{raw_by_another_name, false}}, true},
      {"read, and written", false, {{raw, true}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LockReport report;
    auto lock = lock_files(system_file_system(), {{raw, c.written}}, false, &report);
    ASSERT_NE(lock, nullptr);
    EXPECT_TRUE(report.unlockable.empty());
    EXPECT_EQ(test::lock_files_elsewhere(c.wanted).taken, c.taken);
    lock.reset();
    EXPECT_TRUE(test::lock_files_elsewhere(c.wanted).taken);
  }
}

// The lock that another run holds is said with the file's name and its
// lock file; the last run that holds it removes the lock file.
TEST(SystemFiles, ALockHeldElsewhereIsSaidWithItsFileAndLockFile) {
  ScratchDirectory directory;
  const std::string raw = (directory / "raw.bin").u8string();
  LockReport held;
  auto lock = lock_files(system_file_system(), {{raw, true}}, false, &held);
  ASSERT_NE(lock, nullptr);
  const test::LockElsewhere elsewhere = test::lock_files_elsewhere({{raw, false}});
  EXPECT_FALSE(elsewhere.taken);
  EXPECT_EQ(elsewhere.report.held_file, "raw.bin");
  EXPECT_TRUE(fs::equivalent(fs::u8path(elsewhere.report.lock_file), directory / LOCK_FILE_NAME))
      << elsewhere.report.lock_file;
  lock.reset();
  // The last run that held it removes it.
  EXPECT_FALSE(fs::exists(directory / LOCK_FILE_NAME));
}

// A file whose identity can no longer be read (a file system that answers
// ESTALE for a file renamed away, or, here, a file closed) is never taken
// to be named still: the run opens its name again instead of reading what
// may be another run's file.
TEST(SystemFiles, AFileWhoseIdentityCannotBeReadIsNotTakenToBeNamedStill) {
  ScratchDirectory directory;
  const std::string path = (directory / "split.bin").u8string();
  test::write_file(fs::u8path(path), Bytes(100, 1));
  FileSystem& files = system_file_system();
  std::uint64_t size = 0;
  SystemError failure;
  const auto file = files.open_for_reading(path, &size, &failure);
  ASSERT_NE(file, nullptr) << failure.text;
  EXPECT_TRUE(still_named(files, *file, path));
  ASSERT_TRUE(file->close());
  EXPECT_FALSE(still_named(files, *file, path));
}

// A file open for reading is still named by its path until another run
// puts a new file in its place, as an extraction replaces a split file
// that a waiting rebuild has opened.
TEST(SystemFiles, AFileOpenForReadingIsStillNamedUntilItIsReplaced) {
  ScratchDirectory directory;
  const std::string path = (directory / "split.bin").u8string();
  const std::string other_path = (directory / "other.bin").u8string();
  test::write_file(fs::u8path(path), Bytes(100, 1));
  test::write_file(fs::u8path(other_path), Bytes(50, 2));
  FileSystem& files = system_file_system();
  std::uint64_t size = 0;
  SystemError failure;
  const auto file = files.open_for_reading(path, &size, &failure);
  ASSERT_NE(file, nullptr) << failure.text;
  EXPECT_TRUE(still_named(files, *file, path));
  EXPECT_FALSE(still_named(files, *file, other_path));

  std::string error;
  const auto output = open_output(files, path, &error);
  ASSERT_NE(output, nullptr) << error;
  const Bytes replacement(70, 3);
  ASSERT_TRUE(output->file().write(replacement.data(), replacement.size())) << output->file().error_text();
  ASSERT_TRUE(output->file().close()) << output->file().error_text();
  std::vector<std::string> warnings;
  ASSERT_TRUE(commit_outputs({{output.get(), path}}, &error, &warnings)) << error;
  EXPECT_FALSE(still_named(files, *file, path));
  const auto reopened = files.open_for_reading(path, &size, &failure);
  ASSERT_NE(reopened, nullptr) << failure.text;
  EXPECT_EQ(size, replacement.size());
  EXPECT_TRUE(still_named(files, *reopened, path));
}

TEST(FileError, NamesTheFileAndAnEmptyNameAsOne) {
  EXPECT_EQ(file_error("rom.img", "No such file or directory"), "rom.img: No such file or directory");
  EXPECT_EQ(file_error("", "No such file or directory"), "'': No such file or directory");
}

// A name cannot move the cursor, colour the terminal or forge a line.
TEST(FileError, ShowsTheControlCharactersOfANameEscaped) {
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"a\033[31mb\nc.img", "a\\033[31mb\\nc.img"},
      {std::string("tab\tcr\rdel\x7f") + '\0' + "end", "tab\\tcr\\rdel\\177\\000end"},
      {"Нет.img", "Нет.img"},
      {"C:\\Users\\rom.img", "C:\\Users\\rom.img"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printable_name(c.name), c.shown);
    EXPECT_EQ(file_error(c.name, "reason"), c.shown + ": reason");
  }
}

// Valid UTF-8 is shown as it is. What a terminal would take for a control,
// what would show the name reordered, and each byte that is not part of a
// valid UTF-8 sequence are shown escaped. (A letter past f follows a hex
// escape, which would take a hex digit in.)
TEST(FileError, ShowsWhatCouldHideOrReorderANameEscaped) {
  const struct {
    const char* what;
    std::string name;
    std::string shown;
  } cases[] = {
      {"Cyrillic, CJK and an emoji", "Нет-中文-😀.img", "Нет-中文-😀.img"},
      {"the first code point past the C1 controls", "no\xc2\xa0space", "no\xc2\xa0space"},
      {"the code points beside the bidirectional controls", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"the code points beside the surrogates, and the last one", "\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf",
       "\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf"},
      {"C1 controls", "\xc2\x80m\xc2\x9b[31m\xc2\x9f", "\\u0080m\\u009b[31m\\u009f"},
      {"a right-to-left override", "rom\xe2\x80\xaegmi.exe", "rom\\u202egmi.exe"},
      {"bidirectional embeddings, overrides and isolates",
       "\xe2\x80\xaal\xe2\x80\xabr\xe2\x80\xacp\xe2\x80\xadl\xe2\x81\xa6l\xe2\x81\xa7r\xe2\x81\xa8i\xe2\x81\xa9",
       "\\u202al\\u202br\\u202cp\\u202dl\\u2066l\\u2067r\\u2068i\\u2069"},
      {"lone continuation bytes", "\x9b[31m\x80\xbf", "\\x9b[31m\\x80\\xbf"},
      {"bytes that begin no sequence", "\xc0\xc1\xf5\xfe\xff", "\\xc0\\xc1\\xf5\\xfe\\xff"},
      {"overlong forms", "\xc0\xaf\xe0\x80\xaf\xf0\x80\x80\xaf\xc1\x9b",
       "\\xc0\\xaf\\xe0\\x80\\xaf\\xf0\\x80\\x80\\xaf\\xc1\\x9b"},
      {"surrogates", "\xed\xa0\x80\xed\xbf\xbf", "\\xed\\xa0\\x80\\xed\\xbf\\xbf"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"sequences cut short", "\xe2\x80z\xf0\x9f\x98.img\xc3", "\\xe2\\x80z\\xf0\\x9f\\x98.img\\xc3"},
      {"a lead byte before a whole sequence", "\xc3\xc3\xa9", "\\xc3\xc3\xa9"},
      {"control characters among them", "\x1b\xc2\x9b\x9b\n", "\\033\\u009b\\x9b\\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(printable_name(c.name), c.shown);
    EXPECT_EQ(file_error(c.name, "reason"), c.shown + ": reason");
  }
}

}  // namespace
}  // namespace imgfsrom
