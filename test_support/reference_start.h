// The rule by which a rebuild finds where the imgfs starts, written the slow
// and plain way: every candidate walked on its own from its first trailer.
// The tests and the rebuild fuzzer hold the start scan to it.
#pragma once

#include <cstdint>

#include "rebuild.h"
#include "rom_builder.h"

namespace imgfsrom::test {

// What the start scan must find in `removed` for a raw-data file of
// `raw_size` bytes (UNKNOWN_SIZE: of a size not known). Takes time of the
// order of the number of markers times the trailers each walks: for small
// files only.
ImgfsStart reference_start(const Bytes& removed, std::uint64_t raw_size);

}  // namespace imgfsrom::test
