// Peak memory of a process that opens and drops the preferences of N
// distinct accounts, for N = 10, 100, 1,000 and 10,000, all from one world of
// 10,000 accounts: the growth over the process's size before the opens must
// not depend on N. Then the cost of one open of a user's file at the limit
// of what the store reads, filled with the costliest JSON there is per byte
// (an array of zeros), beside the same file at the file layer's limit: what
// one user can make every reader of her preferences pay.

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "bench_world.h"
#include "orvex/json_file.h"
#include "orvex/preference.h"
#include "rounds.h"

namespace {

// A line "VmRSS:" or "VmHWM:" of /proc/self/status, in kB.
long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0)
      return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int served = 0;
  if (orvex::bench::ServedWholeRun(argc, argv, 3, &served)) return served;
  constexpr int kAccounts = 10000;
  const orvex::bench::World world(orvex::bench::MemoryBase(), kAccounts);
  // Warm the SDK's cache of the passwd file, which is as large as the file,
  // not as the number of accounts opened.
  { orvex::pref::Preference prefs(world.Uid(0)); }
  std::printf("%-10s %12s %12s\n", "accounts", "rss before", "peak growth");
  for (const int n : {10, 100, 1000, 10000}) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      // Start the peak afresh from the size now.
      std::ofstream("/proc/self/clear_refs") << "5";
      const long before = StatusKb("VmRSS:");
      for (int i = 0; i < n; ++i) {
        orvex::pref::Preference prefs(world.Uid(i));
        prefs.GetAllData();
      }
      const long growth = StatusKb("VmHWM:") - before;
      std::printf("%-10d %9ld kB %9ld kB\n", n, before, growth);
      const std::string row = "peak_memory/opens_of_" + std::to_string(n) + "/";
      orvex::bench::Row({row + "rss_before", static_cast<double>(before), "kB"});
      orvex::bench::Row({row + "peak_growth", static_cast<double>(growth), "kB"});
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
  }
  std::printf("\n%-28s %10s %12s\n", "a user's file of [0,0,...]", "one open", "peak growth");
  for (const off_t size : {orvex::pref::kMaxPreferenceFileSize, orvex::kMaxJsonFileSize}) {
    std::string zeros = "[0";
    while (zeros.size() + 3 <= static_cast<size_t>(size)) zeros += ",0";
    zeros += "]";
    std::FILE* file = std::fopen(world.FileOf(0).c_str(), "w");
    std::fwrite(zeros.data(), 1, zeros.size(), file);
    std::fclose(file);
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      std::ofstream("/proc/self/clear_refs") << "5";
      const long before = StatusKb("VmRSS:");
      const auto start = std::chrono::steady_clock::now();
      { orvex::pref::Preference prefs(world.Uid(0)); }
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      const long growth = StatusKb("VmHWM:") - before;
      std::printf("%-28s %7.2f ms %9ld kB\n", (std::to_string(zeros.size()) + " bytes").c_str(), ms,
                  growth);
      const std::string row = "peak_memory/zeros_of_" + std::to_string(size) + "_bytes/";
      orvex::bench::Row({row + "open", ms, "ms"});
      orvex::bench::Row({row + "peak_growth", static_cast<double>(growth), "kB"});
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
  }
  return 0;
}
