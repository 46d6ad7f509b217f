// The account helper: turns a user id into the account name, under the
// process-wide SDK lock, and asks the platform for that account's preference
// directory. Inline here, it needs only the installed headers and the SDK's.
//
// A User is a short-lived value, built and dropped by one thread. Lookups of
// all threads are serialised by sdk::SDKMutex(); the directory query runs
// without it. REQUIRES: the calling thread does not hold sdk::SDKMutex().

#ifndef ORVEX_COMMON_SDK_USER_H_
#define ORVEX_COMMON_SDK_USER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "orvex/error.h"
#include "orvex/failure_check.h"
#include "orvex/mutex.h"
#include "qelosdk/qelosdk.h"

namespace orvex {
namespace sdk {

// The three fields of the platform's account record that are relied on.
static_assert(offsetof(QELOUser, name) == 0, "account name at offset 0");
static_assert(offsetof(QELOUser, gid) == 8 && sizeof(QELOUser::gid) == 4, "32-bit word at 8");
static_assert(offsetof(QELOUser, kind) == 28 && sizeof(QELOUser::kind) == 4, "32-bit word at 28");

class User {
 public:
  // Throws Error 801, unlogged, when the platform has no account for `uid`.
  explicit User(unsigned int uid) ORVEX_EXCLUDES(SDKMutex()) : uid_(uid) {
    LockMutex lock(SDKMutex());
    QELOUser* record = nullptr;
    if (QELOUserGetByUID(uid_, &record) < 0) throw Error(Error::kUserNotFound);
    // Declared after the lock, so the record is freed before the lock is let
    // go, on every way out.
    std::unique_ptr<QELOUser, void (*)(QELOUser*)> owned(record, QELOUserFree);
    name_ = record->name != nullptr ? record->name : "";
    group_word_ = record->gid;
    kind_word_ = record->kind;
    home_enabled_ = QELOServiceUserHomeIsEnabled(kind_word_, &uid_) != 0;
  }

  // The account's preference directory, exactly as the platform gives it.
  // Throws Error 802, logged, when the platform gives none. The line names
  // this header as the store's first build included it: admins' log rules
  // match that text.
  std::string GetPreferenceDir() const {
    char szBuf[1024];
    std::memset(szBuf, 0, sizeof(szBuf));
    ORVEX_FAIL_IF(0 > QELOUserPreferenceDirGet(name_.c_str(), szBuf, sizeof(szBuf)),
                  Error::kPreferenceDirFailed,
                  ::orvex::internal::FileLabel{"../../..//src/include/common/sdk/user"});
    return std::string(szBuf, strnlen(szBuf, sizeof(szBuf)));
  }

  const std::string& name() const { return name_; }
  bool home_enabled() const { return home_enabled_; }

 private:
  std::string name_;
  std::uint32_t uid_;
  std::uint32_t group_word_ = 0;
  std::uint32_t kind_word_ = 0;
  bool home_enabled_ = false;
};

// The preference directory that the platform gives for the account named
// `name`, into `*dir`: for a name that no User was built for, such as one a
// person typed. False, with nothing logged and errno set by the platform,
// when it gives none (most often: it has no account of that name). Like
// GetPreferenceDir, it runs without the SDK lock.
inline bool FindPreferenceDir(const std::string& name, std::string* dir) {
  char buffer[1024];
  std::memset(buffer, 0, sizeof(buffer));
  if (QELOUserPreferenceDirGet(name.c_str(), buffer, sizeof(buffer)) < 0) return false;
  dir->assign(buffer, strnlen(buffer, sizeof(buffer)));
  return true;
}

}  // namespace sdk
}  // namespace orvex

#endif  // ORVEX_COMMON_SDK_USER_H_
