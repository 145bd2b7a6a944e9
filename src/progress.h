// How far a run is, shown on a terminal: one line on standard error,
// redrawn in place a few times a second once the run has gone on for about
// a second, wiped before any other line is printed and at the end, so that
// the lines of the run stand as they would without it. Where standard
// error is no terminal (a file, a pipe), nothing is drawn.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

namespace imgfsrom {

// The main thread calls every member but add(), which any thread may call
// (a reader's worker counts what it reads); the drawing thread touches only
// what the mutex guards and the count.
class Progress {
 public:
  // Draws on `terminal`, or nowhere where it is null.
  explicit Progress(std::streambuf* terminal = nullptr) : terminal_(terminal) {}
  ~Progress() { stop(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // The run begins to move `total` bytes (UNKNOWN_SIZE where that is not
  // known, as from a pipe): the line is drawn from about a second on.
  void start(std::uint64_t total);
  void add(std::uint64_t bytes) { done_ += bytes; }
  // Every byte is moved; what is left is getting them onto the disk.
  void syncing();
  // Writes `line` whole to `to`, where the drawing thread cannot write
  // meanwhile, the progress wiped first; it comes again at the next redraw.
  // False where it cannot be written.
  bool write_line(std::streambuf* to, const std::string& line);
  // Stops drawing, and wipes the line.
  void stop();

 private:
  void draw_until_stopped();
  std::string line() const;
  void wipe();

  std::streambuf* const terminal_;
  std::atomic<std::uint64_t> done_{0};
  std::mutex mutex_;
  std::condition_variable stopping_;
  std::thread thread_;
  std::uint64_t total_ = 0;
  bool syncing_ = false;
  bool stopped_ = false;
  std::size_t drawn_ = 0;  // how many characters the line on the terminal has now
};

}  // namespace imgfsrom
