#include "progress.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "platform.h"

namespace imgfsrom {
namespace {

// How long a run goes on before its progress is shown, and how often the
// line is redrawn then.
constexpr auto FIRST_DRAW = std::chrono::seconds(1);
constexpr auto REDRAW = std::chrono::milliseconds(250);

// `bytes` as the line shows them: "460.5 MiB".
std::string size_text(std::uint64_t bytes) {
  char text[32];
  const double mebibytes = static_cast<double>(bytes) / (1024.0 * 1024.0);
  if (mebibytes >= 1024.0) {
    std::snprintf(text, sizeof text, "%.2f GiB", mebibytes / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", mebibytes);
  }
  return text;
}

}  // namespace

void Progress::start(std::uint64_t total) {
  if (terminal_ == nullptr || thread_.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    total_ = total;
  }
  // Where no thread can be had, the run goes on without it.
  start_worker_thread([this] { draw_until_stopped(); }, &thread_);
}

void Progress::syncing() {
  const std::lock_guard<std::mutex> lock(mutex_);
  syncing_ = true;
}

bool Progress::write_line(std::streambuf* to, const std::string& line) {
  const std::lock_guard<std::mutex> lock(mutex_);
  wipe();
  const auto size = static_cast<std::streamsize>(line.size());
  return to->sputn(line.data(), size) == size && to->pubsync() == 0;
}

void Progress::stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  stopping_.notify_one();
  if (thread_.joinable()) thread_.join();
  const std::lock_guard<std::mutex> lock(mutex_);
  wipe();
}

std::string Progress::line() const {
  const std::uint64_t done = done_;
  std::string text = "imgfsrom: ";
  if (syncing_) return text + "syncing " + size_text(done) + " to the disk ...";
  if (total_ != UNKNOWN_SIZE && total_ > 0) {
    // Never 100% before the run is through.
    const std::uint64_t percent = done >= total_ ? 99 : done * 100 / total_;
    text += std::to_string(percent) + "% (" + size_text(done) + " of " + size_text(total_) + ")";
  } else {
    text += size_text(done);
  }
  return text + ", reading and writing";
}

// With the mutex held.
void Progress::wipe() {
  if (drawn_ == 0) return;
  const std::string blank = "\r" + std::string(drawn_, ' ') + "\r";
  terminal_->sputn(blank.data(), static_cast<std::streamsize>(blank.size()));
  terminal_->pubsync();
  drawn_ = 0;
}

void Progress::draw_until_stopped() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_.wait_for(lock, FIRST_DRAW, [this] { return stopped_; })) return;
  do {
    const std::string text = line();
    // Over the line drawn before, and blanks where that was longer.
    const std::string drawn = "\r" + text + std::string(drawn_ > text.size() ? drawn_ - text.size() : 0, ' ');
    terminal_->sputn(drawn.data(), static_cast<std::streamsize>(drawn.size()));
    terminal_->pubsync();
    drawn_ = drawn.size() - 1;
  } while (!stopping_.wait_for(lock, REDRAW, [this] { return stopped_; }));
}

}  // namespace imgfsrom
