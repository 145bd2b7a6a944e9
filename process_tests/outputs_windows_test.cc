// How the tool writes its outputs on Windows, run as a process under Windows
// (or Wine): a ROM that another program holds locked, paths past MAX_PATH,
// what a replaced file keeps, a commit cut short and finished or undone by
// the next run, Ctrl-C, devices named as devices, and named pipes of one
// instance read and written. What Windows alone refuses (files held open
// by other programs, names that it keeps for its devices) is in
// refusals_windows_test.cc.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "commit_record.h"
#include "disk_files.h"
#include "expected_lines.h"
#include "in_memory_modes.h"
#include "platform.h"
#include "rom_builder.h"
#include "rom_layout.h"
#include "same_bytes.h"
#include "tool_process.h"
#include "tool_process_windows.h"

namespace imgfsrom::test {
namespace {

namespace fs = std::filesystem;

Bytes sample_rom() {
  return build_rom(small_plain_shape());
}

// A byte-range lock that another program holds on the ROM stops the read.
TEST(Inputs, ARomLockedByAnotherProgramIsReportedAsOpenThere) {
  ScratchDirectory directory;
  extract_split_files(directory, build_rom(plain_shape(70, 512)));
  const Bytes raw = read_file(directory / RAW_DATA_FILE_NAME);
  write_file(directory / "rom.img", sample_rom());
  const HeldFile held(directory / "rom.img", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(held.held());
  OVERLAPPED whole{};
  ASSERT_TRUE(
      LockFileEx(held.handle(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole));

  const auto result = run_tool(directory.path(), {"rom.img", "-x"});
  if (result.exit_status == 0) GTEST_SKIP() << "this system lets a read pass another process's lock (Wine does)";
  EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
  EXPECT_EQ(result.out, "Extracting mode\nSearching for imgfs signature ...\n");
  EXPECT_EQ(result.err, held_by_another_program("rom.img", ERROR_LOCK_VIOLATION));
  EXPECT_TRUE(same_bytes(read_file(directory / RAW_DATA_FILE_NAME), raw));
  EXPECT_EQ(leftovers(directory), std::vector<std::string>{});
}

std::string repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// `path` (absolute) in the \\?\ form, which the test's own file calls take
// at any length.
fs::path long_form(const fs::path& path) {
  return fs::path(L"\\\\?\\" + path.wstring());
}

// A ROM whose own name is as long as a name can be with room to spare, or
// whose path runs past MAX_PATH, is read, written new and replaced; the
// temporary file beside it never makes a name too long. A path past
// MAX_PATH into no folder is named as the user gave it.
TEST(Paths, ARomOfALongNameOrPathIsReadWrittenAndReplaced) {
  struct Case {
    const char* what;
    std::string folder;  // under the test's directory
    std::string name;
  };
  const std::string long_folder = std::string(120, 'd') + "\\" + std::string(120, 'e');
  const Case cases[] = {
      {"a name of 244 characters", "", std::string(240, 'n') + ".img"},
      {"a Cyrillic name of 120 characters", "", repeated("ж", 116) + ".img"},
      {"a path past MAX_PATH", long_folder, "rom.img"},
      {"a name of 244 characters on a path past MAX_PATH", long_folder, std::string(240, 'n') + ".img"},
  };
  const Bytes rom = sample_rom();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    const fs::path folder = long_form(fs::absolute(directory.path())) / fs::u8path(c.folder);
    fs::create_directories(folder);
    const fs::path rom_path = folder / fs::u8path(c.name);
    const std::string given = c.folder.empty() ? c.name : c.folder + "\\" + c.name;
    if (!c.folder.empty()) {
      ASSERT_GT(fs::absolute(directory.path() / fs::u8path(given)).wstring().size(), MAX_PATH);
    }
    write_file(rom_path, rom);

    auto result = run_tool(directory.path(), {given, "-x"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, extraction_lines(0x100));
    EXPECT_EQ(result.err, "");
    // Replacing the ROM, then writing it new.
    write_file(rom_path, plain_bytes(9000, 5));
    for (const char* when : {"over an old ROM", "as a new file"}) {
      SCOPED_TRACE(when);
      result = run_tool(directory.path(), {given, "-c"});
      EXPECT_EQ(result.exit_status, 0);
      EXPECT_EQ(result.out, rebuild_lines(0x100));
      EXPECT_EQ(result.err, "");
      EXPECT_TRUE(same_bytes(read_file(rom_path), rom));
      fs::remove(rom_path);
    }
    std::vector<std::string> partial;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().u8string();
      if (name.find(PARTIAL_OUTPUT_MARK) != std::string::npos) partial.push_back(name);
    }
    EXPECT_EQ(partial, std::vector<std::string>{});

    const std::string nowhere = (c.folder.empty() ? "" : c.folder + "\\") + "missing\\" + c.name;
    result = run_tool(directory.path(), {nowhere, "-c"});
    EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
    EXPECT_EQ(result.out, "Creating mode\n");
    EXPECT_EQ(result.err, nowhere + ": " + system_text(ENOENT) + "\n");
  }
}

// The SID of the built-in Guests group, whose entry a test adds to an ACL.
constexpr wchar_t GUESTS[] = L"S-1-5-32-546";

// Gives `path` an ACL entry of its own: Guests may read it.
bool add_guests_entry(const fs::path& path) {
  PSID guests = nullptr;
  if (!ConvertStringSidToSidW(GUESTS, &guests)) return false;
  PACL old_acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  bool added = false;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old_acl,
                            nullptr, &descriptor) == ERROR_SUCCESS) {
    EXPLICIT_ACCESSW access{};
    access.grfAccessPermissions = FILE_GENERIC_READ;
    access.grfAccessMode = GRANT_ACCESS;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.ptstrName = static_cast<LPWSTR>(guests);
    PACL new_acl = nullptr;
    if (SetEntriesInAclW(1, &access, old_acl, &new_acl) == ERROR_SUCCESS) {
      std::wstring name = path.wstring();
      added = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, new_acl,
                                    nullptr) == ERROR_SUCCESS;
      LocalFree(new_acl);
    }
    LocalFree(descriptor);
  }
  LocalFree(guests);
  return added;
}

// Whether the ACL of `path` lets Guests read it by an entry of its own.
bool has_guests_entry(const fs::path& path) {
  PSID guests = nullptr;
  if (!ConvertStringSidToSidW(GUESTS, &guests)) return false;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  bool found = false;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr,
                            &descriptor) == ERROR_SUCCESS &&
      acl != nullptr) {
    for (DWORD i = 0; i < acl->AceCount && !found; ++i) {
      void* entry = nullptr;
      if (!GetAce(acl, i, &entry)) continue;
      const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
      found = allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
              EqualSid(const_cast<DWORD*>(&allowed->SidStart), guests) &&
              (allowed->Header.AceFlags & INHERITED_ACE) == 0;
    }
    LocalFree(descriptor);
  }
  LocalFree(guests);
  return found;
}

// A replaced ROM keeps its ACL entry and its alternate data streams (such as
// the Zone.Identifier that a browser gives a download); what Wine does not
// keep, it cannot show, and the test says so.
TEST(Rights, AFileKeepsItsAclAndItsAlternateDataStreams) {
  ScratchDirectory directory;
  extract_split_files(directory, sample_rom());
  const fs::path rom = directory / "rom.img";
  write_file(rom, plain_bytes(9000, 5));
  const bool acl_set = add_guests_entry(rom) && has_guests_entry(rom);
  const fs::path stream = rom.wstring() + L":Zone.Identifier";
  const std::string zone = "[ZoneTransfer]\r\nZoneId=3\r\n";
  bool stream_set = false;
  {
    std::error_code error;
    write_file(stream, Bytes(zone.begin(), zone.end()));
    // Without streams, Wine makes a file of that name beside it instead.
    stream_set = !fs::exists(directory / "rom.img:Zone.Identifier", error) || error;
    for (const auto& entry : fs::directory_iterator(directory.path())) {
      if (entry.path().filename().wstring().find(L':') != std::wstring::npos) stream_set = false;
    }
  }

  const auto result = run_tool(directory.path(), {"rom.img", "-c"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, rebuild_lines(0x100));
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(same_bytes(read_file(rom), sample_rom()));
  EXPECT_EQ(leftovers(directory), std::vector<std::string>{});
  if (acl_set) {
    EXPECT_TRUE(has_guests_entry(rom)) << "the ACL entry is lost";
  }
  if (stream_set) {
    EXPECT_EQ(read_text(stream), zone) << "the alternate data stream is lost";
  }
  std::string unshown;
  if (!acl_set) unshown += "no ACL entry that a file is given";
  if (!stream_set) unshown += std::string(unshown.empty() ? "" : ", and ") + "no alternate data streams";
  if (!unshown.empty()) GTEST_SKIP() << "this system keeps " << unshown << ", so they cannot be shown kept";
}

// A commit that a run was cut short in (the process ended, the power went)
// is finished or undone by the next run that reads or writes its files,
// which says so, before it reads them; a listing only says what that run
// will do, and leaves every file as it is.
TEST(Commits, ACommitCutShortIsFinishedOrUndoneByTheNextRunAndOnlyReportedByAListing) {
  const Bytes old_rom = build_rom(plain_shape(70, 512));
  const Bytes new_rom = sample_rom();
  ScratchDirectory old_split;
  ScratchDirectory new_split;
  extract_split_files(old_split, old_rom);
  extract_split_files(new_split, new_rom);
  const std::string raw = RAW_DATA_FILE_NAME;
  const std::string removed = REMOVED_DATA_FILE_NAME;
  const Bytes old_raw = read_file(old_split / raw);
  const Bytes old_removed = read_file(old_split / removed);
  const Bytes new_raw = read_file(new_split / raw);
  const Bytes new_removed = read_file(new_split / removed);
  const std::string split_targets = raw + " and " + removed;
  struct Case {
    const char* what;
    std::vector<CutOutput> cut;
    std::string mode;
    std::string out;
    std::string err;
    // What the files hold after the run.
    std::vector<std::pair<std::string, const Bytes*>> after;
    bool only_reported;  // the record and every file of the cut commit stay
  };
  const Case cases[] = {
      {"an extraction cut with the raw-data file in place: undone, and the old split files rebuilt",
       {{raw, old_raw, new_raw, true}, {removed, old_removed, new_removed, false}},
       "-c",
       rebuild_lines(0x200),
       cut_commit_line(split_targets, false, true),
       {{raw, &old_raw}, {removed, &old_removed}, {"rom.img", &old_rom}},
       false},
      {"an extraction cut with both split files in place: finished, and the new ones rebuilt",
       {{raw, old_raw, new_raw, true}, {removed, old_removed, new_removed, true}},
       "-c",
       rebuild_lines(0x100),
       cut_commit_line(split_targets, true, true),
       {{raw, &new_raw}, {removed, &new_removed}, {"rom.img", &new_rom}},
       false},
      {"a rebuild cut before the ROM took its place: undone by an extraction of the old ROM",
       {{"rom.img", old_rom, new_rom, false}},
       "-x",
       extraction_lines(0x200),
       cut_commit_line("rom.img", false, false),
       {{"rom.img", &old_rom}, {raw, &old_raw}, {removed, &old_removed}},
       false},
      {"a rebuild cut before the ROM took its place: only reported by a listing of the old ROM",
       {{"rom.img", old_rom, new_rom, false}},
       "-l",
       listing_lines(0x200, 70, 300),
       cut_commit_listing_warning("", "rom.img", false, false),
       {{"rom.img", &old_rom}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    lay_out_cut_commit(directory.path(), c.cut);
    const std::vector<std::string> laid_out = leftovers(directory);
    // The record's name, which a run makes its own.
    std::vector<std::string> laid_out_records;
    for (const std::string& name : laid_out) {
      if (name.find(COMMIT_RECORD_MARK) != std::string::npos) laid_out_records.push_back(name);
    }
    ASSERT_EQ(laid_out_records.size(), 1u);
    std::string err = c.err;
    if (err.find("Warning: : ") == 0) err.insert(9, laid_out_records[0]);

    const auto result = run_tool(directory.path(), {"rom.img", c.mode});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, err);
    for (const auto& [name, bytes] : c.after) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(same_bytes(read_file(directory / name), *bytes));
    }
    const std::vector<std::string> left = leftovers(directory);
    EXPECT_EQ(left, c.only_reported ? laid_out : std::vector<std::string>{});
    // No record stays of the cut commit, nor of the run's own.
    std::vector<std::string> records;
    for (const std::string& name : left) {
      if (name.find(COMMIT_RECORD_MARK) != std::string::npos) records.push_back(name);
    }
    EXPECT_EQ(records, c.only_reported ? laid_out_records : std::vector<std::string>{});
  }
}

// A program that opens a new file as the run writes it and holds it so that
// it cannot be renamed (a scanner that does not let go): the run tries to
// put it in place for about two seconds, then says so and ends with -1, and
// the old split files stay as they were.
TEST(Commits, ANewFileThatAnotherProgramHoldsIsTriedAgainAndThenSaid) {
  ScratchDirectory directory;
  extract_split_files(directory, build_rom(plain_shape(5, 100)));
  const Bytes raw = read_file(directory / RAW_DATA_FILE_NAME);
  const Bytes removed = read_file(directory / REMOVED_DATA_FILE_NAME);
  const Bytes rom = build_rom(plain_shape(70, 512));
  // The ROM comes from a pipe, so that the run is held while its new files
  // are open.
  const std::wstring pipe_name = L"\\\\.\\pipe\\imgfsrom-held-" + std::to_wstring(current_process_id());
  const HANDLE pipe = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 1 << 16,
                                       1 << 16, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  std::string rom_name;
  for (const wchar_t c : pipe_name) rom_name += static_cast<char>(c);
  auto run = std::async(std::launch::async, [&] { return run_tool(directory.path(), {rom_name, "-x"}); });
  ConnectNamedPipe(pipe, nullptr);
  const auto feed = [&](std::size_t from, std::size_t to) {
    DWORD put = 0;
    return WriteFile(pipe, rom.data() + from, static_cast<DWORD>(to - from), &put, nullptr) && put == to - from;
  };
  ASSERT_TRUE(feed(0, 4096));
  std::filesystem::path partial;
  for (int tries = 0; tries < 6000 && partial.empty(); ++tries) {
    for (const auto& entry : std::filesystem::directory_iterator(directory.path())) {
      const std::string name = entry.path().filename().u8string();
      if (name.rfind(RAW_DATA_FILE_NAME + std::string(PARTIAL_OUTPUT_MARK), 0) == 0) partial = entry.path();
    }
    if (partial.empty()) Sleep(10);
  }
  ASSERT_FALSE(partial.empty());
  const HANDLE held = CreateFileW(partial.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(feed(4096, rom.size()));
  CloseHandle(pipe);
  const ProcessResult result = run.get();
  CloseHandle(held);
  EXPECT_EQ(result.exit_status, FAILED_EXIT_STATUS);
  EXPECT_NE(result.err.find(std::string(RAW_DATA_FILE_NAME) +
                            ": the file was open in another program for the two seconds that the step was tried ("),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(same_bytes(read_file(directory / RAW_DATA_FILE_NAME), raw));
  EXPECT_TRUE(same_bytes(read_file(directory / REMOVED_DATA_FILE_NAME), removed));
}

// The new files that runs cut short before their commit left beside a
// target are removed by the next run that writes it, which says so; a run
// that only reads it leaves them, and a name that no run makes is left by
// both.
TEST(Commits, TheNextRunThatWritesATargetRemovesTheNewFilesThatARunCutShortLeft) {
  const std::string left = made_name(std::string("rom.img") + PARTIAL_OUTPUT_MARK, 1);
  // Not a name that a run makes: one character more, and one that a person
  // could give.
  const std::string unlike = left + "0";
  const std::string by_hand = std::string("rom.img") + PARTIAL_OUTPUT_MARK + "left00";
  struct Case {
    const char* what;
    std::string mode;
    std::string out;
    std::string err;
    std::vector<std::string> stay;
  };
  const Case cases[] = {
      {"a rebuild, which writes the ROM",
       "-c",
       rebuild_lines(0x100),
       left_partial_file_removed_line(left, "rom.img"),
       {by_hand, unlike}},
      {"an extraction, which reads it", "-x", extraction_lines(0x100), "", {left, by_hand, unlike}},
  };
  const Bytes rom = sample_rom();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    extract_split_files(directory, rom);
    write_file(directory / "rom.img", rom);
    write_file(directory / left, plain_bytes(3000, 1));
    write_file(directory / unlike, plain_bytes(3000, 2));
    write_file(directory / by_hand, plain_bytes(3000, 3));

    const auto result = run_tool(directory.path(), {"rom.img", c.mode});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_TRUE(same_bytes(read_file(directory / "rom.img"), rom));
    std::vector<std::string> stay = c.stay;
    std::sort(stay.begin(), stay.end());
    EXPECT_EQ(leftovers(directory), stay);
  }
}

// Ctrl-C while an extraction reads its ROM from a named pipe that gives it
// nothing yet: the console control handler removes both partial files, and
// the old split files stay as they were.
TEST(Signals, CtrlCRemovesThePartialFilesAndLeavesTheOldOnes) {
  ScratchDirectory directory;
  extract_split_files(directory, build_rom(plain_shape(70, 512)));
  const Bytes raw = read_file(directory / RAW_DATA_FILE_NAME);
  const Bytes removed = read_file(directory / REMOVED_DATA_FILE_NAME);
  const std::wstring pipe_name = L"\\\\.\\pipe\\imgfsrom-test-" + std::to_wstring(current_process_id());
  // Each opening of the ROM's name takes an instance of the pipe, and the run
  // opens it once, to read it; each instance's writer connects and then
  // holds it open, writing nothing.
  constexpr int INSTANCES = 8;
  std::vector<HANDLE> instances;
  std::vector<std::thread> writers;
  for (int i = 0; i < INSTANCES; ++i) {
    const HANDLE pipe = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                         PIPE_UNLIMITED_INSTANCES, 1 << 16, 1 << 16, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    instances.push_back(pipe);
    writers.emplace_back([pipe] { ConnectNamedPipe(pipe, nullptr); });
  }
  std::string rom_name;
  for (const wchar_t c : pipe_name) rom_name += static_cast<char>(c);
  const StreamsRun run = run_tool_on(Streams::pipes_and_ctrl_c, 437, directory.path(), tool_path(), {rom_name, "-x"});
  // Writers still waiting for a reader that never came get one.
  std::vector<HANDLE> readers;
  for (int i = 0; i < INSTANCES; ++i) {
    readers.push_back(CreateFileW(pipe_name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  }
  for (auto& writer : writers) writer.join();
  for (const HANDLE reader : readers) {
    if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
  }
  for (const HANDLE pipe : instances) CloseHandle(pipe);
  if (!run.not_run.empty()) GTEST_SKIP() << "no Ctrl-C can be sent to a console here: " << run.not_run;
  EXPECT_EQ(static_cast<DWORD>(run.result.exit_status), STATUS_CONTROL_C_EXIT);
  EXPECT_EQ(run.result.out.find("OK"), std::string::npos);
  EXPECT_TRUE(same_bytes(read_file(directory / RAW_DATA_FILE_NAME), raw));
  EXPECT_TRUE(same_bytes(read_file(directory / REMOVED_DATA_FILE_NAME), removed));
  EXPECT_EQ(leftovers(directory), std::vector<std::string>{});
}

// A device named as a device is written in place, as /dev/null is on POSIX:
// the run succeeds, and no file is made or replaced.
TEST(Targets, NamesOfDevicesAreWrittenInPlace) {
  const Bytes rom = sample_rom();
  for (const std::string device : {"NUL", "\\\\.\\NUL", "nul:"}) {
    SCOPED_TRACE(device);
    ScratchDirectory directory;
    extract_split_files(directory, rom);
    const auto before = contents(directory.path());

    const auto result = run_tool(directory.path(), {device, "-c"});
    EXPECT_EQ(result.exit_status, EXIT_OK);
    EXPECT_EQ(result.out, rebuild_lines(0x100));
    EXPECT_EQ(result.err, "");
    expect_unchanged(directory.path(), before);
  }
}

// A named pipe of one instance: a run opens it once, for its one read or
// write, and no check before takes the one connection. The server gives its
// client the ROM or takes all that comes, and ends its side as servers do:
// its buffers flushed, and disconnected, or just closed.
TEST(Targets, NamedPipesOfOneInstanceAreReadAndWrittenWhole) {
  enum class Server { gives_and_closes, gives_and_disconnects, takes };
  struct Case {
    const char* what;
    Server server;
  };
  const Case cases[] = {
      {"an extraction from a server that closes its end", Server::gives_and_closes},
      {"an extraction from a server that disconnects its end", Server::gives_and_disconnects},
      {"a rebuild into a server that reads to the end", Server::takes},
  };
  const Bytes rom = sample_rom();
  int pipe_number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory directory;
    const bool gives = c.server != Server::takes;
    if (!gives) extract_split_files(directory, rom);
    const std::wstring pipe_name =
        L"\\\\.\\pipe\\imgfsrom-one-" + std::to_wstring(current_process_id()) + L"-" + std::to_wstring(++pipe_number);
    const HANDLE pipe = CreateNamedPipeW(pipe_name.c_str(), gives ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND,
                                         PIPE_TYPE_BYTE | PIPE_WAIT, 1, 1 << 16, 1 << 16, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    Bytes received;
    std::thread server([&] {
      if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
        DWORD moved = 0;
        if (gives) {
          for (std::size_t done = 0; done < rom.size(); done += moved) {
            const auto size = static_cast<DWORD>(std::min<std::size_t>(rom.size() - done, 1 << 16));
            if (!WriteFile(pipe, rom.data() + done, size, &moved, nullptr)) break;
          }
          FlushFileBuffers(pipe);
          if (c.server == Server::gives_and_disconnects) DisconnectNamedPipe(pipe);
        } else {
          std::uint8_t buffer[1 << 16];
          while (ReadFile(pipe, buffer, sizeof buffer, &moved, nullptr))
            received.insert(received.end(), buffer, buffer + moved);
        }
      }
      CloseHandle(pipe);
    });
    std::string pipe_path;
    for (const wchar_t ch : pipe_name) pipe_path += static_cast<char>(ch);

    const auto result = run_tool(directory.path(), {pipe_path, gives ? "-x" : "-c"});
    // A run that never opened the pipe leaves the server waiting: a client
    // of this process lets it end.
    const HANDLE client =
        CreateFileW(pipe_name.c_str(), gives ? GENERIC_READ : GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    server.join();
    EXPECT_EQ(result.exit_status, EXIT_OK);
    EXPECT_EQ(result.err, "");
    if (gives) {
      EXPECT_EQ(result.out, extraction_lines(0x100));
      const Extraction expected = extract_in_memory(rom);
      EXPECT_TRUE(same_bytes(read_file(directory / RAW_DATA_FILE_NAME), expected.raw));
      EXPECT_TRUE(same_bytes(read_file(directory / REMOVED_DATA_FILE_NAME), expected.removed));
    } else {
      EXPECT_EQ(result.out, rebuild_lines(0x100));
      EXPECT_TRUE(same_bytes(received, rom));
    }
  }
}

// Ctrl-C while the run waits for another that holds the lock of a file it
// writes, before it has made any file: the run ends as a Ctrl-C ends it,
// and the old split files stay as they were.
TEST(Signals, CtrlCWhileWaitingForAnotherRunEndsTheRunAsCtrlC) {
  ScratchDirectory directory;
  extract_split_files(directory, build_rom(plain_shape(70, 512)));
  const Bytes raw = read_file(directory / RAW_DATA_FILE_NAME);
  const Bytes removed = read_file(directory / REMOVED_DATA_FILE_NAME);
  write_file(directory / "rom.img", sample_rom());
  // Another run, here this test's own handles, that writes the raw-data file.
  LockReport report;
  std::unique_ptr<FileLock> held =
      lock_files(system_file_system(), {{(directory / RAW_DATA_FILE_NAME).u8string(), true}}, false, &report);
  ASSERT_TRUE(held);
  const StreamsRun run =
      run_tool_on(Streams::pipes_and_ctrl_c_while_waiting, 437, directory.path(), tool_path(), {"rom.img", "-x"});
  if (!run.not_run.empty()) GTEST_SKIP() << "no Ctrl-C can be sent to a console here: " << run.not_run;
  EXPECT_EQ(static_cast<DWORD>(run.result.exit_status), STATUS_CONTROL_C_EXIT);
  EXPECT_EQ(run.result.out.find("OK"), std::string::npos);
  // Its lock file named as Windows joins a path.
  EXPECT_EQ(run.result.err, waiting_line(RAW_DATA_FILE_NAME, std::string(".\\") + LOCK_FILE_NAME));
  EXPECT_TRUE(same_bytes(read_file(directory / RAW_DATA_FILE_NAME), raw));
  EXPECT_TRUE(same_bytes(read_file(directory / REMOVED_DATA_FILE_NAME), removed));
  // The other run, the last to hold the lock file, removes it.
  held.reset();
  EXPECT_EQ(leftovers(directory), std::vector<std::string>{});
}

}  // namespace
}  // namespace imgfsrom::test
