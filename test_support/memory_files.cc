#include "memory_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "commit_record.h"
#include "file_lock.h"

namespace imgfsrom::test {

MemoryFile::MemoryFile(Bytes bytes, MemoryFaults faults)
    : MemoryFile(std::make_shared<Bytes>(std::move(bytes)), faults, FileIdentity()) {}

MemoryFile::MemoryFile(std::shared_ptr<Bytes> bytes, MemoryFaults faults, FileIdentity identity, std::int64_t modified)
    : bytes_(std::move(bytes)),
      faults_(faults),
      identity_(identity),
      modified_(modified),
      size_at_open_(bytes_->size()) {
  if (faults_.shrink_to && *faults_.shrink_to < bytes_->size()) bytes_->resize(*faults_.shrink_to);
}

bool MemoryFile::read(std::uint8_t* buffer, std::size_t capacity, std::size_t* count) {
  const std::uint64_t left = position_ < bytes_->size() ? bytes_->size() - position_ : 0;
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, left));
  if (faults_.fail_reads_at && size > 0 && position_ + size > *faults_.fail_reads_at) return fail(INJECTED_FAILURE);
  // An empty file's data() may be null, which memcpy must not be given.
  if (size > 0) std::memcpy(buffer, bytes_->data() + position_, size);
  position_ += size;
  bytes_read_ += size;
  if (on_read) on_read(size);
  *count = size;
  return true;
}

bool MemoryFile::write(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return true;
  if (faults_.fail_writes_at && position_ + size > *faults_.fail_writes_at) return fail(INJECTED_FAILURE);
  if (bytes_->size() < position_ + size) bytes_->resize(position_ + size);
  std::memcpy(bytes_->data() + position_, data, size);
  position_ += size;
  return true;
}

bool MemoryFile::seek(std::uint64_t offset) {
  position_ = offset;
  return true;
}

bool MemoryFile::close() {
  return !faults_.fail_close || fail(INJECTED_FAILURE);
}

bool MemoryFile::facts(FileFacts* facts) const {
  *facts = {};
  facts->exists = true;
  facts->regular = identity_.known();
  facts->owned_by_user = true;
  facts->identity = identity_;
  facts->size = bytes_->size();
  facts->modified = modified_;
  return true;
}

std::unique_ptr<File> MemoryFile::read_again() {
  return std::make_unique<MemoryFile>(*bytes_);
}

void MemoryContents::put(const std::string& name, Bytes bytes) {
  Held held{std::make_shared<Bytes>(std::move(bytes)), new_number(), tick(), {}};
  held.facts.exists = true;
  held.facts.regular = true;
  held.facts.owned_by_user = true;
  names[name] = std::move(held);
}

void MemoryContents::edit(const std::string& name) {
  names[name].bytes->back() ^= 1;
  names[name].modified = tick();
}

bool MemoryDirectory::step(const std::string& kind, const std::string& from, const std::string& to) {
  MemoryContents& held = *contents_;
  ++held.steps;
  // The run is gone at once, before anything unwinds: nothing it holds
  // cleans up.
  if (held.cut_at && held.steps == *held.cut_at) {
    held.end_run();
    throw Cut();
  }
  if ((held.fail_at && held.steps == *held.fail_at) || (held.fail_too_at && held.steps == *held.fail_too_at) ||
      (held.refuses && held.refuses(kind, from, to))) {
    return fail(Failure::other);
  }
  return true;
}

bool MemoryDirectory::facts_of(const std::string& name, FileFacts* facts) {
  const auto held = contents_->names.find(name);
  *facts = {};
  if (held == contents_->names.end()) return true;
  *facts = held->second.facts;
  facts->identity = {1, held->second.number};
  facts->size = held->second.bytes->size();
  facts->modified = held->second.modified;
  facts->links = 0;
  for (const auto& [other, file] : contents_->names) facts->links += file.number == held->second.number;
  return true;
}

std::unique_ptr<File> MemoryDirectory::open_file(const std::string& name, FileFacts* facts) {
  if (!facts_of(name, facts) || !facts->exists) {
    fail(Failure::no_such_file);
    return nullptr;
  }
  const MemoryContents::Held& held = contents_->names[name];
  const MemoryFaults faults = contents_->faults_of ? contents_->faults_of(name) : MemoryFaults();
  return std::make_unique<MemoryFile>(std::make_shared<Bytes>(*held.bytes), faults, facts->identity, held.modified);
}

std::unique_ptr<File> MemoryDirectory::create_file(const std::string& name, NewFile) {
  if (contents_->names.count(name) != 0) {
    fail(Failure::exists);
    return nullptr;
  }
  if (!step("create", name, "")) return nullptr;
  contents_->put(name, {});
  const MemoryContents::Held& held = contents_->names[name];
  const MemoryFaults faults = contents_->faults_of ? contents_->faults_of(name) : MemoryFaults();
  auto file = std::make_unique<MemoryFile>(held.bytes, faults, FileIdentity{1, held.number}, held.modified);
  file->on_write_back = [contents = contents_](std::uint64_t offset, std::uint64_t size, bool wait) {
    contents->written_back.push_back(std::string(wait ? "wait " : "begin ") + std::to_string(offset) + " " +
                                     std::to_string(size));
  };
  return file;
}

bool MemoryDirectory::link(const std::string& from, const std::string& to) {
  if (gone()) return true;
  auto& names = contents_->names;
  if (!step("link", from, to)) return false;
  if (names.count(from) == 0) return fail(Failure::no_such_file);
  if (names.count(to) != 0) return fail(Failure::exists);
  names[to] = names[from];
  return true;
}

bool MemoryDirectory::rename(const std::string& from, const std::string& to, Renaming how) {
  if (gone()) return true;
  auto& names = contents_->names;
  if (!step("rename", from, to)) return false;
  if (names.count(from) == 0) return fail(Failure::no_such_file);
  const bool there = names.count(to) != 0;
  if (how == Renaming::not_replacing && there) return fail(Failure::exists);
  if (how == Renaming::exchanging) {
    if (!there) return fail(Failure::no_such_file);
    std::swap(names[from], names[to]);
    return true;
  }
  // Two names of one file: the rename changes nothing.
  if (there && names[to].number == names[from].number) return true;
  names[to] = names[from];
  names.erase(from);
  return true;
}

bool MemoryDirectory::remove(const std::string& name) {
  if (gone() || contents_->names.count(name) == 0) return true;
  if (!step("remove", name, "")) return false;
  contents_->names.erase(name);
  return true;
}

bool MemoryDirectory::names_starting_with(const std::string& prefix, std::vector<std::string>* found) {
  for (const auto& [name, held] : contents_->names) {
    if (name.compare(0, prefix.size(), prefix) == 0) found->push_back(name);
  }
  return true;
}

namespace {

// A lock file in memory: its bytes are what the contents' `locks` says.
class MemoryLockFile final : public LockFile {
 public:
  explicit MemoryLockFile(std::shared_ptr<MemoryContents> contents) : contents_(std::move(contents)) {}
  bool lock(std::uint64_t offset, bool exclusive, bool wait) override {
    return !contents_->locks || contents_->locks(offset, exclusive, wait, &error_, &holder_);
  }
  long holder() const override { return holder_; }
  bool still_named() override { return true; }
  void release(const std::vector<std::uint64_t>&) override {}
  const SystemError& error() const override { return error_; }

 private:
  std::shared_ptr<MemoryContents> contents_;
  SystemError error_;
  long holder_ = 0;
};

// The name of the target that `name` is a file of (the name itself, or
// what comes before a mark).
std::string target_of(const std::string& name) {
  for (const char* mark : {PARTIAL_OUTPUT_MARK, OLD_FILE_MARK}) {
    const std::size_t at = name.find(mark);
    if (at != std::string::npos) return name.substr(0, at);
  }
  return name;
}

bool has_mark(const std::string& name, const char* mark) {
  return name.find(mark) != std::string::npos;
}

}  // namespace

std::unique_ptr<LockFile> MemoryDirectory::open_lock_file(const std::string&, bool) {
  return std::make_unique<MemoryLockFile>(contents_);
}

std::string name_starting_with(const MemoryDirectory& directory, const std::string& start) {
  for (const auto& [name, held] : directory.contents().names) {
    if (name.compare(0, start.size(), start) == 0) return name;
  }
  return {};
}

MemoryFileSystem::MemoryFileSystem() {
  take_the_directory();
}

MemoryFileSystem::MemoryFileSystem(const MemoryFileSystem& other) : MemoryFileSystem() {
  *this = other;
}

MemoryFileSystem& MemoryFileSystem::operator=(const MemoryFileSystem& other) {
  if (this == &other) return *this;
  standard_streams = other.standard_streams;
  held_by_another_run = other.held_by_another_run;
  other_run_holder = other.other_run_holder;
  while_waiting = other.while_waiting;
  lock_calls = other.lock_calls;
  unlockable = other.unlockable;
  faults_ = other.faults_;
  bytes_read_ = other.bytes_read_;
  MemoryContents& contents = directory_.contents();
  contents.names.clear();
  for (const auto& [name, held] : other.directory_.contents().names) {
    contents.names[name] = held;
    contents.names[name].bytes = std::make_shared<Bytes>(*held.bytes);
  }
  contents.last_number = other.directory_.contents().last_number;
  contents.clock = other.directory_.contents().clock;
  return *this;
}

void MemoryFileSystem::take_the_directory() {
  MemoryContents& contents = directory_.contents();
  contents.faults_of = [this](const std::string& name) { return faults_[target_of(name)]; };
  contents.refuses = [this](const std::string& step, const std::string& from, const std::string& to) {
    if (step == "rename") {
      const MemoryFaults& faults = faults_[to];
      return (has_mark(from, PARTIAL_OUTPUT_MARK) && faults.fail_commit) ||
             (has_mark(from, OLD_FILE_MARK) && faults.fail_revert);
    }
    if (step != "remove") return false;
    const MemoryFaults& faults = faults_[target_of(from)];
    if (has_mark(from, OLD_FILE_MARK)) return faults.fail_settle;
    if (has_mark(from, PARTIAL_OUTPUT_MARK)) return faults.fail_discard;
    return faults.fail_revert && target_of(from) == from;
  };
  contents.locks = [this](std::uint64_t offset, bool exclusive, bool wait, SystemError* error, long* holder) {
    ++lock_calls;
    if (!unlockable.empty()) {
      *error = {Failure::no_locks, unlockable};
      return false;
    }
    for (const auto& [path, written] : held_by_another_run) {
      if (path.find('/') != std::string::npos || lock_byte_of(path) != offset || !(written || exclusive)) continue;
      if (!wait) {
        *error = {Failure::held, std::strerror(EAGAIN)};
        *holder = other_run_holder;
        return false;
      }
      if (while_waiting) while_waiting(*this);
      held_by_another_run.clear();
      break;
    }
    return true;
  };
}

void MemoryFileSystem::put(const std::string& name, Bytes bytes) {
  directory_.contents().put(name, std::move(bytes));
}

const Bytes* MemoryFileSystem::find(const std::string& name) const {
  const auto& names = directory_.contents().names;
  const auto held = names.find(name);
  return held == names.end() ? nullptr : held->second.bytes.get();
}

Bytes MemoryFileSystem::bytes_of(const std::string& name) const {
  const Bytes* bytes = find(name);
  return bytes ? *bytes : Bytes();
}

std::uint64_t MemoryFileSystem::bytes_read(const std::string& name) const {
  const auto counted = bytes_read_.find(name);
  return counted == bytes_read_.end() ? 0 : counted->second;
}

std::string MemoryFileSystem::left_name(const std::string& target, const char* mark) const {
  return name_starting_with(directory_, target + mark);
}

StandardStreams MemoryFileSystem::standard_streams_of(const std::string& path) {
  const auto streams = standard_streams.find(path);
  if (streams == standard_streams.end() || find(path) == nullptr) return {};
  return streams->second;
}

bool MemoryFileSystem::locate(const std::string& path, Place* place, SystemError* error) {
  if (path.empty() || path.find('/') != std::string::npos) {
    *error = {Failure::no_such_file, std::strerror(ENOENT)};
    return false;
  }
  place->directory = directory_.handle();
  place->name = path;
  return true;
}

std::unique_ptr<File> MemoryFileSystem::open_for_reading(const std::string& path, std::uint64_t* size,
                                                         SystemError* error) {
  FileFacts facts;
  auto file = find(path) == nullptr ? nullptr : directory_.open_file(path, &facts);
  if (!file) {
    *error = {Failure::no_such_file, std::strerror(ENOENT)};
    return nullptr;
  }
  // The count is made here: a reader that reads ahead calls on_read from its
  // worker thread, while another file may be opened.
  static_cast<MemoryFile&>(*file).on_read = [counted = &bytes_read_[path]](std::uint64_t count) { *counted += count; };
  *size = facts.size;
  if (faults_[path].as_pipe) {
    *size = UNKNOWN_SIZE;
    auto pipe = std::make_unique<MemoryFile>(bytes_of(path), faults_[path]);
    pipe->on_read = static_cast<MemoryFile&>(*file).on_read;
    return pipe;
  }
  return file;
}

std::unique_ptr<File> MemoryFileSystem::open_for_writing(const std::string& path, SystemError* error) {
  FileFacts facts;
  auto file = find(path) == nullptr ? nullptr : directory_.open_file(path, &facts);
  if (!file) *error = {Failure::no_such_file, std::strerror(ENOENT)};
  return file;
}

}  // namespace imgfsrom::test
