// What the process tests share on every system: their files, the scratch
// directories and the fixture split files.
#include "tool_process.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace imgfsrom::test {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out.good()) throw std::runtime_error("cannot write " + path.string());
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.good()) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string system_text(int error) {
  return std::strerror(error);
}

void extract_split_files(const ScratchDirectory& directory, const Bytes& rom) {
  const std::filesystem::path source = directory / "source.img";
  write_file(source, rom);
  const ProcessResult result = run_tool(directory.path(), {"source.img", "-x"});
  if (result.exit_status != 0) throw std::runtime_error("extraction failed: " + result.out + result.err);
  std::filesystem::remove(source);
}

ScratchDirectory::ScratchDirectory() {
  static std::atomic<int> counter{0};
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    path_ = base / ("imgfsrom-test-" + std::to_string(current_process_id()) + "-" + std::to_string(counter++));
    if (std::filesystem::create_directory(path_)) break;
  }
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace imgfsrom::test
