// What one user's doings cost the other users of one PreferenceCache, and
// what the cache takes of the kernel.
//
// 1. Other users' read latency under a flood: two threads read 500 other
//    users round-robin while 12 processes of one user flood her directory
//    (1-byte pwrites to scratch files, creations and removals, renames of
//    other names, mode changes of the directory, of other entries and of her
//    own file) for 3 s, or only writing scratch files; and the same reads
//    with nobody flooding. Reported:
//    p50, p99 and the longest read, and whether every read was right.
// 2. Watches and inotify instances one cache holds once 1, 8 and 64 threads
//    have each read 2,048 users, counted while the threads live, as the
//    kernel shows them (/proc/self/fdinfo).

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_world.h"
#include "orvex/preference.h"
#include "orvex/preference_cache.h"
#include "rounds.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Held {
  int instances = 0;
  int watches = 0;
};

Held InotifyHeld() {
  Held held;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return held;
  while (const dirent* entry = readdir(fds)) {
    char target[64] = {};
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    if (readlink(path.c_str(), target, sizeof(target) - 1) <= 0) continue;
    if (std::string(target) != "anon_inode:inotify") continue;
    ++held.instances;
    std::ifstream info(std::string("/proc/self/fdinfo/") + entry->d_name);
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("inotify wd:", 0) == 0) ++held.watches;
    }
  }
  closedir(fds);
  return held;
}

// One flooding process: kind `k` of what a user can do in her directory
// (always 1-byte writes to a scratch file when `writes_only`), until `until`.
[[noreturn]] void Flood(const orvex::bench::World& world, int k, bool writes_only,
                        Clock::time_point until) {
  const std::string dir = world.root() + "/" + world.Name(0);
  const std::string file = world.FileOf(0);
  const std::string scratch = dir + "/scratch" + std::to_string(k);
  const int fd = open(scratch.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  for (long i = 0; Clock::now() < until; ++i) {
    switch (writes_only ? 0 : k % 4) {
      case 0:
        if (pwrite(fd, "x", 1, i % 64) != 1) _exit(1);
        break;
      case 1:
        close(open((scratch + "." + std::to_string(i % 8)).c_str(), O_CREAT | O_CLOEXEC, 0600));
        unlink((scratch + "." + std::to_string((i + 4) % 8)).c_str());
        chmod(dir.c_str(), i % 2 ? 0750 : 0700);
        break;
      case 2:
        chmod(file.c_str(), i % 2 ? 0644 : 0600);
        chmod(scratch.c_str(), i % 2 ? 0644 : 0600);
        break;
      default:
        rename(scratch.c_str(), (scratch + ".moved").c_str());
        rename((scratch + ".moved").c_str(), scratch.c_str());
        break;
    }
  }
  _exit(0);
}

void Latency(const orvex::bench::World& world, const char* what, const std::string& row,
             int flooders, bool writes_only) {
  constexpr int kOthers = 500;
  orvex::pref::PreferenceCache cache;
  // Whatever the machine's policy makes of the defaults.
  const int expected = orvex::pref::Preference(world.Uid(1)).Get<int>("max_history_num");
  for (int i = 0; i <= kOthers; ++i) cache.Get<int>(world.Uid(i), "max_history_num");
  const auto until = Clock::now() + std::chrono::seconds(3);
  std::vector<pid_t> children;
  for (int k = 0; k < flooders; ++k) {
    const pid_t child = fork();
    if (child == 0) Flood(world, k, writes_only, until);
    children.push_back(child);
  }
  std::vector<std::vector<double>> latencies(2);
  std::atomic<long> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&, t] {
      std::vector<double>& mine = latencies[t];
      mine.reserve(1 << 22);
      for (int i = 1 + t; Clock::now() < until; i = i % kOthers + 1) {
        const auto start = Clock::now();
        const int value = cache.Get<int>(world.Uid(i), "max_history_num");
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (value != expected) ++wrong;
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  for (const pid_t child : children) waitpid(child, nullptr, 0);
  std::vector<double> all;
  for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  const auto at = [&](double q) { return all[static_cast<size_t>(q * (all.size() - 1))]; };
  std::printf("%-26s %10zu %10.2f %10.2f %10.1f %8ld %10zu\n", what, all.size(), at(0.5), at(0.99),
              all.back(), wrong.load(), cache.size());
  orvex::bench::Row({row + "/reads", static_cast<double>(all.size()), ""});
  orvex::bench::Row({row + "/p50", at(0.5), "us"});
  orvex::bench::Row({row + "/p99", at(0.99), "us"});
  orvex::bench::Row({row + "/longest", all.back(), "us"});
  orvex::bench::Row({row + "/wrong", static_cast<double>(wrong.load()), ""});
  orvex::bench::Row({row + "/cached_at_the_end", static_cast<double>(cache.size()), ""});
}

void Budget(const orvex::bench::World& world) {
  constexpr int kUsers = 2048;
  std::printf("\n%-10s %10s %12s %10s %16s\n", "threads", "instances", "watches", "cached",
              "watches/user");
  for (const int threads : {1, 8, 64}) {
    const Held before = InotifyHeld();
    orvex::pref::PreferenceCache cache;
    // Counted while every reader lives, as a daemon's pool does.
    std::atomic<int> done{0};
    std::atomic<bool> counted{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; ++t) {
      readers.emplace_back([&, t] {
        for (int i = 0; i < kUsers; ++i) {
          cache.Get<int>(world.Uid((i + t * 32) % kUsers), "max_history_num");
        }
        ++done;
        while (!counted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
    }
    while (done < threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const Held held = InotifyHeld();
    counted = true;
    for (std::thread& reader : readers) reader.join();
    const int watches = held.watches - before.watches;
    std::printf("%-10d %10d %12d %10zu %16.3f\n", threads, held.instances - before.instances,
                watches, cache.size(), static_cast<double>(watches) / kUsers);
    const std::string row = "cache_isolation/" + std::to_string(threads) + "_threads_2048_users/";
    orvex::bench::Row(
        {row + "instances", static_cast<double>(held.instances - before.instances), ""});
    orvex::bench::Row({row + "watches", static_cast<double>(watches), ""});
    orvex::bench::Row({row + "cached", static_cast<double>(cache.size()), ""});
  }
}

}  // namespace

int main(int argc, char** argv) {
  int served = 0;
  if (orvex::bench::ServedWholeRun(argc, argv, 3, &served)) return served;
  const orvex::bench::World world(orvex::bench::DiskBase(), 2048);
  world.Use();
  std::printf("Other users' cache reads (2 threads, 500 users), microseconds\n");
  std::printf("%-26s %10s %10s %10s %10s %8s %10s\n", "", "reads", "p50", "p99", "longest", "wrong",
              "cached");
  Latency(world, "nobody flooding", "cache_isolation/reads_nobody_flooding", 0, false);
  Latency(world, "12 writing scratch files", "cache_isolation/reads_12_writing_scratch", 12, true);
  Latency(world, "12 doing everything", "cache_isolation/reads_12_doing_everything", 12, false);
  Budget(world);
  return 0;
}
