// Each operation of the library beside its floor (floors.h), registered in
// pairs named "<operation>/library" and "<operation>/floor", so that a run
// with random interleaving measures both under the same conditions. Then the
// scale series: opens across 10 to 10,000 accounts, the stand-in's lookup
// across as many, and opens on 1 to 8 threads.
//
// scripts/bench.sh runs this and prints the ratios.

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <json/value.h>

#include "bench_world.h"
#include "floors.h"
#include "orvex/error.h"
#include "orvex/json_file.h"
#include "orvex/preference.h"
#include "qelosdk/qelosdk.h"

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

// --- opening an existing, valid file

void OpenLibrary(benchmark::State& state) {
  Disk().Use();
  for (auto _ : state) {
    Preference prefs(Disk().Uid(0));
    benchmark::DoNotOptimize(&prefs);
  }
}
void OpenFloor(benchmark::State& state) {
  Disk().Use();
  for (auto _ : state) benchmark::DoNotOptimize(FloorOpen(Disk().Uid(0)));
}

// --- the account lookup alone: the stand-in against the bare system call,
// for an account of the system database (root)

void LookupLibrary(benchmark::State& state) {
  unsetenv("QELO_PASSWD_FILE");
  for (auto _ : state) {
    QELOUser* user = nullptr;
    QELOUserGetByUID(0, &user);
    QELOUserFree(user);
  }
}
void LookupFloor(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(FloorLookup(0));
}

// --- an account that does not exist

constexpr uid_t kNoSuchUid = 3999999;
void UnknownLibrary(benchmark::State& state) {
  unsetenv("QELO_PASSWD_FILE");
  for (auto _ : state) {
    try {
      Preference prefs(kNoSuchUid);
    } catch (const Error& e) {
      benchmark::DoNotOptimize(e.code());
    }
  }
}
void UnknownFloor(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(FloorLookup(kNoSuchUid));
}

// --- a user without a file: creation with the defaults, durable

void CreateLibrary(benchmark::State& state) {
  Disk().Use();
  for (auto _ : state) {
    state.PauseTiming();
    unlink(Disk().FileOf(1).c_str());
    state.ResumeTiming();
    Preference prefs(Disk().Uid(1));
  }
}
void CreateFloor(benchmark::State& state) {
  Disk().Use();
  for (auto _ : state) {
    state.PauseTiming();
    unlink(Disk().FileOf(1).c_str());
    state.ResumeTiming();
    FloorCreate(Disk().Uid(1));
  }
}

// --- typed reads

void GetIntLibrary(benchmark::State& state) {
  Disk().Use();
  const Preference prefs(Disk().Uid(0));
  for (auto _ : state) benchmark::DoNotOptimize(prefs.Get<int>("max_history_num"));
}
void GetIntFloor(benchmark::State& state) {
  const Json::Value document = FloorOpen(Disk().Uid(0));
  const std::string key = "max_history_num";
  for (auto _ : state) benchmark::DoNotOptimize(FloorGetInt(document, key));
}
void GetBoolLibrary(benchmark::State& state) {
  Disk().Use();
  const Preference prefs(Disk().Uid(0));
  for (auto _ : state) benchmark::DoNotOptimize(prefs.Get<bool>("enable_history"));
}
void GetBoolFloor(benchmark::State& state) {
  const Json::Value document = FloorOpen(Disk().Uid(0));
  const std::string key = "enable_history";
  for (auto _ : state) benchmark::DoNotOptimize(FloorGetBool(document, key));
}

// --- GetAllData and ApplyData

void GetAllDataLibrary(benchmark::State& state) {
  Disk().Use();
  Preference prefs(Disk().Uid(0));
  for (auto _ : state) benchmark::DoNotOptimize(prefs.GetAllData());
}
void GetAllDataFloor(benchmark::State& state) {
  const Json::Value document = FloorOpen(Disk().Uid(0));
  for (auto _ : state) benchmark::DoNotOptimize(FloorGetAllData(document));
}
void ApplyLibrary(benchmark::State& state) {
  Disk().Use();
  Preference prefs(Disk().Uid(0));
  const Json::Value changes = OneChange();
  for (auto _ : state) prefs.ApplyData(changes);
}
void ApplyFloor(benchmark::State& state) {
  Json::Value document = FloorOpen(Disk().Uid(0));
  const Json::Value changes = OneChange();
  for (auto _ : state) benchmark::DoNotOptimize(FloorApply(document, changes));
}

// --- durable Save, on the disk and on a memory file system

void SaveLibrary(benchmark::State& state, const World& (*world)()) {
  world().Use();
  Preference prefs(world().Uid(2));
  prefs.ApplyData(OneChange());
  for (auto _ : state) prefs.Save();
}
void SaveFloor(benchmark::State& state, const World& (*world)()) {
  world().Use();
  Json::Value document = Preference(world().Uid(3)).GetAllData();
  document["max_history_num"] = 50;
  const std::string path = world().FileOf(3);
  for (auto _ : state) FloorSave(path, document);
}

// --- scale: opens cycling through every account of worlds of 10 to 10,000

void OpenAtScaleLibrary(benchmark::State& state, int accounts) {
  const World& world = OfSize(accounts);
  world.Use();
  int i = 0;
  for (auto _ : state) {
    Preference prefs(world.Uid(i));
    if (++i == world.accounts()) i = 0;
  }
}
void OpenAtScaleFloor(benchmark::State& state, int accounts) {
  const World& world = OfSize(accounts);
  world.Use();
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FloorOpen(world.Uid(i)));
    if (++i == world.accounts()) i = 0;
  }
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

void OpenOnThreads(benchmark::State& state) {
  const World& world = OfSize(1000);
  if (state.thread_index() == 0) world.Use();
  int i = state.thread_index() * 100;
  for (auto _ : state) {
    Preference prefs(world.Uid(i));
    if (++i == (state.thread_index() + 1) * 100) i = state.thread_index() * 100;
  }
  state.SetItemsProcessed(state.iterations());
}

void Register() {
  // Make every world now, so that no benchmark times the making of one.
  Disk();
  Memory();
  for (const int accounts : {10, 100, 1000, 10000}) OfSize(accounts);

  struct Pair {
    const char* name;
    void (*library)(benchmark::State&);
    void (*floor)(benchmark::State&);
  };
  const Pair pairs[] = {
      {"open_existing", OpenLibrary, OpenFloor},
      {"account_lookup", LookupLibrary, LookupFloor},
      {"unknown_account", UnknownLibrary, UnknownFloor},
      {"open_new_user", CreateLibrary, CreateFloor},
      {"get_int", GetIntLibrary, GetIntFloor},
      {"get_bool", GetBoolLibrary, GetBoolFloor},
      {"get_all_data", GetAllDataLibrary, GetAllDataFloor},
      {"apply_data", ApplyLibrary, ApplyFloor},
  };
  for (const Pair& pair : pairs) {
    benchmark::RegisterBenchmark((std::string(pair.name) + "/library").c_str(), pair.library);
    benchmark::RegisterBenchmark((std::string(pair.name) + "/floor").c_str(), pair.floor);
  }
  benchmark::RegisterBenchmark("save_disk/library", SaveLibrary, Disk);
  benchmark::RegisterBenchmark("save_disk/floor", SaveFloor, Disk);
  benchmark::RegisterBenchmark("save_tmpfs/library", SaveLibrary, Memory);
  benchmark::RegisterBenchmark("save_tmpfs/floor", SaveFloor, Memory);
  for (const int accounts : {10, 100, 1000, 10000}) {
    const std::string suffix = "_" + std::to_string(accounts);
    benchmark::RegisterBenchmark(("open_of" + suffix + "/library").c_str(), OpenAtScaleLibrary,
                                 accounts);
    benchmark::RegisterBenchmark(("open_of" + suffix + "/floor").c_str(), OpenAtScaleFloor,
                                 accounts);
    benchmark::RegisterBenchmark(("lookup_of" + suffix).c_str(), LookupAtScale, accounts);
  }
  benchmark::RegisterBenchmark("open_threads", OpenOnThreads)
      ->ThreadRange(1, 8)
      ->UseRealTime();
}

}  // namespace
}  // namespace bench
}  // namespace orvex

int main(int argc, char** argv) {
  orvex::bench::Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
