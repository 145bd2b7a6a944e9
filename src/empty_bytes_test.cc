// Empty runs of bytes, which may come without any bytes behind them: an
// empty vector's data() can be null. The sanitized build reports a null
// pointer handed to memcpy, which the plain build would pass over.
#include <gtest/gtest.h>

#include "byte_stream.h"
#include "memory_file.h"
#include "rom_builder.h"

namespace imgfsrom {
namespace {

using testing::Bytes;
using testing::MemoryFile;

TEST(EmptyBytes, AWriterTakesAnEmptyWriteWithoutBytes) {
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

TEST(EmptyBytes, AReaderOfAnEmptyFileFindsItsEnd) {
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

}  // namespace
}  // namespace imgfsrom
