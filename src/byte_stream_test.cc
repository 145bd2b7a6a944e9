#include "byte_stream.h"

#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "memory_files.h"
#include "rom_builder.h"

namespace imgfsrom {
namespace {

using test::Bytes;
using test::MemoryFile;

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
  file.faults().fail_reads_at = 50;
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
    file.faults().fail_writes_at = c.fail_writes_at;
    file.faults().fail_close = c.fail_close;
    Writer writer(file, "imgfs_raw_data.bin", 8);
    writer.write(bytes.data(), 5);
    writer.write(bytes.data(), 5);
    EXPECT_FALSE(writer.close()) << c.what;
    EXPECT_EQ(writer.error(), "imgfs_raw_data.bin: injected failure") << c.what;
    EXPECT_FALSE(writer.write(bytes.data(), 1)) << c.what;
  }
}

// An empty vector's data() can be null, which memcpy must not be given; the
// sanitized build reports it where the plain build would pass over it.
TEST(Writer, TakesAnEmptyWriteWithoutBytes) {
  const Bytes empty;
  const Bytes some = {1, 2, 3};
  for (const std::size_t capacity : {std::size_t{1}, std::size_t{2}, std::size_t{64}}) {
    SCOPED_TRACE(capacity);
    MemoryFile file;
    Writer writer(file, "out", capacity);
    EXPECT_TRUE(writer.write(empty.data(), empty.size()));
    EXPECT_TRUE(writer.write(some.data(), some.size()));
    EXPECT_TRUE(writer.write(empty.data(), empty.size()));
    ASSERT_TRUE(writer.close());
    EXPECT_EQ(file.bytes(), some);
    EXPECT_EQ(writer.bytes_written(), some.size());
  }
}

TEST(Reader, OfAnEmptyFileFindsItsEnd) {
  MemoryFile file;
  Reader reader(file, "in", 64);
  EXPECT_EQ(reader.fill(1), 0u);
  EXPECT_FALSE(reader.failed());
  MemoryFile copy;
  Writer writer(copy, "out", 64);
  EXPECT_EQ(copy_bytes(reader, writer, TO_THE_END), 0u);
  EXPECT_TRUE(writer.close());
  EXPECT_TRUE(copy.bytes().empty());
}

// Cuts `bytes`, from `offset` on, into pieces of `sizes`.
std::vector<Piece> cut(const Bytes& bytes, std::size_t offset, const std::vector<std::size_t>& sizes) {
  std::vector<Piece> pieces;
  for (const std::size_t size : sizes) {
    pieces.push_back({bytes.data() + offset, size});
    offset += size;
  }
  return pieces;
}

TEST(Writer, GatheredPiecesFollowTheBufferedBytes) {
  constexpr std::size_t CAPACITY = 64;
  struct Case {
    const char* what;
    std::size_t buffered;  // written with write() before the pieces
    std::vector<std::size_t> piece_sizes;
    std::size_t in_file_before_close;
  };
  const Case cases[] = {
      {"pieces under an eighth of the buffer are copied into it", 5, {3, 4, 0}, 0},
      {"pieces of an eighth of the buffer go at once, after the buffered bytes", 5, {4, 4}, 13},
      {"pieces larger than the buffer go at once", 0, {50, 50, 1}, 101},
      {"small pieces go out with the buffer once it is full, as write() sends them", 60, {3, 3}, 63},
      {"no pieces", 5, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes bytes = test::plain_bytes(200, 3);
    std::size_t total = c.buffered;
    for (const std::size_t size : c.piece_sizes) total += size;
    const std::vector<Piece> pieces = cut(bytes, c.buffered, c.piece_sizes);

    MemoryFile file;
    Writer writer(file, "out", CAPACITY);
    ASSERT_TRUE(writer.write(bytes.data(), c.buffered));
    ASSERT_TRUE(writer.write_gathered(pieces.data(), pieces.size()));
    EXPECT_EQ(file.bytes(), Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(c.in_file_before_close)));
    EXPECT_EQ(writer.bytes_written(), total);
    ASSERT_TRUE(writer.close());
    EXPECT_EQ(file.bytes(), Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(total)));
  }
}

TEST(Writer, AFailingGatheredWriteIsReportedAndRefusesLaterWrites) {
  const Bytes bytes = test::plain_bytes(100, 5);
  const std::vector<Piece> pieces = cut(bytes, 0, {20, 20, 20});
  MemoryFile file;
  file.faults().fail_writes_at = 30;
  Writer writer(file, "out", 64);

  EXPECT_FALSE(writer.write_gathered(pieces.data(), pieces.size()));
  EXPECT_TRUE(writer.failed());
  EXPECT_EQ(writer.error(), "out: injected failure");
  EXPECT_FALSE(writer.write(bytes.data(), 1));
  EXPECT_FALSE(writer.write_gathered(pieces.data(), 1));
  EXPECT_FALSE(writer.close());
}

}  // namespace
}  // namespace imgfsrom
