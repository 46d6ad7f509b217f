// One operation, or its floor, run kRepeats times inside Measured(), so that
// `valgrind --tool=callgrind --toggle-collect=Measured` counts the
// instructions of exactly that. Instruction counts repeat from run to run
// where times on a shared machine do not.
//
//   instruction_count MODE
//
// MODE: open, open-system, get or apply, each alone or with "-floor" after
// it. open-system is the open and a Get<int> of the account running it, on
// the system user database.

#include <json/value.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench_world.h"
#include "floors.h"
#include "orvex/preference.h"

namespace {

using orvex::bench::World;
using orvex::pref::Preference;

constexpr int kRepeats = 1000;

__attribute__((noinline)) void Measured(const std::string& mode, const World& world) {
  const uid_t uid = world.Uid(0);
  if (mode == "open") {
    for (int i = 0; i < kRepeats; ++i) Preference prefs(uid);
  } else if (mode == "open-floor") {
    for (int i = 0; i < kRepeats; ++i) orvex::bench::FloorOpenUnderPolicy(uid);
  }
}

__attribute__((noinline)) void MeasuredSystem(const std::string& mode, int* sink) {
  const uid_t uid = geteuid();
  if (mode == "open-system") {
    for (int i = 0; i < kRepeats; ++i) *sink += Preference(uid).Get<int>("max_history_num");
  } else {
    for (int i = 0; i < kRepeats; ++i) {
      const Json::Value document = orvex::bench::FloorOpenWithoutPlatform(uid);
      *sink += orvex::bench::FloorGetInt(document, "max_history_num");
    }
  }
}

__attribute__((noinline)) void MeasuredGet(const Preference& prefs, int* sink) {
  for (int i = 0; i < kRepeats; ++i) *sink += prefs.Get<int>("max_history_num");
}
__attribute__((noinline)) void MeasuredGetFloor(const Json::Value& document, int* sink) {
  const std::string key = "max_history_num";
  for (int i = 0; i < kRepeats; ++i) *sink += orvex::bench::FloorGetInt(document, key);
}
__attribute__((noinline)) void MeasuredApply(Preference& prefs, const Json::Value& changes) {
  for (int i = 0; i < kRepeats; ++i) prefs.ApplyData(changes);
}
__attribute__((noinline)) void MeasuredApplyFloor(Json::Value& document,
                                                  const Json::Value& changes) {
  for (int i = 0; i < kRepeats; ++i) orvex::bench::FloorApply(document, changes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s open|open-system|get|apply[-floor]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const World world(orvex::bench::MemoryBase(), 4);
  // Warm up what both sides share: the SDK's cache, the reader, the page cache.
  Preference prefs(world.Uid(0));
  Json::Value document = orvex::bench::FloorOpen(world.Uid(0));
  Json::Value changes;
  changes["max_history_num"] = 50;
  int sink = 0;
  if (mode == "open" || mode == "open-floor") {
    Measured(mode, world);
  } else if (mode == "open-system" || mode == "open-system-floor") {
    // The stand-in's root stays the world's; the account is the system's.
    unsetenv("QELO_PASSWD_FILE");
    { Preference make(geteuid()); }  // the directory and the file, made untimed
    sink += orvex::bench::FloorOpenWithoutPlatform(geteuid()).size();
    MeasuredSystem(mode, &sink);
  } else if (mode == "get") {
    MeasuredGet(prefs, &sink);
  } else if (mode == "get-floor") {
    MeasuredGetFloor(document, &sink);
  } else if (mode == "apply") {
    MeasuredApply(prefs, changes);
  } else if (mode == "apply-floor") {
    MeasuredApplyFloor(document, changes);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  std::printf("%d repeats, sink %d\n", kRepeats, sink);
  return 0;
}
