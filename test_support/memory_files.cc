#include "memory_files.h"
#include "messages.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace imgfsrom::test {

MemoryFile::MemoryFile(Bytes bytes, MemoryFaults faults)
    : bytes_(std::move(bytes)), faults_(faults), size_at_open_(bytes_.size()) {
  if (faults_.shrink_to && *faults_.shrink_to < bytes_.size()) bytes_.resize(*faults_.shrink_to);
}

bool MemoryFile::read(std::uint8_t* buffer, std::size_t capacity, std::size_t* count) {
  const std::uint64_t left = position_ < bytes_.size() ? bytes_.size() - position_ : 0;
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, left));
  if (faults_.fail_reads_at && size > 0 && position_ + size > *faults_.fail_reads_at) return fail(INJECTED_FAILURE);
  if (size == 0 && capacity > 0 && position_ < size_at_open_) return fail(shrank_text(size_at_open_, position_));
  // An empty file's bytes_.data() may be null, which memcpy must not be given.
  if (size > 0) std::memcpy(buffer, bytes_.data() + position_, size);
  position_ += size;
  bytes_read_ += size;
  if (on_read) on_read(size);
  *count = size;
  return true;
}

bool MemoryFile::write(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return true;
  if (faults_.fail_writes_at && position_ + size > *faults_.fail_writes_at) return fail(INJECTED_FAILURE);
  if (bytes_.size() < position_ + size) bytes_.resize(position_ + size);
  std::memcpy(bytes_.data() + position_, data, size);
  position_ += size;
  return true;
}

bool MemoryFile::seek(std::uint64_t offset) {
  position_ = offset;
  return true;
}

bool MemoryFile::commit() {
  if (faults_.fail_commit || (on_commit && !on_commit(bytes_))) return fail(INJECTED_FAILURE);
  return true;
}

bool MemoryFile::revert() {
  if (faults_.fail_revert || (on_revert && !on_revert())) return fail(INJECTED_FAILURE);
  return true;
}

bool MemoryFile::close() {
  if (faults_.fail_close) return fail(INJECTED_FAILURE);
  whole_ = true;
  return true;
}

bool MemoryFile::drop_old_file() {
  if (!faults_.fail_settle) return true;
  kept_ = left_name(target);
  return fail(INJECTED_FAILURE);
}

bool MemoryFile::discard() {
  if (!faults_.fail_discard) return true;
  left_ = {left_name(target), whole_};
  return fail(INJECTED_FAILURE);
}

void MemoryFileSystem::put(const std::string& name, Bytes bytes) {
  files_[name] = std::move(bytes);
  identities_[name] = ++last_identity_;
}

bool MemoryFileSystem::still_named(const File& file, const std::string& path) {
  const auto* opened = dynamic_cast<const MemoryFile*>(&file);
  const auto identity = identities_.find(path);
  return opened == nullptr ||
         (find(path) != nullptr && identity != identities_.end() && identity->second == opened->identity);
}

const Bytes* MemoryFileSystem::find(const std::string& name) const {
  const auto file = files_.find(name);
  return file == files_.end() ? nullptr : &file->second;
}

Bytes MemoryFileSystem::bytes_of(const std::string& name) const {
  const Bytes* bytes = find(name);
  return bytes ? *bytes : Bytes();
}

std::uint64_t MemoryFileSystem::bytes_read(const std::string& name) const {
  const auto counted = bytes_read_.find(name);
  return counted == bytes_read_.end() ? 0 : counted->second;
}

StandardStreams MemoryFileSystem::standard_streams_of(const std::string& path) {
  const auto streams = standard_streams.find(path);
  if (streams == standard_streams.end() || find(path) == nullptr) return {};
  return streams->second;
}

std::unique_ptr<File> MemoryFileSystem::open_for_reading(const std::string& path, std::uint64_t* size,
                                                         OpenFailure* failure) {
  const Bytes* bytes = find(path);
  if (bytes == nullptr) {
    failure->text = std::strerror(ENOENT);
    failure->no_such_file = true;
    return nullptr;
  }
  auto file = std::make_unique<MemoryFile>(*bytes, faults_[path]);
  // The count is made here: a reader that reads ahead calls on_read from its
  // worker thread, while another file may be opened.
  file->on_read = [counted = &bytes_read_[path]](std::uint64_t count) { *counted += count; };
  file->identity = identities_[path];
  *size = bytes->size();
  return file;
}

std::unique_ptr<OutputFile> MemoryFileSystem::create(const std::string& path, std::string*) {
  auto file = std::make_unique<MemoryFile>(Bytes(), faults_[path]);
  file->target = path;
  // What the target held before, kept aside until the output is settled.
  auto old = std::make_shared<std::optional<Bytes>>();
  auto old_identity = std::make_shared<std::uint64_t>(0);
  file->on_commit = [this, path, old, old_identity](const Bytes& bytes) {
    if (const Bytes* existing = find(path)) *old = *existing;
    *old_identity = identities_[path];
    put(path, bytes);
    return true;
  };
  file->on_revert = [this, path, old, old_identity] {
    if (*old) {
      files_[path] = **old;
      identities_[path] = *old_identity;
    } else {
      files_.erase(path);
    }
    return true;
  };
  return file;
}

namespace {

class MemoryLock final : public FileLock {};

}  // namespace

std::unique_ptr<FileLock> MemoryFileSystem::lock_files(const std::vector<LockedPath>& paths, bool wait,
                                                       LockReport* report) {
  ++lock_calls;
  for (const LockedPath& locked : paths) {
    const auto held = held_by_another_run.find(locked.path);
    if (held == held_by_another_run.end() || !(held->second || locked.written)) continue;
    if (!wait) {
      const std::size_t slash = locked.path.rfind('/');
      report->held_file = slash == std::string::npos ? locked.path : locked.path.substr(slash + 1);
      report->lock_file =
          (slash == std::string::npos ? std::string(".") : locked.path.substr(0, slash)) + "/" + LOCK_FILE_NAME;
      report->holder = other_run_holder;
      return nullptr;
    }
    if (while_waiting) while_waiting(*this);
    held_by_another_run.clear();
    break;
  }
  report->unlockable = unlockable;
  return std::make_unique<MemoryLock>();
}

}  // namespace imgfsrom::test
