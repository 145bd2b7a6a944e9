// The lines the tool prints, as the tests expect them: each spelled here
// once, for the in-memory and the process tests alike.
#pragma once

#include <cstdint>
#include <string>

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
enum class CreationEnd {
  start_found,  // up to "Imgfs would start at ..."
  created,      // up to "Rom created OK!"
};

// The usage text that the tool prints when run as `program_name`.
std::string usage_text(const std::string& program_name);

// The first line of each mode, all that a run prints that fails before its
// first step.
inline const std::string EXTRACTING_MODE_LINE = "Extracting mode\n";
inline const std::string CREATING_MODE_LINE = "Creating mode\n";

// The standard output of an extraction that reached `end`, the imgfs found
// at `imgfs_offset` with LZX compression, its sector area ended by a
// terminating record.
std::string extraction_lines(std::uint64_t imgfs_offset, ExtractionEnd end = ExtractionEnd::extracted);
// The standard output of an extraction whose ROM holds no signature.
std::string signature_not_found_lines();

// The standard output of a creation that reached `end`, the imgfs starting
// at `imgfs_offset`.
std::string creation_lines(std::uint64_t imgfs_offset, CreationEnd end = CreationEnd::created);
// The standard output of a creation whose removed-data file holds no pair
// of sector trailers.
std::string no_trailer_pair_lines();

// The warning of a creation whose two split files do not fit each other.
std::string not_together_warning();
// The warning that follows it where the raw-data file holds `sectors`
// sectors and the removed-data file trailers for `trailers`.
std::string sector_count_warning(std::uint64_t sectors, std::uint64_t trailers);

}  // namespace imgfsrom::test
