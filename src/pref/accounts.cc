#include "orvex/accounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/failure_check.h"
#include "common/file_ops.h"
#include "common/sdk/user.h"
#include "orvex/mutex.h"
#include "pref/file_location.h"

namespace orvex {
namespace pref {

namespace {

using orvex::internal::CurrentFileOps;

// Puts errno back as the caller had it when the scope ends: the platform may
// leave it set on success (a mkdir of a directory that is there), and a
// lookup that succeeds is no failure of the caller's.
class KeepErrno {
 public:
  KeepErrno() : saved_(errno) {}
  ~KeepErrno() { errno = saved_; }
  KeepErrno(const KeepErrno&) = delete;
  KeepErrno& operator=(const KeepErrno&) = delete;

 private:
  int saved_;
};

// The platform's name for `uid`, or "" when it has no account for it (an
// account name is never empty: the platform refuses one as a directory).
std::string PlatformName(unsigned int uid) {
  try {
    return sdk::User(uid).name();
  } catch (const Error& error) {
    if (error.code() != Error::kUserNotFound) throw;
    return "";
  }
}

// The uid that the system user database gives `name`, if any. A database
// that fails to answer (ERANGE past a megabyte, EIO, ENOMEM) gives none:
// the platform's own lookup below then decides, and it is confirmed all the
// same.
std::optional<uid_t> SystemUid(const std::string& name) {
  std::vector<char> buffer(16384);
  for (;;) {
    struct passwd pw;
    struct passwd* found = nullptr;
    const int error =
        CurrentFileOps().getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error == EINTR) continue;
    if (error != 0 || found == nullptr) return std::nullopt;
    return found->pw_uid;
  }
}

// lstat through the seam: 0, or the errno.
int LookAt(int dirfd, const std::string& name, struct stat* st) {
  return CurrentFileOps().fstatat(dirfd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

std::string ChildOf(const std::string& directory, const std::string& name) {
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

// Opens the directory `root` and reads the names of its entries, but "."
// and "..", into `*names`, sorted. Returns its descriptor, kept for the
// lookups of the entries relative to it from any thread, or -1 for a root
// that is not there. Throws Error 802, logged, when it cannot be read: a
// list cut short by a failing read would leave accounts out unsaid.
int OpenRoot(const std::string& root, std::vector<std::string>* names) {
  struct Owned {  // closes on every way out but the last, keeping errno
    int fd;
    ~Owned() {
      if (fd < 0) return;
      const int saved = errno;
      CurrentFileOps().close(fd);
      errno = saved;
    }
  } owned{CurrentFileOps().openat(AT_FDCWD, root.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0)};
  // The cause is kept apart: the failure check clears errno before it
  // builds the reason it throws.
  int error = errno;
  if (owned.fd < 0 && error == ENOENT) return -1;
  ORVEX_FAIL_IF(owned.fd < 0, Error::kPreferenceDirFailed, root + ": " + std::strerror(error));
  std::vector<std::string> found;
  alignas(dirent64) char buffer[8192];
  for (;;) {
    const ssize_t length = CurrentFileOps().getdents64(owned.fd, buffer, sizeof(buffer));
    error = errno;
    if (length < 0 && error == EINTR) continue;
    ORVEX_FAIL_IF(length < 0, Error::kPreferenceDirFailed, root + ": " + std::strerror(error));
    if (length == 0) break;
    for (ssize_t at = 0; at < length;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        found.emplace_back(entry->d_name);
      }
      at += entry->d_reclen;
    }
  }
  std::sort(found.begin(), found.end());
  names->swap(found);
  const int fd = owned.fd;
  owned.fd = -1;
  return fd;
}

}  // namespace

unsigned int AccountUid(const std::string& name) {
  const KeepErrno keep;
  if (name.empty()) throw Error(Error::kUserNotFound, name);
  // Most names are in the system user database: one lookup there, and the
  // platform's word that the uid is this account.
  if (const std::optional<uid_t> uid = SystemUid(name); uid && PlatformName(*uid) == name) {
    return *uid;
  }
  // The platform knows accounts of its own, but looks them up only by uid:
  // the owner of the directory it gives for the name is the candidate.
  std::string directory;
  struct stat st;
  if (sdk::FindPreferenceDir(name, &directory) && LookAt(AT_FDCWD, directory, &st) == 0 &&
      S_ISDIR(st.st_mode) && PlatformName(st.st_uid) == name) {
    return st.st_uid;
  }
  throw Error(Error::kUserNotFound, name);
}

// The system user database as one enumeration saw it, in two flat arrays
// whatever the number of accounts (about 20 bytes an account): every name in
// one arena, each ended by a NUL, and for each name an entry of its offset
// there and its uid, sorted by name for a binary search. The first entry of
// a name wins, as in the database.
struct AccountNames::Enumeration {
  struct Entry {
    uint32_t name;
    uid_t uid;
  };

  std::once_flag once;
  std::vector<char> names;
  std::vector<Entry> entries;

  void Add(const char* name, uid_t uid) {
    const size_t length = std::strlen(name);
    if (names.size() + length + 1 > UINT32_MAX) return;
    entries.push_back({static_cast<uint32_t>(names.size()), uid});
    names.insert(names.end(), name, name + length + 1);
  }

  // Sorts what was added and keeps the first entry of each name.
  void Sort() {
    const auto before = [this](const Entry& a, const Entry& b) {
      return std::strcmp(&names[a.name], &names[b.name]) < 0;
    };
    std::stable_sort(entries.begin(), entries.end(), before);
    const auto same = [this](const Entry& a, const Entry& b) {
      return std::strcmp(&names[a.name], &names[b.name]) == 0;
    };
    entries.erase(std::unique(entries.begin(), entries.end(), same), entries.end());
    entries.shrink_to_fit();
    names.shrink_to_fit();
  }

  // The uid the enumeration gave `name`, or null.
  const uid_t* Find(const std::string& name) const {
    const auto it = std::lower_bound(
        entries.begin(), entries.end(), name,
        [this](const Entry& e, const std::string& key) { return key.compare(&names[e.name]) > 0; });
    return it != entries.end() && name == &names[it->name] ? &it->uid : nullptr;
  }
};

AccountNames::AccountNames() : enumeration_(std::make_unique<Enumeration>()) {}
AccountNames::~AccountNames() = default;

unsigned int AccountNames::Uid(const std::string& name) const {
  Enumeration& pass = *enumeration_;
  std::call_once(pass.once, [&pass] {
    // getpwent's position is the process's: the lock of every lookup keeps
    // another enumeration, or the platform's, from moving it meanwhile.
    LockMutex lock(sdk::SDKMutex());
    const KeepErrno keep;
    std::vector<char> buffer(16384);
    setpwent();
    for (;;) {
      struct passwd pw;
      struct passwd* found = nullptr;
      const int error = getpwent_r(&pw, buffer.data(), buffer.size(), &found);
      if (error == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
        continue;
      }
      if (error == EINTR) continue;
      // An enumeration cut short leaves names out, which are then looked up
      // each on its own: never a wrong answer.
      if (error != 0 || found == nullptr) break;
      if (found->pw_name != nullptr) pass.Add(found->pw_name, found->pw_uid);
    }
    endpwent();
    pass.Sort();
  });
  // The enumeration's answer, when the platform confirms it; else the
  // database may have changed since, or never gave the name: AccountUid
  // asks afresh.
  if (const uid_t* uid = pass.Find(name); uid != nullptr) {
    const KeepErrno keep;
    if (PlatformName(*uid) == name) return *uid;
  }
  return AccountUid(name);
}

std::string AccountName(unsigned int uid) {
  const KeepErrno keep;
  return sdk::User(uid).name();
}

PreferenceRoot::PreferenceRoot() {
  const KeepErrno keep;
  const sdk::User caller(getuid());
  const std::string directory = caller.GetPreferenceDir();
  path_ = internal::DirectoryOf(directory);
  if (path_.empty()) path_ = "/";
  ORVEX_FAIL_IF(ChildOf(path_, caller.name()) != directory, Error::kPreferenceDirFailed,
                directory + " is not <root>/" + caller.name());
  fd_ = OpenRoot(path_, &names_);
}

PreferenceRoot::~PreferenceRoot() {
  if (fd_ >= 0) CurrentFileOps().close(fd_);
}

AccountEntry PreferenceRoot::Examine(const std::string& name) const {
  const KeepErrno keep;
  AccountEntry entry;
  entry.name = name;
  // A name of the root's own is one plain component: nothing else may lead
  // out of it.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return entry;
  }
  // What cannot be looked at for a reason that is not its absence is
  // refused: an account's directory that a failing disk hides must not read
  // as no account's.
  const auto unseen = [&entry](const char* what, int error) {
    entry.kind = AccountEntry::Kind::kRefused;
    entry.why = std::string(what) + " cannot be looked at: " + std::strerror(error);
    return entry;
  };
  struct stat dir;
  if (fd_ < 0) return entry;
  if (const int error = LookAt(fd_, name, &dir); error != 0) {
    return error == ENOENT ? entry : unseen("the directory", error);
  }
  if (!S_ISDIR(dir.st_mode)) {
    entry.kind = AccountEntry::Kind::kSkipped;
    entry.why = "not a directory (a link is never followed)";
    return entry;
  }
  // Only a directory that holds a preference file is anybody's concern, and
  // it is looked for first, so that the others cost no lookup.
  struct stat file;
  const std::string file_name = name + "/" + internal::kPreferenceFileName;
  if (const int error = LookAt(fd_, file_name, &file); error != 0) {
    return error == ENOENT ? entry : unseen("its preference file", error);
  }
  entry.uid = dir.st_uid;
  if ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    entry.kind = AccountEntry::Kind::kRefused;
    entry.why = "the directory is writable by group or others, so it is not read";
    return entry;
  }
  std::string given;  // the directory the platform gives for the owner
  try {
    const sdk::User owner(dir.st_uid);
    given = owner.GetPreferenceDir();
  } catch (const Error& error) {
    if (error.code() == Error::kUserNotFound) {
      entry.kind = AccountEntry::Kind::kSkipped;
      entry.why = "its owner, uid " + std::to_string(dir.st_uid) + ", is no account";
    } else {
      entry.kind = AccountEntry::Kind::kRefused;
      entry.why = "the directory fails the platform's checks";
      entry.error = error;
    }
    return entry;
  }
  // The platform may name the root another way (through a link above it):
  // then the directory it gives must be this very one.
  struct stat other;
  if (given != ChildOf(path_, name) &&
      !(LookAt(AT_FDCWD, given, &other) == 0 && S_ISDIR(other.st_mode) &&
        other.st_dev == dir.st_dev && other.st_ino == dir.st_ino)) {
    entry.kind = AccountEntry::Kind::kSkipped;
    entry.why = "the account of its owner, uid " + std::to_string(dir.st_uid) +
                ", has its preferences elsewhere";
    return entry;
  }
  entry.kind = AccountEntry::Kind::kAccount;
  entry.path = internal::FileIn(given);
  return entry;
}

}  // namespace pref
}  // namespace orvex
