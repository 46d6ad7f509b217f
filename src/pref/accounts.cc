#include "orvex/accounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/failure_check.h"
#include "common/sdk/user.h"
#include "pref/file_location.h"

namespace orvex {
namespace pref {

namespace {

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

// The uid that the system user database gives `name`, if any.
std::optional<uid_t> SystemUid(const std::string& name) {
  std::vector<char> buffer(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return found->pw_uid;
}

std::string ChildOf(const std::string& directory, const std::string& name) {
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

// Opens the directory `root` and reads the names of its entries, but "."
// and "..", into `*names`, sorted. Returns its descriptor, or -1 for a root
// that is not there. Throws Error 802, logged, when it cannot be read.
int OpenRoot(const std::string& root, std::vector<std::string>* names) {
  const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return -1;
  ORVEX_FAIL_IF(fd < 0, Error::kPreferenceDirFailed, root + ": " + std::strerror(errno));
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(fd), closedir);
  if (!dir) {
    const int error = errno;
    close(fd);
    errno = error;
  }
  ORVEX_FAIL_IF(!dir, Error::kPreferenceDirFailed, root + ": " + std::strerror(errno));
  std::vector<std::string> found;
  while (const dirent* entry = readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      found.emplace_back(entry->d_name);
    }
  }
  std::sort(found.begin(), found.end());
  // The stream is done with; its descriptor stays, for the lookups of the
  // entries relative to it from any thread.
  const int kept = fcntl(dirfd(dir.get()), F_DUPFD_CLOEXEC, 0);
  ORVEX_FAIL_IF(kept < 0, Error::kPreferenceDirFailed, root + ": " + std::strerror(errno));
  names->swap(found);
  return kept;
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
  if (sdk::FindPreferenceDir(name, &directory) && lstat(directory.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode) && PlatformName(st.st_uid) == name) {
    return st.st_uid;
  }
  throw Error(Error::kUserNotFound, name);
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
  if (fd_ >= 0) close(fd_);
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
  struct stat dir;
  if (fd_ < 0 || fstatat(fd_, name.c_str(), &dir, AT_SYMLINK_NOFOLLOW) != 0) return entry;
  if (!S_ISDIR(dir.st_mode)) {
    entry.kind = AccountEntry::Kind::kSkipped;
    entry.why = "not a directory (a link is never followed)";
    return entry;
  }
  // Only a directory that holds a preference file is anybody's concern, and
  // it is looked for first, so that the others cost no lookup.
  struct stat file;
  const std::string file_name = name + "/" + internal::kPreferenceFileName;
  if (fstatat(fd_, file_name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) return entry;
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
      !(lstat(given.c_str(), &other) == 0 && S_ISDIR(other.st_mode) && other.st_dev == dir.st_dev &&
        other.st_ino == dir.st_ino)) {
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
