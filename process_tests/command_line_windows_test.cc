// What a Windows user sees of the tool's lines, run as a process under
// Windows (or Wine): every name right on a console whatever its code page,
// and the UTF-8 bytes as written where the streams are redirected.
#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk_files.h"
#include "expected_lines.h"
#include "rom_builder.h"
#include "rom_layout.h"
#include "same_bytes.h"
#include "tool_process.h"
#include "tool_process_windows.h"

namespace imgfsrom::test {
namespace {

namespace fs = std::filesystem;

// What the tool prints, the same lines whether its streams are a console, a
// pipe or a file; a console shows them so in any code page, and a pipe or a
// file holds them as UTF-8, byte for byte.
struct ShownCase {
  const char* what;
  std::string program_name;
  std::vector<std::string> arguments;
  int exit_status;
  std::string out;
  std::string err;
};

std::vector<ShownCase> shown_cases() {
  const std::string user_program = "C:\\Users\\Пользователь\\Загрузки\\imgfsrom.exe";
  return {
      {"a Cyrillic ROM name that names no file",
       tool_path(),
       {"Нет.img", "-x"},
       FAILED_EXIT_STATUS,
       "Extracting mode\n",
       "Нет.img: " + system_text(ENOENT) + "\n"},
      {"a CJK ROM name that names no file",
       tool_path(),
       {"固件.img", "-c"},
       FAILED_EXIT_STATUS,
       "Creating mode\n",
       std::string(RAW_DATA_FILE_NAME) + ": " + system_text(ENOENT) + "\n" + split_files_hint()},
      {"a CJK ROM name in an extraction",
       tool_path(),
       {"固件.img", "-x"},
       FAILED_EXIT_STATUS,
       "Extracting mode\n",
       "固件.img: " + system_text(ENOENT) + "\n"},
      {"the usage of a tool in a Cyrillic folder", user_program, {}, FAILED_EXIT_STATUS, usage_text(user_program), ""},
  };
}

TEST(Console, ShowsEveryNameRightWhateverItsCodePage) {
  for (const unsigned code_page : {437u, 866u}) {
    for (const auto& c : shown_cases()) {
      SCOPED_TRACE(std::string(c.what) + ", code page " + std::to_string(code_page));
      ScratchDirectory directory;
      const StreamsRun run = run_tool_on(Streams::console, code_page, directory.path(), c.program_name, c.arguments);
      if (!run.not_run.empty()) GTEST_SKIP() << "no console can be made here: " << run.not_run;
      EXPECT_EQ(run.result.exit_status, c.exit_status);
      EXPECT_EQ(run.result.out, c.out);
      EXPECT_EQ(run.result.err, c.err);
    }
  }
}

TEST(Console, RedirectedOutputIsTheUtf8BytesAsWritten) {
  for (const auto& c : shown_cases()) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    // On pipes, in a console whose code page is not UTF-8.
    const StreamsRun run = run_tool_on(Streams::pipes, 866, directory.path(), c.program_name, c.arguments);
    if (!run.not_run.empty()) GTEST_SKIP() << "no console can be made here: " << run.not_run;
    EXPECT_EQ(run.result.exit_status, c.exit_status);
    EXPECT_EQ(run.result.out, c.out);
    EXPECT_EQ(run.result.err, c.err);
    // In files, where the tool's own name is its path.
    if (c.program_name != tool_path()) continue;
    const auto result = run_tool(directory.path(), c.arguments);
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

}  // namespace
}  // namespace imgfsrom::test
