// The runs the tool refuses on Windows alone, run as a process: files that
// another program holds open, and names that Windows keeps for its devices.
// The refusals that every system shares are in refusals_test.cc.
#include <filesystem>
#include <string>

#include <windows.h>

#include <gtest/gtest.h>

#include "disk_files.h"
#include "expected_lines.h"
#include "messages.h"
#include "rom_builder.h"
#include "rom_layout.h"
#include "same_bytes.h"
#include "tool_process.h"
#include "tool_process_windows.h"

namespace imgfsrom::test {
namespace {

namespace fs = std::filesystem;

// A file that another program holds open in a way that stops its
// replacement (without delete sharing, as editors and scanners open files) or
// its reading is refused as that, before anything is replaced: the split
// files of an extraction are both the old ones still, and an old ROM stays.
TEST(Refusals, FilesHeldOpenByAnotherProgramAndNothingIsReplaced) {
  struct Case {
    const char* what;
    std::string mode;
    std::string held;
    DWORD sharing;
    std::string out;
  };
  constexpr DWORD READ_AND_WRITE = FILE_SHARE_READ | FILE_SHARE_WRITE;
  const Case cases[] = {
      {"the raw-data file, by an extraction", "-x", RAW_DATA_FILE_NAME, READ_AND_WRITE, EXTRACTING_MODE_LINE},
      {"the removed-data file, by an extraction", "-x", REMOVED_DATA_FILE_NAME, READ_AND_WRITE, EXTRACTING_MODE_LINE},
      {"the raw-data file, shared with nobody", "-x", RAW_DATA_FILE_NAME, 0, EXTRACTING_MODE_LINE},
      {"the ROM, by a rebuild", "-c", "rom.img", READ_AND_WRITE, CREATING_MODE_LINE},
      {"the ROM, shared with nobody, by an extraction", "-x", "rom.img", 0, EXTRACTING_MODE_LINE},
  };
  const Bytes rom = build_rom(small_plain_shape());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    // Old split files of another ROM, and an old ROM file of other bytes.
    extract_split_files(directory, build_rom(plain_shape(70, 512)));
    write_file(directory / "rom.img", c.mode == "-x" ? rom : plain_bytes(9000, 5));
    const auto before = contents(directory.path());

    ProcessResult result;
    {
      const HeldFile held(directory / c.held, GENERIC_READ, c.sharing);
      ASSERT_TRUE(held.held());
      result = run_tool(directory.path(), {"rom.img", c.mode});
    }
    EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, held_by_another_program(c.held, ERROR_SHARING_VIOLATION));
    expect_unchanged(directory.path(), before);
    EXPECT_EQ(leftovers(directory), std::vector<std::string>{});
  }
}

// A name that reads as a file's but that Windows keeps for a device, as the
// ROM written or read: refused before anything is written, read or put in
// place, and the directories stay as they were. The console named as a
// device is refused as standard output is. Names that lead to COM1 (AUX
// does too) are written only where that is the null device.
TEST(Refusals, DeviceNamesThatReadAsFileNamesAndNothingIsTouched) {
  struct Case {
    const char* what;
    std::string rom;
    std::string mode;
    bool on_com1;
    std::string out;
    std::string err;
  };
  const auto kept_for = [](const std::string& name, const std::string& device) {
    return file_error(name, device_name_text(device)) + "\n";
  };
  const Case cases[] = {
      {"AUX with an extension", "aux.img", "-c", true, CREATING_MODE_LINE, kept_for("aux.img", "AUX")},
      {"NUL with an extension", "nul.img", "-c", false, CREATING_MODE_LINE, kept_for("nul.img", "NUL")},
      {"COM1 with an extension", "com1.img", "-c", true, CREATING_MODE_LINE, kept_for("com1.img", "COM1")},
      {"CON in a folder", "sub\\con.txt", "-c", false, CREATING_MODE_LINE, kept_for("sub\\con.txt", "CON")},
      // Which Windows strips.
      {"AUX with a trailing dot and space", "aux. ", "-c", true, CREATING_MODE_LINE, kept_for("aux. ", "AUX")},
      {"NUL with an extension, read by an extraction", "nul.img", "-x", false, EXTRACTING_MODE_LINE,
       kept_for("nul.img", "NUL")},
      {"AUX with an extension, read by a listing", "aux.img", "-l", true, LISTING_MODE_LINE,
       kept_for("aux.img", "AUX")},
      {"the console as the ROM written", "CON", "-c", false, "",
       standard_stream_refusal("CON", StandardStream::output, RunFileUse::rom_written)},
      {"the console's screen as the ROM written", "CONOUT$", "-c", false, "",
       standard_stream_refusal("CONOUT$", StandardStream::output, RunFileUse::rom_written)},
      {"the console as the ROM read", "CON", "-x", false, "",
       standard_stream_refusal("CON", StandardStream::output, RunFileUse::rom_read)},
  };
  std::string com1_not_null;
  const bool com1_null = com1_is_the_null_device(&com1_not_null);
  bool passed_over = false;
  const Bytes rom = build_rom(small_plain_shape());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.on_com1 && !com1_null) {
      passed_over = true;
      continue;
    }
    ScratchDirectory directory;
    extract_split_files(directory, rom);
    fs::create_directory(directory / "sub");
    const auto before = contents(directory.path());

    const auto result = run_tool(directory.path(), {c.rom, c.mode});
    EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    expect_unchanged(directory.path(), before);
    EXPECT_TRUE(fs::is_empty(directory / "sub"));
  }
  if (passed_over) GTEST_SKIP() << "the names that lead to COM1 were not run: " << com1_not_null;
}

}  // namespace
}  // namespace imgfsrom::test
