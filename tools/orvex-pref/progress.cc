#include "progress.h"

#include <unistd.h>

#include <string>

#include "output.h"

namespace orvex {
namespace tool {

namespace {

// "\r" back to the start of the line, "\x1b[K" erases to its end.
constexpr char kClearLine[] = "\r\x1b[K";

// Seconds of work before the line shows a rate and what is left.
constexpr double kEstimateAfter = 3;

std::string SecondsText(double seconds) {
  if (seconds < 60) return std::to_string(static_cast<long>(seconds + 0.5)) + " s";
  const long minutes = static_cast<long>(seconds / 60 + 0.5);
  return std::to_string(minutes) + " min";
}

}  // namespace

Progress::Progress(size_t total, bool wanted)
    : drawing_(wanted && isatty(STDERR_FILENO) == 1),
      total_(total),
      start_(Clock::now()),
      last_draw_(start_ - kRedrawEvery) {}

Progress::~Progress() { Clear(); }

void Progress::Advance(size_t done) {
  if (!drawing_) return;
  const Clock::time_point now = Clock::now();
  if (now - last_draw_ < kRedrawEvery) return;
  last_draw_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  std::string line = kClearLine + std::to_string(done) + "/" + std::to_string(total_) + " accounts";
  // The first seconds' rate says little of the rest (the first batch is
  // small, caches are cold), so the estimate waits for a few of them.
  if (done > 0 && elapsed >= kEstimateAfter) {
    const double rate = done / elapsed;
    line += ", " + std::to_string(static_cast<long>(rate + 0.5)) + "/s, " +
            SecondsText((total_ - done) / rate) + " left";
  }
  Err(line);
  shown_ = true;
}

void Progress::Clear() {
  if (!shown_) return;
  Err(kClearLine);
  shown_ = false;
}

}  // namespace tool
}  // namespace orvex
