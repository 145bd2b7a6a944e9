// Gathered writes: the pieces reach the file whole and in order, after what
// the writer held, whether they are copied into its buffer or go at once.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "byte_stream.h"
#include "memory_file.h"
#include "process.h"
#include "rom_builder.h"

namespace imgfsrom::testing {
namespace {

// Cuts `bytes`, from `offset` on, into pieces of `sizes`.
std::vector<Piece> cut(const Bytes& bytes, std::size_t offset, const std::vector<std::size_t>& sizes) {
  // The pieces point into `bytes` and copy nothing, so `bytes` must outlive them. `offset` moves
  // on as the pieces are cut; it and the sizes together must not exceed the length of `bytes`. A
  // size of 0 gives an empty piece.
  std::vector<Piece> pieces;
  for (const std::size_t size : sizes) {
    pieces.push_back({bytes.data() + offset, size});
    offset += size;
  }
  return pieces;
}

TEST(GatheredWriteTest, PiecesFollowTheBufferedBytes) {
  constexpr std::size_t CAPACITY = 64;
  struct Case {
    const char* what;
    std::size_t buffered;  // written with write() before the pieces
    std::vector<std::size_t> piece_sizes;
    std::size_t in_file_before_close;
  };
  // An eighth of the 64-byte buffer is 8, and the sum of the pieces is what counts: 3 + 4 = 7 is
  // held back, while 4 + 4 = 8 goes out behind the 5 buffered bytes, making 13. In the fourth case
  // the first piece brings 60 to 63, the second doesn't fit, and the 63 bytes are sent before it
  // is buffered.
  const Case cases[] = {
      {"pieces under an eighth of the buffer are copied into it", 5, {3, 4, 0}, 0},
      {"pieces of an eighth of the buffer go at once, after the buffered bytes", 5, {4, 4}, 13},
      {"pieces larger than the buffer go at once", 0, {50, 50, 1}, 101},
      {"small pieces go out with the buffer once it is full, as write() sends them", 60, {3, 3}, 63},
      {"no pieces", 5, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes bytes = plain_bytes(200, 3);
    std::size_t total = c.buffered;
    for (const std::size_t size : c.piece_sizes) total += size;
    const std::vector<Piece> pieces = cut(bytes, c.buffered, c.piece_sizes);

    MemoryFile file;
    Writer writer(file, "out", CAPACITY);
    ASSERT_TRUE(writer.write(bytes.data(), c.buffered));
    ASSERT_TRUE(writer.write_gathered(pieces.data(), pieces.size()));
    // Looking at the file before close() is what tells copied pieces from those sent at once;
    // afterwards both look alike.
    EXPECT_EQ(file.bytes(), Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(c.in_file_before_close)));
    // The writer's count includes bytes that are still in its buffer.
    EXPECT_EQ(writer.bytes_written(), total);
    ASSERT_TRUE(writer.close());
    EXPECT_EQ(file.bytes(), Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(total)));
  }
}

// The 60 bytes exceed an eighth of the buffer and go out at once, so the failure shows in this
// very call and not in a later flush. From then on the writer stays failed, down to its close().
TEST(GatheredWriteTest, AFailingGatheredWriteIsReportedAndRefusesLaterWrites) {
  const Bytes bytes = plain_bytes(100, 5);
  const std::vector<Piece> pieces = cut(bytes, 0, {20, 20, 20});
  MemoryFile file;
  // The limit falls inside the second piece, which covers bytes 20 to 39.
  file.fail_writes_at = 30;
  Writer writer(file, "out", 64);

  EXPECT_FALSE(writer.write_gathered(pieces.data(), pieces.size()));
  EXPECT_TRUE(writer.failed());
  EXPECT_EQ(writer.error(), "out: injected failure");
  EXPECT_FALSE(writer.write(bytes.data(), 1));
  EXPECT_FALSE(writer.write_gathered(pieces.data(), 1));
  EXPECT_FALSE(writer.close());
}

// More pieces than one system call takes, some of them empty, to a real file.
TEST(GatheredWriteTest, ManyPiecesReachARealFileWholeAndInOrder) {
  ScratchDirectory directory;
  const std::string path = (directory / "gathered.bin").string();
  const Bytes bytes = plain_bytes(20000, 9);
  std::vector<std::size_t> sizes;
  // The sizes run through 0, 1, 2, 3, 4, which is 10 bytes for every five pieces, so 20000 bytes
  // give 10000 pieces. `i` has to advance on empty pieces too, or the loop would stay at size 0
  // for ever.
  for (std::size_t offset = 0, i = 0; offset < bytes.size(); ++i) {
    const std::size_t size = std::min<std::size_t>(i % 5, bytes.size() - offset);
    sizes.push_back(size);
    offset += size;
  }
  // Linux takes at most 1024 pieces in one call, so this many need several calls.
  ASSERT_GT(sizes.size(), 4096u);
  const std::vector<Piece> pieces = cut(bytes, 0, sizes);

  std::string error_text;
  const auto file = create_file(path, &error_text);
  ASSERT_NE(file, nullptr) << error_text;
  Writer writer(*file, path, 64);
  ASSERT_TRUE(writer.write(bytes.data(), 0));
  ASSERT_TRUE(writer.write_gathered(pieces.data(), pieces.size())) << writer.error();
  // The file is read back only after the close, when nothing is left in the writer.
  ASSERT_TRUE(writer.close()) << writer.error();

  std::ifstream in(path, std::ios::binary);
  const Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, bytes);
}

}  // namespace
}  // namespace imgfsrom::testing
