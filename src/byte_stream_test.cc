#include "byte_stream.h"

#include <numeric>

#include <gtest/gtest.h>

#include "memory_file.h"

namespace imgfsrom {
namespace {

using testing::Bytes;
using testing::MemoryFile;

Bytes counting_bytes(std::size_t size) {
  Bytes bytes(size);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  return bytes;
}

TEST(Reader, FillKeepsWhatIsLeftAndReadsOn) {
  MemoryFile file(counting_bytes(100));
  Reader reader(file, "in", 16);
  ASSERT_EQ(reader.fill(10), 16u);
  reader.consume(12);
  EXPECT_EQ(reader.position(), 12u);
  ASSERT_EQ(reader.fill(10), 16u);
  EXPECT_EQ(reader.data()[0], 12);
  reader.consume(16);
  EXPECT_TRUE(reader.seek(95));
  EXPECT_EQ(reader.fill(10), 5u);
  EXPECT_EQ(reader.data()[4], 99);
  EXPECT_FALSE(reader.failed());
}

TEST(Reader, SeeksInsideAndOutsideTheBuffer) {
  MemoryFile file(counting_bytes(100));
  Reader reader(file, "in", 16);
  reader.fill(16);
  ASSERT_TRUE(reader.seek(7));
  EXPECT_EQ(reader.fill(1), 9u);
  EXPECT_EQ(reader.data()[0], 7);
  ASSERT_TRUE(reader.seek(60));
  EXPECT_EQ(reader.fill(1), 16u);
  EXPECT_EQ(reader.data()[0], 60);
  ASSERT_TRUE(reader.seek(3));
  EXPECT_EQ(reader.fill(1), 16u);
  EXPECT_EQ(reader.data()[0], 3);
}

TEST(Reader, FindFirstSeesEveryStartAcrossBufferRefills) {
  // A window of 5 bytes over a buffer of 16: every offset is offered as a
  // start exactly once, with its window whole but for the last four.
  const Bytes bytes = counting_bytes(50);
  MemoryFile file(bytes);
  Reader reader(file, "in", 16);
  std::vector<std::uint64_t> starts_seen;
  const bool found = reader.find_first(5, [&](const std::uint8_t* data, std::size_t size, std::size_t starts) {
    for (std::size_t start = 0; start < starts; ++start) {
      starts_seen.push_back(data[start]);
      if (size - start < 5) {
        EXPECT_GE(data[start], 46);
      }
    }
    return starts;
  });
  EXPECT_FALSE(found);
  EXPECT_EQ(starts_seen, std::vector<std::uint64_t>(bytes.begin(), bytes.end()));
}

TEST(Reader, ReportsAReadFailureWithTheFileName) {
  MemoryFile file(counting_bytes(100));
  file.fail_reads_at = 50;
  Reader reader(file, "rom.img", 16);
  std::size_t total = 0;
  while (reader.fill(1) > 0) {
    total += reader.available();
    reader.consume(reader.available());
  }
  EXPECT_LT(total, 50u);
  EXPECT_TRUE(reader.failed());
  EXPECT_EQ(reader.error(), "rom.img: injected failure");
}

TEST(Writer, BuffersSmallWritesAndPassesLargeOnes) {
  MemoryFile file;
  Writer writer(file, "out", 8);
  const Bytes bytes = counting_bytes(30);
  ASSERT_TRUE(writer.write(bytes.data(), 5));
  EXPECT_TRUE(file.bytes().empty());
  ASSERT_TRUE(writer.write(bytes.data() + 5, 20));
  ASSERT_TRUE(writer.write_repeated(0xFF, 11));
  ASSERT_TRUE(writer.close());
  Bytes expected(bytes.begin(), bytes.begin() + 25);
  expected.insert(expected.end(), 11, 0xFF);
  EXPECT_EQ(file.bytes(), expected);
  EXPECT_EQ(writer.bytes_written(), 36u);
}

TEST(Writer, AFailureSticksAndReachesTheClose) {
  const Bytes bytes = counting_bytes(30);
  struct Case {
    const char* what;
    std::uint64_t fail_writes_at;
    bool fail_close;
  };
  const Case cases[] = {
      {"flush of a full buffer", 3, false},
      {"flush on close", 7, false},
      {"close itself", 1000, true},
  };
  for (const auto& c : cases) {
    MemoryFile file;
    file.fail_writes_at = c.fail_writes_at;
    file.fail_close = c.fail_close;
    Writer writer(file, "imgfs_raw_data.bin", 8);
    writer.write(bytes.data(), 5);
    writer.write(bytes.data(), 5);
    EXPECT_FALSE(writer.close()) << c.what;
    EXPECT_EQ(writer.error(), "imgfs_raw_data.bin: injected failure") << c.what;
    EXPECT_FALSE(writer.write(bytes.data(), 1)) << c.what;
  }
}

TEST(FileError, NamesTheFileUnlessTheNameIsEmpty) {
  EXPECT_EQ(file_error("rom.img", "No such file or directory"), "rom.img: No such file or directory");
  EXPECT_EQ(file_error("", "No such file or directory"), "No such file or directory");
}

}  // namespace
}  // namespace imgfsrom
