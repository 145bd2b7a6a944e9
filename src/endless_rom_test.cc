// A ROM that never ends: a device such as /dev/zero reports a size of 0 and
// gives bytes for ever. The signature scan must stop where the size it was
// given ends, rather than read on.
#include <algorithm>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include "extract.h"
#include "memory_file.h"
#include "rom_builder.h"

namespace imgfsrom {
namespace {

// Zero bytes without end; reads past `guard` fail, so that a scan that would
// read on for ever fails the test instead of hanging it.
class EndlessFile final : public File {
 public:
  explicit EndlessFile(std::uint64_t guard) : guard_(guard) {}
  bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t* count) override {
    if (bytes_read_ + capacity > guard_) return false;
    std::memset(buffer, 0, capacity);
    *count = capacity;
    bytes_read_ += capacity;
    return true;
  }
  bool write(const std::uint8_t*, std::size_t) override { return false; }
  bool seek(std::uint64_t) override { return true; }
  bool seek_to_end(std::uint64_t* end) override {
    *end = 0;
    return true;
  }
  bool close() override { return true; }
  std::string error_text() const override { return "read past the guard"; }
  std::uint64_t bytes_read() const { return bytes_read_; }

 private:
  std::uint64_t guard_;
  std::uint64_t bytes_read_ = 0;
};

TEST(EndlessRom, TheSignatureScanStopsAtTheSizeItIsGiven) {
  constexpr std::size_t CAPACITY = 4096;
  for (const std::uint64_t rom_size : {std::uint64_t{0}, std::uint64_t{100}, std::uint64_t{5 * CAPACITY + 7}}) {
    SCOPED_TRACE(rom_size);
    EndlessFile rom_file(64 * CAPACITY);
    testing::MemoryFile removed_file;
    Reader rom(rom_file, "rom.img", CAPACITY);
    Writer removed(removed_file, "removed");
    std::ostringstream out;
    ImgfsSignature signature;
    const Status status = find_imgfs_signature(rom, removed, rom_size, Console{out, out}, &signature);
    EXPECT_TRUE(status.is_not_found()) << status.error();
    EXPECT_LE(rom_file.bytes_read(), rom_size + CAPACITY);
    EXPECT_EQ(out.str(), "Searching for imgfs signature ...\nFatal error: imgfs signature was not found!\n");
  }
}

}  // namespace
}  // namespace imgfsrom
