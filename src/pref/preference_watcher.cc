#include "orvex/preference_watcher.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <unordered_map>

#include "common/failure_check.h"
#include "orvex/error.h"
#include "orvex/preference.h"
#include "pref/change_events.h"

namespace orvex {
namespace pref {

class PreferenceWatcher::Impl {
 public:
  Impl() {
    if (!queue_.ok()) errno = queue_.error();
    ORVEX_FAIL_IF(!queue_.ok(), Error::kPreferenceWatchFailed,
                  "No inotify instance (fs.inotify.max_user_instances)");
  }

  void Watch(unsigned int uid) {
    const std::string directory = internal::DirectoryOf(Preference::FilePath(uid));
    const auto watched = watches_.find(uid);
    if (watched != watches_.end() && watched->second == directory && !lost_.count(uid)) return;
    // A directory that moved to the new path is the same watch: forgetting
    // the old one after the new one was added would remove it from the kernel.
    if (watched != watches_.end()) Forget(uid);
    const int watch = queue_.Watch(directory);
    if (watch < 0) watches_.erase(uid);
    ORVEX_FAIL_IF(watch < 0 && errno == ENOSPC, Error::kPreferenceWatchFailed,
                  "Watch limit reached (fs.inotify.max_user_watches)");
    ORVEX_FAIL_IF(watch < 0, Error::kPreferenceWatchFailed, "Watch failed: " + directory);
    watches_[uid] = directory;
    watch_of_[uid] = watch;
    Map(watch, uid);
    if (!ArmFile(uid) && errno == ENOSPC) {
      Forget(uid);
      watches_.erase(uid);
      ORVEX_FAIL_IF(true, Error::kPreferenceWatchFailed,
                    "Watch limit reached (fs.inotify.max_user_watches)");
    }
  }

  void Unwatch(unsigned int uid) {
    if (watches_.count(uid) == 0) return;
    Forget(uid);
    watches_.erase(uid);
    changed_.erase(uid);
  }

  int fd() const { return queue_.fd(); }

  std::vector<unsigned int> ReadChanges() {
    std::vector<int> lost;
    const bool complete = queue_.Drain([&](int watch, internal::WatchEvent event) {
      const auto users = users_of_watch_.find(watch);
      if (users == users_of_watch_.end()) return;  // unwatched since
      changed_.insert(users->second.begin(), users->second.end());
      if (event == internal::WatchEvent::kWatchLost) lost.push_back(watch);
    });
    if (!complete) {
      for (const auto& [uid, directory] : watches_) changed_.insert(uid);
    }
    for (const int watch : lost) {
      const auto users = users_of_watch_.find(watch);
      if (users == users_of_watch_.end()) continue;
      const std::vector<unsigned int> lost_users = users->second;
      for (const unsigned int uid : lost_users) {
        const auto file = file_watch_of_.find(uid);
        if (file != file_watch_of_.end() && file->second == watch) {
          file_watch_of_.erase(file);  // a replaced file's inode went
        } else {
          // The directory went or moved: its file may be nobody's now, and
          // is watched again with the directory.
          lost_.insert(uid);
          watch_of_.erase(uid);
          if (file != file_watch_of_.end()) {
            const int file_watch = file->second;
            file_watch_of_.erase(file);
            if (file_watch != watch) Unmap(file_watch, uid);
          }
        }
      }
      users_of_watch_.erase(watch);
      queue_.Unwatch(watch);
    }
    Rewatch();
    // The file of a user who changed may be another inode now: the watch on
    // it moves there. One that cannot be set leaves the directory's watch,
    // which still hears of every change made through the file's name.
    for (const unsigned int uid : changed_) {
      if (lost_.count(uid) == 0) ArmFile(uid);
    }
    std::vector<unsigned int> changes(changed_.begin(), changed_.end());
    changed_.clear();
    return changes;
  }

  std::size_t size() const { return watches_.size(); }

 private:
  // Watches again, by its path, each user whose directory went away or
  // moved. What happened meanwhile is unknown, so a user watched again is
  // reported as changed; one whose directory cannot be watched yet is tried
  // again on the next call.
  void Rewatch() {
    for (auto it = lost_.begin(); it != lost_.end();) {
      const unsigned int uid = *it;
      try {
        const int caller_errno = errno;
        const std::string directory = internal::DirectoryOf(Preference::FilePath(uid));
        const int watch = queue_.Watch(directory);
        errno = caller_errno;
        if (watch < 0) {
          ++it;
          continue;
        }
        watches_[uid] = directory;
        watch_of_[uid] = watch;
        Map(watch, uid);
        changed_.insert(uid);
        it = lost_.erase(it);
      } catch (const Error&) {
        ++it;  // no account or no directory now; perhaps later
      }
    }
  }

  void Map(int watch, unsigned int uid) {
    std::vector<unsigned int>& users = users_of_watch_[watch];
    if (std::find(users.begin(), users.end(), uid) == users.end()) users.push_back(uid);
  }

  // Removes `uid` from the users of `watch`, and the kernel's watch when no
  // other user shares it.
  void Unmap(int watch, unsigned int uid) {
    std::vector<unsigned int>& users = users_of_watch_[watch];
    users.erase(std::remove(users.begin(), users.end(), uid), users.end());
    if (users.empty()) {
      users_of_watch_.erase(watch);
      queue_.Unwatch(watch);
    }
  }

  // Watches the user's file itself, its inode, so that a write or a new link
  // through another name of it is heard too. Returns false, errno set, when
  // the kernel refuses; a missing file is no failure (its making is an event
  // of the directory, after which the watch is set).
  bool ArmFile(unsigned int uid) {
    const int caller_errno = errno;
    const int watch = queue_.WatchFile(watches_[uid] + "/" + internal::kPreferenceFileName);
    const int cause = watch < 0 ? errno : 0;
    const auto old = file_watch_of_.find(uid);
    if (old != file_watch_of_.end() && old->second != watch) {
      const int previous = old->second;
      file_watch_of_.erase(old);
      Unmap(previous, uid);
    }
    if (watch >= 0) {
      file_watch_of_[uid] = watch;
      Map(watch, uid);
    }
    errno = cause != 0 ? cause : caller_errno;
    return watch >= 0 || cause == ENOENT;
  }

  // Drops the user's watches, and the kernel's when no other user shares them.
  void Forget(unsigned int uid) {
    lost_.erase(uid);
    const auto file = file_watch_of_.find(uid);
    if (file != file_watch_of_.end()) {
      const int watch = file->second;
      file_watch_of_.erase(file);
      Unmap(watch, uid);
    }
    const auto found = watch_of_.find(uid);
    if (found == watch_of_.end()) return;
    const int watch = found->second;
    watch_of_.erase(found);
    Unmap(watch, uid);
  }

  internal::ChangeQueue queue_;
  std::unordered_map<unsigned int, std::string> watches_;  // every watched user
  std::unordered_map<unsigned int, int> watch_of_;         // those with a live watch
  std::unordered_map<unsigned int, int> file_watch_of_;    // the watch on each file's inode
  std::unordered_map<int, std::vector<unsigned int>> users_of_watch_;
  std::set<unsigned int> lost_;     // watched, but the directory's watch is gone
  std::set<unsigned int> changed_;  // to be reported by the next ReadChanges
};

PreferenceWatcher::PreferenceWatcher() : impl_(std::make_unique<Impl>()) {}
PreferenceWatcher::~PreferenceWatcher() = default;

void PreferenceWatcher::Watch(unsigned int uid) { impl_->Watch(uid); }
void PreferenceWatcher::Unwatch(unsigned int uid) { impl_->Unwatch(uid); }
int PreferenceWatcher::fd() const { return impl_->fd(); }
std::vector<unsigned int> PreferenceWatcher::ReadChanges() { return impl_->ReadChanges(); }
std::size_t PreferenceWatcher::size() const { return impl_->size(); }

}  // namespace pref
}  // namespace orvex
