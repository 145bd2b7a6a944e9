// The digest of a file's bytes: the same bytes give the same value however
// they are cut into writes, and a byte changed, added or dropped anywhere
// gives another.
#include "digest.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "rom_builder.h"

namespace imgfsrom {
namespace {

std::uint64_t digest_of(const test::Bytes& bytes, std::size_t piece) {
  Digest digest;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    digest.add(bytes.data() + at, std::min(piece, bytes.size() - at));
  }
  return digest.value();
}

TEST(Digest, TheSameBytesInAnyPiecesGiveTheSameValue) {
  const test::Bytes bytes = test::plain_bytes(10'000, 7);
  const std::uint64_t whole = digest_of(bytes, bytes.size());
  for (const std::size_t piece : {1u, 3u, 31u, 32u, 33u, 64u, 4096u})
    EXPECT_EQ(digest_of(bytes, piece), whole) << piece;
}

TEST(Digest, AnyChangeGivesAnotherValue) {
  const test::Bytes bytes = test::plain_bytes(1'000, 9);
  const std::uint64_t whole = digest_of(bytes, bytes.size());
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    test::Bytes changed = bytes;
    changed[at] ^= 1;
    EXPECT_NE(digest_of(changed, changed.size()), whole) << at;
  }
  for (const std::size_t size : {0u, 1u, 31u, 32u, 999u, 1001u}) {
    test::Bytes other = bytes;
    other.resize(size, 0);
    EXPECT_NE(digest_of(other, other.size()), whole) << size;
  }
  // Zeros, which a multiplication alone would lose.
  EXPECT_NE(digest_of(test::Bytes(64, 0), 64), digest_of(test::Bytes(96, 0), 96));
}

}  // namespace
}  // namespace imgfsrom
