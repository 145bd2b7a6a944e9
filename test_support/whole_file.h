// One whole file written through the tool's own file layer, as the tool
// writes its outputs: for the tools that make ROMs and inputs (the sample
// ROM, the benchmark's files, the fuzzers' seeds) and for the tests' files.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "byte_stream.h"
#include "replacing_output.h"
#include "rom_builder.h"

namespace imgfsrom::test {

// Makes `path` a new file, or replaces it whole, with what `produce` writes
// to the writer it is handed;
// false with the failing file's message in `*error` where a step failed.
bool write_whole_file(const std::filesystem::path& path, const std::function<void(Writer&)>& produce,
                      std::string* error);
bool write_whole_file(const std::filesystem::path& path, const Bytes& bytes, std::string* error);

// Puts `file`, written and closed, in the place of `path` whole, as the tool
// puts an output; false with the message in `*error`, a warning included.
bool put_in_place(Output& file, const std::filesystem::path& path, std::string* error);

}  // namespace imgfsrom::test
