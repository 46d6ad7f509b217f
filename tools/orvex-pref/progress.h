// A progress line for work over many accounts: "1200/10000 accounts,
// 3400/s, 3 s left", redrawn in place on stderr at most four times a second
// and cleared at the end, so that nothing of it stays on the screen. The
// rate and the time left appear after a few seconds of work, once there is
// a rate to estimate from; until then it is "1200/10000 accounts".
//
// It draws only when stderr is a terminal: a log file or a pipe gets no
// carriage returns, and stdout (where --json goes) is never touched. One
// thread uses a Progress.

#ifndef ORVEX_TOOLS_ORVEX_PREF_PROGRESS_H_
#define ORVEX_TOOLS_ORVEX_PREF_PROGRESS_H_

#include <chrono>
#include <cstddef>

namespace orvex {
namespace tool {

class Progress {
 public:
  // Draws nothing unless `wanted` and stderr is a terminal.
  Progress(size_t total, bool wanted);
  ~Progress();  // clears the line

  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `done` of the total are done; redraws when the last drawing is old enough.
  void Advance(size_t done);

  // Takes the line away before something else is written to stderr; the
  // next Advance that is due draws it again.
  void Clear();

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kRedrawEvery = std::chrono::milliseconds(250);

  bool drawing_;
  bool shown_ = false;
  size_t total_;
  Clock::time_point start_;
  Clock::time_point last_draw_;
};

}  // namespace tool
}  // namespace orvex

#endif  // ORVEX_TOOLS_ORVEX_PREF_PROGRESS_H_
