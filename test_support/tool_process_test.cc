// run_tool itself: each argument reaches the tool as it was given, whatever
// a shell or a command-line parser would make of it, and a failure's exit
// status has the platform's form.
#include "tool_process.h"
#include "messages.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "expected_lines.h"
#include "platform.h"

namespace imgfsrom::test {
namespace {

TEST(RunTool, PassesEveryArgumentUnchanged) {
  // Each one is the ROM name of an extraction that cannot open it; the
  // failure line begins with the name as the tool got it (a control
  // character shown escaped).
  const std::string names[] = {
      "two  spaces.img",
      "quote\"d.img",
      "backslash\\\"quote.img",
      "trailing backslash\\",
      "tab\there.img",
      "%PATH% $HOME `x` 'y'",
      "a;b&c|d<e>f",
      "star*.img",  // a file that the pattern matches is there
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    ScratchDirectory directory;
    std::ofstream(directory / "star-1.img") << "no signature";
    const auto result = run_tool(directory.path(), {name, "-x"});
    EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
    EXPECT_EQ(result.out, EXTRACTING_MODE_LINE);
    const std::string shown = printable_name(name);
    EXPECT_EQ(result.err.substr(0, shown.size() + 2), shown + ": ");
  }
}

// The tool reads no standard input; a piped input larger than any pipe's
// buffer must still let the run end when the tool does.
TEST(RunTool, EndsWhenTheToolExitsWithoutReadingItsPipedInput) {
  ScratchDirectory directory;
  const auto input = directory.path().string() + ".input";
  std::ofstream(input, std::ios::binary) << std::string(std::size_t{4} << 20, 'x');
  const auto result = run_tool(directory.path(), {}, input);
  std::filesystem::remove(input);
  EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
  EXPECT_EQ(result.out.substr(0, 20), "RoverPC R5/Amoi E72/");
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace imgfsrom::test
