// How the watcher keeps the header's promises, for a maintainer.
//
// Each watched user's preference directory carries one inotify watch, and
// the file itself a second one; a change of the file (a Save or Update in any
// process, an edit in place, the file removed, replaced, linked elsewhere or
// its mode changed) is reported by user id. The directory's watch is set
// without following a link, and its events are matched by the file's name;
// the file's watch is on its inode, without following a link at its name
// and without opening it. So nothing a user plants in the directory (a
// symlink at the file's name, a FIFO) is ever opened, followed or read: such
// a change is reported as a change of that user, and of nobody else.
//
// What one user does in her own directory costs the others nothing: while
// her file is there and watched, the kernel queues no event of her other
// entries but their chmod, chown or times (the file's own watch sees every
// change made through its name), and when those come by the thousand
// (1,024 within a second) her directory is watched apart from then on:
// the file's watch stays, the directory's hears only of its removal or move,
// and ReadChanges looks at the directory's mode and owner and at the file's
// making with two lstat calls of its own. That is logged once, naming the
// directory. For such a user a change of the directory's mode or owner is
// reported by the next ReadChanges, which anybody's next event wakes, rather
// than as it happens, and so is the file's making; her writes, replacements
// and removal of the file are reported as they happen.
//
// A user whose file itself raises events by the thousand (1,024 within a
// second: writes in place and chmods of it from many processes, say) is
// moved further apart, with one log line naming her directory: her file's
// watch becomes one-shot, queueing one event at most between two calls of
// ReadChanges (while the file is missing, her directory's watch is one-shot
// instead, for its names), and each call sets it again and looks at her
// directory and file with lstat (inode, owner, mode, size, mtime and ctime
// of the file).
// However fast she writes, she adds a few events at most to the queue between
// two calls, so that, once she is apart, the kernel's queue does not overflow
// because of her and nobody else is reported because of her. None of her
// changes is missed: one made after a call set her watch again wakes fd()
// and is reported by the next call; one made between that setting and the
// call's lstat, a few microseconds, is reported by both. Such a user, like one whose directory
// floods, stays apart for as long as she is watched (Unwatch and Watch start
// her anew); it costs each call two or three lstat calls and up to three
// watch calls for her. Writes through a shared mapping of the file raise no
// event at all, and are not reported.
//
// The administrator's policy (<orvex/policy.h>) changes what every user
// reads: a change of it reports every watched user. The watch follows the
// policy file's path: while its directory is missing, the nearest directory
// above is watched for its making, so a policy installed later, in a
// directory made later, is reported too. Where that directory is one that
// users other than root may write (a sticky /tmp, say), it is not watched,
// so that their names there wake nobody: fd() then polls readable once per
// PreferenceCache::kAccountRecheck, and the ReadChanges it wakes looks at
// the policy's path: a change of the policy there is reported at most
// kAccountRecheck after it was made (and the loop's own delay).
//
// A user whose directory is on a file system whose changes may come from
// another machine (internal::ChangesAreLocal says no) takes no watch at all:
// inotify would hear only of this kernel's writes, and reporting those at
// once and the others' later would report one change twice. Her file is
// looked at instead (internal::FilePoll: one fstatat each, and what of the
// status tells a change is said there), every remote_poll_interval, by a
// second timer on fd()'s epoll instance that exists only while such users
// are watched: a watcher of local users alone polls nothing. The looks run in
// the ReadChanges that the timer's expiry wakes, never more often, so M such
// users cost M fstatat calls a period however often the loop calls. A look
// that outlasts kLookSlice (many users, a slow server) is cut there and goes
// on in the calls after, fd() polling readable at once for each, so that no
// call keeps the caller's loop from its other work for much longer.

#include "orvex/preference_watcher.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>

#include "common/failure_check.h"
#include "common/file_ops.h"
#include "orvex/error.h"
#include "orvex/preference.h"
#include "orvex/preference_cache.h"
#include "pref/change_events.h"
#include "pref/file_location.h"
#include "pref/file_poll.h"
#include "pref/policy.h"

namespace orvex {
namespace pref {

namespace {

using orvex::internal::CurrentFileOps;

// How long one ReadChanges looks at remote users' files before it leaves
// the rest of the look to the next call.
constexpr std::chrono::milliseconds kLookSlice{10};

// Events within one window from which on a user is watched apart: about
// other entries of her directory (with the narrow watches only another
// entry's chmod, chown or times raise one), or about her file itself. A
// user's own programs make a few a second (a Save, a handful), a flood
// thousands.
constexpr unsigned kFloodEvents = 1024;
constexpr std::int64_t kFloodWindowNs = 1000000000;

std::int64_t CoarseNowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// What lstat shows of the directory and the file of a user watched apart,
// whose directory's watch no longer hears of its mode or of the file's making.
struct Seen {
  struct stat directory = {};
  struct stat file = {};
  bool directory_there = false;
  bool file_there = false;

  // Whether `other` shows the same objects with the same owner and mode;
  // with `contents`, also the file's size and times, by which a write to a
  // file that no watch hears is seen.
  bool Same(const Seen& other, bool contents) const {
    const auto same = [](const struct stat& a, const struct stat& b) {
      return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
             a.st_uid == b.st_uid && a.st_gid == b.st_gid;
    };
    const auto at = [](const timespec& a, const timespec& b) {
      return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    const bool same_file =
        same(file, other.file) &&
        (!contents || (file.st_size == other.file.st_size && at(file.st_mtim, other.file.st_mtim) &&
                       at(file.st_ctim, other.file.st_ctim)));
    return directory_there == other.directory_there && file_there == other.file_there &&
           (!directory_there || same(directory, other.directory)) && (!file_there || same_file);
  }
};

Seen Look(const std::string& directory) {
  const int caller_errno = errno;
  Seen seen;
  seen.directory_there = CurrentFileOps().fstatat(AT_FDCWD, directory.c_str(), &seen.directory,
                                                  AT_SYMLINK_NOFOLLOW) == 0;
  seen.file_there = CurrentFileOps().fstatat(AT_FDCWD, internal::FileIn(directory).c_str(),
                                             &seen.file, AT_SYMLINK_NOFOLLOW) == 0;
  errno = caller_errno;
  return seen;
}

// What a drain tells the watcher: the users to report, and how many events
// each user's other entries and her file raised.
class Reporting final : public internal::WatchSet::Listener {
 public:
  Reporting(const internal::WatchSet* watches, const internal::FilePoll* polled,
            std::set<unsigned int>* changed, std::unordered_map<unsigned int, unsigned>* others,
            std::unordered_map<unsigned int, unsigned>* own)
      : watches_(watches), polled_(polled), changed_(changed), others_(others), own_(own) {}
  void UserChanged(unsigned int uid) override {
    changed_->insert(uid);
    ++(*own_)[uid];
  }
  void AllChanged() override {
    for (const unsigned int uid : watches_->Users()) changed_->insert(uid);
    for (const unsigned int uid : polled_->Users()) changed_->insert(uid);
  }
  void OtherEntry(unsigned int uid) override { ++(*others_)[uid]; }

 private:
  const internal::WatchSet* watches_;
  const internal::FilePoll* polled_;
  std::set<unsigned int>* changed_;
  std::unordered_map<unsigned int, unsigned>* others_;
  std::unordered_map<unsigned int, unsigned>* own_;
};

// Counts one user's events over windows of kFloodWindowNs, and says when a
// window reached kFloodEvents.
class Bursts {
 public:
  // Forgets the windows that ended by `now`.
  void Age(std::int64_t now) {
    for (auto burst = bursts_.begin(); burst != bursts_.end();) {
      burst = now - burst->second.start >= kFloodWindowNs ? bursts_.erase(burst) : ++burst;
    }
  }
  // Adds `events` of `uid` to her window; true when it reached the flood, and
  // the window then starts anew.
  bool Add(unsigned int uid, unsigned events, std::int64_t now) {
    Burst& burst = bursts_.try_emplace(uid, Burst{now, 0}).first->second;
    burst.events += events;
    if (burst.events < kFloodEvents) return false;
    bursts_.erase(uid);
    return true;
  }
  void Forget(unsigned int uid) { bursts_.erase(uid); }

 private:
  struct Burst {
    std::int64_t start;
    unsigned events;
  };
  std::unordered_map<unsigned int, Burst> bursts_;
};

}  // namespace

class PreferenceWatcher::Impl {
 public:
  explicit Impl(const Options& options)
      : remote_poll_interval_(std::max(options.remote_poll_interval, std::chrono::milliseconds(1))),
        watches_(&queue_),
        poll_(CurrentFileOps().epoll_create1(EPOLL_CLOEXEC)),
        timer_(CurrentFileOps().timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
    if (!queue_.ok()) errno = queue_.error();
    ORVEX_FAIL_IF(!queue_.ok(), Error::kPreferenceWatchFailed,
                  "No inotify instance (fs.inotify.max_user_instances)");
    ORVEX_FAIL_IF(!poll_.ok() || !timer_.ok() || !Listen(queue_.fd()) || !Listen(timer_.get()),
                  Error::kPreferenceWatchFailed, "No epoll instance or timer for the watcher");
    const bool policy_watched = watches_.WatchPolicy();
    ORVEX_FAIL_IF(!policy_watched && errno == ENOSPC, Error::kPreferenceWatchFailed,
                  "Watch limit reached (fs.inotify.max_user_watches)");
    ORVEX_FAIL_IF(!policy_watched, Error::kPreferenceWatchFailed,
                  "Policy not watched: " + internal::PolicyPath());
    ORVEX_FAIL_IF(!SyncTimer(), Error::kPreferenceWatchFailed,
                  "No timer for the policy's look: " + internal::PolicyPath());
  }

  void Watch(unsigned int uid) {
    const std::string file = Preference::FilePath(uid);
    const std::string directory = internal::DirectoryOf(file);
    if (polled_.Has(uid, file) || watches_.Watching(uid, directory)) return;
    states_.erase(uid);
    if (!internal::ChangesAreLocal(directory)) {
      watches_.Forget(uid);
      other_bursts_.Forget(uid);
      own_bursts_.Forget(uid);
      if (poll_timer_ == nullptr || !poll_timer_->ok()) {
        poll_timer_ = std::make_unique<internal::Descriptor>(
            CurrentFileOps().timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
        if (poll_timer_->ok() && !Listen(poll_timer_->get())) poll_timer_->Close();
        poll_armed_ = false;
      }
      polled_.Add(uid, file);
      if (poll_timer_->ok() && SyncTimer()) return;
      polled_.Remove(uid);
      ORVEX_FAIL_IF(
          true, Error::kPreferenceWatchFailed,
          "No timer for the looks at a file whose changes may come from elsewhere: " + file);
    }
    polled_.Remove(uid);
    if (watches_.Watch(uid, directory)) {
      if (watches_.WatchNarrowly(uid, false)) return;
      // A file's watch refused but at the limit leaves the directory's,
      // which hears of the file's writes through its name; a directory whose
      // watch could not be set back hears nothing of them.
      if (errno != ENOSPC && watches_.Find(uid)->directory_wide) return;
    }
    // Refused: the user is not watched at all, rather than watched in part.
    const int cause = errno;
    watches_.Forget(uid);
    errno = cause;
    ORVEX_FAIL_IF(errno == ENOSPC, Error::kPreferenceWatchFailed,
                  "Watch limit reached (fs.inotify.max_user_watches)");
    ORVEX_FAIL_IF(true, Error::kPreferenceWatchFailed, "Watch failed: " + directory);
  }

  void Unwatch(unsigned int uid) {
    if (polled_.Has(uid)) {
      polled_.Remove(uid);
      changed_.erase(uid);
      SyncTimer();  // refused, it only wakes fd() for nothing
      return;
    }
    if (watches_.Find(uid) == nullptr) return;
    watches_.Forget(uid);
    states_.erase(uid);
    other_bursts_.Forget(uid);
    own_bursts_.Forget(uid);
    changed_.erase(uid);
  }

  int fd() const { return poll_.get(); }

  std::vector<unsigned int> ReadChanges() {
    others_.clear();
    own_.clear();
    Reporting reporting(&watches_, &polled_, &changed_, &others_, &own_);
    // What was queued as the call began, and no more: writers that keep
    // adding events cannot keep the call reading.
    watches_.Drain(&reporting, std::max<std::size_t>(queue_.Queued(), 1));
    // A policy looked at rather than watched, once its look is due (on
    // every call while the kernel refuses the timer).
    if ((TimerExpired(timer_.get()) || timer_refused_) && watches_.policy_polled() &&
        watches_.LookAtPolicy()) {
      reporting.AllChanged();
    }
    // The files looked at rather than watched, once a look is due: the
    // timer's expiry, not the calls, sets how often. A look that takes
    // longer than kLookSlice goes on in the calls after this one, for which
    // fd() polls readable at once; the next look is due an interval after
    // the last of them, whatever expired meanwhile.
    if (poll_timer_ != nullptr) {
      const bool due = TimerExpired(poll_timer_->get()) || timer_refused_;
      if (wake_pending_) TakeWake();
      if (due || polled_.looking()) {
        looked_.clear();
        const bool done = polled_.Look(&looked_, std::chrono::steady_clock::now() + kLookSlice);
        changed_.insert(looked_.begin(), looked_.end());
        if (!done) {
          look_cut_ = true;
          WakeNextCall();
        } else if (look_cut_) {
          // Refused, the timer is armed again below.
          look_cut_ = false;
          const int caller_errno = errno;
          poll_armed_ = poll_armed_ &&
                        SetTimer(poll_timer_->get(), remote_poll_interval_, remote_poll_interval_);
          errno = caller_errno;
        }
      }
    }
    // A policy watch that could not follow the file is set again here, and
    // what happened meanwhile is unknown: every user may read otherwise.
    if (!watches_.policy_watched()) {
      if (watches_.WatchPolicy()) {
        said_policy_ = false;
        reporting.AllChanged();
      } else if (!said_policy_) {
        said_policy_ = true;
        Say(__LINE__, errno, "!watches_.WatchPolicy()",
            "Policy not watched: " + internal::PolicyPath());
      }
    }
    // A user whose watches could not be set as they must be is reported on
    // every call until they are (what happened meanwhile is unknown), and
    // her watches are tried again: the timer wakes fd() for her.
    for (const auto& [uid, state] : states_) {
      if (state.unsure) changed_.insert(uid);
    }
    Rewatch();
    PutApart();
    // The file of a user who changed may be another inode now: the watch on
    // it moves there. One that cannot be set leaves the directory's watch,
    // which still hears of every change made through the file's name.
    for (const unsigned int uid : changed_) {
      const internal::UserWatches* watched = watches_.Find(uid);
      if (watched == nullptr || watched->directory_watch < 0) continue;
      const auto found = states_.find(uid);
      if (found != states_.end() && found->second.file_apart) continue;  // watched once, below
      const bool apart = found != states_.end() && found->second.apart;
      const bool narrowed = watches_.WatchNarrowly(uid, apart);
      if (narrowed && found == states_.end()) continue;
      const int cause = errno;
      State& state = found != states_.end() ? found->second : states_[uid];
      if (narrowed) {
        state.said_file = false;
        state.unsure = false;
      } else if (watched->directory_watch < 0) {
        // Lost meanwhile: watched again by the path on the next call.
      } else if (!watched->directory_wide) {
        if (!state.unsure) {
          Say(__LINE__, cause, "!watches_.WatchNarrowly(uid, apart)",
              "Preference watches not set: reported on every call until they are: " +
                  watched->directory);
        }
        state.unsure = true;
      } else if (!state.said_file) {
        state.said_file = true;
        state.unsure = false;
        Say(__LINE__, cause, "!watches_.WatchNarrowly(uid, apart)",
            std::string(cause == ENOSPC ? "Watch limit reached (fs.inotify.max_user_watches)"
                                        : "File's watch refused") +
                ": the file is watched through its directory: " +
                internal::FileIn(watched->directory));
      } else {
        state.unsure = false;
      }
    }
    const bool refused = !SyncTimer();
    if (refused && !timer_refused_) {
      Say(__LINE__, errno, "!SyncTimer()",
          "Watcher's timer refused: what it would wake fd() for is done on each call only: " +
              internal::PolicyPath());
    }
    timer_refused_ = refused;
    LookAtUsersApart();
    std::vector<unsigned int> changes(changed_.begin(), changed_.end());
    changed_.clear();
    return changes;
  }

  std::size_t size() const { return watches_.size() + polled_.size(); }

 private:
  // What the watcher remembers of one user beyond her watches: whether she is
  // watched apart, and which lasting condition was logged.
  struct State {
    bool apart = false;       // her directory floods: its watch hears only of its going
    bool file_apart = false;  // her file floods too: its watch is one-shot
    Seen seen;                // while apart, as the last call saw it
    bool said_lost = false;   // her directory is lost and could not be watched again
    bool said_file = false;   // her file's watch was refused
    bool unsure = false;      // her watches could not be set: reported on every call
  };

  static void Say(int line, int cause, const char* condition, const std::string& reason) {
    ::orvex::internal::LogFailure(cause, __FILE__, line, "PreferenceWatcher", condition, reason);
  }

  // Adds `fd` to what fd() polls for.
  bool Listen(int fd) {
    epoll_event event = {};
    event.events = EPOLLIN;
    event.data.fd = fd;
    return CurrentFileOps().epoll_ctl(poll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
  }

  // Arms the timer every kAccountRecheck while the policy is looked at
  // rather than watched, or a user's watches are to be tried again, and the
  // poll's timer every remote_poll_interval while users' files are looked
  // at, so that fd() polls readable when that is due; disarms each
  // otherwise. False, errno set, when the kernel refuses.
  bool SyncTimer() {
    bool needed = watches_.policy_polled();
    for (const auto& [uid, state] : states_) needed = needed || state.unsure;
    if (!Arm(timer_.get(), &timer_armed_, needed, PreferenceCache::kAccountRecheck)) return false;
    return poll_timer_ == nullptr ||
           Arm(poll_timer_->get(), &poll_armed_, polled_.size() > 0, remote_poll_interval_);
  }

  // Sets timer `fd` to fire every `period` or, without `needed`, never;
  // `*armed` says which it does.
  static bool Arm(int fd, bool* armed, bool needed, std::chrono::nanoseconds period) {
    if (needed == *armed) return true;
    const std::chrono::nanoseconds every = needed ? period : std::chrono::nanoseconds(0);
    if (!SetTimer(fd, every, every)) return false;
    *armed = needed;
    return true;
  }

  // Sets timer `fd` to expire `first` from now (0: never) and every `period`
  // after, dropping the expiries not yet read. False, errno set, where the
  // kernel refuses.
  static bool SetTimer(int fd, std::chrono::nanoseconds first, std::chrono::nanoseconds period) {
    const auto spec = [](std::chrono::nanoseconds span) {
      timespec at = {};
      at.tv_sec = static_cast<time_t>(span.count() / 1000000000);
      at.tv_nsec = static_cast<long>(span.count() % 1000000000);
      return at;
    };
    itimerspec every = {};
    every.it_value = spec(first);
    every.it_interval = spec(period);
    return CurrentFileOps().timerfd_settime(fd, 0, &every, nullptr) == 0;
  }

  // Makes fd() poll readable at once, for the call that goes on with a look
  // left unfinished: by an eventfd on its epoll instance, made the first time
  // a look is cut; where the kernel gives none, by the poll's timer, which
  // then expires a few microseconds later.
  void WakeNextCall() {
    const int caller_errno = errno;
    if (wake_ == nullptr) {
      wake_ = std::make_unique<internal::Descriptor>(
          CurrentFileOps().eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
      if (wake_->ok() && !Listen(wake_->get())) wake_->Close();
    }
    const std::uint64_t one = 1;
    wake_pending_ =
        wake_->ok() && CurrentFileOps().write(wake_->get(), &one, sizeof(one)) == sizeof(one);
    if (!wake_pending_ && poll_armed_) {
      poll_armed_ =
          SetTimer(poll_timer_->get(), std::chrono::nanoseconds(1), remote_poll_interval_);
    }
    errno = caller_errno;
  }

  // Reads what WakeNextCall wrote, so that fd() no longer polls readable for
  // it.
  void TakeWake() {
    const int caller_errno = errno;
    std::uint64_t count = 0;
    CurrentFileOps().read(wake_->get(), &count, sizeof(count));
    wake_pending_ = false;
    errno = caller_errno;
  }

  // Whether timer `fd` expired since the last call; reads it, so that fd()
  // no longer polls readable for it.
  static bool TimerExpired(int fd) {
    const int caller_errno = errno;
    std::uint64_t expirations = 0;
    const bool expired = CurrentFileOps().read(fd, &expirations, sizeof(expirations)) ==
                             static_cast<ssize_t>(sizeof(expirations)) &&
                         expirations > 0;
    errno = caller_errno;
    return expired;
  }

  // Watches again, by the path it had, each user whose directory went away
  // or moved. What happened meanwhile is unknown, so a user watched again is
  // reported as changed; one whose directory cannot be watched yet is tried
  // again on the next call, and logged once until it is watched again.
  void Rewatch() {
    for (const unsigned int uid : watches_.LostUsers()) {
      const std::string directory = watches_.Find(uid)->directory;
      if (watches_.Watch(uid, directory)) {
        changed_.insert(uid);
        const auto state = states_.find(uid);
        if (state != states_.end()) state->second.said_lost = false;
      } else if (!states_[uid].said_lost) {
        states_[uid].said_lost = true;
        Say(__LINE__, errno, "!watches_.Watch(uid, directory)",
            "Preference directory gone: watched again when it is back: " + directory);
      }
    }
  }

  // Moves each user whose directory raised a flood of events about other
  // entries to a watch of her file alone (and of the directory's removal),
  // looking at her directory's mode and the file's making on every call
  // instead; and each whose file itself raised a flood further, to a one-shot
  // watch of her file, set again on each call, which queues one event at
  // most between two calls. Logged once a user and kind of flood.
  void PutApart() {
    const std::int64_t now = CoarseNowNs();
    other_bursts_.Age(now);
    own_bursts_.Age(now);
    for (const auto& [uid, events] : others_) {
      if (!other_bursts_.Add(uid, events, now)) continue;
      State& state = states_[uid];
      const internal::UserWatches* watched = watches_.Find(uid);
      if (state.apart || watched == nullptr || watched->directory_watch < 0) continue;
      state.apart = true;
      Say(__LINE__, 0, "other_bursts_.Add(uid, events, now)",
          "Preference directory floods with events (" + std::to_string(kFloodEvents) +
              " within a second): only its file is watched, and the directory looked at on "
              "each call: " +
              watched->directory);
      // Events queued before the watch narrowed are read on the next call;
      // what lstat shows from here on is compared on each.
      watches_.WatchNarrowly(uid, true);
      state.seen = Look(watched->directory);
    }
    for (const auto& [uid, events] : own_) {
      if (!own_bursts_.Add(uid, events, now)) continue;
      State& state = states_[uid];
      const internal::UserWatches* watched = watches_.Find(uid);
      if (state.file_apart || watched == nullptr || watched->directory_watch < 0) continue;
      state.apart = state.file_apart = true;
      Say(__LINE__, 0, "own_bursts_.Add(uid, events, now)",
          "Preference file floods with events (" + std::to_string(kFloodEvents) +
              " within a second): its file is watched for one event between calls, and it and "
              "its directory looked at on each call: " +
              watched->directory);
      // Her watches become one-shot below, on this call and every call.
      state.seen = Look(watched->directory);
    }
  }

  // Reports each user watched apart whose directory or file lstat shows
  // otherwise than the last call saw it. A user whose file floods has her
  // one-shot watches set again first, whether or not the kernel said that
  // they fired (an overflow may have lost that), so that a change after the
  // look is heard of: none falls between the two. One whose watches could
  // not be set so is reported.
  void LookAtUsersApart() {
    for (auto& [uid, state] : states_) {
      const internal::UserWatches* watched = state.apart ? watches_.Find(uid) : nullptr;
      if (watched == nullptr) continue;
      if (state.file_apart && watched->directory_watch >= 0 && !watches_.WatchFileOnce(uid)) {
        changed_.insert(uid);
      }
      const Seen now = Look(watched->directory);
      if (!now.Same(state.seen, state.file_apart)) changed_.insert(uid);
      state.seen = now;
    }
  }

  const std::chrono::milliseconds remote_poll_interval_;
  internal::ChangeQueue queue_;
  internal::WatchSet watches_;
  internal::Descriptor poll_;   // what fd() gives: an epoll instance over the queue and timer_
  internal::Descriptor timer_;  // due when a policy looked at rather than watched is to be
  bool timer_armed_ = false;
  internal::FilePoll polled_;  // users whose file is looked at rather than watched
  std::unique_ptr<internal::Descriptor> poll_timer_;  // due when polled_ is to be looked at
  bool poll_armed_ = false;
  std::unique_ptr<internal::Descriptor> wake_;         // readable while a look cut short waits
  bool wake_pending_ = false;                          // wake_ was written and not yet read
  bool look_cut_ = false;                              // the look under way was cut at least once
  std::vector<unsigned int> looked_;                   // what this call's look found changed
  bool timer_refused_ = false;                         // the policy is then looked at on each call
  std::set<unsigned int> changed_;                     // to be reported by the next ReadChanges
  std::unordered_map<unsigned int, unsigned> others_;  // this call's events of other entries
  std::unordered_map<unsigned int, unsigned> own_;     // this call's events of users' files
  std::unordered_map<unsigned int, State> states_;
  Bursts other_bursts_;       // of other entries, in the last window
  Bursts own_bursts_;         // of users' files, in the last window
  bool said_policy_ = false;  // the policy's watch is lost, and that was logged
};

PreferenceWatcher::PreferenceWatcher() : impl_(std::make_unique<Impl>(Options())) {}
PreferenceWatcher::PreferenceWatcher(const Options& options)
    : impl_(std::make_unique<Impl>(options)) {}
PreferenceWatcher::~PreferenceWatcher() = default;

void PreferenceWatcher::Watch(unsigned int uid) { impl_->Watch(uid); }
void PreferenceWatcher::Unwatch(unsigned int uid) { impl_->Unwatch(uid); }
int PreferenceWatcher::fd() const { return impl_->fd(); }
std::vector<unsigned int> PreferenceWatcher::ReadChanges() { return impl_->ReadChanges(); }
std::size_t PreferenceWatcher::size() const { return impl_->size(); }

}  // namespace pref
}  // namespace orvex
