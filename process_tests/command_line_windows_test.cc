// What a Windows user sees of the tool's lines, run as a process under
// Windows (or Wine): every name right on a console whatever its code page,
// and the UTF-8 bytes as written where the streams are redirected; and,
// with the streams in files, a ROM on a pipe of one instance, which the
// checks of the run's files must leave to the run's own read. And what the
// executable says of itself to Explorer and to the loader: its version
// resource and its manifest.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "disk_files.h"
#include "expected_lines.h"
#include "in_memory_modes.h"
#include "platform.h"
#include "rom_builder.h"
#include "rom_layout.h"
#include "same_bytes.h"
#include "tool_process.h"
#include "tool_process_windows.h"
#include "version.h"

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

// On a console handle as the console itself gives it, and on one opened for
// writing only (which the console mode cannot be read of); a console that
// the tool shares never asks for a key.
TEST(Console, ShowsEveryNameRightWhateverItsCodePage) {
  for (const Streams streams : {Streams::console, Streams::console_write_only}) {
    for (const unsigned code_page : {437u, 866u}) {
      for (const auto& c : shown_cases()) {
        SCOPED_TRACE(std::string(c.what) + ", code page " + std::to_string(code_page) +
                     (streams == Streams::console ? "" : ", write-only handles"));
        ScratchDirectory directory;
        const StreamsRun run = run_tool_on(streams, code_page, directory.path(), c.program_name, c.arguments);
        if (!run.not_run.empty()) GTEST_SKIP() << "no console can be made here: " << run.not_run;
        EXPECT_EQ(run.result.exit_status, c.exit_status);
        EXPECT_EQ(run.result.out, c.out);
        EXPECT_EQ(run.result.err, c.err);
      }
    }
  }
}

// Started in a console window of its own, as Explorer starts it, the tool
// asks for a key after its last line and waits for it before it ends.
TEST(Console, OfItsOwnAsksForAKeyAfterTheLastLine) {
  // Wine makes a console window of its own only on a display.
  const bool under_wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  const DWORD display = GetEnvironmentVariableW(L"DISPLAY", nullptr, 0);
  if (under_wine && display == 0) GTEST_SKIP() << "Wine without a display (DISPLAY is not set) makes no console window";
  ScratchDirectory directory;
  write_file(directory / "rom.img", build_rom(small_plain_shape()));
  const StreamsRun run = run_tool_on(Streams::own_console, 437, directory.path(), tool_path(), {"rom.img", "-x"});
  if (!run.not_run.empty()) GTEST_SKIP() << "no console of the tool's own can be made here: " << run.not_run;
  EXPECT_EQ(run.result.exit_status, 0);
  EXPECT_EQ(run.result.out, extraction_lines(0x100) + CLOSE_WINDOW_PROMPT);
  EXPECT_EQ(run.result.err, "");
}

// Started by a front end or a script host without a console (as pythonw or
// a program with a window of its own starts it), or with a standard handle
// that is null or invalid, a run goes as on a console: its files are in
// place, its status is 0, and the lines with nowhere to go are dropped.
TEST(StandardHandles, MissingNullOrInvalidOnesChangeOnlyWhereTheLinesGo) {
  struct Case {
    const char* what;
    StandardHandles handles;
    bool out_shown;
  };
  const Case cases[] = {
      {"standard output null", {Handed::file, Handed::null, Handed::file, false}, false},
      {"standard output invalid", {Handed::file, Handed::invalid, Handed::file, false}, false},
      {"standard error null", {Handed::file, Handed::file, Handed::null, false}, true},
      {"standard input invalid", {Handed::invalid, Handed::file, Handed::file, false}, true},
      {"detached, with all three null", {Handed::null, Handed::null, Handed::null, true}, false},
      {"detached, with its streams in files", {Handed::file, Handed::file, Handed::file, true}, true},
  };
  const Bytes rom = build_rom(small_plain_shape());
  ScratchDirectory reference;
  extract_split_files(reference, rom);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    write_file(directory / "rom.img", rom);
    const ProcessResult result = run_tool_with(c.handles, directory.path(), {"rom.img", "-x"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, c.out_shown ? extraction_lines(0x100) : "");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(same_bytes(read_file(directory / RAW_DATA_FILE_NAME), read_file(reference / RAW_DATA_FILE_NAME)));
    EXPECT_TRUE(
        same_bytes(read_file(directory / REMOVED_DATA_FILE_NAME), read_file(reference / REMOVED_DATA_FILE_NAME)));
    EXPECT_EQ(leftovers(directory), std::vector<std::string>{});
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

// A ROM read from a named pipe whose server takes one connection: with
// standard output and standard error in files, the checks that the ROM is
// neither a split file nor a standard stream take the pipe for no file and
// leave it unopened, and the run's one read gets the whole ROM.
TEST(Inputs, ARomFromAPipeOfOneInstanceIsExtractedAsFromItsFile) {
  ScratchDirectory directory;
  const Bytes rom = build_rom(small_plain_shape());
  const std::wstring pipe_name = L"\\\\.\\pipe\\imgfsrom-one-" + std::to_wstring(current_process_id());
  const HANDLE pipe = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 1 << 16,
                                       1 << 16, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  // The server: its one connection gets the ROM, and the pipe then ends.
  std::thread server([&] {
    if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
      DWORD put = 0;
      for (std::size_t done = 0; done < rom.size(); done += put) {
        const auto size = static_cast<DWORD>(std::min<std::size_t>(rom.size() - done, 1 << 16));
        if (!WriteFile(pipe, rom.data() + done, size, &put, nullptr)) break;
      }
      FlushFileBuffers(pipe);
    }
    CloseHandle(pipe);
  });
  std::string rom_name;
  for (const wchar_t c : pipe_name) rom_name += static_cast<char>(c);

  const auto result = run_tool(directory.path(), {rom_name, "-x"});
  // A run that never opened the pipe leaves the server waiting: a client of
  // this process lets it end.
  const HANDLE client = CreateFileW(pipe_name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
  server.join();
  EXPECT_EQ(result.exit_status, EXIT_OK);
  EXPECT_EQ(result.out, extraction_lines(0x100));
  EXPECT_EQ(result.err, "");
  const Extraction expected = extract_in_memory(rom);
  EXPECT_TRUE(same_bytes(read_file(directory / RAW_DATA_FILE_NAME), expected.raw));
  EXPECT_TRUE(same_bytes(read_file(directory / REMOVED_DATA_FILE_NAME), expected.removed));
}

// The strings of the version resource that Explorer's Properties show, as
// VerQueryValueW finds them in U.S. English, UTF-16; empty where there is
// none.
std::string version_string(const std::vector<unsigned char>& block, const wchar_t* name) {
  const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  void* value = nullptr;
  UINT units = 0;
  if (!VerQueryValueW(block.data(), path.c_str(), &value, &units) || units == 0) return "";
  return fs::path(static_cast<const wchar_t*>(value)).u8string();
}

TEST(Executable, ItsVersionResourceSaysWhatItIsAndTheVersionItPrints) {
  const std::wstring tool = fs::path(tool_path()).wstring();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(tool.c_str(), &ignored);
  ASSERT_NE(size, 0u) << "no version resource: " << system_message(GetLastError());
  std::vector<unsigned char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(tool.c_str(), 0, size, block.data()));

  ScratchDirectory directory;
  const auto printed = run_tool(directory.path(), {"--version"});
  ASSERT_EQ(printed.exit_status, EXIT_OK);
  EXPECT_EQ(printed.out, "imgfsrom " + version_string(block, L"ProductVersion") + "\n");
  EXPECT_EQ(version_string(block, L"ProductVersion"), IMGFSROM_VERSION);
  EXPECT_EQ(version_string(block, L"FileVersion"), IMGFSROM_VERSION);
  EXPECT_EQ(version_string(block, L"ProductName"), "imgfsrom");
  EXPECT_EQ(version_string(block, L"OriginalFilename"), fs::path(tool_path()).filename().u8string());
  EXPECT_NE(version_string(block, L"LegalCopyright").find("Copyright"), std::string::npos);
  EXPECT_NE(version_string(block, L"FileDescription"), "");
}

// The manifest is where the loader looks for it, as resource 1 of type
// RT_MANIFEST (24; the header's RT_MANIFEST is the narrow one), and asks for the caller's rights and long paths.
TEST(Executable, ItsManifestIsWhereTheLoaderReadsIt) {
  const std::wstring tool = fs::path(tool_path()).wstring();
  const std::unique_ptr<std::remove_pointer_t<HMODULE>, decltype(&FreeLibrary)> module(
      LoadLibraryExW(tool.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE), &FreeLibrary);
  ASSERT_NE(module, nullptr) << system_message(GetLastError());
  const HRSRC found = FindResourceW(module.get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr) << "no manifest: " << system_message(GetLastError());
  const HGLOBAL loaded = LoadResource(module.get(), found);
  ASSERT_NE(loaded, nullptr);
  const auto* bytes = static_cast<const char*>(LockResource(loaded));
  const std::string manifest(bytes, SizeofResource(module.get(), found));
  EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"asInvoker\""), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(">true</longPathAware>"), std::string::npos) << manifest;
}

}  // namespace
}  // namespace imgfsrom::test
