// The tool's inputs at the edges that a POSIX system shows, run as a
// process: a ROM on standard input, a pipe that cannot be read again, and a
// file that shrinks while it is read.
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "byte_stream.h"
#include "disk_files.h"
#include "expected_lines.h"
#include "modes.h"
#include "platform.h"
#include "posix_process.h"
#include "rom_builder.h"
#include "rom_layout.h"
#include "same_bytes.h"
#include "tool_process.h"

namespace imgfsrom::test {
namespace {

namespace fs = std::filesystem;

// A prefix of several reader buffers, and a part of one more, which the scan
// must copy as it passes it: a pipe cannot be read again.
constexpr std::size_t PREFIX_OF_SEVERAL_BUFFERS = 3 * READ_BUFFER_SIZE + 1234;

// Each line reaches a pipe on standard output when it is printed, as a
// front end that shows the lines reads them: the run is held by its ROM, a
// named pipe that the test feeds, at each point where it waits for bytes,
// and the lines of the steps before must have come by then.
TEST(Inputs, EachLineReachesAPipeWhenItIsPrinted) {
  ScratchDirectory directory;
  const Bytes rom = build_rom(plain_shape(600, 0x1000));
  // The terminating record and the tail, held back until the lines of the
  // split's start have come.
  const std::size_t held_back = SECTOR_RECORD_SIZE + 256;
  ASSERT_EQ(mkfifo((directory / "rom.img").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((directory / "lines").c_str(), 0600), 0);
  const pid_t tool =
      launch_process({tool_path(), "rom.img", "-x"}, directory.path(), {"", directory / "lines", directory / "errors"});
  ASSERT_GT(tool, 0);
  const int lines = ::open((directory / "lines").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lines, 0);
  // Held as it opens its ROM.
  EXPECT_EQ(read_until(lines, EXTRACTING_MODE_LINE), EXTRACTING_MODE_LINE);
  const int feed = ::open((directory / "rom.img").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(feed, 0);
  // Held as it reads the last records.
  ASSERT_EQ(::write(feed, rom.data(), rom.size() - held_back), static_cast<ssize_t>(rom.size() - held_back));
  const std::string started = extraction_lines(0x1000, ExtractionEnd::splitting).substr(EXTRACTING_MODE_LINE.size());
  EXPECT_EQ(read_until(lines, started), started);
  ASSERT_EQ(::write(feed, rom.data() + rom.size() - held_back, held_back), static_cast<ssize_t>(held_back));
  ::close(feed);
  const std::string ended = "All sectors read.\nRom extracted OK!\n";
  EXPECT_EQ(read_until(lines, ended), ended);
  ::close(lines);
  int status = 0;
  ASSERT_EQ(waitpid(tool, &status, 0), tool);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == EXIT_OK) << read_text(directory / "errors");
}

// With and without a signature, the tool run on standard input does what it
// does on the file: the same lines, exit status and split files. (Whether a
// failed run leaves the split files of an earlier one is up to the outputs;
// here the pipe only has to match the file.)
TEST(Inputs, APipedRomWithAPrefixOfSeveralBuffersSplitsAsTheFileDoes) {
  struct Case {
    const char* what;
    std::string tag;  // empty: no signature
    int exit_status;
  };
  const Case cases[] = {
      {"with a signature", "LZX", 0},
      {"without a signature", "", FAILED_EXIT_STATUS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RomShape shape = plain_shape(200, PREFIX_OF_SEVERAL_BUFFERS);
    shape.compression_tag = c.tag;
    const Bytes rom = build_rom(shape);
    const Bytes earlier = build_rom(plain_shape(3, 256));
    ScratchDirectory from_file;
    ScratchDirectory from_pipe;
    extract_split_files(from_file, earlier);
    extract_split_files(from_pipe, earlier);
    write_file(from_file / "rom.img", rom);
    const fs::path piped = from_pipe.path().string() + ".rom";
    write_file(piped, rom);

    const auto file_result = run_tool(from_file.path(), {"rom.img", "-x"});
    const auto pipe_result = run_tool(from_pipe.path(), {"/dev/stdin", "-x"}, piped);
    fs::remove(piped);
    EXPECT_EQ(file_result.exit_status, c.exit_status);
    EXPECT_EQ(pipe_result.exit_status, c.exit_status);
    EXPECT_EQ(pipe_result.out, file_result.out);
    EXPECT_EQ(pipe_result.err, file_result.err);
    if (c.exit_status == 0) {
      EXPECT_EQ(pipe_result.out, extraction_lines(shape.prefix.size()));
      EXPECT_EQ(fs::file_size(from_pipe / RAW_DATA_FILE_NAME), 200 * SECTOR_DATA_SIZE);
    } else {
      EXPECT_EQ(pipe_result.out, signature_not_found_lines());
    }
    for (const char* split_file : {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}) {
      SCOPED_TRACE(split_file);
      EXPECT_EQ(fs::exists(from_pipe / split_file), fs::exists(from_file / split_file));
      if (fs::exists(from_file / split_file)) {
        EXPECT_TRUE(same_bytes(read_file(from_pipe / split_file), read_file(from_file / split_file)));
      }
    }
  }
}
// A listing reads the ROM once, so that one from a pipe judges the round
// trip as one of the file does, and says the same.
TEST(Inputs, AListingOfAPipedRomSaysWhatTheListingOfTheFileSays) {
  struct Case {
    const char* what;
    RomShape shape;
    const char* round_trip;
  };
  RomShape markers_as_words = plain_shape(150, PREFIX_OF_SEVERAL_BUFFERS);
  markers_as_words.trailer_word = [](std::uint64_t) { return TrailerWord{0xFF, 0xFF, 0xFB, 0xFF}; };
  const Case cases[] = {
      {"a ROM whose files give it back", plain_shape(200, PREFIX_OF_SEVERAL_BUFFERS),
       "A rebuild from these files gives back this ROM byte for byte.\n"},
      {"trailer words equal to the marker", markers_as_words,
       "A rebuild from these files does not give back this ROM byte for byte.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    write_file(directory / "rom.img", build_rom(c.shape));
    const auto file_result = run_tool(directory.path(), {"rom.img", "-l"});
    const auto pipe_result = run_tool(directory.path(), {"/dev/stdin", "-l"}, directory / "rom.img");
    EXPECT_EQ(file_result.exit_status, EXIT_OK);
    EXPECT_EQ(pipe_result.exit_status, EXIT_OK);
    EXPECT_EQ(pipe_result.out, file_result.out);
    EXPECT_EQ(pipe_result.err, file_result.err);
    const std::string last_line = c.round_trip;
    ASSERT_GE(pipe_result.out.size(), last_line.size());
    EXPECT_EQ(pipe_result.out.substr(pipe_result.out.size() - last_line.size()), last_line);
  }
}

// A raw-data file from a named pipe is judged at its end, before the ROM is
// put in place: whole, it gives the ROM back byte for byte and nothing is
// said; a sector short, the old ROM stays and the run says why.
TEST(Inputs, ARawDataFileFromAPipeIsJudgedAtItsEnd) {
  const Bytes rom = build_rom(plain_shape(200, 256));
  const Bytes old_rom(10, 0x42);
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "whole" : "a sector short");
    ScratchDirectory directory;
    extract_split_files(directory, rom);
    const fs::path raw = directory / RAW_DATA_FILE_NAME;
    Bytes piped = read_file(raw);
    if (!whole) piped.resize(piped.size() - SECTOR_DATA_SIZE);
    fs::remove(raw);
    ASSERT_EQ(mkfifo(raw.c_str(), 0600), 0);
    write_file(directory / "rebuilt.img", old_rom);
    auto feeder = std::async(std::launch::async, [&] {
      const int feed = ::open(raw.c_str(), O_WRONLY | O_CLOEXEC);
      for (std::size_t done = 0; feed >= 0 && done < piped.size();) {
        const ssize_t put = ::write(feed, piped.data() + done, piped.size() - done);
        if (put <= 0) break;
        done += static_cast<std::size_t>(put);
      }
      if (feed >= 0) ::close(feed);
    });
    const auto result = run_tool(directory.path(), {"rebuilt.img", "-c"});
    // A run that ended before it opened the pipe leaves the feeder waiting
    // for a reader: this one.
    if (feeder.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      const int release = ::open(raw.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      feeder.wait();
      if (release >= 0) ::close(release);
    }
    EXPECT_EQ(result.exit_status, whole ? EXIT_OK : FAILED_EXIT_STATUS);
    EXPECT_EQ(result.out, rebuild_lines(256, whole ? RebuildEnd::created : RebuildEnd::start_found));
    EXPECT_EQ(result.err, whole ? "" : sizes_do_not_fit_refusal(piped.size(), 200, false));
    EXPECT_TRUE(same_bytes(read_file(directory / "rebuilt.img"), whole ? rom : old_rom));
  }
}

// The rebuild reads the raw-data file; the ROM is a named pipe, whose
// opening holds the run until the test has cut the raw-data file short.
TEST(Inputs, AFileThatShrinksWhileItIsReadFailsTheRun) {
  ScratchDirectory directory;
  extract_split_files(directory, build_rom(plain_shape(700, 256)));
  const fs::path raw = directory / RAW_DATA_FILE_NAME;
  const std::uint64_t size = fs::file_size(raw);
  ASSERT_EQ(mkfifo((directory / "rom.img").c_str(), 0600), 0);
  auto run = std::async(std::launch::async, [&] { return run_tool(directory.path(), {"rom.img", "-c"}); });
  // The run has taken the raw-data file's size once it has opened the
  // removed-data file; it then scans that and waits for a reader of the pipe.
  bool opened = false;
  for (int tries = 0; tries < 6000 && !opened; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::error_code ignored;
    for (const auto& process : fs::directory_iterator("/proc", ignored)) {
      std::error_code unreadable;
      for (const auto& fd : fs::directory_iterator(process.path() / "fd", unreadable)) {
        std::error_code gone;
        if (fs::read_symlink(fd.path(), gone) == directory / REMOVED_DATA_FILE_NAME) opened = true;
      }
    }
  }
  ASSERT_TRUE(opened);
  fs::resize_file(raw, 100000);
  // Only now the pipe gets its reader, and the run goes on.
  auto reader = std::async(std::launch::async, [&] {
    const int rom = ::open((directory / "rom.img").c_str(), O_RDONLY);
    std::uint8_t chunk[4096];
    while (rom >= 0 && ::read(rom, chunk, sizeof chunk) > 0) {
    }
    if (rom >= 0) ::close(rom);
  });
  const auto result = run.get();
  // A run that ended before it opened the pipe leaves the reader waiting
  // for a writer: this one.
  if (reader.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    const int release = ::open((directory / "rom.img").c_str(), O_WRONLY | O_NONBLOCK);
    reader.wait();
    if (release >= 0) ::close(release);
  }
  EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
  EXPECT_EQ(result.err, std::string(RAW_DATA_FILE_NAME) + ": " + shrank_text(size, 100000) + "\n");
  EXPECT_EQ(result.out.find("OK"), std::string::npos);
}

}  // namespace
}  // namespace imgfsrom::test
