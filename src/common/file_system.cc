#include "common/file_system.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "common/file_ops.h"
#include "orvex/mutex.h"
#include "orvex/thread_annotations.h"

namespace orvex {
namespace internal {
namespace {

// The answers of ChangesAreLocalOn. A machine has a handful of file systems:
// a few slots, the oldest answer giving way when they are full.
class KnownFileSystems {
 public:
  // The answer for `device` still standing at `now`, or false.
  bool Find(dev_t device, std::chrono::steady_clock::time_point now, bool* local) {
    LockMutex lock(mutex_);
    for (const Known& known : known_) {
      if (known.asked.has_value() && known.device == device &&
          now - *known.asked < kFileSystemRecheck) {
        *local = known.local;
        return true;
      }
    }
    return false;
  }

  void Keep(dev_t device, bool local, std::chrono::steady_clock::time_point now) {
    LockMutex lock(mutex_);
    Known* slot = &known_[0];
    for (Known& known : known_) {
      if (!known.asked.has_value() || known.device == device) {
        slot = &known;
        break;
      }
      if (*known.asked < *slot->asked) slot = &known;
    }
    *slot = {device, local, now};
  }

  void Forget() {
    LockMutex lock(mutex_);
    known_.fill(Known());
  }

 private:
  struct Known {
    dev_t device = 0;
    bool local = false;
    std::optional<std::chrono::steady_clock::time_point> asked;  // empty: a free slot
  };
  Mutex mutex_;
  std::array<Known, 16> known_ ORVEX_GUARDED_BY(mutex_);
};

// Never destroyed: writers on other threads may outlive static destruction.
KnownFileSystems& Known() {
  static KnownFileSystems* const known = new KnownFileSystems;
  return *known;
}

// The directory that holds the last component of `path`.
std::string DirectoryPart(const char* path) {
  const char* const slash = std::strrchr(path, '/');
  if (slash == nullptr) return ".";
  return slash == path ? "/" : std::string(path, slash);
}

}  // namespace

bool ChangesAreLocal(const struct statfs& about) {
  switch (static_cast<unsigned long>(about.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case TMPFS_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case 0x2fc12fc1UL:  // zfs
    case 0xca451a4eUL:  // bcachefs
      return true;
    default:
      return false;
  }
}

bool ChangesAreLocalOn(dev_t device, int fd, const char* path) {
  return ChangesAreLocalOn(device, fd, path, std::chrono::steady_clock::now());
}

bool ChangesAreLocalOn(dev_t device, int fd, const char* path,
                       std::chrono::steady_clock::time_point now) {
  bool local = false;
  if (Known().Find(device, now, &local)) return local;
  struct statfs about;
  const int caller_errno = errno;
  // By a path, its directory is asked: the name's last component may be
  // anything its user put there, a symlink to another file system among them.
  const int asked = fd != -1 ? CurrentFileOps().fstatfs(fd, &about)
                             : CurrentFileOps().statfs(DirectoryPart(path).c_str(), &about);
  if (asked != 0) return false;
  local = ChangesAreLocal(about);
  Known().Keep(device, local, now);
  errno = caller_errno;
  return local;
}

void ForgetFileSystems() { Known().Forget(); }

}  // namespace internal
}  // namespace orvex
