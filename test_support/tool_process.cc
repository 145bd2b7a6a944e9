// What running the tool takes on every system: the fixture split files.
#include "tool_process.h"

#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "disk_files.h"
#include "file_lock.h"
#include "rom_layout.h"

namespace imgfsrom::test {

namespace {

std::mutex taken_mutex;
std::set<std::filesystem::path> taken;  // the names that runs have now

}  // namespace

StreamFiles::StreamFiles(const std::filesystem::path& directory) {
  const std::lock_guard<std::mutex> hold(taken_mutex);
  for (unsigned other = 0;; ++other) {
    const std::string suffix = other == 0 ? "" : "-" + std::to_string(other);
    std::filesystem::path out = directory;
    out += ".stdout" + suffix;
    if (taken.count(out) > 0) continue;
    out_ = out;
    err_ = directory;
    err_ += ".stderr" + suffix;
    taken.insert(out_);
    return;
  }
}

StreamFiles::~StreamFiles() {
  const std::lock_guard<std::mutex> hold(taken_mutex);
  taken.erase(out_);
}

void extract_split_files(const ScratchDirectory& directory, const Bytes& rom) {
  const std::filesystem::path source = directory / "source.img";
  write_file(source, rom);
  const ProcessResult result = run_tool(directory.path(), {"source.img", "-x"});
  if (result.exit_status != EXIT_OK) throw std::runtime_error("extraction failed: " + result.out + result.err);
  std::filesystem::remove(source);
  // The run is over, and the directory is left as if the split files had
  // been put there.
  std::filesystem::remove(directory / LOCK_FILE_NAME);
}

std::pair<Bytes, Bytes> small_split_files_in(const ScratchDirectory& directory) {
  extract_split_files(directory, build_rom(small_plain_shape()));
  return {read_file(directory / RAW_DATA_FILE_NAME), read_file(directory / REMOVED_DATA_FILE_NAME)};
}

}  // namespace imgfsrom::test
