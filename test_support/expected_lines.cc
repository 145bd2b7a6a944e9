#include "expected_lines.h"

#include "console.h"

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

std::string signature_not_found_lines() {
  return EXTRACTING_MODE_LINE + "Searching for imgfs signature ...\nFatal error: imgfs signature was not found!\n";
}

std::string creation_lines(std::uint64_t imgfs_offset, CreationEnd end) {
  std::string lines = CREATING_MODE_LINE + "Imgfs would start at " + hex_offset(imgfs_offset) + "\n";
  if (end == CreationEnd::start_found) return lines;
  return lines + "Rom created OK!\n";
}

std::string no_trailer_pair_lines() {
  return CREATING_MODE_LINE + "Fatal error: no pair of sector trailers was found in " + REMOVED_DATA_FILE_NAME + "!\n";
}

std::string not_together_warning() {
  return std::string("Warning: ") + RAW_DATA_FILE_NAME + " and " + REMOVED_DATA_FILE_NAME +
         " do not belong together; the rebuilt ROM may be damaged.\n";
}

std::string sector_count_warning(std::uint64_t sectors, std::uint64_t trailers) {
  return std::string("Warning: ") + RAW_DATA_FILE_NAME + " holds " + std::to_string(sectors) + " sectors; " +
         REMOVED_DATA_FILE_NAME + " has trailers for " + std::to_string(trailers) + ".\n";
}

std::string usage_text(const std::string& program_name) {
  return "RoverPC R5/Amoi E72/PhoneOne S108 ROM extractor/creator version 0.2b\n"
         "Made by Tarlisk. Contact: icq 274914381.\n\n"
         "Usage: " +
         program_name +
         " FileName -x|c\n"
         "where FileName -- ROM file name\n"
         "-x -- extract rom to imgfs_raw_data.bin and imgfs_removed_data_r5.bin\n"
         "-c -- create rom from imgfs_raw_data.bin and imgfs_removed_data_r5.bin\n\n"
         "Example1: " +
         program_name +
         " rom.img -x\n"
         "Example2: " +
         program_name + " rom.img -c\n";
}

}  // namespace imgfsrom::test
