#include "disk_files.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "commit_record.h"
#include "messages.h"
#include "platform.h"
#include "replacing_output.h"
#include "whole_file.h"

namespace imgfsrom::test {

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
  std::string error;
  if (!put_in_place(*file, path, &error)) throw std::runtime_error(error);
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

void lay_out_cut_commit(const std::filesystem::path& directory, const std::vector<CutOutput>& outputs) {
  std::vector<CommitEntry> entries;
  std::unique_ptr<Directory> held;
  for (const CutOutput& output : outputs) {
    CommitEntry entry;
    entry.target = output.target;
    entry.temporary = output.target + PARTIAL_OUTPUT_MARK + "cut000";
    entry.kept = output.target + OLD_FILE_MARK + "cut000";
    const std::string& new_name = output.in_place ? entry.target : entry.temporary;
    const std::string& old_name = output.in_place ? entry.kept : entry.target;
    write_file(directory / std::filesystem::u8path(new_name), output.new_file);
    write_file(directory / std::filesystem::u8path(old_name), output.old_file);
    std::string name;
    std::string error_text;
    held = system_file_system().directory_of((directory / std::filesystem::u8path(output.target)).u8string(), &name,
                                             &error_text);
    if (!held) throw std::runtime_error(file_error(directory.u8string(), error_text));
    entry.directory = held->reach();
    entry.directory_identity = held->identity();
    if (!held->identity_of(new_name, &entry.new_file) || !held->identity_of(old_name, &entry.old_file)) {
      throw std::runtime_error(file_error(held->shown(output.target), held->error_text()));
    }
    entries.push_back(entry);
  }
  const std::string record = write_commit_record(entries);
  for (const CutOutput& output : outputs) {
    const std::string name = commit_record_name(output.target, held->longest_name());
    if (!held->write_small_file(name, record))
      throw std::runtime_error(file_error(held->shown(name), held->error_text()));
  }
}

std::string system_text(int error) {
  return std::strerror(error);
}

}  // namespace imgfsrom::test
