// The runs the tool refuses where the shell sends its standard streams to
// the run's own files, run as a process through the shell: `>>` and `2>`
// onto the ROM or a split file, through a link or a named pipe, and a
// device, which is never one of them. The refusals that every system shares
// are in refusals_test.cc.
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "disk_files.h"
#include "expected_lines.h"
#include "rom_builder.h"
#include "rom_layout.h"
#include "same_bytes.h"
#include "tool_process.h"
#include "tool_process_posix.h"

namespace imgfsrom::test {
namespace {

namespace fs = std::filesystem;

// `streams` with {out} and {err} put as the files beside `directory` that
// run_tool_in_shell collects standard output and standard error from.
std::string collected(std::string streams, const fs::path& directory) {
  const std::pair<std::string, std::string> places[] = {
      {"{out}", shell_quoted(directory.string() + ".stdout")},
      {"{err}", shell_quoted(directory.string() + ".stderr")},
  };
  for (const auto& [placeholder, path] : places) {
    for (std::size_t at; (at = streams.find(placeholder)) != std::string::npos;) {
      streams.replace(at, placeholder.size(), path);
    }
  }
  return streams;
}

// Every row's directory holds rom.img, an older keep.img, nosig.img (no
// signature) and the split files of rom.img. A refused run leaves each of
// them byte for byte as it was, and a file that the shell made for a
// stream as the shell made it, empty: it is refused before a byte of its
// lines reaches them.
TEST(Refusals, StandardStreamsThatTheShellSendsToTheRunsOwnFiles) {
  // A row is refused unless it says otherwise.
  struct Case {
    const char* what;
    const char* rom;
    const char* mode;
    std::string streams;  // the redirections, {out} and {err} where the streams are collected
    std::string out;
    std::string err;
    int exit_status = FAILED_EXIT_STATUS;
    std::function<void(const ScratchDirectory&)> prepare = nullptr;  // adds to the directory
    std::string before = "";                                         // in front of the tool in the shell's command
    const char* made_by_the_shell = nullptr;                         // a file that the shell makes for a stream
  };
  const auto refusal = standard_stream_refusal;
  using S = StandardStream;
  using U = RunFileUse;
  const int refused = FAILED_EXIT_STATUS;
  const Case cases[] = {
      {"-c appending its lines to the ROM it writes", "keep.img", "-c", ">> keep.img 2>{err}", "",
       refusal("keep.img", S::output, U::rom_written)},
      {"-c through a link to the ROM that its lines are appended to", "link.img", "-c", ">> keep.img 2>{err}", "",
       refusal("link.img", S::output, U::rom_written), refused,
       [](const ScratchDirectory& d) { fs::create_symlink("keep.img", d / "link.img"); }},
      {"-x appending its lines to the raw-data file it replaces", "nosig.img", "-x", ">> imgfs_raw_data.bin 2>{err}",
       "", refusal(RAW_DATA_FILE_NAME, S::output, U::split_file_replaced)},
      {"-x appending its warnings to the removed-data file it replaces", "rom.img", "-x",
       ">{out} 2>> imgfs_removed_data_r5.bin", refusal(REMOVED_DATA_FILE_NAME, S::error, U::split_file_replaced), ""},
      {"-x appending its lines to the ROM it reads", "rom.img", "-x", ">> rom.img 2>{err}", "",
       refusal("rom.img", S::output, U::rom_read)},
      {"-c into /dev/stderr, with standard error the new ROM", "/dev/stderr", "-c", ">{out} 2> o.img",
       refusal("/dev/stderr", S::error, U::rom_written), "", refused, nullptr, "", "o.img"},
      {"-c with standard output the raw-data file it reads", "keep.img", "-c", ">> imgfs_raw_data.bin 2>{err}", "",
       refusal(RAW_DATA_FILE_NAME, S::output, U::split_file_read)},
      {"-c with standard error the removed-data file it reads", "keep.img", "-c",
       ">{out} 2>> imgfs_removed_data_r5.bin", refusal(REMOVED_DATA_FILE_NAME, S::error, U::split_file_read), ""},
      // Reads would stop at the size the ROM had when it was opened, but the
      // listing's lines would be added to the ROM it only looks at.
      {"-l appending its lines to the ROM it lists", "rom.img", "-l", ">> rom.img 2>{err}", "",
       refusal("rom.img", S::output, U::rom_read)},
      {"-x with its two streams on its two split files, with no stream left to say it on", "rom.img", "-x",
       ">> imgfs_raw_data.bin 2>> imgfs_removed_data_r5.bin", "", ""},
      {"-l with both streams on the ROM it lists", "rom.img", "-l", ">> rom.img 2>&1", "", ""},
      // A reader in the background takes what the pipe carries, and the
      // shell waits for it before it ends with the tool's status.
      {"-c into a named pipe that is also standard output", "pipe", "-c",
       "> pipe 2>{err}; status=$?; wait; exit $status", "", refusal("pipe", S::output, U::rom_written), refused,
       [](const ScratchDirectory& d) { ASSERT_EQ(mkfifo((d / "pipe").c_str(), 0600), 0); },
       "{ cat pipe > carried & } && ", "carried"},
      // A device keeps no bytes that the lines could spoil.
      {"-c into /dev/null, with standard output /dev/null too", "/dev/null", "-c", "> /dev/null 2>{err}", "", "",
       EXIT_OK},
  };
  RomShape no_signature = small_plain_shape();
  no_signature.compression_tag.clear();
  const Bytes rom = build_rom(small_plain_shape());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    extract_split_files(directory, rom);
    write_file(directory / "rom.img", rom);
    write_file(directory / "keep.img", build_rom(plain_shape(5, 100)));
    write_file(directory / "nosig.img", build_rom(no_signature));
    if (c.prepare) c.prepare(directory);
    auto expected = contents(directory.path());
    if (c.made_by_the_shell != nullptr) expected.emplace_back(c.made_by_the_shell, Bytes());
    std::sort(expected.begin(), expected.end());

    const auto result =
        run_tool_in_shell(directory.path(), {c.rom, c.mode}, c.before, collected(c.streams, directory.path()));
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    expect_unchanged(directory.path(), expected);
  }
}

}  // namespace
}  // namespace imgfsrom::test
