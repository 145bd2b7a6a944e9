// The tool's outputs, run as a process, on every system: a full disk under
// each file it writes, and targets that are replaced whole. A failure ends
// with the exit status that says so, no "OK" line and every earlier file as
// it was. A target that may not be written is refused before anything is
// written (refusals_test.cc). What only a POSIX system can show is in the
// *_posix_test.cc files beside this one, by behaviour.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "byte_stream.h"
#include "disk_files.h"
#include "expected_lines.h"
#include "modes.h"
#include "platform.h"
#include "rom_builder.h"
#include "rom_layout.h"
#include "same_bytes.h"
#include "tool_process.h"

namespace imgfsrom::test {
namespace {

namespace fs = std::filesystem;

// Larger than one stream buffer, so that a write fails before the file is
// closed.
constexpr std::uint64_t SECTORS_PAST_ONE_BUFFER = READ_BUFFER_SIZE / SECTOR_DATA_SIZE + 88;

// On POSIX a link to /dev/full, named as the output, stands for a full disk.
// Under Wine, Z: is the Unix root, and its /dev/full a device that is always
// full: the ROM of a rebuild, which writes to it in place, as to any device.
TEST(Outputs, AFullDiskUnderEachWrittenFileFailsThatFile) {
  struct Case {
    const char* what;
    const char* mode;
    RomShape shape;
    std::string full_file;  // the output that is the full device
    std::string out;
  };
#ifdef _WIN32
  const std::string full = "Z:\\dev\\full";
  // The C runtime's stat() does not see devices; the tool's own opening does.
  std::uint64_t size = 0;
  SystemError failure;
  if (!system_file_system().open_for_reading(full, &size, &failure)) {
    GTEST_SKIP() << full << ", Wine's view of /dev/full: " << failure.text;
  }
  const Case cases[] = {
      {"the ROM, at its close", "-c", plain_shape(3, 256), full, rebuild_lines(0x100, RebuildEnd::start_found)},
      {"the ROM, in the merge", "-c", plain_shape(SECTORS_PAST_ONE_BUFFER, 256), full,
       rebuild_lines(0x100, RebuildEnd::start_found)},
  };
  const auto make_full = [](const ScratchDirectory&, const std::string&) {};
#else
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  const Case cases[] = {
      {"the raw-data file, at its close", "-x", plain_shape(3, 256), RAW_DATA_FILE_NAME,
       extraction_lines(0x100, ExtractionEnd::sectors_read)},
      {"the raw-data file, in the sector split", "-x", plain_shape(SECTORS_PAST_ONE_BUFFER, 256), RAW_DATA_FILE_NAME,
       extraction_lines(0x100, ExtractionEnd::splitting)},
      {"the removed-data file, at its close", "-x", plain_shape(3, 256), REMOVED_DATA_FILE_NAME,
       extraction_lines(0x100, ExtractionEnd::sectors_read)},
      {"the removed-data file, in the prefix", "-x", plain_shape(2, READ_BUFFER_SIZE + 0x100), REMOVED_DATA_FILE_NAME,
       extraction_lines(READ_BUFFER_SIZE + 0x100, ExtractionEnd::signature_found)},
      {"the ROM, at its close", "-c", plain_shape(3, 256), "rom.img", rebuild_lines(0x100, RebuildEnd::start_found)},
      {"the ROM, in the merge", "-c", plain_shape(SECTORS_PAST_ONE_BUFFER, 256), "rom.img",
       rebuild_lines(0x100, RebuildEnd::start_found)},
  };
  const auto make_full = [](const ScratchDirectory& directory, const std::string& name) {
    fs::create_symlink("/dev/full", directory / name);
  };
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    const Bytes rom = build_rom(c.shape);
    const bool rebuild = std::string(c.mode) == "-c";
    Bytes raw;
    Bytes removed;
    if (rebuild) {
      extract_split_files(directory, rom);
      raw = read_file(directory / RAW_DATA_FILE_NAME);
      removed = read_file(directory / REMOVED_DATA_FILE_NAME);
    } else {
      write_file(directory / "rom.img", rom);
    }
    make_full(directory, c.full_file);

    const auto result = run_tool(directory.path(), {rebuild ? c.full_file : "rom.img", c.mode});
    EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.full_file + ": " + system_text(ENOSPC) + "\n");
    // What the mode reads is left as it was.
    if (rebuild) {
      EXPECT_TRUE(same_bytes(read_file(directory / RAW_DATA_FILE_NAME), raw));
      EXPECT_TRUE(same_bytes(read_file(directory / REMOVED_DATA_FILE_NAME), removed));
    } else {
      EXPECT_TRUE(same_bytes(read_file(directory / "rom.img"), rom));
    }
  }
}

// An output is written beside its target and renamed over it once whole: a
// longer old file goes whole, and no temporary file is left. A target that
// may not be written is refused (refusals_test.cc).
TEST(Outputs, ReplaceTheirTargetWhole) {
  struct Case {
    const char* what;
    std::string mode;
    std::string target;
    std::string out;
  };
  const Case cases[] = {
      {"a longer ROM, by a rebuild", "-c", "rom.img", rebuild_lines(0x100)},
      {"a longer raw-data file, by an extraction", "-x", RAW_DATA_FILE_NAME, extraction_lines(0x100)},
  };
  const Bytes rom = build_rom(small_plain_shape());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    extract_split_files(directory, rom);
    const Bytes raw = read_file(directory / RAW_DATA_FILE_NAME);
    if (c.mode == "-x") write_file(directory / "rom.img", rom);
    write_file(directory / c.target, plain_bytes(rom.size() + 5000, 7));

    const auto result = run_tool(directory.path(), {"rom.img", c.mode});
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.exit_status, EXIT_OK);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(read_file(directory / c.target), c.target == "rom.img" ? rom : raw));
    EXPECT_EQ(leftovers(directory), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace imgfsrom::test
