// Files on the disk for the tests and the tools that make them: one whole
// file written through the tool's own file layer, and the files a test puts
// in place and looks at afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "byte_stream.h"
#include "rom_builder.h"

namespace imgfsrom::test {

// Makes `path` a new file, or replaces it whole, with what `produce` writes
// to the writer it is handed;
// false with the failing file's message in `*error` where a step failed.
bool write_whole_file(const std::filesystem::path& path, const std::function<void(Writer&)>& produce,
                      std::string* error);
bool write_whole_file(const std::filesystem::path& path, const Bytes& bytes, std::string* error);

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

// The system's text for `error`, as the tool reports it.
std::string system_text(int error);

}  // namespace imgfsrom::test
