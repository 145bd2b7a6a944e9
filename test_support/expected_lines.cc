#include "expected_lines.h"

#include "file_lock.h"
#include "messages.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "console.h"
#include "platform.h"
#include "version.h"

namespace imgfsrom::test {

std::string extraction_lines(std::uint64_t imgfs_offset, ExtractionEnd end) {
  std::string lines = EXTRACTING_MODE_LINE + "Searching for imgfs signature ...\nImgfs found at " +
                      hex_offset(imgfs_offset) + ". Compression type LZX\n";
  if (end == ExtractionEnd::signature_found) return lines;
  lines += "Extracting rom ...\n";
  if (end == ExtractionEnd::splitting) return lines;
  lines += "All sectors read.\n";
  if (end == ExtractionEnd::sectors_read) return lines;
  return lines + "Rom extracted OK!\n";
}

std::string signature_not_found_lines(const std::string& mode_line) {
  return mode_line + "Searching for imgfs signature ...\nFatal error: imgfs signature was not found!\n";
}

std::string rebuild_lines(std::uint64_t imgfs_offset, RebuildEnd end) {
  std::string lines = CREATING_MODE_LINE + "Imgfs would start at " + hex_offset(imgfs_offset) + "\n";
  if (end == RebuildEnd::start_found) return lines;
  return lines + "Rom created OK!\n";
}

std::string no_trailer_pair_lines() {
  return CREATING_MODE_LINE + "Fatal error: no pair of sector trailers was found in " + REMOVED_DATA_FILE_NAME + "!\n";
}

std::string sizes_do_not_fit_refusal(std::uint64_t raw_size, std::uint64_t trailers, bool trailers_end_file) {
  const std::uint64_t sectors = raw_size / SECTOR_DATA_SIZE;
  const std::uint64_t left = raw_size % SECTOR_DATA_SIZE;
  std::string held = std::to_string(sectors) + (sectors == 1 ? " sector" : " sectors");
  if (left > 0) held += " and " + std::to_string(left) + (left == 1 ? " byte" : " bytes");
  std::string size = std::to_string(trailers * SECTOR_DATA_SIZE);
  if (trailers_end_file) size += " to " + std::to_string(trailers * SECTOR_DATA_SIZE + SECTOR_RECORD_SIZE - 1);
  return std::string(RAW_DATA_FILE_NAME) + ": holds " + held + " (" + std::to_string(raw_size) + " bytes), but " +
         REMOVED_DATA_FILE_NAME + " has trailers for " + std::to_string(trailers) + ": it must be " + size +
         " bytes; no ROM was written\n";
}

std::string unsure_start_warning(std::uint64_t first, std::uint64_t second) {
  return std::string("Warning: ") + RAW_DATA_FILE_NAME + " and " + REMOVED_DATA_FILE_NAME +
         " fit together with the imgfs at " + hex_offset(first) + " and at " + hex_offset(second) +
         ": the two files cannot tell where it starts; the ROM is rebuilt with the first.\n";
}

std::string split_files_hint() {
  return "imgfsrom ROM -c reads imgfs_raw_data.bin and imgfs_removed_data_r5.bin from the current directory, where "
         "imgfsrom ROM -x writes them\n";
}

std::string cut_short_warning(const std::string& rom_name, std::uint64_t sectors) {
  return "Warning: " + rom_name + " ends inside its sector area, after " + std::to_string(sectors) +
         (sectors == 1 ? " sector" : " sectors") + ": it may be cut short (an incomplete download or dump)\n";
}

std::string no_sector_record_warning(std::uint64_t imgfs_offset) {
  return "Warning: no sector record (2056 bytes ending in FF FF FB FF) follows the imgfs signature at " +
         hex_offset(imgfs_offset) + ": this ROM does not have these phones' layout, and a rebuild refuses its files\n";
}

std::string listing_lines(std::uint64_t imgfs_offset, std::uint64_t sectors, std::uint64_t tail) {
  const std::uint64_t blocks = (sectors + SECTORS_PER_BLOCK - 1) / SECTORS_PER_BLOCK;
  const std::uint64_t removed = imgfs_offset + sectors * SECTOR_TRAILER_SIZE +
                                sectors / SECTORS_PER_BLOCK * BLOCK_GAP_SIZE + SECTOR_RECORD_SIZE + tail;
  return LISTING_MODE_LINE + "Searching for imgfs signature ...\nImgfs found at " + hex_offset(imgfs_offset) +
         ". Compression type LZX\nPrefix: " + std::to_string(imgfs_offset) +
         " bytes\nSectors: " + std::to_string(sectors) + ", in " + std::to_string(blocks) +
         (blocks == 1 ? " block" : " blocks") + " (" + RAW_DATA_FILE_NAME + ": " +
         std::to_string(sectors * SECTOR_DATA_SIZE) + " bytes)\nEnd: a terminating record and a tail of " +
         std::to_string(tail) + " bytes\n" + REMOVED_DATA_FILE_NAME + ": " + std::to_string(removed) +
         " bytes\nA rebuild from these files gives back this ROM byte for byte.\n";
}

std::string standard_stream_refusal(const std::string& name, StandardStream stream, RunFileUse use) {
  const char* const where = stream == StandardStream::output ? "is the standard output, where the progress lines go; "
                                                             : "is the standard error, where the warnings go; ";
  const char* refusal = "";
  switch (use) {
    case RunFileUse::rom_read:
      refusal = "refusing to read the ROM from there";
      break;
    case RunFileUse::rom_written:
      refusal = "refusing to write the ROM there";
      break;
    case RunFileUse::split_file_read:
      refusal = "refusing to read it";
      break;
    case RunFileUse::split_file_replaced:
      refusal = "refusing to replace it";
      break;
  }
  return name + ": " + where + refusal + "\n";
}

std::string rom_named_like_a_mode_error(const std::string& rom, const std::string& mode) {
  return rom + ": the ROM's file name comes first (imgfsrom ROM " + mode + "); name a file called " + rom + " as ./" +
         rom + "\n";
}

namespace {

const std::string THE_MODES = "the modes are -x, -c and -l, after the ROM's file name\n";

}  // namespace

std::string same_file_refusal(const std::string& rom, const std::string& split_file) {
  return rom + ": is the same file as " + split_file + "; a run never replaces a file that it reads\n";
}

std::string not_a_mode_line(const std::string& argument) {
  return (argument.empty() ? "''" : argument) + ": not a mode; " + THE_MODES;
}

std::string mode_missing_line(const std::string& rom) {
  return rom + ": the mode is missing; " + THE_MODES;
}

std::string argument_too_many_line(const std::string& argument) {
  return argument + ": an argument too many; imgfsrom takes a ROM's file name and a mode\n";
}

std::string file_name_first_line(const std::string& mode, const std::string& rom) {
  return mode + ": the ROM's file name comes first (imgfsrom " + rom + " " + mode + ")\n";
}

std::string archive_hint(const std::string& rom_name, const std::string& kind) {
  return rom_name + ": this is " + (kind == "xz" ? "an " : "a ") + kind +
         " archive; take the ROM image out of it first\n";
}

std::string version_line() {
  return std::string("imgfsrom ") + IMGFSROM_VERSION + "\n";
}

std::string lock_file_of(const std::string& directory) {
  return path_in(directory, LOCK_FILE_NAME);
}

std::string waiting_line(const std::string& file, const std::string& lock_file, long holder) {
  return "Waiting for another run of imgfsrom to finish with these files (" +
         (holder > 0 ? "process " + std::to_string(holder) : std::string("it")) + " holds " + file + " in " +
         lock_file + ") ...\n";
}

bool is_waiting_line_of(const std::string& text, const std::string& waiting) {
  if (text.compare(0, waiting.size(), waiting) != 0) return false;
  const std::string waited = text.substr(waiting.size());
  if (waited.empty()) return true;
  const std::uint64_t seconds = std::strtoull(waited.c_str() + std::min<std::size_t>(7, waited.size()), nullptr, 10);
  return seconds > 0 && waited == waited_line(seconds);
}

bool is_waiting_line(const std::string& text, const std::vector<std::string>& files, const std::string& lock_file) {
  const std::string process = "(process ";
  const std::size_t at = text.find(process);
  const long holder = at == std::string::npos ? 0 : std::strtol(text.c_str() + at + process.size(), nullptr, 10);
  return std::any_of(files.begin(), files.end(), [&](const std::string& file) {
    return is_waiting_line_of(text, waiting_line(file, lock_file, holder));
  });
}

std::string no_lock_warning(const std::string& directory, const std::string& reason) {
  return "Warning: " + directory + ": no lock can be taken here (" + reason +
         "); another run of imgfsrom could write these files at the same time\n";
}

std::string unsynced_name_warning(const std::string& name, const std::string& reason) {
  return "Warning: " + name +
         ": its new name may not last through a power cut: its directory could not be synced to the disk (" + reason +
         ")\n";
}

std::string cut_commit_line(const std::string& targets, bool all_in_place, bool several) {
  const std::string what = all_in_place ? (several ? "the new files stay, their old ones are dropped"
                                                   : "the new file stays, its old one is dropped")
                                        : (several ? "the old files are back" : "the old file is back");
  return std::string("A run of imgfsrom was cut short ") + (all_in_place ? "after" : "while") + " it put " + targets +
         " in place: " + what + "\n";
}

std::string cut_commit_listing_warning(const std::string& record, const std::string& targets, bool all_in_place,
                                       bool several) {
  const std::string what = all_in_place ? (several ? " drops their old files" : " drops its old file")
                                        : (several ? " puts the old files back" : " puts the old file back");
  return "Warning: " + record + ": a run of imgfsrom was cut short while it put " + targets +
         " in place; the next run that writes or reads " + (several ? "them" : "it") + what + "\n";
}

std::string left_partial_file_removed_line(const std::string& left, const std::string& target) {
  return "Removed " + left + ", an unfinished new " + target + " that a run of imgfsrom cut short left\n";
}

std::string usage_text(const std::string& program_name) {
  return std::string("RoverPC R5/Amoi E72/PhoneOne S108 ROM extractor/creator version ") + IMGFSROM_VERSION +
         "\n"
         "Made by Tarlisk. Contact: icq 274914381.\n\n"
         "Usage: " +
         program_name +
         " FileName -x|c\n"
         "where FileName -- ROM file name\n"
         "-x -- extract rom to imgfs_raw_data.bin and imgfs_removed_data_r5.bin\n"
         "-c -- create rom from imgfs_raw_data.bin and imgfs_removed_data_r5.bin\n"
         "-l -- list what the rom holds and what -x would write, writing nothing\n\n"
         "Example1: " +
         program_name +
         " rom.img -x\n"
         "Example2: " +
         program_name + " rom.img -c\n";
}

}  // namespace imgfsrom::test
