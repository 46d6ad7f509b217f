#include "pref/change_events.h"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace orvex {
namespace pref {
namespace internal {
namespace {

// Everything that can change what the file reads as: its bytes (in place or
// by a writer that keeps it open), its mode, and its name (made, linked,
// renamed over, removed); and the directory going away. IN_ONLYDIR and
// IN_DONT_FOLLOW make the watch itself refuse a symlink planted in place of
// the directory.
constexpr std::uint32_t kChangeMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE |
                                      IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

}  // namespace

ChangeQueue::ChangeQueue() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_ < 0) error_ = errno;
}

ChangeQueue::~ChangeQueue() { Close(); }

void ChangeQueue::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  names_.clear();
}

bool ChangeQueue::NamesWatched(int watch, const char* name) const {
  const auto found = names_.find(watch);
  return found != names_.end() && found->second == name;
}

int ChangeQueue::Watch(const std::string& directory, const std::string& name) {
  const int watch = inotify_add_watch(fd_, directory.c_str(), kChangeMask | IN_DONT_FOLLOW);
  if (watch >= 0) names_[watch] = name;
  return watch;
}

int ChangeQueue::WatchFile(const std::string& path) {
  const int watch = inotify_add_watch(
      fd_, path.c_str(),
      IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW);
  if (watch >= 0) names_[watch].clear();  // no name: the watch is on the file itself
  return watch;
}

int ChangeQueue::WatchFollowing(const std::string& directory, const std::string& name) {
  const int watch = inotify_add_watch(fd_, directory.c_str(), kChangeMask);
  if (watch >= 0) names_[watch] = name;
  return watch;
}

void ChangeQueue::Unwatch(int watch) {
  const int caller_errno = errno;
  inotify_rm_watch(fd_, watch);  // EINVAL: the kernel removed it already
  names_.erase(watch);
  errno = caller_errno;
}

bool ChangeQueue::Drain(void* callable,
                        void (*on_event)(void* callable, int watch, WatchEvent event)) {
  // Large enough for many events of the longest name at once; aligned as
  // the kernel writes whole inotify_event records.
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  bool complete = true;
  for (;;) {
    const ssize_t length = read(fd_, buffer, sizeof(buffer));
    if (length <= 0) break;  // EAGAIN: nothing more is queued
    for (ssize_t offset = 0; offset < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        complete = false;
      } else if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        on_event(callable, event->wd, WatchEvent::kWatchLost);
      } else if (event->len == 0 || NamesWatched(event->wd, event->name)) {
        // An event without a name is one of the watched object itself: the
        // file's inode, or the directory (its mode, which decides whether it
        // is trusted).
        on_event(callable, event->wd, WatchEvent::kFileChanged);
      }
    }
  }
  return complete;
}

bool ChangesAreLocal(const std::string& directory) {
  struct statfs about;
  if (statfs(directory.c_str(), &about) != 0) return false;
  // The file systems whose every change goes through this kernel's VFS, where
  // inotify sees it. Anything not named here is taken as remote.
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

}  // namespace internal
}  // namespace pref
}  // namespace orvex
