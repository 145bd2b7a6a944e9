#include "whole_file.h"

#include <vector>

#include "messages.h"
#include "platform.h"
#include "replacing_output.h"

namespace imgfsrom::test {

bool put_in_place(Output& file, const std::filesystem::path& path, std::string* error) {
  std::vector<std::string> warnings;
  if (!commit_outputs({{&file, path.string()}}, error, &warnings)) return false;
  if (warnings.empty()) return true;
  *error = warnings.front();
  return false;
}

bool write_whole_file(const std::filesystem::path& path, const std::function<void(Writer&)>& produce,
                      std::string* error) {
  std::string error_text;
  const auto file = open_output(system_file_system(), path.string(), &error_text);
  if (!file) {
    *error = file_error(path.string(), error_text);
    return false;
  }
  Writer out(file->file(), path.string());
  produce(out);
  if (!out.close()) {
    *error = out.error();
    return false;
  }
  return put_in_place(*file, path, error);
}

bool write_whole_file(const std::filesystem::path& path, const Bytes& bytes, std::string* error) {
  return write_whole_file(
      path, [&](Writer& out) { out.write(bytes.data(), bytes.size()); }, error);
}

}  // namespace imgfsrom::test
