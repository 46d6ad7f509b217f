// PreferenceWatcher: how soon a change is seen, and what watching many users
// costs.
//
// Latency: a writer (another thread, or another process) saves a user's
// preferences and notes the moment its Save returned; the watcher, asleep
// in poll() on fd(), notes the moment ReadChanges() reported that user. The
// latency is the second moment less the first, or 0 when the change was
// reported before the Save returned (a Save's rename queues the event before
// it syncs the directory). Both moments come from CLOCK_MONOTONIC, which
// every process of the machine shares. Rounds are one at a time: the writer
// saves again only when the watcher has seen the last change and drained
// every event of that Save. Beside it: when the change was reported, counted
// from the Save's start.
//
// Flood: 2,000 users watched, and 12 processes of one of them doing in her
// own directory what any user may (1-byte writes to scratch files, names
// made, renamed and removed, chmods), for a few seconds; an event loop that
// does 50 ms of other work on each wake-up (and one that does none) calls
// ReadChanges: how long each call takes, and how many users it reports, of
// whom how many had nothing of theirs changed (needless reloads). The same
// with the 12 processes flooding her file itself instead (alternate 1-byte
// writes in place and chmods of it): the calls that reported anybody but her
// are those of a flood that reaches others.
//
// Reports per write: a writer process updates one user's file, one write at
// a time, while an event loop calls ReadChanges whenever fd() is readable;
// the reports of that user, per write (1 is the goal: none missed, none
// twice).
//
// Scale: 10,000 users watched by one watcher: the time to watch them, the
// kernel objects the watches take (where /sys/kernel/slab shows them; it is
// root's to read), the latency with all of them watched, and the time to
// drop them. A watch also keeps its directory's inode and dentry in memory,
// which no counter here shows.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_world.h"
#include "kernel_memory.h"
#include "orvex/preference.h"
#include "orvex/preference_watcher.h"
#include "rounds.h"

namespace orvex {
namespace bench {
namespace {

using pref::Preference;
using pref::PreferenceWatcher;

std::int64_t NowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Saves user `uid` once for every byte read from `go`, and writes the
// moment each Save returned to `done`; ends at the end of `go`.
void WriteOnRequest(uid_t uid, int go, int done) {
  Preference prefs(uid);
  int value = 0;
  char byte;
  while (read(go, &byte, 1) == 1) {
    Json::Value changes;
    changes["max_history_num"] = value++ % 200;
    const std::int64_t moments[2] = {NowNs(), (prefs.ApplyData(changes).Save(), NowNs())};
    if (write(done, moments, sizeof(moments)) != sizeof(moments)) break;
  }
}

struct Latencies {
  std::vector<double> us;             // one a round
  std::vector<double> from_start_us;  // the same moment from the Save's start
  int before_return = 0;              // rounds whose change was reported before Save returned
  int missed = 0;                     // rounds whose change was not reported within 1 s
};

// Waits (at most 1 s) until `watcher` reports `uid`; returns the moment.
std::int64_t WaitForChange(PreferenceWatcher& watcher, uid_t uid) {
  const std::int64_t limit = NowNs() + 1000000000;
  for (;;) {
    pollfd ready = {watcher.fd(), POLLIN, 0};
    const int left_ms = static_cast<int>((limit - NowNs()) / 1000000);
    if (left_ms <= 0 || poll(&ready, 1, left_ms) <= 0) return -1;
    const std::int64_t woke = NowNs();
    const std::vector<unsigned int> changed = watcher.ReadChanges();
    if (std::find(changed.begin(), changed.end(), uid) != changed.end()) return woke;
  }
}

// `rounds` saves of user `uid` by a writer on a thread or in a process.
Latencies Measure(PreferenceWatcher& watcher, uid_t uid, int rounds, bool in_process) {
  int go[2], done[2];
  if (pipe(go) != 0 || pipe(done) != 0) std::perror("pipe");
  pid_t child = -1;
  std::thread writer;
  if (in_process) {
    child = fork();
    if (child == 0) {
      close(go[1]);
      close(done[0]);
      WriteOnRequest(uid, go[0], done[1]);
      _exit(0);
    }
  } else {
    writer = std::thread(WriteOnRequest, uid, go[0], done[1]);
  }
  Latencies result;
  for (int round = 0; round < rounds; ++round) {
    if (write(go[1], "s", 1) != 1) break;
    const std::int64_t seen = WaitForChange(watcher, uid);
    std::int64_t moments[2];
    if (read(done[0], moments, sizeof(moments)) != sizeof(moments)) break;
    const std::int64_t returned = moments[1];
    watcher.ReadChanges();  // the rest of this Save's events
    if (seen < 0) {
      ++result.missed;
      continue;
    }
    if (seen < returned) ++result.before_return;
    result.us.push_back(static_cast<double>(std::max<std::int64_t>(0, seen - returned)) / 1e3);
    result.from_start_us.push_back(static_cast<double>(seen - moments[0]) / 1e3);
  }
  close(go[1]);
  if (in_process) {
    waitpid(child, nullptr, 0);
  } else {
    writer.join();
  }
  close(go[0]);
  close(done[0]);
  close(done[1]);
  return result;
}

double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(q * static_cast<double>(values.size() - 1))];
}

void Report(const char* what, const std::string& row, const Latencies& l) {
  std::printf("%-34s %6zu %9.1f %9.1f %9.1f %8d %6d %11.1f %11.1f\n", what, l.us.size(),
              Quantile(l.us, 0.5), Quantile(l.us, 0.99), Quantile(l.us, 1.0), l.before_return,
              l.missed, Quantile(l.from_start_us, 0.5), Quantile(l.from_start_us, 1.0));
  std::fflush(stdout);
  Row({row + "/rounds", static_cast<double>(l.us.size()), ""});
  Row({row + "/p50", Quantile(l.us, 0.5), "us"});
  Row({row + "/p99", Quantile(l.us, 0.99), "us"});
  Row({row + "/max", Quantile(l.us, 1.0), "us"});
  Row({row + "/reported_before_save_returned", static_cast<double>(l.before_return), ""});
  Row({row + "/missed", static_cast<double>(l.missed), ""});
  Row({row + "/from_start_p50", Quantile(l.from_start_us, 0.5), "us"});
  Row({row + "/from_start_max", Quantile(l.from_start_us, 1.0), "us"});
}

// What any user may do in her own directory without touching her file,
// until `until_ns`; see the flood test of the watcher.
[[noreturn]] void FloodDirectory(const std::string& directory, int i, std::int64_t until_ns) {
  const std::string scratch = directory + "/scratch" + std::to_string(i);
  const std::string made = directory + "/made" + std::to_string(i);
  const std::string moved = directory + "/moved" + std::to_string(i);
  const int fd = open(scratch.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  for (int round = 0; fd >= 0; ++round) {
    if (round % 256 == 0 && NowNs() >= until_ns) break;
    if (pwrite(fd, "x", 1, round % 64) != 1) break;
    const int other = open(made.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (other >= 0) close(other);
    chmod(scratch.c_str(), round % 2 != 0 ? 0640 : 0600);
    chmod(made.c_str(), 0640);
    rename(made.c_str(), moved.c_str());
    unlink(moved.c_str());
  }
  _exit(0);
}

// Alternates 1-byte writes in place (of the byte there) and chmods of `file`
// itself until `until_ns`, opening it again by its name now and then.
[[noreturn]] void FloodFile(const std::string& file, std::int64_t until_ns) {
  int fd = -1;
  for (int round = 0;; ++round) {
    if (round % 256 == 0) {
      if (NowNs() >= until_ns) break;
      if (fd >= 0) close(fd);
      fd = open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) break;
    }
    char first;
    if (pread(fd, &first, 1, 0) != 1 || pwrite(fd, &first, 1, 0) != 1) break;
    fchmod(fd, round % 2 != 0 ? 0640 : 0600);
  }
  _exit(0);
}

// One flood of `seconds` against user 0 of `world` (of her directory, or of
// her file itself), all of whose users `watcher` watches, read by a loop
// that works `work_ms` on each wake-up.
void MeasureFlood(const World& world, int seconds, int work_ms, bool own_file) {
  PreferenceWatcher watcher;
  for (int i = 0; i < world.accounts(); ++i) watcher.Watch(world.Uid(i));
  const std::string directory = world.FileOf(0).substr(0, world.FileOf(0).rfind('/'));
  const std::int64_t start = NowNs();
  const std::int64_t until = start + static_cast<std::int64_t>(seconds) * 1000000000;
  std::vector<pid_t> flooders;
  for (int i = 0; i < 12; ++i) {
    const pid_t child = fork();
    if (child == 0 && own_file) FloodFile(world.FileOf(0), until);
    if (child == 0) FloodDirectory(directory, i, until);
    if (child > 0) flooders.push_back(child);
  }
  std::vector<double> call_us;
  long reported = 0;
  int calls_with_all = 0;
  int calls_with_others = 0;
  while (NowNs() < until + 200000000) {
    pollfd ready = {watcher.fd(), POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    if (work_ms > 0) usleep(static_cast<useconds_t>(work_ms) * 1000);
    const std::int64_t before = NowNs();
    const std::vector<unsigned int> changed = watcher.ReadChanges();
    call_us.push_back(static_cast<double>(NowNs() - before) / 1e3);
    // Only the flooder's own user could have changed, and her file did not.
    reported += static_cast<long>(changed.size());
    if (changed.size() == static_cast<size_t>(world.accounts())) ++calls_with_all;
    const bool others = std::any_of(changed.begin(), changed.end(),
                                    [&](unsigned int uid) { return uid != world.Uid(0); });
    if (others) ++calls_with_others;
  }
  for (const pid_t child : flooders) waitpid(child, nullptr, 0);
  const double elapsed_s = static_cast<double>(NowNs() - start) / 1e9;
  std::printf("%-34s %6zu %9.1f %9.1f %9.1f %9d %9d %9ld %11.0f\n",
              ((own_file ? "her file, " : "her directory, ") + std::to_string(work_ms) +
               " ms work a wake-up")
                  .c_str(),
              call_us.size(), Quantile(call_us, 0.5), Quantile(call_us, 0.99),
              Quantile(call_us, 1.0), calls_with_all, calls_with_others, reported,
              static_cast<double>(reported) / elapsed_s);
  std::fflush(stdout);
  const std::string row = std::string("watch_latency/flood_of_") +
                          (own_file ? "her_file_" : "her_directory_") + std::to_string(work_ms) +
                          "_ms_work/";
  Row({row + "calls", static_cast<double>(call_us.size()), ""});
  Row({row + "read_changes_p50", Quantile(call_us, 0.5), "us"});
  Row({row + "read_changes_p99", Quantile(call_us, 0.99), "us"});
  Row({row + "read_changes_max", Quantile(call_us, 1.0), "us"});
  Row({row + "calls_reporting_all_users", static_cast<double>(calls_with_all), ""});
  Row({row + "calls_reporting_others", static_cast<double>(calls_with_others), ""});
  Row({row + "users_reported", static_cast<double>(reported), ""});
  Row({row + "reloads_per_s", static_cast<double>(reported) / elapsed_s, "/s"});
}

// `writes` Updates of user `uid` by another process, one at a time, while a
// loop reads whenever fd() is readable until the writer has said that its
// Update returned and nothing more is readable; returns the reports of `uid`.
long ReportsOfWrites(PreferenceWatcher& watcher, uid_t uid, int writes) {
  int go[2], done[2];
  if (pipe(go) != 0 || pipe(done) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(go[1]);
    close(done[0]);
    char byte;
    for (int i = 0; read(go[0], &byte, 1) == 1; ++i) {
      Json::Value changes;
      changes["max_history_num"] = i % 200;
      Preference::Update(uid, changes);
      if (write(done[1], &byte, 1) != 1) break;
    }
    _exit(0);
  }
  close(go[0]);
  close(done[1]);
  long reports = 0;
  for (int i = 0; i < writes && write(go[1], "u", 1) == 1; ++i) {
    for (bool writer_done = false;;) {
      pollfd ready[2] = {{watcher.fd(), POLLIN, 0}, {done[0], POLLIN, 0}};
      if (poll(ready, writer_done ? 1 : 2, writer_done ? 0 : 10000) <= 0) break;
      if ((ready[0].revents & POLLIN) != 0) {
        const std::vector<unsigned int> changed = watcher.ReadChanges();
        reports += std::count(changed.begin(), changed.end(), uid);
      }
      char byte;
      if ((ready[1].revents & POLLIN) != 0 && read(done[0], &byte, 1) == 1) writer_done = true;
    }
  }
  close(go[1]);
  waitpid(child, nullptr, 0);
  close(done[0]);
  return reports;
}

long SlabKb() {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    if (line.rfind("Slab:", 0) == 0) return std::stol(line.substr(5));
  }
  return -1;
}

}  // namespace
}  // namespace bench
}  // namespace orvex

int main(int argc, char** argv) {
  using orvex::bench::Row;
  using orvex::bench::World;
  int served = 0;
  if (orvex::bench::ServedWholeRun(argc, argv, 1, &served)) return served;
  const bool smoke = argc > 1 && std::string(argv[1]) == "--smoke";
  const int rounds = smoke ? 20 : 2000;
  const int disk_rounds = smoke ? 5 : 300;

  std::printf("%-34s %6s %9s %9s %9s %8s %6s %11s %11s\n", "Save returned -> change reported",
              "rounds", "p50 µs", "p99 µs", "max µs", "before", "missed", "start p50", "start max");
  {
    const World memory(orvex::bench::MemoryBase(), 4);
    const World disk(orvex::bench::DiskBase(), 4);
    for (const World* world : {&memory, &disk}) {
      world->Use();
      const bool on_disk = world == &disk;
      orvex::pref::PreferenceWatcher watcher;
      watcher.Watch(world->Uid(0));
      for (const bool in_process : {false, true}) {
        const std::string what = std::string(on_disk ? "ext4" : "tmpfs") + ", writer in another " +
                                 (in_process ? "process" : "thread");
        const std::string row = std::string("watch_latency/") + (on_disk ? "ext4" : "tmpfs") +
                                "_writer_in_another_" + (in_process ? "process" : "thread");
        orvex::bench::Report(what.c_str(), row,
                             orvex::bench::Measure(watcher, world->Uid(0),
                                                   on_disk ? disk_rounds : rounds, in_process));
      }
    }
  }

  {
    const World flooded(orvex::bench::MemoryBase(), smoke ? 50 : 2000);
    flooded.Use();
    std::printf("\n%-34s %6s %9s %9s %9s %9s %9s %9s %11s\n",
                ("flood of one of " + std::to_string(flooded.accounts()) + " users").c_str(),
                "calls", "p50 µs", "p99 µs", "max µs", "all users", "others", "reported",
                "reloads/s");
    for (const int work_ms : {50, 0}) {
      orvex::bench::MeasureFlood(flooded, smoke ? 1 : 4, work_ms, false);
    }
    orvex::bench::MeasureFlood(flooded, smoke ? 1 : 4, 50, true);
    orvex::pref::PreferenceWatcher watcher;
    watcher.Watch(flooded.Uid(1));
    const int writes = smoke ? 20 : 400;
    const long reports = orvex::bench::ReportsOfWrites(watcher, flooded.Uid(1), writes);
    std::printf(
        "\nUpdates by another process, read whenever readable: %d writes, %ld reports "
        "(%.3f a write)\n\n",
        writes, reports, static_cast<double>(reports) / writes);
    Row({"watch_latency/updates_of_another_process/reports_per_write",
         static_cast<double>(reports) / writes, ""});
    std::fflush(stdout);
  }

  constexpr int kUsers = 10000;
  const int users = smoke ? 100 : kUsers;
  const World world(orvex::bench::MemoryBase(), users);
  world.Use();
  const long marks = orvex::bench::InotifyMarkBytes();
  const long slab_kb = orvex::bench::SlabKb();
  auto watcher = std::make_unique<orvex::pref::PreferenceWatcher>();
  const std::int64_t start = orvex::bench::NowNs();
  for (int i = 0; i < users; ++i) watcher->Watch(world.Uid(i));
  const double watch_ms = static_cast<double>(orvex::bench::NowNs() - start) / 1e6;
  std::string kernel = "not shown (/sys/kernel/slab unreadable)";
  if (marks >= 0) {
    const long bytes = orvex::bench::InotifyMarkBytes() - marks;
    kernel = std::to_string(bytes / 1024) + " kB of inotify marks and connectors (" +
             std::to_string(bytes / users) + " B a user)";
  }
  std::printf(
      "\nwatching %d users: %.1f ms (%.2f µs a user); %zu watched; kernel: %s; all slab "
      "caches grew by %ld kB (%ld B a user; the whole kernel's, so noisy; the inodes and dentries "
      "the watches pin were in memory already and are not counted)\n",
      users, watch_ms, watch_ms * 1e3 / users, watcher->size(), kernel.c_str(),
      orvex::bench::SlabKb() - slab_kb, (orvex::bench::SlabKb() - slab_kb) * 1024 / users);
  std::fflush(stdout);
  const std::string row = "watch_latency/" + std::to_string(users) + "_users_watched";
  Row({row + "/watch_all", watch_ms, "ms"});
  Row({row + "/watched", static_cast<double>(watcher->size()), ""});
  Row({row + "/all_slab_caches_growth", static_cast<double>(orvex::bench::SlabKb() - slab_kb),
       "kB"});
  if (marks >= 0) {
    Row({row + "/kernel_marks_per_user",
         static_cast<double>(orvex::bench::InotifyMarkBytes() - marks) / users, "B"});
  }
  orvex::bench::Report("tmpfs, 10,000 watched, process", row + "/tmpfs_writer_in_another_process",
                       orvex::bench::Measure(*watcher, world.Uid(users / 2), rounds / 2, true));
  const std::int64_t drop = orvex::bench::NowNs();
  watcher.reset();
  const double drop_ms = static_cast<double>(orvex::bench::NowNs() - drop) / 1e6;
  std::printf("dropping the watcher of %d users: %.1f ms\n", users, drop_ms);
  Row({row + "/drop_all", drop_ms, "ms"});
  return 0;
}
