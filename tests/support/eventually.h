// A wait for something that the code under test does on its own clock (a
// recheck, a timer, another process), bounded and without a fixed sleep: the
// condition is asked at once, then again after pauses that grow from 1 ms to
// 20 ms, until it holds or the limit has passed. The limit catches hangs; it
// is no speed goal.
//
//   int seen = 0;
//   EXPECT_TRUE(Eventually([&] { return (seen = cache.Get<int>(uid, key)) == 22; })) << seen;

#ifndef ORVEX_TESTS_SUPPORT_EVENTUALLY_H_
#define ORVEX_TESTS_SUPPORT_EVENTUALLY_H_

#include <chrono>
#include <functional>

namespace orvex {
namespace testing {

// Far above what any promise of the library waits for (its rechecks take a
// second), on a loaded machine under a sanitizer.
constexpr std::chrono::milliseconds kEventuallyLimit{20000};

// Whether `condition` held within `limit`. It is asked once more after the
// limit has passed, so that a condition that holds by then is not missed.
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = kEventuallyLimit);

}  // namespace testing
}  // namespace orvex

#endif  // ORVEX_TESTS_SUPPORT_EVENTUALLY_H_
