#include "disk_files.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "platform.h"

namespace imgfsrom::test {

bool write_whole_file(const std::filesystem::path& path, const std::function<void(Writer&)>& produce,
                      std::string* error) {
  std::string error_text;
  const auto file = system_file_system().create(path.string(), &error_text);
  if (!file) {
    *error = file_error(path.string(), error_text);
    return false;
  }
  Writer out(*file, path.string());
  produce(out);
  if (!out.close()) {
    *error = out.error();
    return false;
  }
  // The old file, kept aside by the commit, goes for good.
  if (!file->commit() || !file->settle()) {
    *error = file_error(path.string(), file->error_text());
    return false;
  }
  return true;
}

bool write_whole_file(const std::filesystem::path& path, const Bytes& bytes, std::string* error) {
  return write_whole_file(
      path, [&](Writer& out) { out.write(bytes.data(), bytes.size()); }, error);
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::string error;
  if (!write_whole_file(path, bytes, &error)) throw std::runtime_error(error);
}

void write_file_at(const std::filesystem::path& path, const Bytes& bytes, std::uint64_t at) {
  std::string error_text;
  const auto file = system_file_system().create(path.string(), &error_text);
  if (!file) throw std::runtime_error(file_error(path.string(), error_text));
  Writer writer(*file, path.string());
  if (!file->seek(at)) throw std::runtime_error(file_error(path.string(), file->error_text()));
  writer.write(bytes.data(), bytes.size());
  if (!writer.close()) throw std::runtime_error(writer.error());
  if (!file->commit() || !file->settle()) throw std::runtime_error(file_error(path.string(), file->error_text()));
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.good()) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string system_text(int error) {
  return std::strerror(error);
}

}  // namespace imgfsrom::test
