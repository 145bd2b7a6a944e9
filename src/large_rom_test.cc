// A ROM past 4 GiB, without 4 GiB of memory or disk: its prefix is a run of
// zero bytes that the test files make up as they are read, and the outputs
// are compared as they are written.
#include <algorithm>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include "in_memory_modes.h"
#include "memory_file.h"
#include "rom_builder.h"

namespace imgfsrom {
namespace {

using testing::Bytes;

// `zeros` zero bytes, then `bytes`.
class ZeroPrefixed {
 public:
  ZeroPrefixed(std::uint64_t zeros, Bytes bytes) : zeros_(zeros), bytes_(std::move(bytes)) {}
  std::uint64_t size() const { return zeros_ + bytes_.size(); }

  // Fills `buffer` with the content from `offset` on.
  void content(std::uint64_t offset, std::uint8_t* buffer, std::size_t size) const {
    // Counts how many of the requested bytes fall in the zero run. With 10 zeros, offset 8 and
    // size 5 it is 2, and the other 3 come from the start of `bytes_` (8 + 2 - 10 = 0). The
    // comparison is made in 64 bits, since the distance to the run's end can exceed 4 GiB, and an
    // offset past the run gives 0 where the subtraction would wrap. The caller keeps offset + size
    // within size().
    const auto zero_run =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, offset < zeros_ ? zeros_ - offset : 0));
    std::memset(buffer, 0, zero_run);
    // A request that lies wholly in the zero run has to skip the copy, because its index into
    // `bytes_` could wrap below zero.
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
    // Clamping to the end keeps `position_` from passing the size, which the subtraction in read()
    // relies on.
    position_ = std::min(offset, content_.size());
    return true;
  }
  bool seek_to_end(std::uint64_t* end) override {
    position_ = *end = content_.size();
    return true;
  }
  bool close() override { return true; }
  std::string error_text() const override { return "not writable"; }

 private:
  ZeroPrefixed content_;
  std::uint64_t position_ = 0;
};

// Written bytes are compared with what is expected, and not kept.
class ExpectingFile final : public File {
 public:
  explicit ExpectingFile(ZeroPrefixed expected) : expected_(std::move(expected)) {}
  bool read(std::uint8_t*, std::size_t, std::size_t*) override { return false; }
  bool write(const std::uint8_t* data, std::size_t size) override {
    // Surplus bytes are refused before content() is asked for them, as it has nothing to give
    // beyond the expected size.
    if (position_ + size > expected_.size()) return matches_ = false;
    scratch_.resize(size);
    expected_.content(position_, scratch_.data(), size);
    // A difference doesn't fail the write; it is remembered, and later matching bytes can't clear
    // it. The test learns of it from matched().
    matches_ = matches_ && std::memcmp(scratch_.data(), data, size) == 0;
    position_ += size;
    return true;
  }
  bool seek(std::uint64_t) override { return false; }
  bool seek_to_end(std::uint64_t*) override { return false; }
  bool close() override { return true; }
  std::string error_text() const override { return "not readable"; }

  // Every byte came as expected, and no more.
  bool matched() const { return matches_ && position_ == expected_.size(); }

 private:
  ZeroPrefixed expected_;
  Bytes scratch_;
  std::uint64_t position_ = 0;
  bool matches_ = true;
};

// Extracts the large ROM and then rebuilds it from its split files. A large prefix changes only
// the front of the removed-data file, so the expected outputs come from a small extraction of the
// same sector area with the zeros put before them.
TEST(LargeRom, ExtractsAndRebuildsARomWithItsImgfsPastFourGiB) {
  // This is 100000100 in hexadecimal. An offset cut to 32 bits anywhere would become 100 and show
  // up in the checks.
  constexpr std::uint64_t PREFIX_SIZE = (std::uint64_t{1} << 32) + 0x100;
  testing::RomShape shape;
  // 70 sectors reach past the first block of 64, so a block gap is part of the round trip.
  shape.sector_count = 70;
  shape.tail = testing::plain_bytes(1000, 1);
  const Bytes sector_area = testing::build_rom(shape);
  // The split files of the same ROM without its prefix.
  const auto small = testing::extract_in_memory(sector_area);
  ASSERT_TRUE(small.status.is_ok());

  std::ostringstream out;
  // Both streams share one buffer, so an unexpected error message would also break the comparison
  // at the end.
  const Console console{out, out};
  {
    ZeroPrefixedFile rom_file({PREFIX_SIZE, sector_area});
    ExpectingFile raw_file({0, small.raw});
    ExpectingFile removed_file({PREFIX_SIZE, small.removed});
    Reader rom(rom_file, "rom.img");
    Writer raw(raw_file, RAW_DATA_FILE_NAME);
    Writer removed(removed_file, REMOVED_DATA_FILE_NAME);
    ImgfsSignature signature;
    SectorSplit split;
    ASSERT_TRUE(find_imgfs_signature(rom, removed, PREFIX_SIZE + sector_area.size(), console, &signature).is_ok());
    ASSERT_TRUE(split_sectors(rom, raw, removed, console, &split).is_ok());
    // The writers must be closed before matched() is asked, because their last buffered bytes
    // reach the files only then.
    ASSERT_TRUE(raw.close() && removed.close());
    EXPECT_EQ(signature.offset, PREFIX_SIZE);
    EXPECT_TRUE(raw_file.matched());
    EXPECT_TRUE(removed_file.matched());
  }
  {
    testing::MemoryFile raw_file(small.raw);
    ZeroPrefixedFile removed_file({PREFIX_SIZE, small.removed});
    ExpectingFile rom_file({PREFIX_SIZE, sector_area});
    Reader raw(raw_file, RAW_DATA_FILE_NAME);
    Reader removed(removed_file, REMOVED_DATA_FILE_NAME);
    Writer rom(rom_file, "rom.img");
    ImgfsStart start;
    // The start isn't stored in the split files' names or passed on from the extraction; it is
    // found again from the removed data and the size of the raw data, and the rebuild depends on
    // it.
    ASSERT_TRUE(find_imgfs_start(removed, small.raw.size(), &start).is_ok());
    EXPECT_TRUE(start.fits);
    ASSERT_TRUE(rebuild_rom(rom, raw, removed, start, console).is_ok());
    ASSERT_TRUE(rom.close());
    EXPECT_TRUE(rom_file.matched());
  }
  EXPECT_EQ(out.str(),
            "Searching for imgfs signature ...\n"
            "Imgfs found at 100000100. Compression type LZX\n"
            "Extracting rom ...\n"
            "All sectors read.\n"
            "Imgfs would start at 100000100\n");
}

}  // namespace
}  // namespace imgfsrom
