// What one server of a farm pays for users whose preferences live on a file
// system that other servers write (NFS, CephFS), measured on the FUSE view
// of a backing directory that the tests use to stand for the file server
// (tests/fuse/remote_view): nothing cached, every status asked of the
// server, so these are the costs of a client without an attribute cache.
//
// - The watcher's look: the ReadChanges calls of one look, from the one
//   its timer wakes until fd() no longer polls readable at once (a call
//   looks for at most a slice, and leaves the rest to the calls after), at
//   N users on the view, per user, beside its floor: one fstatat of each
//   user's file through the view, in a loop of its own.
// - A cache read of a user on the view (PreferenceCache::Get<int>, which
//   reads such a user's file on every call) beside its floor: FloorOpen, the
//   SDK calls and an open, fstat, read and close of the file and its parse.
// - What the watcher keeps of each such user (heap bytes), and the share of
//   one core that looks at N users every remote_poll_interval take.
// Each with the view answering at once, and with a pause per operation that
// stands for a network's round trip. Rounds of the library and its floor
// alternate; each figure is the median of its rounds, the ratio the median
// of the pairs.
//
//   farm_cost            the full run (100,000 users at once, 2,000 with the
//                        pause; a few minutes)
//   farm_cost --smoke    one round on a small world (CI)
//
// The view is mounted in a mount namespace of the program's own, which only
// root may make; another account, or a machine without FUSE, is told so and
// measures nothing.

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_world.h"
#include "floors.h"
#include "orvex/preference.h"
#include "orvex/preference_cache.h"
#include "orvex/preference_watcher.h"
#include "rounds.h"

namespace orvex {
namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using pref::PreferenceCache;
using pref::PreferenceWatcher;

constexpr unsigned long kFuseMagic = 0x65735546;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The calling thread's processor time, in seconds.
double ThreadSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The FUSE view of `backing` on `mount_point` while the object lives.
class View {
 public:
  View(const std::string& backing, const std::string& mount_point, unsigned delay_us)
      : mount_point_(mount_point) {
    mkdir(mount_point_.c_str(), 0755);
    const std::string delay = "--delay-us=" + std::to_string(delay_us);
    server_ = fork();
    if (server_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
      execl(ORVEX_REMOTE_VIEW, ORVEX_REMOTE_VIEW, backing.c_str(), mount_point_.c_str(), "-f",
            delay.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int tries = 0; tries < 500 && !ok(); ++tries) usleep(10000);
  }
  ~View() {
    umount2(mount_point_.c_str(), MNT_DETACH);
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
    }
    rmdir(mount_point_.c_str());
  }
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  bool ok() const {
    struct statfs kind;
    return statfs(mount_point_.c_str(), &kind) == 0 &&
           static_cast<unsigned long>(kind.f_type) == kFuseMagic;
  }

 private:
  std::string mount_point_;
  pid_t server_ = -1;
};

struct Pairs {
  std::vector<double> library, floor, ratio;
};

// Prints a row of microseconds and gives it to the driver as `row`.
void Print(const char* what, const std::string& row, const Pairs& pairs) {
  std::printf("%-52s %10.2f µs %10.2f µs %6.2f\n", what, Median(pairs.library) * 1e6,
              Median(pairs.floor) * 1e6, Median(pairs.ratio));
  Row({"farm_cost/" + row, Median(pairs.library) * 1e6, "us", Median(pairs.floor) * 1e6,
       Median(pairs.ratio)});
}

// The watcher's look at `users` users of `world` through the view, and its
// floor, per user, in `rounds` alternating rounds; then its heap bytes per
// user and the share of a core its looks take at the default interval.
void MeasureLooks(const World& world, const std::string& view_root, int users, int rounds,
                  const std::string& setting) {
  std::vector<std::string> files;
  for (int i = 0; i < users; ++i) {
    files.push_back(view_root + "/" + world.Name(i) + "/Orvex");
  }
  const std::size_t heap_before = mallinfo2().uordblks;
  // A look is due a second after the last call of the look before; the
  // calls of one look follow each other at once.
  PreferenceWatcher::Options options;
  options.remote_poll_interval = std::chrono::seconds(1);
  PreferenceWatcher watcher(options);
  const Clock::time_point watch_start = Clock::now();
  for (int i = 0; i < users; ++i) watcher.Watch(world.Uid(i));
  const double watch_seconds = SecondsSince(watch_start);
  const double heap_per_user =
      static_cast<double>(mallinfo2().uordblks - heap_before) / static_cast<double>(users);

  Pairs pairs;
  std::vector<double> processor;
  for (int round = 0; round < rounds; ++round) {
    double sides[2] = {0, 0};
    for (int side = 0; side < 2; ++side) {
      const bool library = (round + side) % 2 == 0;
      if (library) {
        pollfd ready = {watcher.fd(), POLLIN, 0};
        poll(&ready, 1, 3000);
        const double cpu_start = ThreadSeconds();
        const Clock::time_point start = Clock::now();
        std::size_t changed = 0;
        do {
          changed += watcher.ReadChanges().size();
        } while (poll(&ready, 1, 0) > 0);
        sides[0] = SecondsSince(start) / users;
        processor.push_back((ThreadSeconds() - cpu_start) / users);
        if (changed != 0) std::printf("farm_cost: %zu users reported unchanged\n", changed);
      } else {
        const Clock::time_point start = Clock::now();
        struct stat st;
        for (const std::string& file : files) {
          fstatat(AT_FDCWD, file.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        }
        sides[1] = SecondsSince(start) / users;
      }
    }
    pairs.library.push_back(sides[0]);
    pairs.floor.push_back(sides[1]);
    pairs.ratio.push_back(sides[0] / sides[1]);
  }
  const std::string what = "the watcher's look, per user, " + std::to_string(users) + " users";
  Print(what.c_str(), "look_per_user_" + setting, pairs);
  const double period =
      std::chrono::duration<double>(PreferenceWatcher::kRemotePollInterval).count();
  std::printf(
      "  a look every %.0f s at %d users: %.1f%% of the period on the watcher's thread, "
      "%.2f µs of its processor time a user (%.2f%% of one core)\n",
      period, users, 100 * Median(pairs.library) * users / period, Median(processor) * 1e6,
      100 * Median(processor) * users / period);
  std::printf("  watching them: %.1f µs a user; %.0f heap bytes a user\n",
              watch_seconds / users * 1e6, heap_per_user);
  Row({"farm_cost/look_processor_time_per_user_" + setting, Median(processor) * 1e6, "us"});
  Row({"farm_cost/watch_per_user_" + setting, watch_seconds / users * 1e6, "us"});
  Row({"farm_cost/heap_per_watched_user_" + setting, heap_per_user, "B"});
}

// A cache read of a user on the view beside FloorOpen, over `users` users
// read in turn, `reads` a round.
void MeasureReads(const World& world, int users, int reads, int rounds,
                  const std::string& setting) {
  PreferenceCache cache;
  Pairs pairs;
  for (int round = 0; round < rounds; ++round) {
    double sides[2] = {0, 0};
    for (int side = 0; side < 2; ++side) {
      const bool library = (round + side) % 2 == 0;
      const Clock::time_point start = Clock::now();
      for (int i = 0; i < reads; ++i) {
        const uid_t uid = world.Uid(i % users);
        if (library) {
          cache.Get<int>(uid, "max_history_num");
        } else {
          FloorOpen(uid);
        }
      }
      sides[library ? 0 : 1] = SecondsSince(start) / reads;
    }
    pairs.library.push_back(sides[0]);
    pairs.floor.push_back(sides[1]);
    pairs.ratio.push_back(sides[0] / sides[1]);
  }
  Print("a cache read of a user on the view (floor: FloorOpen)", "cache_read_" + setting, pairs);
}

int Run(bool smoke) {
  if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::printf("farm_cost: measures nothing: only root may mount the FUSE view here\n");
    return 0;
  }
  struct Setting {
    unsigned delay_us;
    int users;
    int rounds;
  };
  const std::vector<Setting> settings = smoke
                                            ? std::vector<Setting>{{0, 200, 1}}
                                            : std::vector<Setting>{{0, 100000, 3}, {100, 2000, 7}};
  std::printf("%-52s %13s %13s %6s\n", "on the FUSE view (nothing cached)", "library", "floor",
              "ratio");
  for (const Setting& setting : settings) {
    const World world(MemoryBase(), setting.users);
    const std::string view_root = world.dir() + "/view";
    const View view(world.root(), view_root, setting.delay_us);
    if (!view.ok()) {
      std::printf("farm_cost: measures nothing: the FUSE view did not mount (no /dev/fuse?)\n");
      return 0;
    }
    setenv("QELO_PREFERENCE_ROOT", view_root.c_str(), 1);
    std::printf("%u µs a FUSE operation:\n", setting.delay_us);
    const std::string name =
        std::to_string(setting.users) + "_users_" + std::to_string(setting.delay_us) + "us_delay";
    MeasureLooks(world, view_root, setting.users, setting.rounds, name);
    MeasureReads(world, std::min(setting.users, 2000), smoke ? 200 : 2000, setting.rounds, name);
    world.Use();
  }
  return 0;
}

}  // namespace
}  // namespace bench
}  // namespace orvex

int main(int argc, char** argv) {
  int served = 0;
  if (orvex::bench::ServedWholeRun(argc, argv, 1, &served)) return served;
  return orvex::bench::Run(argc > 1 && std::strcmp(argv[1], "--smoke") == 0);
}
