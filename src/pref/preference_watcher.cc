#include "orvex/preference_watcher.h"

#include <cerrno>
#include <set>
#include <string>

#include "common/failure_check.h"
#include "orvex/error.h"
#include "orvex/preference.h"
#include "pref/change_events.h"
#include "pref/file_location.h"
#include "pref/policy.h"

namespace orvex {
namespace pref {

namespace {

// What a drain tells the watcher: the users to report.
class Reporting final : public internal::WatchSet::Listener {
 public:
  Reporting(const internal::WatchSet* watches, std::set<unsigned int>* changed)
      : watches_(watches), changed_(changed) {}
  void UserChanged(unsigned int uid) override { changed_->insert(uid); }
  void AllChanged() override {
    for (const unsigned int uid : watches_->Users()) changed_->insert(uid);
  }

 private:
  const internal::WatchSet* watches_;
  std::set<unsigned int>* changed_;
};

}  // namespace

class PreferenceWatcher::Impl {
 public:
  Impl() : watches_(&queue_) {
    if (!queue_.ok()) errno = queue_.error();
    ORVEX_FAIL_IF(!queue_.ok(), Error::kPreferenceWatchFailed,
                  "No inotify instance (fs.inotify.max_user_instances)");
    const bool policy_watched = watches_.WatchPolicy();
    ORVEX_FAIL_IF(!policy_watched && errno == ENOSPC, Error::kPreferenceWatchFailed,
                  "Watch limit reached (fs.inotify.max_user_watches)");
    ORVEX_FAIL_IF(!policy_watched, Error::kPreferenceWatchFailed,
                  "Policy not watched: " + internal::PolicyPath());
  }

  void Watch(unsigned int uid) {
    const std::string directory = internal::DirectoryOf(Preference::FilePath(uid));
    if (watches_.Watching(uid, directory)) return;
    if (watches_.Watch(uid, directory) && (watches_.WatchFile(uid) || errno != ENOSPC)) return;
    // Refused: the user is not watched at all, rather than watched in part.
    const int cause = errno;
    watches_.Forget(uid);
    errno = cause;
    ORVEX_FAIL_IF(errno == ENOSPC, Error::kPreferenceWatchFailed,
                  "Watch limit reached (fs.inotify.max_user_watches)");
    ORVEX_FAIL_IF(true, Error::kPreferenceWatchFailed, "Watch failed: " + directory);
  }

  void Unwatch(unsigned int uid) {
    if (watches_.Find(uid) == nullptr) return;
    watches_.Forget(uid);
    changed_.erase(uid);
  }

  int fd() const { return queue_.fd(); }

  std::vector<unsigned int> ReadChanges() {
    Reporting reporting(&watches_, &changed_);
    watches_.Drain(&reporting);
    // A policy watch that could not follow the file is set again here, and
    // what happened meanwhile is unknown: every user may read otherwise.
    if (!watches_.policy_watched()) {
      if (watches_.WatchPolicy()) {
        said_policy_ = false;
        reporting.AllChanged();
      } else if (!said_policy_) {
        said_policy_ = true;
        ::orvex::internal::LogFailure(errno, __FILE__, __LINE__, "PreferenceWatcher",
                                      "!watches_.WatchPolicy()",
                                      "Policy not watched: " + internal::PolicyPath());
      }
    }
    Rewatch();
    // The file of a user who changed may be another inode now: the watch on
    // it moves there. One that cannot be set leaves the directory's watch,
    // which still hears of every change made through the file's name.
    for (const unsigned int uid : changed_) {
      const internal::UserWatches* watched = watches_.Find(uid);
      if (watched != nullptr && watched->directory_watch >= 0) watches_.WatchFile(uid);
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
    for (const unsigned int uid : watches_.LostUsers()) {
      const int caller_errno = errno;
      try {
        if (watches_.Watch(uid, internal::DirectoryOf(Preference::FilePath(uid)))) {
          changed_.insert(uid);
        }
      } catch (const Error&) {
        // no account or no directory now; perhaps later
      }
      errno = caller_errno;
    }
  }

  internal::ChangeQueue queue_;
  internal::WatchSet watches_;
  std::set<unsigned int> changed_;  // to be reported by the next ReadChanges
  bool said_policy_ = false;        // the policy's watch is lost, and that was logged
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
