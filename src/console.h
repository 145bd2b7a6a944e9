// Where a mode's lines go, and how offsets are printed in them.
#pragma once

#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

namespace imgfsrom {

// Progress and result lines go to `out`, and so do the `Fatal error:` lines
// of a ROM or removed-data file that holds nothing to work on; the failures
// of files, the refusals and the warnings go to `err`, but for a refusal of
// standard error itself, which goes to `out`.
class Progress;

struct Console {
  std::ostream& out;
  std::ostream& err;
  // How far the run is, on a terminal; null where nothing is shown.
  Progress* progress = nullptr;
};

// A stream buffer that hands each line whole to `to` and flushes it there
// as the line ends, whatever `to` writes to (a terminal, a pipe, a file):
// a front end that reads a pipe sees each line when it is printed, and a
// line stands whole beside another process's lines. A line that cannot be
// written leaves the stream failed.
class LineBuffer final : public std::streambuf {
 public:
  // Each line goes through `progress`, where there is one, which wipes its
  // own line first.
  explicit LineBuffer(std::streambuf* to, Progress* progress = nullptr) : to_(to), progress_(progress) {}

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* text, std::streamsize size) override;
  int sync() override;

 private:
  bool end_line();

  std::streambuf* to_;
  Progress* progress_;
  std::string line_;
};

// An offset as the tool prints it: upper-case hexadecimal, at least eight digits.
std::string hex_offset(std::uint64_t offset);

}  // namespace imgfsrom
