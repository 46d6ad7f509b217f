#include "pref/change_events.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <functional>
#include <string_view>

#include "common/file_ops.h"
#include "common/file_system.h"
#include "pref/file_location.h"
#include "pref/policy.h"

namespace orvex {
namespace pref {
namespace internal {
namespace {

// Everything that can change what a file in a watched directory reads as:
// its bytes (in place or by a writer that keeps it open), its mode, and its
// name (made, linked, renamed over, removed); and the directory going away.
// IN_ONLYDIR makes the watch itself refuse anything but a directory.
constexpr std::uint32_t kChangeMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE |
                                      IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// A user's directory: a symlink planted in its place is refused, not followed.
constexpr std::uint32_t kDirectoryMask = kChangeMask | IN_DONT_FOLLOW;

// A user's directory while its file has a watch of its own: only the events
// of the directory itself that no other entry's doing can raise.
constexpr std::uint32_t kNarrowDirectoryMask =
    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// A file's own inode, by its name without following a link there: every event
// of it is a change (a write, a new link through any name, its mode).
constexpr std::uint32_t kFileMask =
    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

// The administrator's directories are root's, not a user's: a link on the
// way to the policy is followed, as the policy's reader follows it.
constexpr std::uint32_t kPolicyMask = kChangeMask;

// The narrow watches of WatchNarrowly. The file's, without a writer's close.
constexpr std::uint32_t kQuietFileMask =
    IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;
// The directory's own events: no entry of it raises these, but IN_ATTRIB of
// an entry (its chmod) comes with the directory's own IN_ATTRIB.
constexpr std::uint32_t kDirectoryItselfMask =
    IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// A directory whose file is not watched: the file's name made, removed, moved.
constexpr std::uint32_t kDirectoryNamesMask =
    kDirectoryItselfMask | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// A directory whose events are too many: its removal or move alone.
constexpr std::uint32_t kDirectoryApartMask =
    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// The parent of users' directories, one watch for all of them: the names
// removed and moved there, which only those who may write it can change, and
// its own going. No IN_ATTRIB, which would hear each user's chmod or touch of
// her own directory, and no IN_CREATE: a name made there is no directory
// that a user's file was found in.
constexpr std::uint32_t kParentMask =
    IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Parents refused (others may write them) kept before they are asked again.
constexpr std::size_t kParentsRefused = 1024;

// What ends a watch, or makes it no longer name what it was set on.
constexpr std::uint32_t kLostMask = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

using orvex::internal::CurrentFileOps;

// Whether anybody but root and this process's own user may make, remove or
// change names in the directory `st` is of (a sticky directory lets anybody
// make names): the names then queue events of the policy's watch however
// often others like. A group's write counts, whoever is in the group; an
// owner this process cannot name (the overflow id of a user namespace)
// counts as another user.
bool OthersMayWrite(const struct stat& st) {
  return (st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The parent of `directory` and the name of the directory in it, as views
// of `directory`; false for a name that is no entry of its own ("", ".",
// ".."), or a directory of no parent named.
bool SplitDirectory(const std::string& directory, std::string_view* parent,
                    std::string_view* name) {
  const std::size_t slash = directory.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string_view whole(directory);
  *parent = slash == 0 ? whole.substr(0, 1) : whole.substr(0, slash);
  *name = whole.substr(slash + 1);
  return !name->empty() && *name != "." && *name != "..";
}

// The key of a user's directory `name` in the parent watched by `watch`.
std::size_t ChildKey(int watch, std::string_view name) {
  return std::hash<std::string_view>()(name) ^
         (static_cast<std::size_t>(watch) * 0x9e3779b97f4a7c15u);
}

}  // namespace

Descriptor::~Descriptor() { Close(); }

void Descriptor::Close() {
  if (fd_ >= 0) CurrentFileOps().close(fd_);
  fd_ = -1;
}

ChangeQueue::ChangeQueue() : fd_(CurrentFileOps().inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_ < 0) error_ = errno;
}

ChangeQueue::~ChangeQueue() { Close(); }

void ChangeQueue::Close() {
  if (fd_ >= 0) CurrentFileOps().close(fd_);
  fd_ = -1;
}

int ChangeQueue::Add(const std::string& path, std::uint32_t mask) {
  return CurrentFileOps().inotify_add_watch(fd_, path.c_str(), mask);
}

void ChangeQueue::Remove(int watch) {
  const int caller_errno = errno;
  CurrentFileOps().inotify_rm_watch(fd_, watch);  // EINVAL: the kernel removed it already
  errno = caller_errno;
}

std::size_t ChangeQueue::Queued() const {
  int queued = 0;
  if (ioctl(fd_, FIONREAD, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

bool ChangeQueue::Drain(void* callable, void (*on_event)(void* callable, const ChangeEvent& event),
                        std::size_t limit, bool* emptied) {
  // Large enough for many events of the longest name at once; aligned as
  // the kernel writes whole inotify_event records.
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  bool complete = true;
  bool empty = false;
  for (std::size_t read_so_far = 0; read_so_far < limit;) {
    const ssize_t length = CurrentFileOps().read(fd_, buffer, sizeof(buffer));
    if (length < 0 && errno == EAGAIN) {  // nothing more is queued
      empty = true;
      break;
    }
    if (length <= 0) {
      // The queue could not be read: what it held is unknown, as after an
      // overflow, and it was not read until empty.
      complete = false;
      break;
    }
    read_so_far += static_cast<std::size_t>(length);
    for (ssize_t offset = 0; offset < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        complete = false;
        continue;
      }
      on_event(callable, {event->wd, event->mask, event->len != 0 ? event->name : ""});
    }
  }
  if (emptied != nullptr) *emptied = empty;
  return complete;
}

WatchSet::WatchSet(ChangeQueue* queue, std::atomic<std::uint64_t>* clock, Directory directory)
    : queue_(queue), clock_(clock), directory_(directory) {}

std::uint64_t WatchSet::Tick() { return clock_ != nullptr ? ++*clock_ : 0; }

void WatchSet::Map(int watch, unsigned int uid, bool file) {
  Mark& mark = marks_[watch];
  mark.file = file;
  if (std::find(mark.users.begin(), mark.users.end(), uid) == mark.users.end()) {
    mark.users.push_back(uid);
  }
}

// Removes `uid` from the users of `watch`, and the kernel's watch once it
// serves nobody.
void WatchSet::Unmap(int watch, unsigned int uid) {
  const auto found = marks_.find(watch);
  if (found == marks_.end()) return;
  std::vector<unsigned int>& users = found->second.users;
  users.erase(std::remove(users.begin(), users.end(), uid), users.end());
  if (users.empty() && !found->second.policy) {
    marks_.erase(found);
    queue_->Remove(watch);
  }
}

void WatchSet::UnmapFile(unsigned int uid, UserWatches* user) {
  const int watch = user->file_watch;
  user->file_watch = -1;
  user->file_ino = 0;
  user->file_unchanged = false;
  if (watch >= 0) Unmap(watch, uid);
}

void WatchSet::Release(unsigned int uid, UserWatches* user) {
  UnmapFile(uid, user);
  if (user->directory_by_parent) {
    UnmapFromParent(user);
    return;
  }
  const int watch = user->directory_watch;
  user->directory_watch = -1;
  user->directory_narrow = false;
  user->directory_wide = false;
  if (watch >= 0) Unmap(watch, uid);
}

void WatchSet::LetGoOfPolicy(int watch) {
  const auto found = marks_.find(watch);
  if (found == marks_.end()) return;
  found->second.policy = false;
  if (found->second.parent != nullptr) {
    queue_->Add(found->second.parent->path, kParentMask);  // the policy's mask goes with it
  } else if (found->second.users.empty()) {
    marks_.erase(found);
    queue_->Remove(watch);
  }
}

bool WatchSet::IsParentWatch(int watch) const {
  const auto found = marks_.find(watch);
  return found != marks_.end() && found->second.parent != nullptr;
}

// The watch of `directory`'s parent that hears of it going, set for the first
// user whose directory is there; -1 when the parent cannot serve: others may
// make names there, or this instance watches it for something else (the
// policy, a user's own directory), whose mask it keeps. Keeps errno.
int WatchSet::ParentWatch(const std::string& directory) {
  std::string_view parent_path;
  std::string_view name;
  if (!SplitDirectory(directory, &parent_path, &name)) return -1;
  // Users' directories are nearly always in one parent: the last one found
  // answers without a lookup.
  if (last_parent_ != nullptr && last_parent_->path == parent_path) return last_parent_->watch;
  const std::string path(parent_path);
  const auto found = parents_.find(path);
  if (found != parents_.end()) {
    last_parent_ = &found->second;
    return found->second.watch;
  }
  const int caller_errno = errno;
  int watch = -1;
  bool refused = false;  // for good, rather than by a failure that may pass
  // Asked before the watch is set, so that one refused costs no watch.
  struct stat about;
  if (CurrentFileOps().fstatat(AT_FDCWD, path.c_str(), &about, 0) == 0) {
    if (!S_ISDIR(about.st_mode) || OthersMayWrite(about)) {
      refused = true;
    } else {
      watch = queue_->Add(path, kParentMask | IN_MASK_CREATE);
      refused = watch < 0 && errno == EEXIST;
    }
  }
  errno = caller_errno;
  if (watch < 0 && !refused) return -1;
  if (watch < 0 && parents_.size() >= kParentsRefused) {
    last_parent_ = nullptr;
    for (auto it = parents_.begin(); it != parents_.end();) {
      it = it->second.watch < 0 ? parents_.erase(it) : std::next(it);
    }
  }
  Parent& parent = parents_[path];
  parent.path = path;
  parent.watch = watch;
  if (watch >= 0) marks_[watch].parent = &parent;
  last_parent_ = &parent;
  return watch;
}

void WatchSet::MapToParent(UserWatches* user, int watch) {
  ++marks_.at(watch).parent->users;
  user->directory_watch = watch;
  user->directory_by_parent = true;
  user->directory_narrow = true;
  user->directory_wide = false;
}

// Takes a user out of the parent's watch that serves her directory, and lets
// go of the watch once it serves nobody.
void WatchSet::UnmapFromParent(UserWatches* user) {
  const int watch = user->directory_watch;
  user->directory_watch = -1;
  user->directory_by_parent = false;
  user->directory_narrow = false;
  user->directory_wide = false;
  const auto mark = marks_.find(watch);
  if (mark == marks_.end() || mark->second.parent == nullptr) return;
  Parent* parent = mark->second.parent;
  if (--parent->users != 0) return;
  mark->second.parent = nullptr;
  if (!mark->second.policy && mark->second.users.empty()) {
    marks_.erase(mark);
    queue_->Remove(watch);
  }
  ForgetParent(parent);
}

void WatchSet::ForgetParent(Parent* parent) {
  if (last_parent_ == parent) last_parent_ = nullptr;
  const std::string path = parent->path;  // the key is the parent's own
  parents_.erase(path);
}

bool WatchSet::IsParentPath(const std::string& directory) const {
  const auto found = parents_.find(directory);
  return found != parents_.end() && found->second.watch >= 0;
}

bool WatchSet::PolicyLook::operator==(const PolicyLook& other) const {
  const auto same_time = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return error == other.error &&
         (error != 0 ||
          (st.st_dev == other.st.st_dev && st.st_ino == other.st.st_ino &&
           st.st_mode == other.st.st_mode && st.st_uid == other.st.st_uid &&
           st.st_gid == other.st.st_gid && st.st_size == other.st.st_size &&
           same_time(st.st_mtim, other.st.st_mtim) && same_time(st.st_ctim, other.st.st_ctim)));
}

WatchSet::PolicyLook WatchSet::PolicyLook::Of(const std::string& path) {
  PolicyLook look;
  if (CurrentFileOps().fstatat(AT_FDCWD, path.c_str(), &look.st, AT_SYMLINK_NOFOLLOW) != 0) {
    look.error = errno != 0 ? errno : EIO;
    look.st = {};
    return look;
  }
  // A rewrite within the tick of the file system's clock may keep every
  // stamp: until the last change is older than the policy's own margin, the
  // next look cannot tell, and says the policy changed.
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  look.racy = now.tv_sec - look.st.st_ctim.tv_sec <= kRacyMargin.count();
  return look;
}

bool WatchSet::WatchPolicy() {
  const int caller_errno = errno;
  const int old = policy_watch_;
  int found = -1;
  bool polled = false;
  std::string found_name;
  const std::string policy = PolicyPath();
  std::string below = policy;
  int cause = 0;
  for (int attempts = 0; attempts < 64 && found < 0 && !polled;) {
    const std::size_t slash = below.rfind('/');
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : below.substr(0, slash);
    const std::string name = slash == std::string::npos ? below : below.substr(slash + 1);
    const int watch = queue_->Add(directory, kPolicyMask);
    if (watch >= 0 && IsParentWatch(watch)) {
      // The directory of users' directories: its watch hears them alone, and
      // the policy is looked at instead.
      queue_->Add(directory, kParentMask);
      polled = true;
      break;
    }
    if (watch < 0) {
      cause = errno;
      if ((cause != ENOENT && cause != ENOTDIR && cause != EACCES) || directory == below ||
          directory == "/" || directory == ".") {
        break;
      }
      // Missing, or closed to this process (which then cannot read the
      // policy either): the one above hears of its making, and of its mode.
      below = directory;
      continue;
    }
    // A directory made, or opened, between the failed watch below and this
    // one would never be heard of: look again once this watch is in place.
    struct stat about;
    if (below != policy && CurrentFileOps().fstatat(AT_FDCWD, below.c_str(), &about, 0) == 0 &&
        faccessat(AT_FDCWD, below.c_str(), R_OK, AT_EACCESS) == 0) {
      if (watch != old && marks_.count(watch) == 0) queue_->Remove(watch);
      below = policy;
      ++attempts;
      continue;
    }
    // Anybody who may make names in the directory could queue events of its
    // watch as fast as she likes, and every reader would find them queued:
    // such a directory is not watched, and the policy's path is looked at
    // instead (LookAtPolicy), by its owner's clock. So is one whose mode
    // cannot be asked. Looked at once the watch is in place, so that a
    // chmod after the look is an event of it.
    if (CurrentFileOps().fstatat(AT_FDCWD, directory.c_str(), &about, 0) != 0 ||
        OthersMayWrite(about)) {
      if (watch != old && marks_.count(watch) == 0) queue_->Remove(watch);
      polled = true;
      break;
    }
    found = watch;
    found_name = name;
  }
  if (old >= 0 && old != found) LetGoOfPolicy(old);
  policy_watch_ = found;
  policy_name_ = found_name;
  policy_polled_ = polled;
  policy_look_ = PolicyLook::Of(policy);
  if (polled) {
    policy_error_ = 0;
    errno = caller_errno;
    return true;
  }
  if (found < 0) {
    policy_error_ = cause;
    errno = cause;
    return false;
  }
  marks_[found].policy = true;
  policy_error_ = 0;
  errno = caller_errno;
  return true;
}

bool WatchSet::LookAtPolicy() {
  const PolicyLook before = policy_look_;
  // Walked again: a directory made, or one that others may no longer write,
  // is watched from here on; the look below is taken after that watch is in
  // place, so that no change falls between the two.
  const bool covered = WatchPolicy();
  return !covered || before.racy || !(before == policy_look_);
}

bool WatchSet::Watch(unsigned int uid, const std::string& directory) {
  const auto found = users_.find(uid);
  if (found != users_.end()) {
    if (found->second.directory == directory && found->second.directory_watch >= 0) return true;
    // Its old watches go first: a directory moved to the new path is the
    // same kernel watch, which removing the old one after would remove.
    Release(uid, &found->second);
    found->second.directory = directory;
  }
  // An owner whose directories hear of names only while the file is missing
  // sets the watch as it stays once WatchFile finds the file: WatchFile
  // widens it when it does not. Where the parent's watch serves, the
  // directory takes none of its own.
  const bool narrow = directory_ == Directory::kFileNameWhileMissing;
  const int parent = narrow ? ParentWatch(directory) : -1;
  if (parent < 0 && IsParentPath(directory)) {
    errno = EEXIST;  // see RefuseParent
    return false;
  }
  const int watch =
      parent >= 0 ? parent : queue_->Add(directory, narrow ? kNarrowDirectoryMask : kDirectoryMask);
  if (watch < 0) return false;
  if (parent < 0 && IsParentWatch(watch)) return RefuseParent(watch);
  UserWatches& user = users_[uid];
  user.directory = directory;
  if (parent >= 0) {
    MapToParent(&user, parent);
  } else {
    user.directory_watch = watch;
    user.directory_narrow = narrow;
    user.directory_wide = !narrow;
    Map(watch, uid, false);
  }
  user.since = Tick();
  return true;
}

// A user's directory that is the parent of others' (a platform may give one
// account the directory that holds the others'): a watch of its own would
// replace the parent's mask, so the user is refused (EEXIST). Her directory
// named as the parent is is refused before any watch is set; named
// otherwise, the watch it set is the parent's, whose mask is set back.
bool WatchSet::RefuseParent(int watch) {
  queue_->Add(marks_.at(watch).parent->path, kParentMask);
  errno = EEXIST;
  return false;
}

bool WatchSet::Watching(unsigned int uid, const std::string& directory) const {
  const auto found = users_.find(uid);
  return found != users_.end() && found->second.directory_watch >= 0 &&
         found->second.directory == directory;
}

// Sets the mask of `uid`'s directory watch, narrow or for every entry. False,
// errno set, when the path no longer leads to the directory watched: the
// user's watches are then lost, as if an event had said so.
bool WatchSet::SetDirectoryWatch(unsigned int uid, UserWatches* user, bool narrow) {
  if (user->directory_narrow == narrow) return true;
  if (!narrow && user->directory_by_parent) {
    // The directory's own watch, for names, is in place before the parent's
    // lets go of it, so that its going falls under one or the other.
    const bool parents = IsParentPath(user->directory);  // see RefuseParent
    const int watch = parents ? -1 : queue_->Add(user->directory, kDirectoryMask);
    if (watch < 0 || IsParentWatch(watch)) {
      const int cause = parents || watch >= 0 ? EEXIST : errno;
      if (watch >= 0) RefuseParent(watch);
      Release(uid, user);
      errno = cause;
      return false;
    }
    UnmapFromParent(user);
    user->directory_watch = watch;
    user->directory_wide = true;
    Map(watch, uid, false);
    user->since = Tick();
    return true;
  }
  if (narrow && directory_ == Directory::kFileNameWhileMissing) {
    const int parent = ParentWatch(user->directory);
    if (parent >= 0) {
      // The parent's watch is in place before the directory's own goes.
      const int own = user->directory_watch;
      MapToParent(user, parent);
      if (own >= 0) Unmap(own, uid);
      user->since = Tick();
      return true;
    }
  }
  const int watch = queue_->Add(user->directory, narrow ? kNarrowDirectoryMask : kDirectoryMask);
  if (watch != user->directory_watch) {
    const int cause = watch < 0 ? errno : ENOENT;
    if (watch >= 0 && marks_.count(watch) == 0) queue_->Remove(watch);
    Release(uid, user);
    errno = cause;
    return false;
  }
  user->directory_narrow = narrow;
  user->directory_wide = !narrow;
  return true;
}

bool WatchSet::WatchFile(unsigned int uid, bool quiet) {
  return WatchFileWith(uid, quiet ? kQuietFileMask : kFileMask);
}

bool WatchSet::WatchFileWith(unsigned int uid, std::uint32_t mask) {
  UserWatches& user = users_.at(uid);
  const int caller_errno = errno;
  const std::string path = FileIn(user.directory);
  int watch = queue_->Add(path, mask);
  if (watch < 0 && errno == ENOENT && user.directory_narrow) {
    // The file's making must be heard from here on: the directory hears of
    // names again before the name is looked for once more.
    if (!SetDirectoryWatch(uid, &user, false)) return false;
    watch = queue_->Add(path, mask);
  }
  if (watch < 0) {
    const int cause = errno;
    UnmapFile(uid, &user);
    // No file: its making will be an event of the directory, which hears of
    // names now. A file that is there all the same has no watch (it may have
    // come just after the call, its event queued; a failure costs no more).
    struct stat about;
    const bool missing = cause == ENOENT && CurrentFileOps().fstatat(AT_FDCWD, path.c_str(), &about,
                                                                     AT_SYMLINK_NOFOLLOW) != 0;
    errno = missing ? caller_errno : cause;
    return missing;
  }
  if (watch != user.file_watch) {
    UnmapFile(uid, &user);
    user.file_watch = watch;
    Map(watch, uid, true);
    user.since = Tick();
  }
  user.file_unchanged = true;
  if (directory_ == Directory::kFileNameWhileMissing) {
    // The inode's watch hears of every change of the file from now on, a new
    // name over it included: the directory need not hear of names any more.
    // The owner drops what it knows at the file's events, so which inode the
    // watch is on is never asked.
    user.file_dev = 0;
    user.file_ino = 0;
    if (!SetDirectoryWatch(uid, &user, true)) return false;
    errno = caller_errno;
    return true;
  }
  struct stat about;
  const bool seen =
      CurrentFileOps().fstatat(AT_FDCWD, path.c_str(), &about, AT_SYMLINK_NOFOLLOW) == 0;
  user.file_dev = seen ? about.st_dev : 0;
  user.file_ino = seen ? about.st_ino : 0;
  errno = caller_errno;
  return true;
}

bool WatchSet::WatchNarrowly(unsigned int uid, bool apart) {
  UserWatches& user = users_.at(uid);
  const int caller_errno = errno;
  // The same inode watched again keeps its descriptor and takes the new mask;
  // another descriptor means the path leads elsewhere now.
  const auto remask = [this, &user](const std::string& path, int watch, std::uint32_t mask) {
    const int now = queue_->Add(path, mask);
    if (now == watch) {
      user.directory_wide = mask == kDirectoryMask;
      return true;
    }
    if (now >= 0) {
      if (marks_.count(now) == 0) queue_->Remove(now);
      errno = ESTALE;
    }
    return false;
  };
  if (!remask(user.directory, user.directory_watch,
              apart ? kDirectoryApartMask : kDirectoryNamesMask)) {
    // Refused: the watches may be as a narrower call left them, with no
    // watch on the file that is there now. Back to hearing of every change
    // made through the file's name, if the kernel allows that.
    const int cause = errno;
    if (cause != ESTALE) remask(user.directory, user.directory_watch, kDirectoryMask);
    errno = cause;
    return false;
  }
  if (!WatchFile(uid, true)) {
    // Refused: the directory's watch goes back to hearing of every change
    // made through the file's name, its writes in place included.
    const int cause = errno;
    remask(user.directory, user.directory_watch, kDirectoryMask);
    errno = cause;
    return false;
  }
  if (user.file_watch >= 0 && !apart &&
      !remask(user.directory, user.directory_watch, kDirectoryItselfMask)) {
    return false;
  }
  errno = caller_errno;
  return true;
}

bool WatchSet::WatchFileOnce(unsigned int uid) {
  UserWatches& user = users_.at(uid);
  const int caller_errno = errno;
  bool anew = false;
  // Another descriptor than the directory's: its one-shot watch ended (the
  // end may have been lost with an overflow of the queue), or the path leads
  // to another directory now. Either way the path is watched from here on.
  const auto remask = [&](std::uint32_t mask) {
    const int now = queue_->Add(user.directory, mask);
    if (now < 0) return false;
    if (now != user.directory_watch) {
      if (user.directory_watch >= 0) Unmap(user.directory_watch, uid);
      user.directory_watch = now;
      Map(now, uid, false);
      user.since = Tick();
      anew = true;
    }
    user.directory_wide = false;
    return true;
  };
  // The directory hears of its names once before the file is looked for, so
  // that the file's making is heard of whenever it falls; once the file has
  // its watch, of its removal or move alone.
  if (!remask(kDirectoryNamesMask | IN_ONESHOT)) return false;
  if (!WatchFileWith(uid, kQuietFileMask | IN_ONESHOT)) return false;
  if (user.file_watch >= 0 && !remask(kDirectoryApartMask)) return false;
  errno = anew ? ESTALE : caller_errno;
  return !anew;
}

void WatchSet::Forget(unsigned int uid) {
  const auto found = users_.find(uid);
  if (found == users_.end()) return;
  Release(uid, &found->second);
  users_.erase(found);
}

const UserWatches* WatchSet::Find(unsigned int uid) const {
  const auto found = users_.find(uid);
  return found == users_.end() ? nullptr : &found->second;
}

std::vector<unsigned int> WatchSet::Users() const {
  std::vector<unsigned int> users;
  users.reserve(users_.size());
  for (const auto& [uid, watches] : users_) users.push_back(uid);
  return users;
}

std::vector<unsigned int> WatchSet::LostUsers() const {
  std::vector<unsigned int> lost;
  for (const auto& [uid, watches] : users_) {
    if (watches.directory_watch < 0) lost.push_back(uid);
  }
  return lost;
}

bool WatchSet::Drain(Listener* listener, std::size_t limit, bool* emptied) {
  const int caller_errno = errno;
  policy_moved_ = false;
  const bool complete =
      queue_->Drain([&](const ChangeEvent& event) { Apply(event, listener); }, limit, emptied);
  if (parents_children_made_) {
    parents_children_.clear();
    parents_children_made_ = false;
  }
  // The policy's watch follows the file before the users hear of it, so that
  // a change of the policy while they reload is queued, not lost.
  if (policy_moved_ || !complete) {
    WatchPolicy();
    listener->AllChanged();
  }
  errno = caller_errno;
  return complete;
}

void WatchSet::Apply(const ChangeEvent& event, Listener* listener) {
  const auto found = marks_.find(event.watch);
  if (found == marks_.end()) return;  // let go of since
  const bool lost = (event.mask & kLostMask) != 0;
  const bool itself = event.name[0] == '\0';  // the directory or file watched, not an entry
  Mark& mark = found->second;
  if (mark.policy && (lost || itself || policy_name_ == event.name)) policy_moved_ = true;
  if (mark.parent != nullptr) {
    ApplyToParent(event, listener);
    return;
  }
  // An event of the directory itself is one of its mode, which decides whether
  // it is trusted; other entries than the file (a writer's temporary files)
  // change nothing.
  if (mark.users.empty()) return;
  if (!(lost || itself || (!mark.file && std::strcmp(event.name, kPreferenceFileName) == 0))) {
    for (const unsigned int uid : mark.users) listener->OtherEntry(uid);
    return;
  }
  // The rename that makes an inode the file raises its IN_MOVE_SELF after
  // the replaced file's events: a watch set on it in between hears of the
  // move that brought it, which changes nothing.
  if (mark.file && event.mask == IN_MOVE_SELF && StillAtItsName(event.watch, mark)) return;
  const std::vector<unsigned int> users = mark.users;
  const bool file = mark.file;
  if (lost) {
    // The kernel's watch is gone, or names something else now (a directory
    // moved away): it serves nobody from here on.
    if (mark.policy) policy_watch_ = policy_watch_ == event.watch ? -1 : policy_watch_;
    marks_.erase(found);
    queue_->Remove(event.watch);
  }
  for (const unsigned int uid : users) {
    const auto user = users_.find(uid);
    if (user == users_.end()) continue;
    // Until the owner sets it again, the file's watch may be on an inode
    // that is no longer the file.
    user->second.file_ino = 0;
    user->second.file_unchanged = false;
    if (lost && file && user->second.file_watch == event.watch) {
      user->second.file_watch = -1;  // a replaced file's inode went
    } else if (lost && !file && user->second.directory_watch == event.watch) {
      // The directory went or moved: its file may be nobody's now, and is
      // watched again with the directory.
      user->second.directory_watch = -1;
      user->second.directory_narrow = false;
      user->second.directory_wide = false;
      UnmapFile(uid, &user->second);
    }
    listener->UserChanged(uid);
  }
}

// An event of a parent of users' directories: a name moved or removed there
// loses the directory of each user whose directory it was, and the parent's
// own going loses every one's. Names that are nobody's directory change
// nothing.
void WatchSet::ApplyToParent(const ChangeEvent& event, Listener* listener) {
  const int watch = event.watch;
  const bool lost = (event.mask & kLostMask) != 0;
  const bool everyone = lost || event.name[0] == '\0';
  // Such events are root's, and rare: the users each parent serves are found
  // by a walk, once a drain, and each is checked by her directory's name.
  if (!parents_children_made_) {
    parents_children_made_ = true;
    for (const auto& [uid, user] : users_) {
      std::string_view parent_path;
      std::string_view name;
      if (user.directory_by_parent && SplitDirectory(user.directory, &parent_path, &name)) {
        parents_children_.emplace(ChildKey(user.directory_watch, name), uid);
      }
    }
  }
  std::vector<unsigned int> users;
  const auto [first, last] = parents_children_.equal_range(ChildKey(watch, event.name));
  for (auto it = first; it != last; ++it) users.push_back(it->second);
  if (everyone) {
    for (const auto& [uid, user] : users_) {
      if (user.directory_by_parent && user.directory_watch == watch) users.push_back(uid);
    }
  }
  for (const unsigned int uid : users) {
    const auto user = users_.find(uid);
    if (user == users_.end() || !user->second.directory_by_parent ||
        user->second.directory_watch != watch) {
      continue;
    }
    std::string_view parent_path;
    std::string_view name;
    SplitDirectory(user->second.directory, &parent_path, &name);
    if (!everyone && name != event.name) continue;
    // Her file may be nobody's now: it is watched again with the directory.
    UnmapFile(uid, &user->second);
    UnmapFromParent(&user->second);  // the last one lets go of the parent
    listener->UserChanged(uid);
  }
  const auto found = marks_.find(watch);
  if (!lost || found == marks_.end()) return;
  // The kernel's watch is gone, or names something else now.
  if (found->second.policy && policy_watch_ == watch) policy_watch_ = -1;
  if (found->second.parent != nullptr) ForgetParent(found->second.parent);
  marks_.erase(found);
  queue_->Remove(watch);
}

// Whether the file's name still leads, for every user of the file's watch
// `watch`, to the inode the watch was seen on as it was set.
bool WatchSet::StillAtItsName(int watch, const Mark& mark) const {
  const int caller_errno = errno;
  bool still = true;
  for (const unsigned int uid : mark.users) {
    const auto user = users_.find(uid);
    struct stat about;
    still = still && user != users_.end() && user->second.file_watch == watch &&
            user->second.file_ino != 0 &&
            CurrentFileOps().fstatat(AT_FDCWD, FileIn(user->second.directory).c_str(), &about,
                                     AT_SYMLINK_NOFOLLOW) == 0 &&
            about.st_dev == user->second.file_dev && about.st_ino == user->second.file_ino;
  }
  errno = caller_errno;
  return still;
}

void WatchSet::Clear() {
  users_.clear();
  marks_.clear();
  parents_.clear();
  last_parent_ = nullptr;
  policy_watch_ = -1;
  policy_name_.clear();
  policy_polled_ = false;
}

bool ChangesAreLocal(const std::string& directory) {
  struct statfs about;
  return CurrentFileOps().statfs(directory.c_str(), &about) == 0 &&
         orvex::internal::ChangesAreLocal(about);
}

}  // namespace internal
}  // namespace pref
}  // namespace orvex
