// Memory per user of a PreferenceCache: a process that reads N distinct
// users through one cache (of capacity N), for N = 10 and 10,000, from one
// world of 10,000 accounts. Each N runs in a child of its own, so that one
// size's heap is not the next one's start. Reported: the growth of the heap
// in use (mallinfo2) and of the resident size, each divided by N, and the
// kernel's objects for the cache's inotify watches where the kernel shows
// them (/sys/kernel/slab, readable by root). Last, what Invalidate of a
// million uids never cached leaves in the heap.

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "bench_world.h"
#include "kernel_memory.h"
#include "orvex/preference.h"
#include "orvex/preference_cache.h"
#include "rounds.h"

namespace {

long HeapInUse() { return static_cast<long>(mallinfo2().uordblks); }

long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Objects of the kernel's slab cache `name` now, or -1 when not shown.
}  // namespace

int main(int argc, char** argv) {
  int served = 0;
  if (orvex::bench::ServedWholeRun(argc, argv, 3, &served)) return served;
  constexpr int kAccounts = 10000;
  const orvex::bench::World world(orvex::bench::MemoryBase(), kAccounts);
  // Warm the SDK's copy of the passwd file, whose size is the file's, not
  // the number of users read.
  { orvex::pref::Preference prefs(world.Uid(0)); }
  std::printf("%-8s %14s %14s %16s\n", "users", "heap/user", "rss/user", "kernel/user");
  for (const int n : {10, 10000}) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      orvex::pref::PreferenceCache cache(n);
      const long heap = HeapInUse();
      const long resident = ResidentBytes();
      const long marks = orvex::bench::InotifyMarkBytes();
      for (int i = 0; i < n; ++i) cache.Get<int>(world.Uid(i), "max_history_num");
      const double heap_per_user = static_cast<double>(HeapInUse() - heap) / n;
      const double rss_per_user = static_cast<double>(ResidentBytes() - resident) / n;
      const std::string row = "cache_memory/users_" + std::to_string(n) + "/";
      orvex::bench::Row({row + "heap_per_user", heap_per_user, "B"});
      orvex::bench::Row({row + "rss_per_user", rss_per_user, "B"});
      std::string kernel = "not shown";
      if (marks >= 0) {
        const long bytes = orvex::bench::InotifyMarkBytes() - marks;
        kernel = std::to_string(bytes / n) + " B";
        orvex::bench::Row({row + "kernel_per_user", static_cast<double>(bytes) / n, "B"});
      }
      orvex::bench::Row({row + "cached", static_cast<double>(cache.size()), ""});
      std::printf("%-8d %12.0f B %12.0f B %16s   (cached: %zu)\n", n, heap_per_user, rss_per_user,
                  kernel.c_str(), cache.size());
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
  }
  std::printf(
      "(kernel: the inotify marks and their connectors, from /sys/kernel/slab, whose "
      "caches other objects of the same size may share; the inode and dentry a watch "
      "keeps in memory are not counted)\n");
  // What forgetting users who were never read leaves behind.
  {
    orvex::pref::PreferenceCache cache;
    cache.Get<int>(world.Uid(0), "max_history_num");
    const long heap = HeapInUse();
    for (unsigned uid = 1000000; uid < 2000000; ++uid) cache.Invalidate(uid);
    std::printf("Invalidate of 1,000,000 uids never cached: heap %+ld B\n", HeapInUse() - heap);
    orvex::bench::Row({"cache_memory/invalidate_of_1000000_never_cached/heap_growth",
                       static_cast<double>(HeapInUse() - heap), "B"});
  }
  return 0;
}
