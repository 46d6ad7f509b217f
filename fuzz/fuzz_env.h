// The one account the fuzzers run the store for: a passwd file and a
// preference root of their own, made once per process, that the SDK
// stand-in reads, and a policy path where no file is, so that no policy of
// the machine's changes what the store does. /dev/shm keeps durable writes
// cheap, so that the time goes to inputs rather than to the disk.

#ifndef ORVEX_FUZZ_FUZZ_ENV_H_
#define ORVEX_FUZZ_FUZZ_ENV_H_

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "orvex/preference.h"

struct FuzzAccount {
  static constexpr unsigned kUid = 4242;
  std::string file;  // the account's preference file

  FuzzAccount() {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string dir = std::string(base) + "/orvex-fuzz-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) abort();
    const std::string passwd = dir + "/passwd";
    FILE* out = std::fopen(passwd.c_str(), "w");
    if (out == nullptr) abort();
    std::fprintf(out, "fuzz:x:%u:%u::/nonexistent:/bin/sh\n", kUid, kUid);
    std::fclose(out);
    setenv("QELO_PASSWD_FILE", passwd.c_str(), 1);
    setenv("QELO_PREFERENCE_ROOT", (dir + "/preference").c_str(), 1);
    setenv("ORVEX_PREFERENCE_POLICY", (dir + "/no-policy.json").c_str(), 1);
    file = orvex::pref::Preference::FilePath(kUid);
  }
};

#endif  // ORVEX_FUZZ_FUZZ_ENV_H_
