// The system's file layer, in the test process: real files with 64-bit
// offsets, gathered writes, the sizes that reads end at, and the same-file
// test. Where Windows has a form of its own, the test says so.
#include "platform.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "byte_stream.h"
#include "disk_files.h"
#include "rom_builder.h"
#include "same_bytes.h"
#include "scratch_directory.h"

namespace imgfsrom {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::ScratchDirectory;

TEST(SystemFiles, SeekReadAndSizePastTwoAndFourGibibytes) {
  const Bytes marker = {0x11, 0x22, 0x33, 0x44};
  for (const std::uint64_t offset : {(std::uint64_t{1} << 31) + 5, (std::uint64_t{1} << 32) + 7}) {
    SCOPED_TRACE(offset);
    ScratchDirectory directory;
    const fs::path path = directory / "sparse.bin";
    test::write_file_at(path, marker, offset);

    std::string error_text;
    std::uint64_t size = 0;
    const auto file = system_file_system().open_for_reading(path.string(), &size, &error_text);
    ASSERT_TRUE(file) << error_text;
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
  std::string error_text;
  std::uint64_t size = 0;
  const auto file = system_file_system().open_for_reading(path.string(), &size, &error_text);
  ASSERT_TRUE(file) << error_text;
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
  const auto file = system_file_system().create(path, &error_text);
  ASSERT_NE(file, nullptr) << error_text;
  Writer writer(*file, path, 64);
  ASSERT_TRUE(writer.write_gathered(pieces.data(), pieces.size())) << writer.error();
  ASSERT_TRUE(writer.close()) << writer.error();
  ASSERT_TRUE(file->commit()) << file->error_text();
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

TEST(FileError, NamesTheFileAndAnEmptyNameAsOne) {
  EXPECT_EQ(file_error("rom.img", "No such file or directory"), "rom.img: No such file or directory");
  EXPECT_EQ(file_error("", "No such file or directory"), "'': No such file or directory");
}

}  // namespace
}  // namespace imgfsrom
