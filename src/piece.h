// What a gathered write takes: the one type that the file layer
// (File::write_gathered) and the streams above it share, kept apart so that
// platform.h needs nothing of the streams.
#pragma once

#include <cstddef>
#include <cstdint>

namespace imgfsrom {

// A run of bytes that a gathered write takes where it lies.
struct Piece {
  const std::uint8_t* data;
  std::size_t size;
};

}  // namespace imgfsrom
