// The Windows file layer, in the test process: a pair of outputs put in
// place all or none with ReplaceFileW's backup, and one run at a time per
// directory.
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "byte_stream.h"
#include "platform.h"
#include "rom_builder.h"
#include "same_bytes.h"
#include "tool_process.h"

namespace imgfsrom {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::ScratchDirectory;

std::unique_ptr<OutputFile> written_output(const fs::path& path, const Bytes& bytes) {
  std::string error_text;
  auto output = system_file_system().create(path.u8string(), &error_text);
  EXPECT_NE(output, nullptr) << error_text;
  if (!output) return nullptr;
  Writer writer(*output, path.u8string());
  writer.write(bytes.data(), bytes.size());
  EXPECT_TRUE(writer.close()) << writer.error();
  return output;
}

// The old file (replaced through ReplaceFileW) and a new one (moved into
// place): both are put in place, or the first goes back when the second
// cannot follow (a file of its name has appeared meanwhile, which is never
// replaced unseen).
TEST(WindowsOutputs, APairIsPutInPlaceAllOrNone) {
  for (const bool second_blocked : {false, true}) {
    SCOPED_TRACE(second_blocked ? "the second blocked" : "both put in place");
    ScratchDirectory directory;
    const Bytes old_first = test::plain_bytes(5000, 1);
    const Bytes new_first = test::plain_bytes(7000, 2);
    const Bytes new_second = test::plain_bytes(3000, 3);
    const Bytes intruder = test::plain_bytes(100, 4);
    test::write_file(directory / "first.bin", old_first);
    auto first = written_output(directory / "first.bin", new_first);
    auto second = written_output(directory / "second.bin", new_second);
    ASSERT_TRUE(first && second);
    if (second_blocked) test::write_file(directory / "second.bin", intruder);

    OutputFile* const outputs[] = {first.get(), second.get()};
    const std::string names[] = {"first.bin", "second.bin"};
    std::string error;
    std::string warning;
    const bool committed = commit_outputs(outputs, names, 2, &error, &warning);
    first.reset();
    second.reset();
    EXPECT_EQ(committed, !second_blocked);
    EXPECT_EQ(error, second_blocked ? "second.bin: " + test::system_text(EEXIST) + "; nothing was changed" : "");
    EXPECT_EQ(warning, "");
    EXPECT_TRUE(test::same_bytes(test::read_file(directory / "first.bin"), second_blocked ? old_first : new_first));
    EXPECT_TRUE(test::same_bytes(test::read_file(directory / "second.bin"), second_blocked ? intruder : new_second));
    EXPECT_EQ(test::leftovers(directory), std::vector<std::string>{});
  }
}

// A lock that another thread holds stands for another run's: the same
// directory by another name is refused, another directory is not, and the
// directory is free again once the lock is gone.
TEST(WindowsLocks, OneRunAtATimeWritesIntoADirectory) {
  ScratchDirectory directory;
  ScratchDirectory other;
  const std::string raw = (directory / "raw.bin").u8string();
  auto locked_elsewhere = [](const std::vector<std::string>& paths) {
    return std::async(std::launch::async,
                      [paths] { return system_file_system().lock_directories(paths, false) != nullptr; })
        .get();
  };
  auto lock = system_file_system().lock_directories({raw}, false);
  ASSERT_NE(lock, nullptr);
  EXPECT_FALSE(locked_elsewhere({(directory / "sub" / ".." / "removed.bin").u8string()}));
  EXPECT_TRUE(locked_elsewhere({(other / "removed.bin").u8string()}));
  lock.reset();
  EXPECT_TRUE(locked_elsewhere({raw}));
}

}  // namespace
}  // namespace imgfsrom
