#include "scratch_directory.h"

#include <algorithm>
#include <atomic>
#include <system_error>

#include "commit_record.h"
#include "file_lock.h"
#include "platform.h"
#include "tool_process.h"

namespace imgfsrom::test {

std::vector<std::string> leftovers(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().u8string();
    for (const char* mark : {PARTIAL_OUTPUT_MARK, OLD_FILE_MARK, COMMIT_RECORD_MARK, LOCK_FILE_NAME}) {
      if (name.find(mark) != std::string::npos) {
        names.push_back(name);
        break;
      }
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, std::string> left_by_target(const std::filesystem::path& directory) {
  std::map<std::string, std::string> left;
  for (const std::string& name : leftovers(directory)) {
    // A commit's record holds no file of the target's.
    const std::size_t mark = std::min(name.find(PARTIAL_OUTPUT_MARK), name.find(OLD_FILE_MARK));
    if (mark != std::string::npos) left[name.substr(0, mark)] = name;
  }
  return left;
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
