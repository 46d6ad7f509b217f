#include "bench_world.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "orvex/preference.h"

namespace orvex {
namespace bench {

World::World(const std::string& base, int accounts, bool with_files) : accounts_(accounts) {
  std::string pattern = base + "/orvex-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp in " + base);
  dir_ = pattern;
  passwd_ = dir_ + "/passwd";
  root_ = dir_ + "/preference";
  FILE* out = std::fopen(passwd_.c_str(), "w");
  if (out == nullptr) throw std::runtime_error("cannot write " + passwd_);
  for (int i = 0; i < accounts; ++i) {
    std::fprintf(out, "%s:x:%u:100::/home/%s:/bin/sh\n", Name(i).c_str(), Uid(i), Name(i).c_str());
  }
  // The caller is an account of the platform too: the tool finds the
  // preference root from the caller's own directory.
  const unsigned caller = geteuid();
  std::fprintf(out, "%s:x:%u:%u::/:/bin/sh\n", caller == 0 ? "root" : "bench-caller", caller,
               static_cast<unsigned>(getegid()));
  std::fclose(out);
  Use();
  if (with_files) {
    for (int i = 0; i < accounts; ++i) pref::Preference prefs(Uid(i));  // creates the file
  }
}

World::~World() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void World::Use() const {
  setenv("QELO_PASSWD_FILE", passwd_.c_str(), 1);
  setenv("QELO_PREFERENCE_ROOT", root_.c_str(), 1);
  // The figures are the library's, never those of whatever policy the
  // machine has installed: a bench that wants one names its own.
  setenv("ORVEX_PREFERENCE_POLICY", NoPolicy().c_str(), 1);
}

std::string World::NoPolicy() const { return dir_ + "/no-policy.json"; }

std::string DiskBase() {
  const char* dir = getenv("ORVEX_BENCH_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/var/tmp";
}

std::string MemoryBase() { return "/dev/shm"; }

}  // namespace bench
}  // namespace orvex
