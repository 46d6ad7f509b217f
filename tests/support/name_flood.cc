#include "support/name_flood.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace orvex {
namespace testing {
namespace {

constexpr int kNames = 16;

std::vector<std::string> NamesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (int i = 0; i < kNames; ++i) names.push_back(directory + "/name" + std::to_string(i));
  return names;
}

// The child of a test program with threads: async-signal-safe calls only.
[[noreturn]] void Flood(const std::vector<std::string>& names, std::chrono::seconds at_least) {
  timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int round = 0;; ++round) {
    // Whole seconds apart may be a moment apart: a floor of rounds makes the
    // flood a flood whatever the clock read at the start.
    if (round >= 2048 && round % 256 == 0 && clock_gettime(CLOCK_MONOTONIC, &now) == 0 &&
        now.tv_sec - start.tv_sec >= at_least.count()) {
      break;
    }
    const char* name = names[static_cast<size_t>(round % kNames)].c_str();
    const int fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    unlink(name);
  }
  _exit(0);
}

}  // namespace

NameFlood::NameFlood(const std::string& directory, std::chrono::seconds at_least)
    : names_(NamesIn(directory)), child_(fork()) {
  if (child_.pid() == 0) Flood(names_, at_least);
}

bool NameFlood::Running() const {
  siginfo_t ended = {};
  return waitid(P_PID, static_cast<id_t>(child_.pid()), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         ended.si_pid == 0;
}

int NameFlood::Wait() { return child_.Wait("the flood of names"); }

}  // namespace testing
}  // namespace orvex
