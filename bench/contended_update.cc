// Several processes updating one user's preferences at once, each update an
// increment of a counter kept in the file: how many updates a second get
// through the user's lock, how long one update takes with its wait, and that
// none was lost (the final count equals the number of updates that
// succeeded). One process alone gives the rate without contention; the two
// take turns for a few rounds.
//
//   contended_update            on the disk and on tmpfs, a few seconds in all
//   contended_update --smoke    a few updates each (CI)
//
// Exits 1 when an update was lost or failed.

#include <json/value.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_world.h"
#include "orvex/preference.h"
#include "rounds.h"

namespace {

using orvex::bench::World;
using orvex::pref::Preference;

// One field holds only 0..200, too few for a run of thousands of updates, so
// the counter spans two: max_history_num is its low digit (0..200) and
// max_fragment_num - 1 its high one (0..249), 50,250 values in all.
constexpr int kLowDigits = 201;
constexpr int kCapacity = kLowDigits * 250;

int CountOf(const Json::Value& document) {
  return document["max_history_num"].asInt() +
         kLowDigits * (document["max_fragment_num"].asInt() - 1);
}

Json::Value ChangesFor(int count) {
  Json::Value changes;
  changes["max_history_num"] = count % kLowDigits;
  changes["max_fragment_num"] = 1 + count / kLowDigits;
  return changes;
}

// Anonymous memory shared with the children: each writes the time of each of
// its updates there, or -1 for one that failed.
class SharedTimes {
 public:
  explicit SharedTimes(size_t count) : bytes_(count * sizeof(double)) {
    void* memory = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::runtime_error(std::strerror(errno));
    times_ = static_cast<double*>(memory);
  }
  ~SharedTimes() { munmap(times_, bytes_); }
  SharedTimes(const SharedTimes&) = delete;
  SharedTimes& operator=(const SharedTimes&) = delete;

  double* get() const { return times_; }

 private:
  size_t bytes_;
  double* times_;
};

double Seconds(std::chrono::steady_clock::time_point from,
               std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// A child: waits until the parent closes the start pipe, so that every writer
// begins at once, then makes `updates` increments.
[[noreturn]] void Writer(uid_t uid, int updates, double* times, int start) {
  char byte;
  while (read(start, &byte, 1) < 0 && errno == EINTR) {
  }
  const auto increment = [](const Json::Value& current) {
    return ChangesFor(CountOf(current) + 1);
  };
  for (int i = 0; i < updates; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    try {
      Preference::Update(uid, increment);
      times[i] = Seconds(begin, std::chrono::steady_clock::now());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "update failed: %s\n", e.what());
      times[i] = -1;
    }
  }
  // _exit, not exit: the world belongs to the parent, whose destructor
  // removes it.
  _exit(0);
}

double Percentile(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const size_t index = static_cast<size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[index];
}

// What the runs of one setting found.
struct Runs {
  std::vector<double> rates;  // updates per second of each run
  std::vector<double> times;  // milliseconds of each update that succeeded
  int failed = 0;
  int lost = 0;  // updates that succeeded but are missing from the count
  bool exited = true;
};

// `processes` writers making `total` updates in all on one user of a new
// world in `base`.
void Run(const std::string& base, int processes, int total, Runs* runs) {
  const World world(base, 1);
  const uid_t uid = world.Uid(0);
  Preference::Update(uid, ChangesFor(0));
  const int each = total / processes;
  const SharedTimes times(static_cast<size_t>(each * processes));

  int start[2];
  if (pipe(start) != 0) throw std::runtime_error(std::strerror(errno));
  std::fflush(nullptr);
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error(std::strerror(errno));
    if (child == 0) {
      close(start[1]);
      Writer(uid, each, times.get() + p * each, start[0]);
    }
    children.push_back(child);
  }
  close(start[0]);
  const auto begin = std::chrono::steady_clock::now();
  close(start[1]);
  for (const pid_t child : children) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    runs->exited = runs->exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  const double seconds = Seconds(begin, std::chrono::steady_clock::now());

  int made = 0;
  for (int i = 0; i < each * processes; ++i) {
    if (times.get()[i] < 0) continue;
    runs->times.push_back(times.get()[i] * 1e3);
    ++made;
  }
  runs->rates.push_back(made / seconds);
  runs->failed += each * processes - made;
  runs->lost += made - CountOf(Preference(uid).GetAllData());
}

// Prints one line of the table, and its rows (the rate beside `floor_rate`,
// where given). Returns false when an update was lost or failed.
bool Report(const char* label, int processes, int total, Runs& runs, double floor_rate = NAN) {
  std::sort(runs.times.begin(), runs.times.end());
  std::sort(runs.rates.begin(), runs.rates.end());
  std::printf("%-6s %9d %8d %10.0f %6.0f-%-6.0f %7.2f %7.2f %8.2f %6d %5d\n", label, processes,
              total, Percentile(runs.rates, 0.5), runs.rates.front(), runs.rates.back(),
              Percentile(runs.times, 0.5), Percentile(runs.times, 0.99), Percentile(runs.times, 1),
              runs.failed, runs.lost);
  const std::string row = std::string("contended_update/") + label + "_" +
                          std::to_string(processes) +
                          (processes == 1 ? "_process/" : "_processes/");
  orvex::bench::Row({row + "updates_per_s", Percentile(runs.rates, 0.5), "/s", floor_rate});
  orvex::bench::Row({row + "updates_per_s_lowest_round", runs.rates.front(), "/s"});
  orvex::bench::Row({row + "updates_per_s_highest_round", runs.rates.back(), "/s"});
  orvex::bench::Row({row + "update_p50", Percentile(runs.times, 0.5), "ms"});
  orvex::bench::Row({row + "update_p99", Percentile(runs.times, 0.99), "ms"});
  orvex::bench::Row({row + "update_max", Percentile(runs.times, 1), "ms"});
  orvex::bench::Row({row + "failed", static_cast<double>(runs.failed), ""});
  orvex::bench::Row({row + "lost", static_cast<double>(runs.lost), ""});
  return runs.exited && runs.failed == 0 && runs.lost == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int served = 0;
  if (orvex::bench::ServedWholeRun(argc, argv, 1, &served)) return served;
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  // Enough updates for about a second per run on this machine's disk and in
  // memory, and fewer than the counter holds. The contended and the lone
  // runs take turns, so that both meet the same neighbours.
  const int rounds = smoke ? 1 : 5;
  const int disk_total = smoke ? 40 : 2000;
  const int memory_total = smoke ? 40 : 20000;
  static_assert(20000 < kCapacity, "the counter must hold every update");

  Runs disk[2], memory[2];  // [0]: four processes, [1]: one
  const int processes[2] = {4, 1};
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      const int i = (round + k) % 2;
      Run(orvex::bench::DiskBase(), processes[i], disk_total, &disk[i]);
      Run(orvex::bench::MemoryBase(), processes[i], memory_total, &memory[i]);
    }
  }
  std::printf("%-6s %9s %8s %10s %13s %7s %7s %8s %6s %5s\n", "fs", "processes", "updates",
              "updates/s", "(min-max)", "p50 ms", "p99 ms", "max ms", "failed", "lost");
  bool sound = true;
  // The rate of four beside that of one, which knows no contention.
  std::sort(disk[1].rates.begin(), disk[1].rates.end());
  std::sort(memory[1].rates.begin(), memory[1].rates.end());
  const double alone[2] = {Percentile(disk[1].rates, 0.5), Percentile(memory[1].rates, 0.5)};
  for (int i = 0; i < 2; ++i) {
    sound = Report("disk", processes[i], disk_total, disk[i], i == 0 ? alone[0] : NAN) && sound;
    sound =
        Report("tmpfs", processes[i], memory_total, memory[i], i == 0 ? alone[1] : NAN) && sound;
  }
  std::printf(
      "(%d rounds; updates/s is the median over the rounds, the times of one update, "
      "its wait included, over all of them)\n",
      rounds);
  return sound ? 0 : 1;
}
