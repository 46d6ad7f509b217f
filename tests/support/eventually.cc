/*
 * Polls a condition on the calling thread until it holds or a deadline passes.
 */
#include "support/eventually.h"

#include <algorithm>
#include <thread>

namespace orvex {
namespace testing {

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kLongestPause{20};
  const Clock::time_point deadline = Clock::now() + limit;
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    // Doubling gives pauses of 1, 2, 4, 8 and 16 ms, then 20 ms in place of 32.
    pause = std::min(pause * 2, kLongestPause);
  }
}

}  // namespace testing
}  // namespace orvex
