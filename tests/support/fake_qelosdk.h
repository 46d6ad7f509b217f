// A test double of the platform SDK with knobs for what the stand-in does not
// do on its own: a chosen directory, a directory query that fails with a
// chosen errno, a lookup that sleeps so that threads race, and a record of
// when each lookup held its record.

#ifndef ORVEX_TESTS_SUPPORT_FAKE_QELOSDK_H_
#define ORVEX_TESTS_SUPPORT_FAKE_QELOSDK_H_

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace orvex {
namespace testing {

struct FakeSdk {
  // The one account the double knows.
  std::uint32_t uid = 1000;
  std::string name = "alice";
  std::uint32_t group = 1000;
  std::uint32_t kind = 1;

  // What QELOUserPreferenceDirGet answers: this path, or failure with this
  // errno (and a negative result) when dir_errno >= 0.
  std::string directory;
  int dir_errno = -1;

  // How long QELOUserGetByUID holds its record before returning.
  std::chrono::microseconds lookup_delay{0};

  // Per lookup: when the record was handed out and when it was freed.
  struct Span {
    std::chrono::steady_clock::time_point got, freed;
  };
  std::mutex spans_mutex;
  std::vector<Span> spans;
  int home_enabled_calls = 0;
  std::uint32_t last_home_kind = 0;
  std::uint32_t last_home_uid = 0;
};

// The state the double's calls read; tests set it up before calling.
FakeSdk& Sdk();
void ResetSdk();

}  // namespace testing
}  // namespace orvex

#endif  // ORVEX_TESTS_SUPPORT_FAKE_QELOSDK_H_
