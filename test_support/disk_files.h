// The files a test puts in place and looks at afterwards, a commit that a
// crash cut short laid out by hand, and the system's texts for errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "rom_builder.h"

namespace imgfsrom::test {

// The files a test puts in its directory and looks at afterwards; a failure
// throws, which fails the test.
void write_file(const std::filesystem::path& path, const Bytes& bytes);
Bytes read_file(const std::filesystem::path& path);
// Writes `bytes` at offset `at` of a new file through the tool's own file
// layer; the bytes before stay a hole, so that a file of gibibytes takes
// no room.
void write_file_at(const std::filesystem::path& path, const Bytes& bytes, std::uint64_t at);
// What a file holds, as text; empty where it cannot be read.
std::string read_text(const std::filesystem::path& path);

// One output of a commit that a run was cut short in: its target's name
// (beside the others in one directory), the old file and the new one, and
// whether the new one had taken the target's name.
struct CutOutput {
  std::string target;
  Bytes old_file;
  Bytes new_file;
  bool in_place;
};
// Lays out in `directory` what a commit of `outputs` leaves where a crash cut
// it short: each target holding its new file with the old one under the old
// file's mark, or still its old file with the new one under the partial
// mark; and beside each target the record of the commit, as the tool writes
// it, naming those files by their identities. A failure throws.
void lay_out_cut_commit(const std::filesystem::path& directory, const std::vector<CutOutput>& outputs);

// The system's text for `error`, as the tool reports it.
std::string system_text(int error);

}  // namespace imgfsrom::test
