// The lines the tool prints, as the tests expect them: each spelled here
// once, for the in-memory and the process tests alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rom_layout.h"

namespace imgfsrom::test {

// How far an extraction that found its signature got.
enum class ExtractionEnd {
  signature_found,  // up to "Imgfs found at ..."
  splitting,        // up to "Extracting rom ..."
  sectors_read,     // up to "All sectors read."
  extracted,        // up to "Rom extracted OK!"
};

// How far a creation that found where the imgfs starts got.
enum class RebuildEnd {
  start_found,  // up to "Imgfs would start at ..."
  created,      // up to "Rom created OK!"
};

// The usage text that the tool prints when run as `program_name`.
std::string usage_text(const std::string& program_name);

// The first line of each mode, all that a run prints that fails before its
// first step.
inline const std::string EXTRACTING_MODE_LINE = "Extracting mode\n";
inline const std::string CREATING_MODE_LINE = "Creating mode\n";
inline const std::string LISTING_MODE_LINE = "Listing mode\n";

// The standard output of an extraction that reached `end`, the imgfs found
// at `imgfs_offset` with LZX compression, its sector area ended by a
// terminating record.
std::string extraction_lines(std::uint64_t imgfs_offset, ExtractionEnd end = ExtractionEnd::extracted);
// The standard output of an extraction, or of a listing, whose ROM holds no
// signature.
std::string signature_not_found_lines(const std::string& mode_line = EXTRACTING_MODE_LINE);

// The standard output of a creation that reached `end`, the imgfs starting
// at `imgfs_offset`.
std::string rebuild_lines(std::uint64_t imgfs_offset, RebuildEnd end = RebuildEnd::created);
// The standard output of a creation whose removed-data file holds no pair
// of sector trailers.
std::string no_trailer_pair_lines();

// The refusal of a creation whose raw-data file of `raw_size` bytes does not
// fit the `trailers` trailers of the removed-data file; `trailers_end_file`
// where no terminating record follows them.
std::string sizes_do_not_fit_refusal(std::uint64_t raw_size, std::uint64_t trailers, bool trailers_end_file);
// The warning of a creation whose files fit at both starts.
std::string unsure_start_warning(std::uint64_t first, std::uint64_t second);
// What follows the line of a split file that a creation cannot find.
std::string split_files_hint();

// The warnings that an extraction or a listing gives after its last line,
// for a ROM `rom_name` that ends after `sectors` sectors, and for one whose
// signature at `imgfs_offset` no sector record follows.
std::string cut_short_warning(const std::string& rom_name, std::uint64_t sectors);
std::string no_sector_record_warning(std::uint64_t imgfs_offset);

// What a listing prints of a ROM whose imgfs, LZX-compressed, is at
// `imgfs_offset`, with `sectors` sectors and a terminating record followed
// by `tail` bytes, and that a rebuild gives back.
std::string listing_lines(std::uint64_t imgfs_offset, std::uint64_t sectors, std::uint64_t tail);

// The standard streams, as a refusal names them.
enum class StandardStream { output, error };
// What a run does with one of its files.
enum class RunFileUse { rom_read, rom_written, split_file_read, split_file_replaced };
// The refusal of a run whose standard `stream` goes to its file `name`,
// which it would `use`; said on the other stream.
std::string standard_stream_refusal(const std::string& name, StandardStream stream, RunFileUse use);

// The refusal of a ROM argument `rom` that is a mode, given with `mode`.
std::string rom_named_like_a_mode_error(const std::string& rom, const std::string& mode);
// The lines that say, before the usage, what is wrong with a command line
// that runs no mode: an argument that is not a mode, a ROM without a mode,
// an argument too many, and a mode before the ROM's file name (`rom` as the
// line shows it: "ROM" where the command line names none).
std::string not_a_mode_line(const std::string& argument);
// The refusal of a ROM that is the split file `split_file`.
std::string same_file_refusal(const std::string& rom, const std::string& split_file);
std::string mode_missing_line(const std::string& rom);
std::string argument_too_many_line(const std::string& argument);
std::string file_name_first_line(const std::string& mode, const std::string& rom);
// What follows the fatal line of an extraction whose ROM `rom_name` is an
// archive of the `kind` given.
std::string archive_hint(const std::string& rom_name, const std::string& kind);

// The lock file of `directory`, as the messages show it.
std::string lock_file_of(const std::string& directory);
// The line of a run that waits for the run that holds the lock of `file`
// in `lock_file`, as the messages show them: the process `holder`, or,
// where that is 0, one that the system does not name.
std::string waiting_line(const std::string& file, const std::string& lock_file, long holder = 0);
// Whether `text` is the waiting line for one of `files` in `lock_file`,
// with whatever process it names as the holder, or none.
bool is_waiting_line(const std::string& text, const std::vector<std::string>& files, const std::string& lock_file);
// Whether `text` is the line `waiting`, and, where the wait took a second or
// more, the line that says how long it took.
bool is_waiting_line_of(const std::string& text, const std::string& waiting);
// The warning of a run that can take no lock in `directory`, for `reason`.
std::string no_lock_warning(const std::string& directory, const std::string& reason);
// The warning of a run that put the new file `name` in place but could not
// sync its directory, for `reason`.
std::string unsynced_name_warning(const std::string& name, const std::string& reason);

// What a run says of the record `record` of a commit of `targets` (listed as
// the tool lists them: "a, b and c") that a run was cut short in: a run
// that writes or reads the files finishes the commit where every target
// holds its new file (`all_in_place`), else undoes it, and says so of one
// target or `several`; a listing only says what the next run does.
std::string cut_commit_line(const std::string& targets, bool all_in_place, bool several);
std::string cut_commit_listing_warning(const std::string& record, const std::string& targets, bool all_in_place,
                                       bool several);

// The line of a run that removed `left`, a new file of `target` that a run
// cut short before its commit left.
std::string left_partial_file_removed_line(const std::string& left, const std::string& target);

// The line of `--version`.
std::string version_line();

}  // namespace imgfsrom::test
