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
  if (found->second.users.empty()) {
    marks_.erase(found);
    queue_->Remove(watch);
  }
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
  // widens it when it does not.
  const bool narrow = directory_ == Directory::kFileNameWhileMissing;
  const int watch = queue_->Add(directory, narrow ? kNarrowDirectoryMask : kDirectoryMask);
  if (watch < 0) return false;
  UserWatches& user = users_[uid];
  user.directory = directory;
  user.directory_watch = watch;
  user.directory_narrow = narrow;
  user.directory_wide = !narrow;
  Map(watch, uid, false);
  user.since = Tick();
  return true;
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
  policy_watch_ = -1;
  policy_name_.clear();
  policy_polled_ = false;
}

bool ChangesAreLocal(const std::string& directory) {
  struct statfs about;
  return CurrentFileOps().statfs(directory.c_str(), &about) == 0 &&
         orvex::internal::ChangesAreLocal(about);
}

bool LocalFileSystems::ChangesAreLocal(dev_t device, const std::string& path, std::int64_t now) {
  const auto found = known_.find(device);
  if (found != known_.end() && now - found->second.asked < lifetime_) return found->second.local;
  const int caller_errno = errno;
  errno = 0;
  const bool local = internal::ChangesAreLocal(path);
  if (!local && errno != 0) {
    // Not known: asked again next time.
    if (found != known_.end()) known_.erase(found);
    return false;
  }
  // A machine has few file systems; numbers of ones long unmounted go.
  if (found == known_.end() && known_.size() >= 64) known_.clear();
  known_[device] = {local, now};
  errno = caller_errno;
  return local;
}

}  // namespace internal
}  // namespace pref
}  // namespace orvex
