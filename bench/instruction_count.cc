// One operation, or its floor, run kRepeats times inside Measured(), so that
// `valgrind --tool=callgrind --toggle-collect=Measured` counts the
// instructions of exactly that. Instruction counts repeat from run to run
// where times on a shared machine do not.
//
//   instruction_count MODE
//
// MODE: open, open-system, get or apply, each alone or with "-floor" after
// it. open-system is the open and a Get<int> of the account running it, on
// the system user database. Asked by the driver, each operation is a round
// that runs both sides under callgrind.

#include <fcntl.h>
#include <json/value.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "bench_world.h"
#include "floors.h"
#include "orvex/preference.h"
#include "rounds.h"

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

// Instructions per operation of `mode`, as callgrind counts this program
// run with it; -1 when it could not.
long Instructions(const std::string& mode) {
  char out[] = "/tmp/orvex-callgrind-XXXXXX";
  const int fd = mkstemp(out);
  if (fd < 0) return -1;
  close(fd);
  const std::string file = std::string("--callgrind-out-file=") + out;
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execlp("valgrind", "valgrind", "--tool=callgrind", file.c_str(), "--toggle-collect=*Measured*",
           self, mode.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  long total = -1;
  std::ifstream counts(out);
  for (std::string line; std::getline(counts, line);) {
    if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0) {
      total = std::stol(line.substr(line.find(':') + 1)) / kRepeats;
      break;
    }
  }
  unlink(out);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? total : -1;
}

const char* const kModes[] = {"open", "open-system", "get", "apply"};

}  // namespace

int main(int argc, char** argv) {
  const orvex::bench::Request request = orvex::bench::TakeRequest(&argc, argv);
  if (request.list) {
    // Counts repeat from run to run: one round each is enough.
    for (const char* mode : kModes) std::printf("%s 1\n", mode);
    return 0;
  }
  if (request.serve) {
    orvex::bench::Serve([](const std::string& mode) {
      const long library = Instructions(mode), floor = Instructions(mode + "-floor");
      if (library < 0 || floor < 0) return 1;
      orvex::bench::Row({"instruction_count/" + mode, static_cast<double>(library), "instructions",
                         static_cast<double>(floor)});
      return 0;
    });
    return 0;
  }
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
