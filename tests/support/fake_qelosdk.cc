/*
 * Answers the SDK's C calls from one shared FakeSdk that tests set up beforehand. A lookup hands
 * out a heap record and opens a span; QELOUserFree closes that span and releases the record, so
 * tests can see how lookups overlapped. The calls take the mutex for the spans alone and read the
 * other fields without it.
 */
#include "support/fake_qelosdk.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "qelosdk/qelosdk.h"

namespace orvex {
namespace testing {

FakeSdk& Sdk() {
  static FakeSdk* sdk = new FakeSdk;
  return *sdk;
}

void ResetSdk() {
  FakeSdk& sdk = Sdk();
  sdk.uid = 1000;
  sdk.name = "alice";
  sdk.group = 1000;
  sdk.kind = 1;
  sdk.directory.clear();
  sdk.dir_errno = -1;
  sdk.lookup_delay = std::chrono::microseconds(0);
  std::lock_guard<std::mutex> lock(sdk.spans_mutex);
  sdk.spans.clear();
  sdk.home_enabled_calls = 0;
}

}  // namespace testing
}  // namespace orvex

using orvex::testing::Sdk;

// The record carries the index of its span after the fields callers read.
struct FakeRecord {
  // Must stay the first member: QELOUserFree casts the QELOUser pointer back to the whole record.
  QELOUser user;
  size_t span;
};

extern "C" int QELOUserGetByUID(uint32_t uid, QELOUser** user) {
  if (uid != Sdk().uid) {
    errno = ENOENT;
    return -1;
  }
  auto* record = new FakeRecord{};
  record->user.name = strdup(Sdk().name.c_str());
  record->user.gid = Sdk().group;
  record->user.uid = uid;
  record->user.kind = Sdk().kind;
  {
    std::lock_guard<std::mutex> lock(Sdk().spans_mutex);
    // The index is the size before the push, 0 for the first lookup. ResetSdk clears the spans, so
    // it must not run while a record is still out.
    record->span = Sdk().spans.size();
    Sdk().spans.push_back({std::chrono::steady_clock::now(), {}});
  }
  // Sleeps after the lock is released, so that concurrent lookups can overlap.
  std::this_thread::sleep_for(Sdk().lookup_delay);
  *user = &record->user;
  return 0;
}

extern "C" void QELOUserFree(QELOUser* user) {
  auto* record = reinterpret_cast<FakeRecord*>(user);
  std::this_thread::sleep_for(Sdk().lookup_delay);
  {
    std::lock_guard<std::mutex> lock(Sdk().spans_mutex);
    Sdk().spans[record->span].freed = std::chrono::steady_clock::now();
  }
  free(record->user.name);
  delete record;
}

extern "C" int QELOServiceUserHomeIsEnabled(uint32_t kind, const uint32_t* uid) {
  ++Sdk().home_enabled_calls;
  Sdk().last_home_kind = kind;
  Sdk().last_home_uid = *uid;
  return kind == 1;
}

extern "C" int QELOUserPreferenceDirGet(const char* name, char* buf, size_t size) {
  if (Sdk().dir_errno >= 0 || name != Sdk().name) {
    errno = Sdk().dir_errno >= 0 ? Sdk().dir_errno : ENOENT;
    return -1;
  }
  const std::string& directory = Sdk().directory;
  // A path as long as the buffer passes: 5 bytes into size 5 copies min(6, 5) = 5.
  if (directory.size() > size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // A path of exactly `size` bytes is copied without its NUL: a platform that
  // fills the whole buffer must not make the caller read past it.
  std::memcpy(buf, directory.c_str(), std::min(directory.size() + 1, size));
  return static_cast<int>(Sdk().directory.size());
}
