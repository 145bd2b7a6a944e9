// Compares two images and, where they differ, says where: the first offset
// and the bytes there, or the sizes.
#pragma once

#include <algorithm>
#include <cstddef>

#include <gtest/gtest.h>

#include "console.h"
#include "rom_builder.h"

namespace imgfsrom::test {

inline ::testing::AssertionResult same_bytes(const Bytes& actual, const Bytes& expected) {
  const auto [at_actual, at_expected] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  if (at_actual == actual.end() && at_expected == expected.end()) return ::testing::AssertionSuccess();
  const auto offset = static_cast<std::size_t>(at_actual - actual.begin());
  auto failure = ::testing::AssertionFailure();
  failure << "the images first differ at offset " << hex_offset(offset);
  if (at_actual != actual.end() && at_expected != expected.end()) {
    failure << ": " << static_cast<int>(*at_actual) << " instead of " << static_cast<int>(*at_expected);
  }
  return failure << " (" << actual.size() << " bytes, expected " << expected.size() << ")";
}

}  // namespace imgfsrom::test
