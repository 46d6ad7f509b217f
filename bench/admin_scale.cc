// The tool's verbs over every account, on a world of 10,000 accounts, each
// beside its floor, in rounds whose order alternates:
// - `orvex-pref dump` (a process, its output to /dev/null) beside 10,000
//   opens and reads of the existing files in one process, one thread;
// - `orvex-pref --all-users set` beside 10,000 durable Preference::Update
//   calls in one process, one after another;
// - `orvex-pref load` of the world's dump beside the same updates;
// - `--all-users set` while six users hold their own locks, with
//   --lock-timeout 2, beside the free run's median plus that timeout: the
//   most it may take;
// - dump, load and `--all-users set` with the accounts in the system user
//   database, per account at 2,000 and 10,000 accounts, and their ratio;
//   and the system calls of load an account at 2,000, with --jobs 1 and the
//   default, as strace counts them (where strace is missing, not counted);
// - the same verbs with the default --jobs beside --jobs 1, on the disk;
// the peak memory of dump and set for 1,000 and 10,000 accounts, and loads
// of 10,000 and 100,000 accounts (their time and peak memory; a dump of
// 100,000 is about 8 MB, eight times the limit of one document).
//
//   admin_scale            the full run (about a minute)
//   admin_scale --smoke    one round on a small world (CI)
//
// The accounts' directories must belong to their accounts, as on a server:
// only root can make them, so another account is told so and measures
// nothing.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_world.h"
#include "orvex/preference.h"
#include "rounds.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvex::bench::World;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Run {
  double seconds = 0;
  long peak_kb = 0;
  int exit = -1;
};

// Runs the tool with `args`, stdout and stderr to /dev/null; or `program`
// (found on PATH) with `args`.
Run RunTool(const std::vector<std::string>& args, const char* program = ORVEX_PREF_TOOL) {
  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<char*> argv = {const_cast<char*>(program)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage = {};
  wait4(pid, &status, 0, &usage);
  Run run;
  run.seconds = SecondsSince(start);
  run.peak_kb = usage.ru_maxrss;
  run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return run;
}

// The floor of dump: open, read to the end and close each file.
double FloorReads(const World& world) {
  const Clock::time_point start = Clock::now();
  char buffer[4096];
  for (int i = 0; i < world.accounts(); ++i) {
    const int fd = open(world.FileOf(i).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    while (read(fd, buffer, sizeof(buffer)) > 0) {
    }
    close(fd);
  }
  return SecondsSince(start);
}

// The floor of --all-users set: one durable Update for each account.
double FloorUpdates(const World& world, int value) {
  Json::Value changes;
  changes["max_history_num"] = value;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < world.accounts(); ++i) orvex::pref::Preference::Update(world.Uid(i), changes);
  return SecondsSince(start);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Processes that hold the locks of some accounts' directories, as users
// who hold their own would, until the object goes.
class LockHolders {
 public:
  LockHolders(const World& world, int count) {
    for (int k = 0; k < count; ++k) {
      const std::string dir = world.root() + "/" + world.Name(k * world.accounts() / count);
      int ready[2];
      if (pipe(ready) != 0) return;
      const pid_t pid = fork();
      if (pid == 0) {
        const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        const char held = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        if (write(ready[1], &held, 1) != 1) _exit(1);
        for (;;) pause();
      }
      close(ready[1]);
      char held = 'n';
      if (pid > 0 && read(ready[0], &held, 1) == 1 && held == 'y') pids_.push_back(pid);
      close(ready[0]);
    }
  }
  ~LockHolders() {
    for (const pid_t pid : pids_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  LockHolders(const LockHolders&) = delete;
  LockHolders& operator=(const LockHolders&) = delete;
  size_t held() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

struct Pairs {
  std::vector<double> library, floor, ratio;
  void Add(double a, double b) {
    library.push_back(a);
    floor.push_back(b);
    ratio.push_back(a / b);
  }
};

void Report(const char* what, const char* row, const char* fs, const Pairs& pairs) {
  std::printf("%-24s %-6s %9.1f ms %9.1f ms %6.2f\n", what, fs, Median(pairs.library) * 1e3,
              Median(pairs.floor) * 1e3, Median(pairs.ratio));
  orvex::bench::Row({std::string("admin_scale/") + row + "_" + fs, Median(pairs.library) * 1e3,
                     "ms", Median(pairs.floor) * 1e3, Median(pairs.ratio)});
}

bool Measure(const char* fs, const std::string& base, int accounts, int read_rounds,
             int update_rounds) {
  const World world(base, accounts);
  const std::string backup = world.dir() + "/backup.json";
  Pairs dump, set, load;
  for (int round = 0; round < read_rounds; ++round) {
    double tool = 0, floor = 0;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (round % 2 == 0)) {
        const Run run = RunTool({"dump"});
        if (run.exit != 0) return false;
        tool = run.seconds;
      } else {
        floor = FloorReads(world);
      }
    }
    dump.Add(tool, floor);
  }
  for (int round = 0; round < update_rounds; ++round) {
    double tool = 0, floor = 0;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (round % 2 == 0)) {
        const Run run = RunTool({"--all-users", "set", "max_history_num=" + std::to_string(round)});
        if (run.exit != 0) return false;
        tool = run.seconds;
      } else {
        floor = FloorUpdates(world, 100 + round);
      }
    }
    set.Add(tool, floor);
  }
  if (RunTool({"dump", "-o", backup}).exit != 0) return false;
  for (int round = 0; round < update_rounds; ++round) {
    double tool = 0, floor = 0;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (round % 2 == 0)) {
        const Run run = RunTool({"load", backup});
        if (run.exit != 0) return false;
        tool = run.seconds;
      } else {
        floor = FloorUpdates(world, 150 + round);
      }
    }
    load.Add(tool, floor);
  }
  // Six users hold their locks: the run waits for them once, together.
  constexpr double kTimeout = 2;
  Pairs held;
  {
    const LockHolders holders(world, 6);
    if (holders.held() != 6) return false;
    const Run run = RunTool({"--lock-timeout=2", "--all-users", "set", "max_history_num=7"});
    if (run.exit != 1) return false;  // the six are named, and unchanged
    held.Add(run.seconds, Median(set.library) + kTimeout);
  }
  Report("dump", "dump", fs, dump);
  Report("--all-users set", "all_users_set", fs, set);
  Report("load", "load", fs, load);
  Report("set, 6 locks held (2 s)", "all_users_set_6_locks_held", fs, held);
  return true;
}

// The system calls that the tool with `args` makes, all its threads, in
// all, as strace counts them into `out`; -1 where strace cannot be run.
long SystemCalls(const std::vector<std::string>& args, const std::string& out) {
  std::vector<std::string> traced = {"-f", "-c", "-o", out, ORVEX_PREF_TOOL};
  traced.insert(traced.end(), args.begin(), args.end());
  if (RunTool(traced, "strace").exit != 0) return -1;
  FILE* in = std::fopen(out.c_str(), "r");
  if (in == nullptr) return -1;
  long calls = -1;
  char line[512];
  while (std::fgets(line, sizeof(line), in) != nullptr) {
    // "100.00    1.810782          40     45019       130 total"
    double share = 0, seconds = 0;
    long per_call = 0, counted = 0;
    if (std::strstr(line, " total") != nullptr &&
        std::sscanf(line, "%lf %lf %ld %ld", &share, &seconds, &per_call, &counted) == 4) {
      calls = counted;
    }
  }
  std::fclose(in);
  return calls;
}

// The verbs with the accounts in the system user database (NSS "files"),
// as on a server: in a private mount namespace, the world's accounts, with
// root's, are bind-mounted over /etc/passwd, so that the machine's own file
// is never touched, and neither the library nor the stand-in is given a
// passwd file. Per-account cost at `sizes`, and the ratio of the last to
// the first: a walk that is linear in the accounts gives about 1. Runs in a
// child process, whose namespace goes with it.
bool MeasureSystemDatabase(const std::vector<int>& sizes, int rounds) {
  std::fflush(stdout);  // the child's copy of what is buffered would print it twice
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid > 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::printf("admin_scale: no private mount namespace: %s\n", std::strerror(errno));
    _exit(0);
  }
  std::printf("\naccounts in the system user database (NSS files), tmpfs, per account\n");
  std::printf("%-16s", "verb");
  for (const int n : sizes) std::printf(" %9d", n);
  std::printf(" %7s\n", "ratio");
  const char* verbs[] = {"dump", "load", "--all-users set"};
  std::vector<std::vector<double>> per_account(3);
  long calls_alone = -1, calls_many = -1;  // of load, at the first size
  for (const int n : sizes) {
    const World world(orvex::bench::MemoryBase(), n);
    const std::string passwd = world.dir() + "/etc-passwd";
    FILE* out = std::fopen(passwd.c_str(), "w");
    if (out == nullptr) _exit(1);
    std::fprintf(out, "root:x:0:0::/root:/bin/sh\n");
    for (int i = 0; i < n; ++i) {
      std::fprintf(out, "%s:x:%u:100::/home/%s:/bin/sh\n", world.Name(i).c_str(), world.Uid(i),
                   world.Name(i).c_str());
    }
    std::fclose(out);
    if (mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) _exit(1);
    unsetenv("QELO_PASSWD_FILE");
    const std::string backup = world.dir() + "/backup.json";
    if (RunTool({"dump", "-o", backup}).exit != 0) _exit(1);
    std::vector<double> dump, load, set;
    for (int round = 0; round < rounds; ++round) {
      const Run d = RunTool({"dump"});
      const Run l = RunTool({"load", backup});
      const Run s = RunTool({"--all-users", "set", "max_history_num=" + std::to_string(round)});
      if (d.exit != 0 || l.exit != 0 || s.exit != 0) _exit(1);
      dump.push_back(d.seconds);
      load.push_back(l.seconds);
      set.push_back(s.seconds);
    }
    if (n == sizes.front()) {
      // What one load costs the kernel an account, on one thread and on the
      // default threads. strace is a debugging tool that CI may lack.
      const std::string out = world.dir() + "/strace.txt";
      calls_alone = SystemCalls({"--jobs=1", "load", backup}, out);
      calls_many = calls_alone < 0 ? -1 : SystemCalls({"load", backup}, out);
    }
    umount("/etc/passwd");
    per_account[0].push_back(Median(dump) / n * 1e6);
    per_account[1].push_back(Median(load) / n * 1e6);
    per_account[2].push_back(Median(set) / n * 1e6);
  }
  const char* rows[] = {"dump", "load", "all_users_set"};
  for (size_t v = 0; v < 3; ++v) {
    std::printf("%-16s", verbs[v]);
    for (const double us : per_account[v]) std::printf(" %6.1f us", us);
    std::printf(" %7.2f\n", per_account[v].back() / per_account[v].front());
    // The largest world's cost an account beside the smallest's: linear is 1.
    orvex::bench::Row({std::string("admin_scale/system_database_") + rows[v] + "_per_account_" +
                           std::to_string(sizes.back()),
                       per_account[v].back(), "us", per_account[v].front()});
  }
  const int n = sizes.front();
  if (calls_alone < 0 || calls_many < 0) {
    std::printf("load, system calls an account: strace cannot be run here; not counted\n");
  } else {
    std::printf(
        "load, system calls an account at %d accounts: %.1f with --jobs 1, %.1f with the "
        "default\n",
        n, static_cast<double>(calls_alone) / n, static_cast<double>(calls_many) / n);
    orvex::bench::Row({"admin_scale/load_system_calls_an_account_jobs_1",
                       static_cast<double>(calls_alone) / n, ""});
    orvex::bench::Row({"admin_scale/load_system_calls_an_account_jobs_default",
                       static_cast<double>(calls_many) / n, ""});
  }
  std::fflush(stdout);
  _exit(0);
}

// --jobs 1 beside the default on one world: what working on several
// accounts at once gives, on a disk whose operations are quick.
void MeasureJobs(const char* fs, const std::string& base, int accounts, int rounds) {
  const World world(base, accounts);
  const std::string backup = world.dir() + "/backup.json";
  if (RunTool({"dump", "-o", backup}).exit != 0) return;
  const std::vector<std::vector<std::string>> verbs = {
      {"dump"}, {"load", backup}, {"--all-users", "set", "max_history_num=9"}};
  const char* rows[] = {"jobs_default_dump", "jobs_default_load", "jobs_default_all_users_set"};
  for (size_t v = 0; v < verbs.size(); ++v) {
    const std::vector<std::string>& verb = verbs[v];
    Pairs pairs;
    for (int round = 0; round < rounds; ++round) {
      double alone = 0, many = 0;
      for (int side = 0; side < 2; ++side) {
        std::vector<std::string> args = verb;
        if ((side == 0) == (round % 2 == 0)) {
          many = RunTool(args).seconds;
        } else {
          args.insert(args.begin(), "--jobs=1");
          alone = RunTool(args).seconds;
        }
      }
      pairs.Add(many, alone);
    }
    Report(("jobs default/1: " + verb[0]).c_str(), rows[v], fs, pairs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int served = 0;
  if (orvex::bench::ServedWholeRun(argc, argv, 1, &served)) return served;
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  if (getuid() != 0) {
    std::printf(
        "admin_scale: the accounts' directories must belong to their accounts, which only "
        "root can make; nothing measured\n");
    return 0;
  }
  const int accounts = smoke ? 100 : 10000;
  std::printf("%d accounts, medians of rounds in alternating order (ratio: median of the pairs)\n",
              accounts);
  std::printf("%-24s %-6s %12s %12s %6s\n", "verb", "fs", "tool", "floor", "ratio");
  if (!Measure("tmpfs", orvex::bench::MemoryBase(), accounts, smoke ? 1 : 21, smoke ? 1 : 5) ||
      !Measure("ext4", orvex::bench::DiskBase(), accounts, smoke ? 1 : 21, smoke ? 1 : 3)) {
    std::printf("admin_scale: the tool failed\n");
    return 1;
  }
  if (!MeasureSystemDatabase(smoke ? std::vector<int>{100, 200} : std::vector<int>{2000, 10000},
                             smoke ? 1 : 3)) {
    std::printf("admin_scale: the tool failed with the accounts in the system database\n");
    return 1;
  }
  std::printf("\n");
  MeasureJobs("ext4", orvex::bench::DiskBase(), accounts, smoke ? 1 : 3);
  // One passwd file of all the accounts, whose table the SDK stand-in keeps
  // whatever the number of files; N of them with a preference file.
  std::printf(
      "\npeak memory of the tool, output to /dev/null (tmpfs, %d accounts in the passwd file)\n",
      accounts);
  std::printf("%-10s %12s %12s\n", "files", "dump", "set");
  const World world(orvex::bench::MemoryBase(), accounts, false);
  int made = 0;
  for (const int n : smoke ? std::vector<int>{10, 100} : std::vector<int>{10, 1000, 5000, 10000}) {
    for (; made < n; ++made) orvex::pref::Preference prefs(world.Uid(made));
    const Run dump = RunTool({"dump"});
    const Run set = RunTool({"--all-users", "set", "enable_history=true"});
    std::printf("%-10d %9ld kB %9ld kB\n", n, dump.peak_kb, set.peak_kb);
    const std::string row = "admin_scale/peak_memory_" + std::to_string(n) + "_files_";
    orvex::bench::Row({row + "dump", static_cast<double>(dump.peak_kb), "kB"});
    orvex::bench::Row({row + "all_users_set", static_cast<double>(set.peak_kb), "kB"});
  }
  if (smoke) return 0;
  // A load far larger than one document may be: read as a stream, it is
  // limited per account, and its memory does not grow with the accounts.
  std::printf("\n");
  for (const int many_accounts : {10000, 100000}) {
    const World many(orvex::bench::MemoryBase(), many_accounts);
    const std::string backup = many.dir() + "/backup.json";
    const Run dump = RunTool({"dump", "-o", backup});
    struct stat st = {};
    if (dump.exit != 0 || stat(backup.c_str(), &st) != 0) {
      std::printf("admin_scale: the dump of %d accounts failed\n", many_accounts);
      return 1;
    }
    const Run load = RunTool({"load", backup});
    std::printf("load of %6d accounts (tmpfs, a dump of %4.1f MB): exit %d, %5.1f s, peak %ld kB\n",
                many_accounts, st.st_size / 1e6, load.exit, load.seconds, load.peak_kb);
    const std::string row = "admin_scale/load_of_" + std::to_string(many_accounts) + "_accounts_";
    orvex::bench::Row({row + "tmpfs", load.seconds, "s"});
    orvex::bench::Row({row + "peak_memory", static_cast<double>(load.peak_kb), "kB"});
    if (load.exit != 0) return 1;
  }
  return 0;
}
