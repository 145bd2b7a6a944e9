// A directory of its own for each process test, and what a run left in it.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace imgfsrom::test {

// A fresh directory for one test, removed with everything in it afterwards.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The names, in UTF-8 and in order, of what runs of the tool made in
// `directory` and did not remove: partial and old files, and the records of
// commits.
std::vector<std::string> leftovers(const std::filesystem::path& directory);
inline std::vector<std::string> leftovers(const ScratchDirectory& directory) {
  return leftovers(directory.path());
}

// The same files, by the output each was made for: `left[name]` for the
// target `name`.
std::map<std::string, std::string> left_by_target(const std::filesystem::path& directory);

}  // namespace imgfsrom::test
