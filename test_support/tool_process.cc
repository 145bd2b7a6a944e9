// What the process tests share on every system: their files, the scratch
// directories and the fixture split files.
#include "tool_process.h"

#include "byte_stream.h"
#include "platform.h"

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

void write_file_at(const std::filesystem::path& path, const Bytes& bytes, std::uint64_t at) {
  std::string error_text;
  const auto file = system_file_system().create(path.string(), &error_text);
  if (!file) throw std::runtime_error(file_error(path.string(), error_text));
  Writer writer(*file, path.string());
  if (!file->seek(at)) throw std::runtime_error(file_error(path.string(), file->error_text()));
  writer.write(bytes.data(), bytes.size());
  if (!writer.close()) throw std::runtime_error(writer.error());
  if (!file->commit()) throw std::runtime_error(file_error(path.string(), file->error_text()));
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.good()) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string system_text(int error) {
  return std::strerror(error);
}

std::string usage_text(const std::string& program_name) {
  return "RoverPC R5/Amoi E72/PhoneOne S108 ROM extractor/creator version 0.2b\n"
         "Made by Tarlisk. Contact: icq 274914381.\n\n"
         "Usage: " +
         program_name +
         " FileName -x|c\n"
         "where FileName -- ROM file name\n"
         "-x -- extract rom to imgfs_raw_data.bin and imgfs_removed_data_r5.bin\n"
         "-c -- create rom from imgfs_raw_data.bin and imgfs_removed_data_r5.bin\n\n"
         "Example1: " +
         program_name +
         " rom.img -x\n"
         "Example2: " +
         program_name + " rom.img -c\n";
}

std::vector<std::string> leftovers(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.find(PARTIAL_OUTPUT_MARK) != std::string::npos) names.push_back(name);
  }
  return names;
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
