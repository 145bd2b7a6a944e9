#include "modes.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commit_record.h"
#include "file_lock.h"
#include "messages.h"
#include "progress.h"
#include "replacing_output.h"
#include "rom_layout.h"
#include "status.h"

namespace imgfsrom {
namespace {

// Where a rebuild looks for the split files, said when one is not there.
constexpr const char* SPLIT_FILES_HINT =
    "imgfsrom ROM -c reads imgfs_raw_data.bin and imgfs_removed_data_r5.bin from the current directory, where "
    "imgfsrom ROM -x writes them";

// Prints the line of a failure that its step has not said itself.
void report(const Status& status, const Console& console) {
  if (!status.is_ok() && !status.error().empty()) console.err << status.error() << "\n";
}

// The bytes of the trailer marker as the lines show them: "FF FF FB FF".
std::string marker_text() {
  std::string text;
  for (const std::uint8_t byte : TRAILER_MARKER) {
    if (!text.empty()) text += ' ';
    text += hex_offset(byte).substr(6);
  }
  return text;
}

// Refuses a ROM path that is one of the split files (one mode would replace
// its own input) and split files that are one file (an extraction would
// lose one of them, a rebuild read one file for both).
Status refuse_overlapping_paths(FileSystem& files, const std::string& rom_path) {
  for (const char* split_file : {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}) {
    if (files.same_file(rom_path, split_file)) {
      return Status::file_failure(file_error(
          rom_path, std::string("is the same file as ") + split_file + "; a run never replaces a file that it reads"));
    }
  }
  if (files.same_file(RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME)) {
    return Status::file_failure(file_error(
        REMOVED_DATA_FILE_NAME,
        std::string("is the same file as ") + RAW_DATA_FILE_NAME + "; the two split files must be two files"));
  }
  return Status::ok();
}

// A file that a run reads or writes: whether it writes it, what a refusal
// of it as a standard stream says the run will not do with it (none for a
// file that the run only looks beside), and where it is, located once when
// the run starts: the lock, the recovery and the checks that an input is
// still the one its name names all take that place. A file that has none (a
// pipe, a device, a directory that cannot be opened) needs no lock and has
// no record beside it; it fails later where it cannot be opened, with its
// own line.
struct FileRole {
  std::string path;
  bool written;
  const char* refusal;
};

struct RunFile {
  FileRole role;
  Place place;
  const std::string& path() const { return role.path; }
};

// A run of a mode: where it finds its files and prints its lines, the
// buffers it is given, and its files.
struct ModeRun {
  FileSystem& files;
  const Console& console;
  std::size_t buffer_size;
  std::string rom_path;
  std::vector<RunFile> run_files;

  RunFile& file(const std::string& path) {
    for (RunFile& file : run_files) {
      if (file.path() == path) return file;
    }
    return run_files.front();
  }
};

constexpr const char* READING_THE_ROM = "refusing to read the ROM from there";
constexpr const char* WRITING_THE_ROM = "refusing to write the ROM there";
constexpr const char* READING_A_SPLIT_FILE = "refusing to read it";
constexpr const char* REPLACING_A_SPLIT_FILE = "refusing to replace it";

// Refuses a run whose standard output or standard error goes to one of its
// own files: its lines would be added to a file that it reads (and read
// back as its bytes, or make the ROM that a listing only looks at grow), or
// land in the ROM it writes, or in a split file that it replaces (and be
// lost with the old file, or, where the run fails, spoil it). This comes
// before the mode line, so that not one byte goes to that file: the refusal
// is said on the other stream, and where that one goes to a file of the run
// too, only the status says it.
Status refuse_standard_streams(FileSystem& files, const std::vector<RunFile>& run_files, const Console& console) {
  const RunFile* output = nullptr;  // the first file that standard output goes to
  const RunFile* error = nullptr;   // and standard error
  for (const RunFile& file : run_files) {
    if (file.role.refusal == nullptr) continue;
    const StandardStreams streams = files.standard_streams_of(file.path());
    if (streams.output && output == nullptr) output = &file;
    if (streams.error && error == nullptr) error = &file;
  }
  if (output == nullptr && error == nullptr) return Status::ok();
  if (error == nullptr) {
    console.err << file_error(output->path(), std::string("is the standard output, where the progress lines go; ") +
                                                  output->role.refusal)
                << "\n";
  } else if (output == nullptr) {
    console.out << file_error(error->path(),
                              std::string("is the standard error, where the warnings go; ") + error->role.refusal)
                << "\n";
  }
  return Status::failure_said();
}

// A file that the run reads, whole: reads end at the size it had when it
// was opened, and a file that ends before that has shrunk while it was read,
// which is a failure.
class InputFile final : public File {
 public:
  // What it reads counts in `progress`, where there is one.
  InputFile(std::unique_ptr<File> file, std::uint64_t size, Progress* progress)
      : file_(std::move(file)), size_(size), progress_(progress) {}

  bool read(std::uint8_t* buffer, std::size_t capacity, std::size_t* count) override {
    if (!file_->read(buffer, capacity, count)) return fail(file_->error_text());
    position_ += *count;
    if (progress_ != nullptr) progress_->add(*count);
    if (*count == 0 && capacity > 0 && size_ != UNKNOWN_SIZE && position_ < size_) {
      return fail(shrank_text(size_, position_));
    }
    return true;
  }
  bool write(const std::uint8_t*, std::size_t) override { return fail("the file is open for reading"); }
  bool seek(std::uint64_t offset) override {
    if (!file_->seek(offset)) return fail(file_->error_text());
    position_ = offset;
    return true;
  }
  bool close() override { return file_->close() || fail(file_->error_text()); }
  std::string error_text() const override { return error_text_; }
  bool facts(FileFacts* facts) const override { return file_->facts(facts); }

 private:
  bool fail(std::string text) {
    error_text_ = std::move(text);
    return false;
  }
  std::unique_ptr<File> file_;
  std::uint64_t size_;
  Progress* progress_;
  std::uint64_t position_ = 0;
  std::string error_text_;
};

struct Input {
  std::unique_ptr<File> file;
  std::uint64_t size = 0;
  // Its name holds no file, but the record of a commit that a run cut short
  // stands beside it: it is opened once that commit is finished or undone.
  bool after_recovery = false;
};

// Whether a record of a commit that a run cut short may stand beside
// `file`: a name in its directory with the record's mark does.
bool record_stands_beside(const RunFile& file) {
  std::vector<std::string> names;
  if (!file.place.directory || !file.place.directory->names_starting_with("", &names)) return false;
  for (const std::string& held : names) {
    if (held.find(COMMIT_RECORD_MARK) != std::string::npos) return true;
  }
  return false;
}

// Opens `path` for reading; `hint` follows the failure's line where no file
// has that name. Where `until_recovered`, a file that is missing only because
// a run was cut short while its name held no file is left for after the
// recovery (Input::after_recovery).
Status open_input(ModeRun& run, const std::string& path, Input* input, const char* hint = nullptr,
                  bool until_recovered = false) {
  SystemError error;
  std::unique_ptr<File> file = run.files.open_for_reading(path, &input->size, &error);
  input->after_recovery = false;
  if (file) {
    input->file = std::make_unique<InputFile>(std::move(file), input->size, run.console.progress);
    return Status::ok();
  }
  const bool missing = error.kind == Failure::no_such_file;
  if (until_recovered && missing && record_stands_beside(run.file(path))) {
    input->after_recovery = true;
    return Status::ok();
  }
  std::string line = file_error(path, reason_text(error));
  if (hint != nullptr && missing) line += std::string("\n") + hint;
  return Status::file_failure(std::move(line));
}

}  // namespace

// An identity that cannot be read (a file system that answers ESTALE for a
// file renamed away) is none that is known to be the same: the caller then
// opens the name again.
bool still_at(const File& file, const Place& place) {
  FileFacts held;
  if (!file.facts(&held)) return false;
  if (!held.regular) return true;
  FileFacts named;
  return place.directory && place.directory->facts_of(place.name, &named) && named.exists &&
         named.identity == held.identity;
}

namespace {

// The run's files as its lock takes them: each that has a place, written or
// only read as the run does with it.
std::vector<LockedPlace> locked_places(const ModeRun& run) {
  std::vector<LockedPlace> locked;
  for (const RunFile& file : run.run_files) {
    if (file.place.directory) locked.push_back({file.place.directory.get(), file.place.name, file.role.written});
  }
  return locked;
}

// Takes the lock of the `files` that a run reads and writes: a file that
// one run writes, no other run reads or writes meanwhile, while runs that
// only read a file do not wait for each other. A run that has to wait says
// for which file, in which lock file and, where the system tells, for which
// process. A directory where no lock can be taken is said too, and the run
// goes on there unlocked, and *all_locked is false.
std::unique_ptr<FileLock> lock_run_files(ModeRun& run, bool* all_locked) {
  const Console& console = run.console;
  const std::vector<LockedPlace> locked = locked_places(run);
  LockReport report;
  std::unique_ptr<FileLock> lock = lock_places(run.files, locked, false, &report);
  if (!lock) {
    const std::string holder = report.holder > 0 ? "process " + std::to_string(report.holder) : "it";
    // One write, so that the line stands whole beside another run's lines
    // where both go to one file.
    const std::string line = "Waiting for another run of imgfsrom to finish with these files (" + holder + " holds " +
                             printable_name(report.held_file) + " in " + printable_name(report.lock_file) + ") ...\n";
    console.err << line;
    console.err.flush();
    // Only the lock that is taken in the end says where there is none.
    report = LockReport();
    const auto began = std::chrono::steady_clock::now();
    lock = lock_places(run.files, locked, true, &report);
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    if (waited.count() >= 1) console.err << waited_line(static_cast<std::uint64_t>(waited.count()));
  }
  *all_locked = report.unlockable.empty();
  for (const LockReport::Unlockable& unlockable : report.unlockable) {
    console.err << "Warning: "
                << file_error(unlockable.directory, "no lock can be taken here (" + unlockable.reason +
                                                        "); another run of imgfsrom could write these files at the "
                                                        "same time")
                << "\n";
  }
  return lock;
}

// Starts showing how far the run is, where it is shown: the sum of `sizes`,
// which are read, or the bytes alone where one of them is not known.
void start_progress(const Console& console, std::initializer_list<std::uint64_t> sizes) {
  if (console.progress == nullptr) return;
  std::uint64_t total = 0;
  for (const std::uint64_t size : sizes)
    total = size == UNKNOWN_SIZE || total == UNKNOWN_SIZE ? UNKNOWN_SIZE : total + size;
  console.progress->start(total);
}

// An input and the name it was opened by.
struct NamedInput {
  const std::string* path;
  Input* input;
};

// The places of `files`, each directory once, so that the records of a
// commit in it are found once; a file that the run only reads is so marked
// where `only_read` (a recovery that changes what it finds).
std::vector<RunPlace> places_of(const std::vector<const RunFile*>& files, bool only_read) {
  std::vector<RunPlace> places;
  for (const RunFile* file : files) {
    Directory* in = file->place.directory.get();
    if (in == nullptr) continue;
    for (const RunPlace& place : places) {
      if (place.directory->identity() == in->identity()) in = place.directory;
    }
    places.push_back({in, file->place.name, only_read && !file->role.written});
  }
  return places;
}

std::vector<const RunFile*> all_of(const ModeRun& run) {
  std::vector<const RunFile*> files;
  for (const RunFile& file : run.run_files) files.push_back(&file);
  return files;
}

// Before a run reads or writes its files: finishes or undoes the commit of
// a run that was cut short while it put files in place (kill -9, a power
// cut), where its record stands beside one of them, and, where this run
// holds the lock (`locked`), removes the unfinished new files that runs cut
// short left beside the ones it writes, saying each on standard error. A
// listing (RecoveryMode::say) only says what it finds, and `in_progress`
// whether another run is making a commit that it finds.
Status recover_cut_commits(ModeRun& run, RecoveryMode mode, bool locked,
                           const std::function<bool()>& in_progress = {}) {
  const bool change = mode == RecoveryMode::change;
  const std::vector<RunPlace> places = places_of(all_of(run), change);
  const Recovery recovery = recover_commits(places, mode, in_progress);
  for (const std::string& line : recovery.warnings) run.console.err << "Warning: " << line << "\n";
  for (const std::string& line : recovery.lines) run.console.err << (change ? "" : "Warning: ") << line << "\n";
  if (!recovery.error.empty()) return Status::file_failure(recovery.error);
  if (!change || !locked) return Status::ok();
  for (const RunFile& file : run.run_files) {
    if (!file.role.written || !file.place.directory) continue;
    for (const std::string& line : remove_left_partial_files(*file.place.directory, file.place.name)) {
      run.console.err << line << "\n";
    }
  }
  return Status::ok();
}

// Takes the lock of the run's files once the `inputs` are open, finishes or
// undoes what a run cut short left beside them, and then reads each input
// from the file that its name names. While this run waited, the run that
// held the lock may have replaced them: an extraction puts its two split
// files in place one after the other, so a rebuild that opened one of them
// before that and the other after would read the halves of two ROMs; a
// rebuild may have replaced the ROM that an extraction opened. A file
// replaced by a rename stays whole for whoever holds it open, but it is no
// longer what its name names. Under the lock no other run replaces them, so
// an input whose place holds another file now is opened again by its name,
// and the inputs are then one run's.
Status lock_and_settle_inputs(ModeRun& run, const std::vector<NamedInput>& inputs, const char* hint,
                              std::unique_ptr<FileLock>* lock) {
  bool all_locked = false;
  *lock = lock_run_files(run, &all_locked);
  const Status recovered = recover_cut_commits(run, RecoveryMode::change, all_locked);
  if (!recovered.is_ok()) return recovered;
  for (const NamedInput& named : inputs) {
    if (named.input->file && still_at(*named.input->file, run.file(*named.path).place)) continue;
    named.input->file.reset();
    const Status status = open_input(run, *named.path, named.input, hint);
    if (!status.is_ok()) return status;
  }
  return Status::ok();
}

// Once a rebuild has read its split files: whether each is still the file
// that its name holds, and no commit of another user's stands beside them.
// Where another user's files are read from a directory with the sticky bit,
// whose lock is each user's own, a run of theirs may have put new split
// files in place meanwhile; the ROM would then be made of two extractions.
Status inputs_still_in_place(ModeRun& run, const std::vector<NamedInput>& inputs) {
  std::vector<const RunFile*> read;
  for (const NamedInput& named : inputs) {
    const RunFile& file = run.file(*named.path);
    if (!still_at(*named.input->file, file.place)) {
      return Status::file_failure(file_error(
          *named.path, "was replaced while the ROM was rebuilt from it: the ROM could be of two extractions"));
    }
    read.push_back(&file);
  }
  const Recovery recovery = recover_commits(places_of(read, true), RecoveryMode::say);
  return recovery.error.empty() ? Status::ok() : Status::file_failure(recovery.error);
}

Status create_output(FileSystem& files, const std::string& path, std::unique_ptr<Output>* output) {
  std::string error_text;
  *output = open_output(files, path, &error_text);
  return *output ? Status::ok() : Status::file_failure(file_error(path, error_text));
}

// The progress lines are all out before any file is put in place, so that a
// run whose lines cannot be written replaces nothing.
Status progress_lines_written(const Console& console) {
  console.out.flush();
  if (console.out) return Status::ok();
  return Status::file_failure("standard output: the progress lines could not be written; no file was replaced");
}

// What a mode that writes does last: closes the three files in the order
// ROM, raw data, removed data, sees the progress lines out, and puts the
// whole outputs in their targets' places, all or none.
template <typename Rom, typename Raw, typename Removed>
Status close_and_commit(Rom& rom, Raw& raw, Removed& removed, const std::vector<NamedOutput>& outputs,
                        const Console& console) {
  // Closing an output gets its bytes onto the disk.
  if (console.progress != nullptr) console.progress->syncing();
  rom.close();
  raw.close();
  removed.close();
  Status status = first_failure(rom, raw, removed);
  if (!status.is_ok()) return status;
  status = progress_lines_written(console);
  if (!status.is_ok()) return status;
  std::string error;
  std::vector<std::string> warnings;
  const bool committed = commit_outputs(outputs, &error, &warnings);
  // The run's last lines stand alone.
  if (console.progress != nullptr) console.progress->stop();
  if (!committed) return Status::file_failure(error);
  for (const std::string& warning : warnings) console.err << "Warning: " << warning << "\n";
  return Status::ok();
}

// A step that failed leaves no new file: each output not put in place is
// removed, and one that stays is named, with what it holds, after the
// failure's own lines.
Status discard_on_failure(Status status, const std::vector<NamedOutput>& outputs) {
  if (status.is_ok()) return status;
  std::string error = status.error();
  for (const std::string& line : discard_outputs(outputs)) error += (error.empty() ? "" : "\n") + line;
  return error.empty() ? status : Status::file_failure(std::move(error));
}

// An output that keeps nothing: what it is given goes to `sink`, if any, and
// the writer counts it.
class DiscardingFile final : public File {
 public:
  using Sink = std::function<void(const std::uint8_t* data, std::size_t size)>;
  explicit DiscardingFile(Sink sink = {}) : sink_(std::move(sink)) {}

  bool read(std::uint8_t*, std::size_t, std::size_t*) override { return false; }
  bool write(const std::uint8_t* data, std::size_t size) override {
    if (sink_) sink_(data, size);
    return true;
  }
  bool seek(std::uint64_t) override { return false; }
  bool close() override { return true; }
  std::string error_text() const override { return "this output keeps nothing"; }

 private:
  Sink sink_;
};

// The signature scan with its lines. An archive of a ROM, which the scan
// cannot see into, is said after the fatal line.
Status scan_for_signature(Reader& rom, const std::string& rom_path, std::uint64_t rom_size, Writer& removed,
                          const Console& console, ImgfsSignature* signature) {
  console.out << "Searching for imgfs signature ...\n";
  const std::size_t first_bytes = rom.fill(ARCHIVE_MAGIC_SIZE);
  const char* const archive = archive_kind(rom.data(), first_bytes);
  const Status status = find_imgfs_signature(rom, removed, rom_size, signature);
  if (signature->found) {
    console.out << "Imgfs found at " << hex_offset(signature->offset) << ". Compression type " << signature->compression
                << "\n";
  }
  if (!status.is_ok() || signature->found) return status;
  console.out << "Fatal error: imgfs signature was not found!\n";
  if (archive == nullptr) return Status::failure_said();
  return Status::file_failure(file_error(rom_path, std::string("this is ") +
                                                       (std::string(archive) == "xz" ? "an " : "a ") + archive +
                                                       " archive; take the ROM image out of it first"));
}

// The round trip, from the start scan of the removed-data bytes that the
// extraction wrote or the listing made.
void judge_round_trip(const ImgfsStart& start, ExtractionRun* run) {
  run->round_trip = check_round_trip(start, run->signature.offset, run->split.block_gap_cut);
  run->rebuild_prefix_size = start.prefix_size;
}

// What a rebuild from the split files just written would give, from the
// removed-data file's own bytes, read back before anything is put in place.
Status check_written_round_trip(Output& removed_file, std::size_t buffer_size, ExtractionRun* run) {
  const std::unique_ptr<File> written =
      removed_file.replacing() ? removed_file.replacing()->read_back() : removed_file.file().read_again();
  if (!written) return Status::ok();
  Reader removed(*written, REMOVED_DATA_FILE_NAME, buffer_size);
  ImgfsStart start;
  const Status status = find_imgfs_start(removed, run->raw_size, &start);
  removed.close();
  if (status.is_ok()) judge_round_trip(start, run);
  return status;
}

// Says on standard error what the files cannot show: a ROM that ends inside
// its sector area, a signature without sector records, and a rebuild that
// would not give the ROM back.
void warn_of_what_the_files_lose(const ExtractionRun& run, const std::string& rom_path, const Console& console) {
  if (run.split.end == SectorAreaEnd::short_end) {
    console.err << "Warning: " << printable_name(rom_path) << " ends inside its sector area, after "
                << run.split.sector_count << (run.split.sector_count == 1 ? " sector" : " sectors")
                << ": it may be cut short (an incomplete download or dump)\n";
  }
  if (run.split.sector_count == 0) {
    console.err << "Warning: no sector record (" << SECTOR_RECORD_SIZE << " bytes ending in " << marker_text()
                << ") follows the imgfs signature at " << hex_offset(run.signature.offset)
                << ": this ROM does not have these phones' layout, and a rebuild refuses its files\n";
    return;
  }
  if (!run.round_trip) return;
  // Why a rebuild would not give the ROM back, by how the round trip ends.
  const std::string other_start = "it would place the imgfs at " + hex_offset(run.rebuild_prefix_size) +
                                  " instead of " + hex_offset(run.signature.offset);
  const struct {
    RoundTrip round_trip;
    std::string why;
  } reasons[] = {
      {RoundTrip::no_pair,
       std::string(REMOVED_DATA_FILE_NAME) + " holds no pair of sector trailers to find the imgfs by"},
      {RoundTrip::no_fit, "they do not fit together as one extraction writes them, and a rebuild refuses them"},
      {RoundTrip::other_start, other_start},
      {RoundTrip::cut_block_gap, "the ROM ends at or inside a block gap, whose missing bytes were written as FF"},
  };
  for (const auto& reason : reasons) {
    if (reason.round_trip != *run.round_trip) continue;
    console.err << "Warning: a rebuild from these files will not give back this ROM byte for byte: " << reason.why
                << ".\n";
  }
}

// An extraction once its files are open.
Status extract_into(File& rom_file, std::uint64_t rom_size, Output& raw_file, Output& removed_file,
                    const std::string& rom_path, const Console& console, std::size_t buffer_size, ExtractionRun* run) {
  Reader rom(rom_file, rom_path, buffer_size);
  Writer raw(raw_file.file(), RAW_DATA_FILE_NAME, std::min(buffer_size, WRITE_BUFFER_SIZE));
  Writer removed(removed_file.file(), REMOVED_DATA_FILE_NAME, std::min(buffer_size, WRITE_BUFFER_SIZE));
  Status status = scan_for_signature(rom, rom_path, rom_size, removed, console, &run->signature);
  if (!status.is_ok()) return status;
  console.out << "Extracting rom ...\n";
  status = split_sectors(rom, raw, removed, &run->split);
  if (run->split.end == SectorAreaEnd::short_end) console.out << "EOF!\n";
  if (run->split.end == SectorAreaEnd::terminating_record) console.out << "All sectors read.\n";
  if (!status.is_ok()) return status;
  run->raw_size = raw.bytes_written();
  run->removed_size = removed.bytes_written();
  // The round-trip check reads this run's own removed-data file, before it
  // is put in place.
  removed.flush();
  status = first_failure(removed);
  if (!status.is_ok()) return status;
  status = check_written_round_trip(removed_file, buffer_size, run);
  if (!status.is_ok()) return status;
  return close_and_commit(rom, raw, removed, {{&raw_file, RAW_DATA_FILE_NAME}, {&removed_file, REMOVED_DATA_FILE_NAME}},
                          console);
}

Status extract(ModeRun& mode, ExtractionRun* run) {
  const std::string& rom_path = mode.rom_path;
  const Console& console = mode.console;
  std::unique_ptr<FileLock> lock;  // released last, once the outputs are gone
  Input rom_file;
  std::unique_ptr<Output> raw_file;
  std::unique_ptr<Output> removed_file;
  Status status = open_input(mode, rom_path, &rom_file, nullptr, true);
  if (!status.is_ok()) return status;
  status = lock_and_settle_inputs(mode, {{&rom_path, &rom_file}}, nullptr, &lock);
  if (!status.is_ok()) return status;
  start_progress(console, {rom_file.size});
  status = create_output(mode.files, RAW_DATA_FILE_NAME, &raw_file);
  if (status.is_ok()) status = create_output(mode.files, REMOVED_DATA_FILE_NAME, &removed_file);
  if (status.is_ok()) {
    status =
        extract_into(*rom_file.file, rom_file.size, *raw_file, *removed_file, rom_path, console, mode.buffer_size, run);
  }
  status = discard_on_failure(std::move(status),
                              {{raw_file.get(), RAW_DATA_FILE_NAME}, {removed_file.get(), REMOVED_DATA_FILE_NAME}});
  if (!status.is_ok()) return status;
  run->succeeded = true;
  console.out << "Rom extracted OK!\n";
  warn_of_what_the_files_lose(*run, rom_path, console);
  return Status::ok();
}

// What a listing prints of the files an extraction would write.
void print_listing(const ExtractionRun& run, const Console& console) {
  const SectorSplit& split = run.split;
  const std::uint64_t blocks = (split.sector_count + SECTORS_PER_BLOCK - 1) / SECTORS_PER_BLOCK;
  console.out << "Prefix: " << run.signature.offset << " bytes\n";
  console.out << "Sectors: " << split.sector_count << ", in " << blocks << (blocks == 1 ? " block" : " blocks") << " ("
              << RAW_DATA_FILE_NAME << ": " << run.raw_size << " bytes)\n";
  if (split.end == SectorAreaEnd::terminating_record) {
    console.out << "End: a terminating record and a tail of " << split.tail_size << " bytes\n";
  } else if (split.block_gap_cut) {
    console.out << "End: the ROM ends at or inside the block gap after its last sector record, without a terminating "
                   "record; "
                << REMOVED_DATA_FILE_NAME << " fills the gap up with FF\n";
  } else if (split.short_end_size > 0) {
    console.out << "End: the ROM ends " << split.short_end_size
                << " bytes into the slot after its last sector record, without a terminating record; "
                << RAW_DATA_FILE_NAME << " ends with them\n";
  } else {
    console.out << "End: the ROM ends right after its last sector record, without a terminating record\n";
  }
  console.out << REMOVED_DATA_FILE_NAME << ": " << run.removed_size << " bytes\n";
  if (run.round_trip == RoundTrip::exact) {
    console.out << "A rebuild from these files gives back this ROM byte for byte.\n";
  } else {
    console.out << "A rebuild from these files does not give back this ROM byte for byte.\n";
  }
}

Status list(ModeRun& mode, ExtractionRun* run) {
  const std::string& rom_path = mode.rom_path;
  const Console& console = mode.console;
  const std::size_t buffer_size = mode.buffer_size;
  Input rom_file;
  Status status = open_input(mode, rom_path, &rom_file, nullptr, true);
  if (!status.is_ok()) return status;
  // A commit whose record stands beside these files is one cut short,
  // unless the run that makes it holds their lock now.
  const auto in_progress = [&] {
    LockReport report;
    return !lock_places(mode.files, locked_places(mode), false, &report);
  };
  status = recover_cut_commits(mode, RecoveryMode::say, false, in_progress);
  // A ROM whose name holds no file until the next run puts it back.
  if (status.is_ok() && rom_file.after_recovery) status = open_input(mode, rom_path, &rom_file);
  if (!status.is_ok()) return status;
  // One pass, as an extraction's: the removed-data bytes go to the start
  // scan as they are made, and the raw-data bytes are only counted. The
  // scan learns the raw-data file's size at the end. So little is done with
  // each byte that the ROM is best read in this thread.
  start_progress(console, {rom_file.size});
  Reader rom(*rom_file.file, rom_path, buffer_size);
  rom.read_in_this_thread();
  ImgfsStartScan scan(ImgfsStartScan::RawSizeAtFinish{});
  DiscardingFile raw_file;
  DiscardingFile removed_file([&](const std::uint8_t* data, std::size_t size) { scan.scan(data, size); });
  Writer raw(raw_file, RAW_DATA_FILE_NAME, std::min(buffer_size, WRITE_BUFFER_SIZE));
  Writer removed(removed_file, REMOVED_DATA_FILE_NAME, std::min(buffer_size, WRITE_BUFFER_SIZE));
  status = scan_for_signature(rom, rom_path, rom_file.size, removed, console, &run->signature);
  if (!status.is_ok()) return status;
  status = split_sectors(rom, raw, removed, &run->split);
  if (!status.is_ok()) return status;
  run->raw_size = raw.bytes_written();
  run->removed_size = removed.bytes_written();
  if (!removed.flush()) return first_failure(removed);
  judge_round_trip(scan.finish(run->raw_size), run);
  rom.close();
  status = first_failure(rom);
  if (!status.is_ok()) return status;
  if (console.progress != nullptr) console.progress->stop();
  print_listing(*run, console);
  run->succeeded = true;
  warn_of_what_the_files_lose(*run, rom_path, console);
  return Status::ok();
}

// `size` bytes of a raw-data file as whole sectors and the bytes left:
// "1999 sectors and 1000 bytes".
std::string sectors_text(std::uint64_t size) {
  const std::uint64_t sectors = size / SECTOR_DATA_SIZE;
  const std::uint64_t left = size % SECTOR_DATA_SIZE;
  std::string text = std::to_string(sectors) + (sectors == 1 ? " sector" : " sectors");
  if (left > 0) text += " and " + std::to_string(left) + (left == 1 ? " byte" : " bytes");
  return text;
}

// Refuses split files whose sizes say that they do not fit, before the ROM
// is touched: a ROM made of them would be damaged. A raw-data file read
// from a pipe is known only at its end (check_piped_raw_data()).
Status refuse_files_that_do_not_fit(const ImgfsStart& start, std::uint64_t raw_size) {
  if (start.files_match || raw_size == UNKNOWN_SIZE) return Status::ok();
  const std::uint64_t fitting = start.trailer_count * SECTOR_DATA_SIZE;
  // After trailers that end the file, a short end of fewer than a record's
  // bytes may follow the sectors.
  const std::uint64_t most = start.trailers_end_file ? fitting + SECTOR_RECORD_SIZE - 1 : fitting;
  if (raw_size >= fitting && raw_size <= most) {
    return Status::file_failure(std::string(RAW_DATA_FILE_NAME) + " and " + REMOVED_DATA_FILE_NAME +
                                " do not fit together as one extraction writes them: the " +
                                std::to_string(start.trailer_count) + " trailers from " +
                                hex_offset(start.prefix_size) + " end otherwise; no ROM was written");
  }
  std::string size = std::to_string(fitting);
  if (most != fitting) size += " to " + std::to_string(most);
  return Status::file_failure(std::string(RAW_DATA_FILE_NAME) + ": holds " + sectors_text(raw_size) + " (" +
                              std::to_string(raw_size) + " bytes), but " + REMOVED_DATA_FILE_NAME +
                              " has trailers for " + std::to_string(start.trailer_count) + ": it must be " + size +
                              " bytes; no ROM was written");
}

// Says where the rebuild cannot be sure of the start it takes.
void warn_of_an_unsure_start(const ImgfsStart& start, const Console& console) {
  if (start.other_fitting_start) {
    console.err << "Warning: " << RAW_DATA_FILE_NAME << " and " << REMOVED_DATA_FILE_NAME
                << " fit together with the imgfs at " << hex_offset(start.prefix_size) << " and at "
                << hex_offset(*start.other_fitting_start)
                << ": the two files cannot tell where it starts; the ROM is rebuilt with the first.\n";
  }
}

// A raw-data file read from a pipe is known only at its end: once the ROM
// is written from it, and before that is put in place, the two files are
// judged again by the size that came, and refused as a file of that size
// would have been before the ROM was touched. Where they fit, at the start
// that the rebuild took, nothing is said.
Status check_piped_raw_data(Reader& removed, std::uint64_t raw_size, const ImgfsStart& taken, const Console& console) {
  ImgfsStart start;
  const Status status = find_imgfs_start(removed, raw_size, &start);
  if (!status.is_ok()) return status;
  if (!start.files_match) return refuse_files_that_do_not_fit(start, raw_size);
  if (start.prefix_size != taken.prefix_size) {
    return Status::file_failure(std::string(RAW_DATA_FILE_NAME) + " and " + REMOVED_DATA_FILE_NAME +
                                " fit together with the imgfs at " + hex_offset(start.prefix_size) + ", not at " +
                                hex_offset(taken.prefix_size) + " where it was rebuilt; no ROM was written");
  }
  warn_of_an_unsure_start(start, console);
  return Status::ok();
}

Status rebuild(ModeRun& mode, RebuildRun* run) {
  const std::string& rom_path = mode.rom_path;
  const Console& console = mode.console;
  const std::size_t buffer_size = mode.buffer_size;
  std::unique_ptr<FileLock> lock;  // released last, once the output is gone
  Input raw_file;
  Input removed_file;
  Status status = open_input(mode, RAW_DATA_FILE_NAME, &raw_file, SPLIT_FILES_HINT, true);
  if (!status.is_ok()) return status;
  status = open_input(mode, REMOVED_DATA_FILE_NAME, &removed_file, SPLIT_FILES_HINT, true);
  if (!status.is_ok()) return status;
  // The split files are read whole, as one extraction left them.
  const std::string raw_path = RAW_DATA_FILE_NAME;
  const std::string removed_path = REMOVED_DATA_FILE_NAME;
  status =
      lock_and_settle_inputs(mode, {{&raw_path, &raw_file}, {&removed_path, &removed_file}}, SPLIT_FILES_HINT, &lock);
  if (!status.is_ok()) return status;
  // The removed-data file is read twice: by the start scan and the merge.
  start_progress(console, {raw_file.size, removed_file.size, removed_file.size});

  Reader raw(*raw_file.file, RAW_DATA_FILE_NAME, buffer_size);
  Reader removed(*removed_file.file, REMOVED_DATA_FILE_NAME, std::min(buffer_size, REMOVED_DATA_BUFFER_SIZE));
  status = find_imgfs_start(removed, raw_file.size, &run->start);
  if (!status.is_ok()) return status;
  if (!run->start.found) {
    console.out << "Fatal error: no pair of sector trailers was found in " << REMOVED_DATA_FILE_NAME << "!\n";
    return Status::failure_said();
  }
  status = refuse_files_that_do_not_fit(run->start, raw_file.size);
  if (!status.is_ok()) return status;

  // The ROM file is touched only now that there is something to write to it.
  std::unique_ptr<Output> rom_file;
  status = create_output(mode.files, rom_path, &rom_file);
  if (!status.is_ok()) return status;
  Writer rom(rom_file->file(), rom_path, std::min(buffer_size, WRITE_BUFFER_SIZE));
  console.out << "Imgfs would start at " << hex_offset(run->start.prefix_size) << "\n";
  warn_of_an_unsure_start(run->start, console);
  status = rebuild_rom(rom, raw, removed, run->start.prefix_size);
  if (status.is_ok() && raw_file.size == UNKNOWN_SIZE) {
    status = check_piped_raw_data(removed, raw.position(), run->start, console);
  }
  if (status.is_ok()) status = inputs_still_in_place(mode, {{&raw_path, &raw_file}, {&removed_path, &removed_file}});
  if (status.is_ok()) status = close_and_commit(rom, raw, removed, {{rom_file.get(), rom_path}}, console);
  status = discard_on_failure(std::move(status), {{rom_file.get(), rom_path}});
  if (!status.is_ok()) return status;
  run->succeeded = true;
  console.out << "Rom created OK!\n";
  return Status::ok();
}

// What a mode is, as its entry runs it: its line, whether it writes (and
// so refuses paths that overlap), its files, and its steps.
struct Mode {
  const char* line;
  bool writes;
  std::vector<FileRole> files;
  std::function<Status(ModeRun&)> steps;
};

// Runs `mode`: locates its files once, refuses standard streams that go to
// one of them, prints its line and, for a mode that writes, refuses paths
// that overlap; the lock comes later, in its steps, once its inputs are
// open: a run that cannot even start does not wait for another one first.
// Then its steps, and the line of a failure that they have not said.
void run_mode(FileSystem& files, const std::string& rom_path, const Console& console, std::size_t buffer_size,
              Mode mode) {
  ModeRun run{files, console, buffer_size, rom_path, {}};
  for (FileRole& role : mode.files) {
    run.run_files.push_back({std::move(role), {}});
    RunFile& file = run.run_files.back();
    SystemError ignored;
    if (!files.locate(file.path(), &file.place, &ignored)) file.place = {};
  }
  Status status = refuse_standard_streams(files, run.run_files, console);
  if (status.is_ok()) {
    console.out << mode.line;
    if (mode.writes) status = refuse_overlapping_paths(files, rom_path);
  }
  if (status.is_ok()) status = mode.steps(run);
  report(status, console);
}

}  // namespace

ExtractionRun run_extraction(FileSystem& files, const std::string& rom_path, const Console& console,
                             std::size_t buffer_size) {
  ExtractionRun run;
  run_mode(files, rom_path, console, buffer_size,
           {"Extracting mode\n",
            true,
            {{rom_path, false, READING_THE_ROM},
             {RAW_DATA_FILE_NAME, true, REPLACING_A_SPLIT_FILE},
             {REMOVED_DATA_FILE_NAME, true, REPLACING_A_SPLIT_FILE}},
            [&](ModeRun& mode) { return extract(mode, &run); }});
  return run;
}

// Reads stop at the size that the ROM had when it was opened, so a ROM that
// the listing's own lines made grow would still be read as it was; but those
// lines would be added to the very ROM that the listing was asked only to
// look at, and -l writes nothing. It looks beside the split files for what
// a run cut short left, but never at them.
ExtractionRun run_listing(FileSystem& files, const std::string& rom_path, const Console& console,
                          std::size_t buffer_size) {
  ExtractionRun run;
  std::vector<FileRole> looked_at = {{rom_path, false, READING_THE_ROM}};
  for (const char* split_file : {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}) {
    if (split_file != rom_path) looked_at.push_back({split_file, false, nullptr});
  }
  run_mode(files, rom_path, console, buffer_size,
           {"Listing mode\n", false, std::move(looked_at), [&](ModeRun& mode) { return list(mode, &run); }});
  return run;
}

RebuildRun run_rebuild(FileSystem& files, const std::string& rom_path, const Console& console,
                       std::size_t buffer_size) {
  RebuildRun run;
  run_mode(files, rom_path, console, buffer_size,
           {"Creating mode\n",
            true,
            {{RAW_DATA_FILE_NAME, false, READING_A_SPLIT_FILE},
             {REMOVED_DATA_FILE_NAME, false, READING_A_SPLIT_FILE},
             {rom_path, true, WRITING_THE_ROM}},
            [&](ModeRun& mode) { return rebuild(mode, &run); }});
  return run;
}

}  // namespace imgfsrom
