// Compares two images and, where they differ, says where: the first offset
// and the bytes there, or the sizes; and the files of a directory with what
// they held before.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "console.h"
#include "disk_files.h"
#include "file_lock.h"
#include "platform.h"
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

// The regular files of a directory and their bytes, by name, to tell
// afterwards that none changed, none went and none came; but for the lock
// file, which any run that locks may leave there, empty.
inline std::vector<std::pair<std::string, Bytes>> contents(const std::filesystem::path& directory) {
  std::vector<std::pair<std::string, Bytes>> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().u8string();
    if (entry.is_regular_file() && name != LOCK_FILE_NAME) files.emplace_back(name, read_file(entry.path()));
  }
  std::sort(files.begin(), files.end());
  return files;
}

inline void expect_unchanged(const std::filesystem::path& directory,
                             const std::vector<std::pair<std::string, Bytes>>& before) {
  const auto after = contents(directory);
  ASSERT_EQ(after.size(), before.size()) << "a file came or went";
  for (std::size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(before[i].first);
    EXPECT_EQ(after[i].first, before[i].first);
    EXPECT_TRUE(same_bytes(after[i].second, before[i].second));
  }
}

}  // namespace imgfsrom::test
