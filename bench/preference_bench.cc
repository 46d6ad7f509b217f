// Each operation of the library beside its floor (floors.h), measured in
// pairs of batches inside one benchmark, so that both sides see the same
// machine; the suite runs with random interleaving of its repetitions. Update
// is paired with the library's own unlocked load, apply and save instead, so
// that its ratio is the price of the lock. Then
// the scale series: opens across 10 to 10,000 accounts, the stand-in's lookup
// across as many, and opens on 1 to 8 threads, and on 8 beside 1 in pairs of
// batches; last the cache: a hit beside its floor (one non-blocking read() of
// an inotify descriptor and a hash map lookup), hits and floors on 1 to 8
// threads, hits on 8 beside 1 in pairs, and a miss; then the cache at
// scale, beside plain opens of the same users: the first reads of 4,000
// users through a fresh cache, and a cache of a quarter of them reading them
// all in turn.
//
// scripts/bench.sh runs this and prints the ratios.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <json/value.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_world.h"
#include "floors.h"
#include "orvex/error.h"
#include "orvex/json_file.h"
#include "orvex/preference.h"
#include "orvex/preference_cache.h"
#include "orvex/preference_snapshot.h"
#include "qelosdk/qelosdk.h"
#include "rounds.h"

namespace orvex {
namespace bench {
namespace {

using pref::Preference;

// The worlds are made on first use and live until the process ends.
const World& Disk() {
  static const World world(DiskBase(), 16);
  return world;
}
const World& Memory() {
  static const World world(MemoryBase(), 16);
  return world;
}
const World& OfSize(int accounts) {
  static std::unique_ptr<World> worlds[5];
  int slot = 0;
  for (int size = 10; size < accounts; size *= 10) ++slot;
  if (!worlds[slot]) worlds[slot] = std::make_unique<World>(MemoryBase(), accounts);
  return *worlds[slot];
}

Json::Value OneChange() {
  Json::Value changes;
  changes["max_history_num"] = 50;
  return changes;
}

// One side of a pair: `run` is timed, `prepare` (when set) runs before each
// operation untimed.
struct Side {
  Side(std::function<void()> run_, std::function<void()> prepare_ = nullptr)  // NOLINT
      : run(std::move(run_)), prepare(std::move(prepare_)) {}
  std::function<void()> run;
  std::function<void()> prepare;
};

double NowNs() {
  return std::chrono::duration<double, std::nano>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Nanoseconds per operation over one batch of `batch` operations.
double TimeBatch(const Side& side, int batch) {
  if (!side.prepare) {
    const double start = NowNs();
    for (int i = 0; i < batch; ++i) side.run();
    return (NowNs() - start) / batch;
  }
  double total = 0;
  for (int i = 0; i < batch; ++i) {
    side.prepare();
    const double start = NowNs();
    side.run();
    total += NowNs() - start;
  }
  return total / batch;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The medians of the two sides of rounds taken in turns, and of each round's
// first beside its second.
struct Turns {
  double first = 0;
  double second = 0;
  double first_over_second = 0;
};

// One round of `first` and `second` for each iteration of `state`, one after
// the other, in an order that turns each round: over a run each side goes
// first as often, so that neither always meets the machine the other left.
template <typename First, typename Second>
Turns TakeTurns(benchmark::State& state, const First& first, const Second& second) {
  std::vector<double> firsts, seconds, ratios;
  bool first_goes_first = true;
  for (auto _ : state) {
    double a, b;
    if (first_goes_first) {
      a = first();
      b = second();
    } else {
      b = second();
      a = first();
    }
    first_goes_first = !first_goes_first;
    firsts.push_back(a);
    seconds.push_back(b);
    ratios.push_back(a / b);
  }
  return {Median(firsts), Median(seconds), Median(ratios)};
}

// The library and its floor, batch against batch, in alternating order: a
// noisy neighbour slows both sides of a pair alike, so the median of the
// pairs' ratios holds where separate timings drift. Reports the medians as
// counters "library_ns", "floor_ns" and "ratio".
void Paired(benchmark::State& state, const Side& library, const Side& floor, int batch) {
  const Turns turns = TakeTurns(
      state, [&] { return TimeBatch(library, batch); }, [&] { return TimeBatch(floor, batch); });
  state.counters["library_ns"] = turns.first;
  state.counters["floor_ns"] = turns.second;
  state.counters["ratio"] = turns.first_over_second;
}

constexpr uid_t kNoSuchUid = 3999999;

// A policy file of the disk world that sets two defaults and locks one field,
// written once and then left alone for longer than the library's margin for
// a recent change, so that opens reuse its parse as they do in production.
const std::string& PolicyFile() {
  static const std::string path = [] {
    const std::string file = Disk().dir() + "/preference-policy.json";
    std::ofstream(file) << R"({"defaults": {"enable_history": false, "max_fragment_num": 50},)"
                        << R"( "locked": ["max_fragment_num"]})" << '\n';
    chmod(file.c_str(), 0644);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    return file;
  }();
  return path;
}

// The open with a policy file in force beside the same open without one (the
// variable names a file that does not exist), so that the ratio is what the
// policy costs an open: one lstat on both sides, and the reuse of the parse.
// The library keeps the judgement of one path, so the first open of each
// batch judges its path afresh (and reads the policy file): batches of 200
// keep that to a few per cent of one open.
void OpenWithPolicy(benchmark::State& state) {
  Disk().Use();
  const uid_t uid = Disk().Uid(0);
  const std::string with = PolicyFile();
  const std::string without = Disk().dir() + "/no-policy.json";
  Paired(state,
         {[uid] { Preference prefs(uid); },
          [&with] { setenv("ORVEX_PREFERENCE_POLICY", with.c_str(), 1); }},
         {[uid] { Preference prefs(uid); },
          [&without] { setenv("ORVEX_PREFERENCE_POLICY", without.c_str(), 1); }},
         200);
  setenv("ORVEX_PREFERENCE_POLICY", Disk().NoPolicy().c_str(), 1);
}

// Get<int> of a locked field, beside the same read of an object opened
// without a policy: the read of a lock from the object's own rules.
void GetLocked(benchmark::State& state) {
  Disk().Use();
  setenv("ORVEX_PREFERENCE_POLICY", PolicyFile().c_str(), 1);
  const Preference locked(Disk().Uid(0));
  setenv("ORVEX_PREFERENCE_POLICY", Disk().NoPolicy().c_str(), 1);
  const Preference plain(Disk().Uid(0));
  const std::string field = "max_fragment_num";
  Paired(state, {[&] { benchmark::DoNotOptimize(locked.Get<int>(field)); }},
         {[&] { benchmark::DoNotOptimize(plain.Get<int>(field)); }}, 2000);
}

// The library alone: the same SDK calls on both sides, so that the ratio is
// what the store adds to them, the policy's one lstat counted in the floor.
void OpenExisting(benchmark::State& state) {
  Disk().Use();
  const uid_t uid = Disk().Uid(0);
  Paired(state, {[uid] { Preference prefs(uid); }},
         {[uid] { benchmark::DoNotOptimize(FloorOpenUnderPolicy(uid)); }}, 20);
}

// What a daemon pays per search without a cache, on the system user
// database: the whole open and a Get, against the least code that reads the
// same file with the checks the contracts need (the account by getpwuid_r,
// an lstat of the user's directory and of the policy, the file by its path,
// a parse).
void OpenAndGetSystemAccount(benchmark::State& state) {
  Disk().Use();
  unsetenv("QELO_PASSWD_FILE");
  const uid_t uid = geteuid();
  { Preference make(uid); }  // the stand-in makes the directory, the constructor the file
  Paired(state, {[uid] {
           Preference prefs(uid);
           benchmark::DoNotOptimize(prefs.Get<int>("max_history_num"));
         }},
         {[uid] {
           const Json::Value document = FloorOpenWithoutPlatform(uid);
           benchmark::DoNotOptimize(FloorGetInt(document, "max_history_num"));
         }},
         20);
}

// The stand-in's lookup against the bare system call, for an account of the
// system database (root).
void AccountLookup(benchmark::State& state) {
  unsetenv("QELO_PASSWD_FILE");
  Paired(state, {[] {
           QELOUser* user = nullptr;
           QELOUserGetByUID(0, &user);
           QELOUserFree(user);
         }},
         {[] { benchmark::DoNotOptimize(FloorLookup(0)); }}, 20);
}

void UnknownAccount(benchmark::State& state) {
  unsetenv("QELO_PASSWD_FILE");
  Paired(state, {[] {
           try {
             Preference prefs(kNoSuchUid);
           } catch (const Error& e) {
             benchmark::DoNotOptimize(e.code());
           }
         }},
         {[] { benchmark::DoNotOptimize(FloorLookup(kNoSuchUid)); }}, 5);
}

// A user without a file: creation with the defaults, durable.
void OpenNewUser(benchmark::State& state) {
  Disk().Use();
  const uid_t uid = Disk().Uid(1);
  const std::string file = Disk().FileOf(1);
  auto remove = [file] { unlink(file.c_str()); };
  Paired(state, {[uid] { Preference prefs(uid); }, remove}, {[uid] { FloorCreate(uid); }, remove},
         2);
}

// A typed read of `key`, beside its floor `floor_get`.
template <typename T>
void Get(benchmark::State& state, const char* key,
         T (*floor_get)(const Json::Value&, const std::string&)) {
  Disk().Use();
  const Preference prefs(Disk().Uid(0));
  const Json::Value document = FloorOpen(Disk().Uid(0));
  const std::string field = key;
  Paired(state, {[&] { benchmark::DoNotOptimize(prefs.Get<T>(field)); }},
         {[&] { benchmark::DoNotOptimize(floor_get(document, field)); }}, 2000);
}

void GetAllData(benchmark::State& state) {
  Disk().Use();
  Preference prefs(Disk().Uid(0));
  const Json::Value document = FloorOpen(Disk().Uid(0));
  Paired(state, {[&] { benchmark::DoNotOptimize(prefs.GetAllData()); }},
         {[&] { benchmark::DoNotOptimize(FloorGetAllData(document)); }}, 500);
}

void ApplyData(benchmark::State& state) {
  Disk().Use();
  Preference prefs(Disk().Uid(0));
  Json::Value document = FloorOpen(Disk().Uid(0));
  const Json::Value changes = OneChange();
  Paired(state, {[&] { prefs.ApplyData(changes); }},
         {[&] { benchmark::DoNotOptimize(FloorApply(document, changes)); }}, 500);
}

// Durable Save, on the disk and on a memory file system.
void SaveOn(benchmark::State& state, const World& (*world)()) {
  world().Use();
  Preference prefs(world().Uid(2));
  prefs.ApplyData(OneChange());
  Json::Value document = Preference(world().Uid(3)).GetAllData();
  document["max_history_num"] = 50;
  const std::string path = world().FileOf(3);
  Paired(state, {[&] { prefs.Save(); }}, {[&] { FloorSave(path, document); }}, 2);
}

// Update beside the same change made without the lock: a fresh object,
// ApplyData and Save, of the same user. Update must load the file afresh each
// time (a change another writer made meanwhile is what it exists to keep), so
// the unlocked side loads afresh too; a held object would skip the lookup and
// the read, and the ratio would charge them to the lock.
void UpdateOn(benchmark::State& state, const World& (*world)()) {
  world().Use();
  const uid_t uid = world().Uid(4);
  const Json::Value changes = OneChange();
  Paired(state, {[&] { Preference::Update(uid, changes); }},
         {[&] { Preference(uid).ApplyData(changes).Save(); }}, 2);
}

// Scale: opens cycling through every account of worlds of 10 to 10,000.
void OpenAtScale(benchmark::State& state, int accounts) {
  const World& world = OfSize(accounts);
  world.Use();
  int lib = 0, flo = 0;
  Paired(state, {[&] {
           Preference prefs(world.Uid(lib));
           if (++lib == world.accounts()) lib = 0;
         }},
         {[&] {
           benchmark::DoNotOptimize(FloorOpen(world.Uid(flo)));
           if (++flo == world.accounts()) flo = 0;
         }},
         20);
}

void LookupAtScale(benchmark::State& state, int accounts) {
  const World& world = OfSize(accounts);
  world.Use();
  int i = 0;
  for (auto _ : state) {
    QELOUser* user = nullptr;
    QELOUserGetByUID(world.Uid(i), &user);
    QELOUserFree(user);
    if (++i == world.accounts()) i = 0;
  }
}

// --- threads opening distinct accounts

// Points the stand-in at the world of 1,000 before any thread of a threaded
// benchmark starts: a thread must not read the settings while another sets
// them, nor start in the world the benchmark before it left.
void UseWorldOf1000(const benchmark::State&) { OfSize(1000).Use(); }
void UseWorldOf10000(const benchmark::State&) { OfSize(10000).Use(); }

void OpenOnThreads(benchmark::State& state) {
  const World& world = OfSize(1000);
  int i = state.thread_index() * 100;
  for (auto _ : state) {
    Preference prefs(world.Uid(i));
    if (++i == (state.thread_index() + 1) * 100) i = state.thread_index() * 100;
  }
  state.SetItemsProcessed(state.iterations());
}

// --- threads beside one thread, in pairs of batches
//
// The rows above time each thread count in a benchmark of its own, and a
// shuffled run takes those at different moments of a shared machine: the
// ratio of their medians then carries the machine's drift. Here one round
// times a batch on one thread and a batch on N, back to back in alternating
// order, and gives one ratio; the row's ratio is the median of those.

// Threads that run `body` together on request, kept for every batch of a
// benchmark, so that a batch times the work and not the making of threads.
// Idle threads sleep, so that the batch of one thread has the machine to
// itself.
class Team {
 public:
  // Runs operations on behalf of thread `thread` until `stop` is set, and
  // returns how many it ran.
  using Body = std::function<long(int thread, const std::atomic<bool>& stop)>;

  Team(int threads, Body body) : body_(std::move(body)), rates_(threads) {
    for (int t = 0; t < threads; ++t) threads_.emplace_back([this, t] { Work(t); });
  }
  ~Team() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    go_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  // Runs the body on threads 0 to `threads` - 1 at once for about `ms`
  // milliseconds: their operations a second, the sum of each thread's rate
  // over its own span, so that a thread woken late counts what it ran and
  // none runs on alone at the end.
  double Run(int threads, int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    active_ = threads;
    running_ = threads;
    stop_ = false;
    ++batch_;
    go_.notify_all();
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    stop_ = true;
    lock.lock();
    done_.wait(lock, [this] { return running_ == 0; });
    double rate = 0;
    for (int t = 0; t < threads; ++t) rate += rates_[t];
    return rate;
  }

 private:
  void Work(int thread) {
    int seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        go_.wait(lock, [&] { return quit_ || (batch_ != seen && thread < active_); });
        if (quit_) return;
        seen = batch_;
      }
      const double start = NowNs();
      const long operations = body_(thread, stop_);
      const double rate = operations / (NowNs() - start) * 1e9;
      std::lock_guard<std::mutex> lock(mutex_);
      rates_[thread] = rate;
      if (--running_ == 0) done_.notify_one();
    }
  }

  const Body body_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable go_;
  std::condition_variable done_;
  int batch_ = 0;
  int active_ = 0;
  int running_ = 0;
  bool quit_ = false;
  std::vector<double> rates_;
  std::vector<std::thread> threads_;
};

// `threads` threads beside one, each round a batch of `ms` milliseconds on
// each side. Reports the medians of the rates as counters "rate_per_s" (all
// threads) and "floor_per_s" (one), and the median of the rounds' speed-ups
// as "ratio".
void PairedThreads(benchmark::State& state, int threads, int ms, const Team::Body& body) {
  Team team(threads, body);
  team.Run(threads, ms / 4);  // untimed: each thread's first calls
  const Turns turns = TakeTurns(
      state, [&] { return team.Run(threads, ms); }, [&] { return team.Run(1, ms); });
  state.counters["rate_per_s"] = turns.first;
  state.counters["floor_per_s"] = turns.second;
  state.counters["ratio"] = turns.first_over_second;
}

void OpenOnThreadsBesideOne(benchmark::State& state) {
  const World& world = OfSize(1000);
  world.Use();
  PairedThreads(state, 8, 30, [&world](int thread, const std::atomic<bool>& stop) {
    const int first = thread * 100;
    long operations = 0;
    for (int i = first; !stop.load(std::memory_order_relaxed); ++operations) {
      Preference prefs(world.Uid(i));
      if (++i == first + 100) i = first;
    }
    return operations;
  });
}

// --- the cache

// The least a hit can do: learn from the kernel that nothing changed (one
// non-blocking read() of an inotify instance watching the user's directory,
// which finds no event) and find the user's document in a hash map.
class HitFloor {
 public:
  explicit HitFloor(const World& world, int first_user, int users)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (int i = first_user; i < first_user + users; ++i) {
      const std::string dir = world.root() + "/" + world.Name(i);
      inotify_add_watch(fd_, dir.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE);
      // Not FloorOpen, whose reader is one for the process: threads make these.
      documents_[world.Uid(i)] = Preference(world.Uid(i)).GetAllData();
    }
  }
  ~HitFloor() { close(fd_); }
  HitFloor(const HitFloor&) = delete;
  HitFloor& operator=(const HitFloor&) = delete;

  const Json::Value* Get(uid_t uid) {
    alignas(inotify_event) char events[4096];
    benchmark::DoNotOptimize(read(fd_, events, sizeof(events)));
    const auto found = documents_.find(uid);
    return found == documents_.end() ? nullptr : &found->second;
  }

 private:
  int fd_;
  std::unordered_map<uid_t, Json::Value> documents_;
};

// The least a hit of one shared inotify instance can do: ask the thread's own
// epoll instance, registered on it, whether anything is queued (one
// non-blocking epoll_wait), and find the user's document in a hash map.
class EpollHitFloor {
 public:
  explicit EpollHitFloor(const World& world, int first_user, int users)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    epoll_event event = {};
    event.events = EPOLLIN;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd_, &event);
    for (int i = first_user; i < first_user + users; ++i) {
      inotify_add_watch(fd_, world.FileOf(i).c_str(), IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF);
      documents_[world.Uid(i)] = Preference(world.Uid(i)).GetAllData();
      Typed& typed = typed_[world.Uid(i)];
      for (size_t f = 0; f < Preference::Fields().size(); ++f) {
        typed[f] = documents_[world.Uid(i)][Preference::Fields()[f].key].asInt();
      }
    }
  }
  ~EpollHitFloor() {
    close(epoll_);
    close(fd_);
  }
  EpollHitFloor(const EpollHitFloor&) = delete;
  EpollHitFloor& operator=(const EpollHitFloor&) = delete;

  const Json::Value* Get(uid_t uid) {
    epoll_event event;
    benchmark::DoNotOptimize(epoll_wait(epoll_, &event, 1, 0));
    return Find(uid);
  }

  // epoll_wait and a typed lookup: the user's fields held as numbers, the
  // key found among the five names.
  int GetTyped(uid_t uid, const std::string& key) {
    epoll_event event;
    benchmark::DoNotOptimize(epoll_wait(epoll_, &event, 1, 0));
    const auto found = typed_.find(uid);
    if (found == typed_.end()) return -1;
    for (size_t f = 0; f < Preference::Fields().size(); ++f) {
      if (key == Preference::Fields()[f].key) return found->second[f];
    }
    return -1;
  }

  // The in-memory read alone, which never sees another process's write:
  // what the fastest settings readers do.
  const Json::Value* Find(uid_t uid) {
    const auto found = documents_.find(uid);
    return found == documents_.end() ? nullptr : &found->second;
  }

 private:
  using Typed = std::array<int, 5>;
  int fd_;
  int epoll_;
  std::unordered_map<uid_t, Json::Value> documents_;
  std::unordered_map<uid_t, Typed> typed_;
};

pref::PreferenceCache& SharedCache() {
  static pref::PreferenceCache cache;
  return cache;
}

// One thread: a hit of Get<int> of the shared cache beside `floor_read`,
// which reads the same user through a floor of type Floor.
template <typename Floor, typename FloorRead>
void CacheHitBeside(benchmark::State& state, FloorRead floor_read) {
  const World& world = OfSize(1000);
  world.Use();
  pref::PreferenceCache& cache = SharedCache();
  const uid_t uid = world.Uid(0);
  const std::string key = "max_history_num";
  cache.Get<int>(uid, key);  // the miss that fills it
  Floor floor(world, 0, 1);
  Paired(state, {[&] { benchmark::DoNotOptimize(cache.Get<int>(uid, key)); }},
         {[&] { benchmark::DoNotOptimize(floor_read(floor, uid, key)); }}, 2000);
}

// The hit beside one read() of an empty inotify queue and a lookup.
void CacheHit(benchmark::State& state) {
  CacheHitBeside<HitFloor>(
      state, [](HitFloor& floor, uid_t uid, const std::string&) { return floor.Get(uid); });
}

// The hit beside one epoll_wait and a lookup.
void CacheHitEpollFloor(benchmark::State& state) {
  CacheHitBeside<EpollHitFloor>(
      state, [](EpollHitFloor& floor, uid_t uid, const std::string&) { return floor.Get(uid); });
}

// The hit beside the lookup alone: an in-memory read that sees no other
// process's writes.
void CacheHitMemoryRead(benchmark::State& state) {
  CacheHitBeside<EpollHitFloor>(state, [](EpollHitFloor& floor, uid_t uid, const std::string& key) {
    return (*floor.Find(uid))[key].asInt();
  });
}

// The hit beside one epoll_wait and a typed lookup.
void CacheHitTypedFloor(benchmark::State& state) {
  CacheHitBeside<EpollHitFloor>(state, [](EpollHitFloor& floor, uid_t uid, const std::string& key) {
    return floor.GetTyped(uid, key);
  });
}

// Snapshot on a hit beside Get<int> on a hit, of the same user.
void CacheSnapshotVsGet(benchmark::State& state) {
  const World& world = OfSize(1000);
  world.Use();
  pref::PreferenceCache& cache = SharedCache();
  const uid_t uid = world.Uid(0);
  const std::string key = "max_history_num";
  cache.Get<int>(uid, key);
  Paired(state, {[&] { benchmark::DoNotOptimize(cache.Snapshot(uid)); }},
         {[&] { benchmark::DoNotOptimize(cache.Get<int>(uid, key)); }}, 2000);
}

// Ten fields read through one snapshot beside ten Gets of the cache.
void CacheTenFields(benchmark::State& state) {
  const World& world = OfSize(1000);
  world.Use();
  pref::PreferenceCache& cache = SharedCache();
  const uid_t uid = world.Uid(0);
  const std::string keys[2] = {"max_history_num", "max_fragment_num"};
  cache.Get<int>(uid, keys[0]);
  Paired(state, {[&] {
           const std::shared_ptr<const pref::PreferenceSnapshot> prefs = cache.Snapshot(uid);
           for (int i = 0; i < 10; ++i) benchmark::DoNotOptimize(prefs->Get<int>(keys[i & 1]));
         }},
         {[&] {
           for (int i = 0; i < 10; ++i) benchmark::DoNotOptimize(cache.Get<int>(uid, keys[i & 1]));
         }},
         500);
}

// GetAllData of the cache beside a hit and the copy of the document the
// caller asked for: what it may cost at most.
void CacheGetAllData(benchmark::State& state) {
  const World& world = OfSize(1000);
  world.Use();
  pref::PreferenceCache& cache = SharedCache();
  const uid_t uid = world.Uid(0);
  const Json::Value document = cache.GetAllData(uid);
  Paired(state, {[&] { benchmark::DoNotOptimize(cache.GetAllData(uid)); }}, {[&] {
           benchmark::DoNotOptimize(cache.Get<int>(uid, "max_history_num"));
           Json::Value copy = document;
           benchmark::DoNotOptimize(copy);
         }},
         2000);
}

// Hits on 1 and 14 threads of one cache, each thread reading 200 users of
// its own in turn (made hits before the timing).
void CacheHit200OnThreads(benchmark::State& state) {
  const World& world = OfSize(10000);
  // A cache of this world's own, so that no other world's users share it.
  static pref::PreferenceCache cache;
  const int first = state.thread_index() * 200;
  const std::string key = "max_history_num";
  for (int i = first; i < first + 200; ++i) cache.Get<int>(world.Uid(i), key);
  int i = first;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.Get<int>(world.Uid(i), key));
    if (++i == first + 200) i = first;
  }
  state.SetItemsProcessed(state.iterations());
}

void EpollHitFloorOnThreads(benchmark::State& state) {
  const World& world = OfSize(1000);
  const int first = state.thread_index() * 10;
  EpollHitFloor floor(world, first, 10);
  int i = first;
  for (auto _ : state) {
    benchmark::DoNotOptimize(floor.Get(world.Uid(i)));
    if (++i == first + 10) i = first;
  }
  state.SetItemsProcessed(state.iterations());
}

// Hits on 1 to 8 threads of one cache, each thread reading users of its own
// (made hits before the timing); and the floor on as many threads, each with
// an instance and a map of its own.
void CacheHitOnThreads(benchmark::State& state) {
  const World& world = OfSize(1000);
  pref::PreferenceCache& cache = SharedCache();
  const int first = state.thread_index() * 10;
  const std::string key = "max_history_num";
  for (int i = first; i < first + 10; ++i) cache.Get<int>(world.Uid(i), key);
  int i = first;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.Get<int>(world.Uid(i), key));
    if (++i == first + 10) i = first;
  }
  state.SetItemsProcessed(state.iterations());
}

// Hits on 8 threads of one cache beside one thread, each thread reading
// users of its own, as in cache_hit_threads.
void CacheHitOnThreadsBesideOne(benchmark::State& state) {
  const World& world = OfSize(1000);
  world.Use();
  pref::PreferenceCache& cache = SharedCache();
  const std::string key = "max_history_num";
  PairedThreads(state, 8, 30, [&](int thread, const std::atomic<bool>& stop) {
    const int first = thread * 10;
    long operations = 0;
    for (int i = first; !stop.load(std::memory_order_relaxed); ++operations) {
      benchmark::DoNotOptimize(cache.Get<int>(world.Uid(i), key));
      if (++i == first + 10) i = first;
    }
    return operations;
  });
}

void HitFloorOnThreads(benchmark::State& state) {
  const World& world = OfSize(1000);
  const int first = state.thread_index() * 10;
  HitFloor floor(world, first, 10);
  int i = first;
  for (auto _ : state) {
    benchmark::DoNotOptimize(floor.Get(world.Uid(i)));
    if (++i == first + 10) i = first;
  }
  state.SetItemsProcessed(state.iterations());
}

// A miss: the user forgotten, then read; beside a fresh object's Get, which
// is the read a miss cannot avoid.
void CacheMiss(benchmark::State& state) {
  const World& world = OfSize(1000);
  world.Use();
  pref::PreferenceCache& cache = SharedCache();
  const uid_t uid = world.Uid(500);
  const std::string key = "max_history_num";
  Paired(state, {[&] {
           cache.Invalidate(uid);
           benchmark::DoNotOptimize(cache.Get<int>(uid, key));
         }},
         {[&] { benchmark::DoNotOptimize(Preference(uid).Get<int>(key)); }}, 20);
}

// --- the cache at scale: a world of 10,000 accounts, of which the rows
// read the first kScaleUsers in turn.
constexpr int kScaleUsers = 4000;

// The first reads of kScaleUsers users through a fresh cache, beside as
// many plain opens (a Preference and its Get<int>) of the same users. The
// fresh cache is made, and the one before it dropped, untimed before the
// first read of each round; both sides time each read alone, so that they
// pay the same clock reads.
void CacheFirstReads(benchmark::State& state) {
  const World& world = OfSize(10000);
  world.Use();
  const std::string key = "max_history_num";
  std::unique_ptr<pref::PreferenceCache> cache;
  int lib = 0, flo = 0;
  Paired(state,
         {[&] { benchmark::DoNotOptimize(cache->Get<int>(world.Uid(lib++), key)); },
          [&] {
            if (lib == kScaleUsers || cache == nullptr) {
              cache.reset();
              cache = std::make_unique<pref::PreferenceCache>();
              lib = 0;
            }
          }},
         {[&] { benchmark::DoNotOptimize(Preference(world.Uid(flo++)).Get<int>(key)); },
          [&] {
            if (flo == kScaleUsers) flo = 0;
          }},
         kScaleUsers);
}

// A cache that holds a quarter of the users it reads, each read in turn:
// the most it can miss, beside plain opens of the same users.
void CacheSmallerThanItsUsers(benchmark::State& state) {
  const World& world = OfSize(10000);
  world.Use();
  const std::string key = "max_history_num";
  pref::PreferenceCache cache(kScaleUsers / 4);
  int lib = 0, flo = 0;
  for (int i = 0; i < kScaleUsers; ++i) cache.Get<int>(world.Uid(i), key);
  Paired(state, {[&] {
           benchmark::DoNotOptimize(cache.Get<int>(world.Uid(lib), key));
           if (++lib == kScaleUsers) lib = 0;
         }},
         {[&] {
           benchmark::DoNotOptimize(Preference(world.Uid(flo)).Get<int>(key));
           if (++flo == kScaleUsers) flo = 0;
         }},
         200);
}

void Register() {
  // Make every world now, so that no benchmark times the making of one.
  Disk();
  Memory();
  for (const int accounts : {10, 100, 1000, 10000}) OfSize(accounts);
  PolicyFile();

  benchmark::RegisterBenchmark("open_existing", OpenExisting);
  benchmark::RegisterBenchmark("open_with_policy", OpenWithPolicy);
  benchmark::RegisterBenchmark("open_get_system_account", OpenAndGetSystemAccount);
  benchmark::RegisterBenchmark("account_lookup", AccountLookup);
  benchmark::RegisterBenchmark("unknown_account", UnknownAccount);
  benchmark::RegisterBenchmark("open_new_user", OpenNewUser);
  benchmark::RegisterBenchmark("get_int", Get<int>, "max_history_num", FloorGetInt);
  benchmark::RegisterBenchmark("get_bool", Get<bool>, "enable_history", FloorGetBool);
  benchmark::RegisterBenchmark("get_locked", GetLocked);
  benchmark::RegisterBenchmark("get_all_data", GetAllData);
  benchmark::RegisterBenchmark("apply_data", ApplyData);
  benchmark::RegisterBenchmark("save_disk", SaveOn, Disk);
  benchmark::RegisterBenchmark("save_tmpfs", SaveOn, Memory);
  benchmark::RegisterBenchmark("update_disk", UpdateOn, Disk);
  benchmark::RegisterBenchmark("update_tmpfs", UpdateOn, Memory);
  for (const int accounts : {10, 100, 1000, 10000}) {
    const std::string suffix = "_" + std::to_string(accounts);
    benchmark::RegisterBenchmark(("open_of" + suffix).c_str(), OpenAtScale, accounts);
    benchmark::RegisterBenchmark(("lookup_of" + suffix).c_str(), LookupAtScale, accounts);
  }
  benchmark::RegisterBenchmark("open_threads", OpenOnThreads)
      ->ThreadRange(1, 8)
      ->UseRealTime()
      ->Setup(UseWorldOf1000);
  benchmark::RegisterBenchmark("open_threads/8_beside_1", OpenOnThreadsBesideOne)->UseRealTime();
  benchmark::RegisterBenchmark("cache_hit", CacheHit);
  benchmark::RegisterBenchmark("cache_hit_vs_epoll", CacheHitEpollFloor);
  benchmark::RegisterBenchmark("cache_hit_vs_memory_read", CacheHitMemoryRead);
  benchmark::RegisterBenchmark("cache_hit_vs_epoll_typed", CacheHitTypedFloor);
  benchmark::RegisterBenchmark("cache_snapshot_vs_get", CacheSnapshotVsGet);
  benchmark::RegisterBenchmark("cache_ten_fields", CacheTenFields);
  benchmark::RegisterBenchmark("cache_get_all_data", CacheGetAllData);
  benchmark::RegisterBenchmark("cache_hit_200_users", CacheHit200OnThreads)
      ->Threads(1)
      ->Threads(14)
      ->UseRealTime()
      ->Setup(UseWorldOf10000);
  benchmark::RegisterBenchmark("cache_hit_threads", CacheHitOnThreads)
      ->ThreadRange(1, 8)
      ->UseRealTime()
      ->Setup(UseWorldOf1000);
  benchmark::RegisterBenchmark("cache_hit_threads/8_beside_1", CacheHitOnThreadsBesideOne)
      ->UseRealTime();
  benchmark::RegisterBenchmark("hit_floor_threads", HitFloorOnThreads)
      ->ThreadRange(1, 8)
      ->UseRealTime()
      ->Setup(UseWorldOf1000);
  benchmark::RegisterBenchmark("epoll_floor_threads", EpollHitFloorOnThreads)
      ->ThreadRange(1, 8)
      ->UseRealTime()
      ->Setup(UseWorldOf1000);
  benchmark::RegisterBenchmark("cache_miss", CacheMiss);
  benchmark::RegisterBenchmark("cache_first_reads_4000", CacheFirstReads);
  benchmark::RegisterBenchmark("cache_1000_of_4000", CacheSmallerThanItsUsers);
}

}  // namespace
}  // namespace bench
}  // namespace orvex

namespace orvex {
namespace bench {
namespace {

// Each benchmark's run as a row for the driver: the paired medians where
// the benchmark pairs, else its rate, else its time per operation.
class RowReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto counter = [&](const char* name) { return run.counters.at(name).value; };
      const std::string row = run.benchmark_name();
      if (run.counters.count("library_ns") != 0) {
        Row({row, counter("library_ns"), "ns", counter("floor_ns"), counter("ratio")});
      } else if (run.counters.count("rate_per_s") != 0) {
        Row({row, counter("rate_per_s"), "/s", counter("floor_per_s"), counter("ratio")});
      } else if (run.counters.count("items_per_second") != 0) {
        Row({row, counter("items_per_second"), "/s"});
      } else {
        Row({row, run.GetAdjustedRealTime(), "ns"});
      }
      ran_ = true;
    }
  }
  bool ran() const { return ran_; }

 private:
  bool ran_ = false;
};

// Runs the one benchmark named `row` once, as one round.
int RunRow(const std::string& row) {
  std::string spec = "^";
  for (const char c : row) {
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) spec += '\\';
    spec += c;
  }
  RowReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter, spec + "$");
  return reporter.ran() ? 0 : 1;
}

}  // namespace
}  // namespace bench
}  // namespace orvex

// Run by hand, the usual Google Benchmark flags; asked by the driver, each
// benchmark is a round (one repetition of it) of its own.
int main(int argc, char** argv) {
  const orvex::bench::Request request = orvex::bench::TakeRequest(&argc, argv);
  std::vector<char*> args(argv, argv + argc);
  std::string list = "--benchmark_list_tests=true";
  std::string min_time = request.smoke ? "--benchmark_min_time=0.001" : "--benchmark_min_time=0.3";
  if (request.list) args.push_back(list.data());
  if (request.serve) args.push_back(min_time.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  orvex::bench::Register();
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  if (request.serve) {
    orvex::bench::Serve(orvex::bench::RunRow);
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return 0;
}
