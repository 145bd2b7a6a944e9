#include "modes.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "rom_layout.h"
#include "status.h"

namespace imgfsrom {
namespace {

// Refuses, before anything is opened for writing, a ROM path that is one of
// the split files (one mode would replace its own input) and split files
// that are one file (an extraction would lose one of them, a rebuild read
// one file for both).
bool refuse_overlapping_paths(FileSystem& files, const std::string& rom_path, const Console& console) {
  for (const char* split_file : {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}) {
    if (files.same_file(rom_path, split_file)) {
      console.err << file_error(rom_path, std::string("is the same file as ") + split_file + "; refusing to empty it")
                  << "\n";
      return true;
    }
  }
  if (files.same_file(RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME)) {
    console.err << file_error(REMOVED_DATA_FILE_NAME, std::string("is the same file as ") + RAW_DATA_FILE_NAME +
                                                          "; the two split files must be two files")
                << "\n";
    return true;
  }
  return false;
}

struct Input {
  std::unique_ptr<File> file;
  std::uint64_t size = 0;
};

Status open_input(FileSystem& files, const std::string& path, Input* input) {
  std::string error_text;
  input->file = files.open_for_reading(path, &input->size, &error_text);
  return input->file ? Status::ok() : Status::file_failure(file_error(path, error_text));
}

Status create_output(FileSystem& files, const std::string& path, std::unique_ptr<OutputFile>* output) {
  std::string error_text;
  *output = files.create(path, &error_text);
  return *output ? Status::ok() : Status::file_failure(file_error(path, error_text));
}

// Closes the three files in the order ROM, raw data, removed data.
template <typename Rom, typename Raw, typename Removed>
Status close_all(Rom& rom, Raw& raw, Removed& removed) {
  rom.close();
  raw.close();
  removed.close();
  return first_failure(rom, raw, removed);
}

// One run at a time writes into the directories of `paths`; a second one
// waits, and says so.
std::unique_ptr<DirectoryLock> lock_directories(FileSystem& files, const std::vector<std::string>& paths,
                                                const Console& console) {
  std::unique_ptr<DirectoryLock> lock = files.lock_directories(paths, false);
  if (lock) return lock;
  console.err << "Waiting for another run of imgfsrom to finish with these files ...\n";
  console.err.flush();
  return files.lock_directories(paths, true);
}

// The progress lines are all out before any file is put in place, so that a
// run whose lines cannot be written replaces nothing.
Status progress_lines_written(const Console& console) {
  console.out.flush();
  if (console.out) return Status::ok();
  return Status::file_failure("standard output: the progress lines could not be written; no file was replaced");
}

// Puts the whole outputs in their targets' places, all or none.
Status commit_all(const std::vector<NamedOutput>& outputs, const Console& console) {
  std::string error;
  std::string warning;
  if (!commit_outputs(outputs, &error, &warning)) return Status::file_failure(error);
  if (!warning.empty()) console.err << "Warning: " << warning << "\n";
  return Status::ok();
}

bool report(const Status& status, const Console& console) {
  if (!status.is_ok()) console.err << status.error() << "\n";
  return status.is_ok();
}

// What a rebuild from the split files just written would give, from the
// removed-data file's own bytes, read back before anything is put in place.
Status check_lossy_round_trip(OutputFile& removed_file, ExtractionRun* run, std::uint64_t raw_size,
                              std::size_t buffer_size) {
  const std::unique_ptr<File> written = removed_file.read_back();
  if (!written) return Status::ok();
  Reader removed(*written, REMOVED_DATA_FILE_NAME, buffer_size);
  ImgfsStart start;
  const Status status = find_imgfs_start(removed, raw_size, &start);
  removed.close();
  if (!status.is_ok()) return status;
  run->round_trip = check_round_trip(start, run->signature.offset, raw_size, run->split.block_gap_cut);
  run->rebuild_prefix_size = start.prefix_size;
  return Status::ok();
}

// Warns when a rebuild from the files would not give the ROM back byte for
// byte.
void warn_of_lossy_round_trip(const ExtractionRun& run, const Console& console) {
  if (!run.round_trip) return;
  const char* const warning = "Warning: a rebuild from these files will not give back this ROM byte for byte: ";
  switch (*run.round_trip) {
    case RoundTrip::exact:
      break;
    case RoundTrip::no_pair:
      console.err << warning << REMOVED_DATA_FILE_NAME << " holds no pair of sector trailers to find the imgfs by.\n";
      break;
    case RoundTrip::other_start:
      console.err << warning << "it would place the imgfs at " << hex_offset(run.rebuild_prefix_size) << " instead of "
                  << hex_offset(run.signature.offset) << ".\n";
      break;
    case RoundTrip::cut_block_gap:
      console.err << warning << "the ROM ends at or inside a block gap, whose missing bytes were written as FF.\n";
      break;
  }
}

}  // namespace

ExtractionRun run_extraction(FileSystem& files, const std::string& rom_path, const Console& console,
                             std::size_t buffer_size) {
  ExtractionRun run;
  console.out << "Extracting mode\n";
  const auto lock = lock_directories(files, {RAW_DATA_FILE_NAME, REMOVED_DATA_FILE_NAME}, console);
  if (refuse_overlapping_paths(files, rom_path, console)) return run;
  Input rom_file;
  std::unique_ptr<OutputFile> raw_file;
  std::unique_ptr<OutputFile> removed_file;
  Status status = open_input(files, rom_path, &rom_file);
  if (status.is_ok()) status = create_output(files, RAW_DATA_FILE_NAME, &raw_file);
  if (status.is_ok()) status = create_output(files, REMOVED_DATA_FILE_NAME, &removed_file);
  if (!report(status, console)) return run;

  Reader rom(*rom_file.file, rom_path, buffer_size);
  Writer raw(*raw_file, RAW_DATA_FILE_NAME, std::min(buffer_size, WRITE_BUFFER_SIZE));
  Writer removed(*removed_file, REMOVED_DATA_FILE_NAME, std::min(buffer_size, WRITE_BUFFER_SIZE));
  console.out << "Searching for imgfs signature ...\n";
  status = find_imgfs_signature(rom, removed, rom_file.size, &run.signature);
  if (run.signature.found) {
    console.out << "Imgfs found at " << hex_offset(run.signature.offset) << ". Compression type "
                << run.signature.compression << "\n";
  } else if (status.is_ok()) {
    console.out << "Fatal error: imgfs signature was not found!\n";
  }
  if (run.signature.found && status.is_ok()) {
    console.out << "Extracting rom ...\n";
    status = split_sectors(rom, raw, removed, &run.split);
    if (run.split.end == SectorAreaEnd::short_end) console.out << "EOF!\n";
    if (run.split.end == SectorAreaEnd::terminating_record) console.out << "All sectors read.\n";
  }
  // The round-trip check reads this run's own removed-data file, before it
  // is put in place.
  if (status.is_ok() && run.signature.found && removed.write_out()) {
    status = check_lossy_round_trip(*removed_file, &run, raw.bytes_written(), buffer_size);
  }
  Status closed = close_all(rom, raw, removed);
  if (!report(status, console) || !run.signature.found || !report(closed, console)) return run;
  // Both split files are put in place only once both are whole.
  if (!report(progress_lines_written(console), console)) return run;
  if (!report(commit_all({{raw_file.get(), RAW_DATA_FILE_NAME}, {removed_file.get(), REMOVED_DATA_FILE_NAME}}, console),
              console)) {
    return run;
  }
  run.succeeded = true;
  console.out << "Rom extracted OK!\n";
  warn_of_lossy_round_trip(run, console);
  return run;
}

RebuildRun run_rebuild(FileSystem& files, const std::string& rom_path, const Console& console,
                       std::size_t buffer_size) {
  RebuildRun run;
  console.out << "Creating mode\n";
  // The split files are read whole, as one extraction left them.
  const auto lock = lock_directories(files, {rom_path, RAW_DATA_FILE_NAME}, console);
  if (refuse_overlapping_paths(files, rom_path, console)) return run;
  // The progress lines would land inside the ROM.
  if (files.is_standard_output(rom_path)) {
    console.err << file_error(rom_path,
                              "is the standard output, where the progress lines go; refusing to write the ROM there")
                << "\n";
    return run;
  }
  Input raw_file;
  Input removed_file;
  Status status = open_input(files, RAW_DATA_FILE_NAME, &raw_file);
  if (status.is_ok()) status = open_input(files, REMOVED_DATA_FILE_NAME, &removed_file);
  if (!report(status, console)) return run;

  Reader raw(*raw_file.file, RAW_DATA_FILE_NAME, buffer_size);
  Reader removed(*removed_file.file, REMOVED_DATA_FILE_NAME, buffer_size);
  if (!report(find_imgfs_start(removed, raw_file.size, &run.start), console)) return run;
  if (!run.start.found) {
    console.out << "Fatal error: no pair of sector trailers was found in " << REMOVED_DATA_FILE_NAME << "!\n";
    return run;
  }

  // The ROM file is touched only now that there is something to write to it.
  std::unique_ptr<OutputFile> rom_file;
  if (!report(create_output(files, rom_path, &rom_file), console)) return run;
  Writer rom(*rom_file, rom_path, std::min(buffer_size, WRITE_BUFFER_SIZE));
  console.out << "Imgfs would start at " << hex_offset(run.start.prefix_size) << "\n";
  if (!run.start.files_match) {
    console.err << "Warning: " << RAW_DATA_FILE_NAME << " and " << REMOVED_DATA_FILE_NAME
                << " do not belong together; the rebuilt ROM may be damaged.\n";
    const std::uint64_t sectors = raw_file.size / SECTOR_DATA_SIZE + (raw_file.size % SECTOR_DATA_SIZE != 0);
    if (raw_file.size != UNKNOWN_SIZE && sectors != run.start.trailer_count) {
      console.err << "Warning: " << RAW_DATA_FILE_NAME << " holds " << sectors << " sectors; " << REMOVED_DATA_FILE_NAME
                  << " has trailers for " << run.start.trailer_count << ".\n";
    }
  }
  status = rebuild_rom(rom, raw, removed, run.start.prefix_size);
  Status closed = close_all(rom, raw, removed);
  if (!report(status, console) || !report(closed, console)) return run;
  if (!report(progress_lines_written(console), console)) return run;
  if (!report(commit_all({{rom_file.get(), rom_path}}, console), console)) return run;
  run.succeeded = true;
  console.out << "Rom created OK!\n";
  return run;
}

}  // namespace imgfsrom
