// The buffered reader and writer that every mode moves its bytes through:
// fills, seeks and searches across refills, the read-ahead on its worker,
// gathered writes at aligned offsets, and failures that stick and are
// reported with the file's name.
#include "byte_stream.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory_files.h"
#include "modes.h"
#include "rom_builder.h"
#include "same_bytes.h"

namespace imgfsrom {
namespace {

using test::Bytes;
using test::MemoryFile;
using test::same_bytes;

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

// Buffers of odd sizes, seeks to every offset around a page's edges and
// reads in steps that cross them: whatever the reader keeps or drops when it
// moves its bytes to keep them at their file offset within a page, what it
// hands out is the file's bytes at position().
TEST(Reader, HandsOutTheFileBytesAtEveryOffsetAgainstThePage) {
  const Bytes bytes = test::plain_bytes(5 * PAGE_SIZE + 123, 9);
  const std::uint64_t offsets[] = {0,
                                   1,
                                   31,
                                   32,
                                   PAGE_SIZE - 1,
                                   PAGE_SIZE,
                                   PAGE_SIZE + 1,
                                   2 * PAGE_SIZE - 17,
                                   3 * PAGE_SIZE + 2055,
                                   bytes.size() - 1,
                                   bytes.size()};
  struct Case {
    std::size_t capacity;
    std::size_t step;  // bytes consumed between fills
  };
  const Case cases[] = {{1, 1},
                        {7, 3},
                        {SECTOR_RECORD_SIZE, SECTOR_RECORD_SIZE},
                        {PAGE_SIZE - 1, 1000},
                        {PAGE_SIZE, PAGE_SIZE - 1},
                        {PAGE_SIZE + 1, PAGE_SIZE},
                        {2 * PAGE_SIZE + 13, 2 * SECTOR_RECORD_SIZE},
                        {READ_BUFFER_SIZE, SECTOR_RECORD_SIZE}};
  for (const Case& c : cases) {
    for (const std::uint64_t first : offsets) {
      for (const std::uint64_t second : offsets) {
        SCOPED_TRACE("buffer " + std::to_string(c.capacity) + ", step " + std::to_string(c.step) + ", seeks to " +
                     std::to_string(first) + " and " + std::to_string(second));
        MemoryFile file(bytes);
        Reader reader(file, "in", c.capacity);
        for (const std::uint64_t offset : {first, second}) {
          ASSERT_TRUE(reader.seek(offset));
          std::uint64_t expected = offset;
          for (std::size_t fill = 0; fill < 3 && expected < bytes.size(); ++fill) {
            const std::size_t want = std::min(c.step, c.capacity);
            const std::size_t size = reader.fill(want);
            ASSERT_EQ(reader.position(), expected);
            const std::uint64_t left = bytes.size() - expected;
            ASSERT_GE(size, std::min<std::uint64_t>(want, left));
            ASSERT_LE(size, std::min<std::uint64_t>(c.capacity, left));
            ASSERT_EQ(Bytes(reader.data(), reader.data() + size),
                      Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(expected),
                            bytes.begin() + static_cast<std::ptrdiff_t>(expected + size)));
            const std::size_t step = std::min(size, c.step);
            reader.consume(step);
            expected += step;
          }
        }
        EXPECT_FALSE(reader.failed());
      }
    }
  }
}

// A file in memory that hands out at most a few bytes a read, fewer each
// time, as a pipe does.
class ShortReadFile final : public File {
 public:
  ShortReadFile(MemoryFile& file, std::size_t most) : file_(file), most_(most) {}
  bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t* count) override {
    const std::size_t most = most_ - reads_++ % std::min<std::size_t>(most_, 5);
    return file_.read(buffer, std::min(capacity, most), count);
  }
  bool write(const std::uint8_t*, std::size_t) override { return false; }
  bool seek(std::uint64_t offset) override { return file_.seek(offset); }
  bool close() override { return file_.close(); }
  std::string error_text() const override { return file_.error_text(); }

 private:
  MemoryFile& file_;
  std::size_t most_;
  std::size_t reads_ = 0;
};

// A reader that reads ahead keeps the contract of one that does not, over
// buffers of odd sizes and the tool's own, asking for bytes in steps of odd
// sizes (cycled through; 0 stands for the capacity) and consuming a part of
// them: fill() hands out the file's bytes at position(), as many as asked
// for and no more than the capacity, up to the end of the file; and a read
// that fails is reported once the bytes before it have run out, no earlier
// than a buffer before the failing byte and with no byte of it or past it.
TEST(Reader, ReadingAheadHandsOutTheFileBytesAndReportsAFailureWhereItHappened) {
  struct Case {
    std::size_t capacity;
    std::vector<std::size_t> asks;      // bytes asked for, cycled through; 0: the capacity
    std::vector<std::size_t> consumes;  // bytes consumed after each ask, at most what came
  };
  const Case cases[] = {
      {1, {1}, {1}},
      {7, {3, 7, 1}, {2, 7, 0, 1}},
      {SECTOR_RECORD_SIZE, {0, 20}, {SECTOR_RECORD_SIZE - 12, 20, 8}},
      {PAGE_SIZE - 1, {0}, {PAGE_SIZE - 1, 1000, 1}},
      {PAGE_SIZE + 1, {0, PAGE_SIZE / 2}, {PAGE_SIZE - 5, 17, PAGE_SIZE + 1}},
      {3 * PAGE_SIZE + 5, {0, SECTOR_DATA_SIZE}, {3 * PAGE_SIZE, 3 * PAGE_SIZE + 5, 2 * PAGE_SIZE + 4000, 12}},
      {READ_BUFFER_SIZE, {0, SECTOR_DATA_SIZE, 20}, {READ_BUFFER_SIZE - 33, 2048, 5}},
  };
  for (const Case& c : cases) {
    // Some dozens of refills: the swap meets every page offset.
    const Bytes bytes = test::plain_bytes(std::min<std::size_t>(40 * c.capacity, 3 * READ_BUFFER_SIZE) + 777, 21);
    const std::optional<std::uint64_t> failures[] = {
        std::nullopt, 0, 1, bytes.size() / 3, bytes.size() / 2 + PAGE_SIZE + 3, bytes.size() - 1};
    for (const std::size_t most_per_read : {std::size_t{0}, std::size_t{1000}, c.capacity / 3 + 4}) {
      for (const std::optional<std::uint64_t>& failure : failures) {
        SCOPED_TRACE("buffer " + std::to_string(c.capacity) + ", reads of up to " + std::to_string(most_per_read) +
                     (failure ? ", failing at " + std::to_string(*failure) : std::string()));
        MemoryFile memory(bytes);
        memory.faults().fail_reads_at = failure;
        ShortReadFile short_reads(memory, most_per_read);
        File& file = most_per_read > 0 ? static_cast<File&>(short_reads) : memory;
        Reader reader(file, "in", c.capacity);
        reader.start_reading_ahead();
        std::uint64_t expected = 0;
        for (std::size_t step = 0;; ++step) {
          const std::size_t ask = c.asks[step % c.asks.size()];
          const std::size_t want = ask == 0 || ask > c.capacity ? c.capacity : ask;
          const std::size_t size = reader.fill(want);
          ASSERT_EQ(reader.position(), expected);
          ASSERT_LE(size, c.capacity);
          ASSERT_LE(expected + size, bytes.size());
          ASSERT_EQ(Bytes(reader.data(), reader.data() + size),
                    Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(expected),
                          bytes.begin() + static_cast<std::ptrdiff_t>(expected + size)));
          if (failure) {
            ASSERT_LE(expected + size, *failure);
          }
          if (size < want) {
            if (failure && *failure < bytes.size()) {
              ASSERT_TRUE(reader.failed());
              EXPECT_EQ(reader.error(), "in: injected failure");
              EXPECT_GT(expected + size + c.capacity, *failure);
            } else {
              ASSERT_FALSE(reader.failed());
              ASSERT_EQ(expected + size, bytes.size());
            }
            break;
          }
          const std::size_t consumed = std::min(size, c.consumes[step % c.consumes.size()]);
          reader.consume(consumed);
          expected += consumed;
        }
        EXPECT_TRUE(reader.close() || failure);
      }
    }
  }
}

// A seek drops what was read ahead and waits for the read in flight; the
// reader then reads ahead from the new position. So does a close, and a
// reader destroyed with a read in flight.
TEST(Reader, ReadingAheadSeeksAnywhereAndClosesWithAReadInFlight) {
  const Bytes bytes = test::plain_bytes(40 * PAGE_SIZE + 99, 22);
  for (const std::size_t capacity : {std::size_t{7}, PAGE_SIZE + 1, 5 * PAGE_SIZE + 3}) {
    SCOPED_TRACE("buffer " + std::to_string(capacity));
    MemoryFile file(bytes);
    Reader reader(file, "in", capacity);
    reader.start_reading_ahead();
    for (const std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{30} * PAGE_SIZE + 5, std::uint64_t{3},
                                       std::uint64_t{PAGE_SIZE - 1}, std::uint64_t{bytes.size() - 10}}) {
      ASSERT_TRUE(reader.seek(offset));
      std::uint64_t expected = offset;
      for (int fill = 0; fill < 4 && expected < bytes.size(); ++fill) {
        const std::size_t size = reader.fill(capacity);
        ASSERT_EQ(size, std::min<std::uint64_t>(capacity, bytes.size() - expected));
        ASSERT_EQ(Bytes(reader.data(), reader.data() + size),
                  Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(expected),
                        bytes.begin() + static_cast<std::ptrdiff_t>(expected + size)));
        const std::size_t step = size / 2 + 1;
        reader.consume(step);
        expected += step;
      }
    }
    MemoryFile other(bytes);
    {
      Reader dropped(other, "in", capacity);
      dropped.start_reading_ahead();
      ASSERT_EQ(dropped.fill(1), std::min(capacity, bytes.size()));
    }
    ASSERT_TRUE(reader.seek(0));
    ASSERT_EQ(reader.fill(1), capacity);
    EXPECT_TRUE(reader.close());
    EXPECT_FALSE(reader.failed());
  }
}

// A file that records where each of its writes ends.
class RecordingFile final : public File {
 public:
  bool read(std::uint8_t*, std::size_t, std::size_t*) override { return false; }
  bool write(const std::uint8_t* data, std::size_t size) override {
    bytes_.insert(bytes_.end(), data, data + size);
    ends_.push_back(bytes_.size());
    return true;
  }
  bool write_gathered(const Piece* pieces, std::size_t count) override {
    for (std::size_t i = 0; i < count; ++i)
      bytes_.insert(bytes_.end(), pieces[i].data, pieces[i].data + pieces[i].size);
    ends_.push_back(bytes_.size());
    return true;
  }
  bool seek(std::uint64_t) override { return false; }
  bool close() override { return true; }
  std::string error_text() const override { return "no"; }

  const Bytes& bytes() const { return bytes_; }
  const std::vector<std::uint64_t>& ends() const { return ends_; }

 private:
  Bytes bytes_;
  std::vector<std::uint64_t> ends_;
};

// Gathered writes and small writes mixed, in buffers of odd sizes: every
// byte arrives in order, and where each gathered write reaches an aligned
// offset and the buffer can hold what is left past it, every write before
// the close ends at one.
TEST(Writer, GatheredWritesEndAtAlignedOffsetsAndKeepEveryByte) {
  const Bytes bytes = test::plain_bytes(9 * WRITE_ALIGNMENT + 777, 12);
  struct Case {
    const char* what;
    std::size_t capacity;
    std::vector<std::size_t> sizes;  // cycled through; a size below 16 is a write(), else a piece
    bool aligned;
  };
  const Case cases[] = {
      {"whole blocks of sector data", WRITE_BUFFER_SIZE, {SECTOR_DATA_SIZE * 100}, true},
      {"sector data, trailers and gaps",
       WRITE_BUFFER_SIZE,
       {SECTOR_DATA_SIZE * 63, 8, 12, SECTOR_DATA_SIZE * 64},
       true},
      {"small writes only", WRITE_BUFFER_SIZE, {8}, true},
      {"pieces just past an aligned offset", WRITE_BUFFER_SIZE + PAGE_SIZE + 3, {WRITE_ALIGNMENT + 1, 5}, true},
      {"a buffer of an odd size", WRITE_ALIGNMENT + 1, {WRITE_ALIGNMENT + 4465, 9, 2 * WRITE_ALIGNMENT + 3}, true},
      {"a buffer smaller than what is left past an aligned offset", 3 * PAGE_SIZE + 5, {5000, 7, 20000}, false},
      {"gathered writes that reach no aligned offset go out whole", WRITE_BUFFER_SIZE, {40000}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingFile file;
    Writer writer(file, "out", c.capacity);
    for (std::size_t offset = 0, next = 0; offset < bytes.size(); ++next) {
      const std::size_t size = std::min(c.sizes[next % c.sizes.size()], bytes.size() - offset);
      // Pieces of whole pages and of page parts, so that they start anywhere.
      std::vector<Piece> pieces;
      for (std::size_t cut = 0; cut < size; cut += std::min<std::size_t>(size - cut, PAGE_SIZE + 1)) {
        pieces.push_back({bytes.data() + offset + cut, std::min<std::size_t>(size - cut, PAGE_SIZE + 1)});
      }
      ASSERT_TRUE(size < 16 ? writer.write(bytes.data() + offset, size)
                            : writer.write_gathered(pieces.data(), pieces.size()));
      offset += size;
      ASSERT_EQ(writer.bytes_written(), offset);
    }
    const std::size_t writes_before_close = file.ends().size();
    ASSERT_TRUE(writer.close());
    EXPECT_TRUE(same_bytes(file.bytes(), bytes));
    ASSERT_GT(writes_before_close, 1u);
    bool all_aligned = true;
    for (std::size_t i = 0; i < writes_before_close; ++i) all_aligned &= file.ends()[i] % WRITE_ALIGNMENT == 0;
    EXPECT_EQ(all_aligned, c.aligned);
  }
}

TEST(Writer, AFailureWhileKeepingTheRestIsReported) {
  const Bytes bytes = test::plain_bytes(3 * WRITE_ALIGNMENT, 13);
  MemoryFile file;
  file.faults().fail_writes_at = WRITE_ALIGNMENT + 10;
  Writer writer(file, "out", WRITE_BUFFER_SIZE);
  const Piece first{bytes.data(), WRITE_ALIGNMENT + 100};
  // Sends the first aligned part, keeps 100 bytes.
  ASSERT_TRUE(writer.write_gathered(&first, 1));
  EXPECT_EQ(file.bytes().size(), WRITE_ALIGNMENT);
  const Piece second{bytes.data() + first.size, WRITE_ALIGNMENT};
  EXPECT_FALSE(writer.write_gathered(&second, 1));
  EXPECT_EQ(writer.error(), "out: injected failure");
  EXPECT_FALSE(writer.write(bytes.data(), 1));
  EXPECT_FALSE(writer.close());
}

}  // namespace
}  // namespace imgfsrom
