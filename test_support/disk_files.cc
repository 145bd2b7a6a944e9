#include "disk_files.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "commit_record.h"
#include "digest.h"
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
  const auto file = open_output(system_file_system(), path.string(), &error_text);
  if (!file) throw std::runtime_error(file_error(path.string(), error_text));
  Writer writer(file->file(), path.string());
  if (!file->file().seek(at)) throw std::runtime_error(file_error(path.string(), file->file().error_text()));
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
  Place place;
  SystemError error;
  if (!system_file_system().locate((directory / std::filesystem::u8path(outputs.front().target)).u8string(), &place,
                                   &error)) {
    throw std::runtime_error(file_error(directory.u8string(), error.text));
  }
  const std::unique_ptr<Directory> held = std::move(place.directory);
  CommitRecord record;
  record.commit = 1;
  for (const CutOutput& output : outputs) {
    CommitEntry entry;
    entry.target = output.target;
    entry.temporary = made_name(output.target + PARTIAL_OUTPUT_MARK, 1);
    entry.backup = made_name(output.target + OLD_FILE_MARK, 1);
    const std::string& new_name = output.in_place ? entry.target : entry.temporary;
    const std::string& old_name = output.in_place ? entry.backup : entry.target;
    write_file(directory / std::filesystem::u8path(new_name), output.new_file);
    write_file(directory / std::filesystem::u8path(old_name), output.old_file);
    Digest digest;
    digest.add(output.new_file.data(), output.new_file.size());
    entry.new_size = output.new_file.size();
    entry.new_digest = digest.value();
    FileFacts old_facts;
    if (!held->facts_of(old_name, &old_facts))
      throw std::runtime_error(file_error(held->shown(old_name), held->error_text()));
    entry.old_size = old_facts.size;
    entry.old_modified = old_facts.modified;
    record.entries.push_back(entry);
  }
  std::string name;
  std::string line;
  if (!write_commit_record(*held, record, &name, &line)) throw std::runtime_error(line);
}

std::string system_text(int error) {
  return std::strerror(error);
}

}  // namespace imgfsrom::test
