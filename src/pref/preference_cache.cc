// How the cache stays fresh, for a maintainer (the header says only what
// holds and what it costs).
//
// One inotify instance watches the file's inode of every user kept (which
// hears of a write through any name of it, a rename over it, a new link) and
// her directory's going: where the directory that holds hers is one that only
// root may change names in (the platform's preference root), by one watch of
// that root shared by every user in it, which hears of names removed and
// moved there; elsewhere by a watch of her own directory. Each reading thread
// asks its own epoll instance, registered on that one inotify instance,
// whether anything is queued: a hit is that one non-blocking system call and
// a lookup. A change queues its event before the writer's system call
// returns, so a read that begins afterwards finds it queued, or already
// applied by the thread that drained it, and reloads that user. The policy
// file is watched the same way, and a change of it drops every entry. Where
// the directory that would be watched for the policy (its own, or while that
// is missing the nearest one above) is one that users other than root may
// write (a sticky /tmp, say), nothing is watched there, since their names
// would wake every reader: the policy's path is looked at every
// kAccountRecheck instead, by one reading thread.
//
// A miss costs a plain open's system calls, the epoll_wait and the file's
// watch, set once with the mask it keeps, and nothing else (the first user of
// a root also sets the root's watch, after one look at its mode; a user
// elsewhere sets her directory's watch too). Whether a file system's changes
// all go through this kernel (a network or FUSE one's do not) is asked once
// per file system in the process, by the device the load's own fstat gives,
// and again each kFileSystemRecheck (ChangesAreLocalOn, which the writers'
// lock asks too); a user found on such a file system loses her watches and
// is read from the file without them until kAccountRecheck later. The policy a load answers
// under is the one the last load took at the same generation (see below), so
// that a miss need not look at the policy's path.
//
// A full shard lets go of the user read least recently, as far as the coarse
// clock tells, without a walk of the shard: users stand in the order they
// were placed, and the one at the back who was read since moves to the front
// instead. Users that leave a shard are noted, and once the users watched
// reach kWatchSlack beyond the capacity, the watches of those noted first
// that are still not kept go: neither costs a walk of every user.
//
// A user's entry older than kAccountRecheck looks the account up again
// before it answers; the directory's own events are not heard, so that
// nothing a user does to it costs the others anything. While her file is
// there, writes, creations, renames and mode changes of other entries, or of
// the directory itself, queue no event: the root's watch hears no mode or
// time of its entries (no IN_ATTRIB), only names removed and moved there,
// which only root may do. The root's mode is looked at once, as its watch is
// set: a root that root opens to others later lets them wake the readers,
// never makes an answer stale. Events of her own file faster than
// kFloodEvents a second (or, while the file is missing, of any entry) move
// her to reading from the file for kFloodPause, with one log line naming her
// directory. A drain reads at most about kDrainEvents events: a read that
// finds more queued answers from the file.
//
// A lasting condition (a directory the platform or the store refuses, an
// unreadable file, a flood) is logged once each time it begins: one line
// naming the uid, the directory or the file, then none until a clean read
// ends it; a flood that begins within a minute of the last one's end writes
// none. An error 802 for such a user is answered from memory, without the
// line a new Preference writes with it, until an event of the directory or
// kAccountRecheck says to ask again; the lookup or Preference made then
// writes its own line. Threads that find a user missing at once share one
// load of her, and one thread asks again at each recheck while the others
// answer from memory: 1,000 reads of a user whose directory stays
// group-writable write the cache's line and one per kAccountRecheck.
//
// A write through a shared mapping raises no event, so each entry's file is
// also compared by identity (inode, size, mtime, ctime) at every recheck. The
// kernel moves the file's times at the first write through a mapping to a
// page not written since its last write-back; a further write to a page
// already so written moves no time until the page is written back
// (vm.dirty_expire_centisecs, 30 s by default) and written again, and until
// then the cache may answer what the file held at the check.
//
// The cache's freshness rests on one order of operations and two counts.
//
// seq_ orders, across all threads, the moments that matter: a user's watches
// in place (UserWatches::since), a load begun (Entry::loaded_seq), a change
// seen (Shard::floor_seq). drains_ is odd while a drain runs: from before its
// first read() of the inotify instance until every invalidation it found is
// applied. A read answers from memory only when
//   - it read drains_ even, then found the queue empty (epoll_wait on its own
//     epoll instance, timeout 0), then read drains_ again unchanged; or it
//     drained the queue empty itself, under watch_mutex_.
// Every change that completed before the read began queued its event before
// the writer's system call returned; so the event is still queued (and the
// read sees it pending), or a drain took it: one that ended before the first
// load of drains_, whose invalidations are visible, or one that began since,
// which changed drains_. Hence the entry found is one that no such change
// concerns, provided its user's watches were in place before its load began:
//   - a load takes its number before it reads the file, after the user's
//     watches are in place, and is kept only (under watch_mutex_) when they
//     are still the ones it began under (since < loaded_seq), no event of
//     hers was read since her file's watch was set (file_unchanged), and no
//     change in its shard was seen since it began (loaded_seq > floor_seq).
//     The file's watch was set by the name before the load opened it: the
//     name led to the watched inode then, or the change of the name queued
//     an event of that inode (its link count, its move, its removal), which
//     drops what the load kept as any change does. The directory's name was
//     heard from before the file's watch was set: by the root's watch (a
//     name removed or moved there, the root's own going) or by the
//     directory's own (its move or removal); a user moved from one to the
//     other has the new one in place before the old lets go, and her
//     watches' `since` taken again. What neither hears, a change above the
//     directory (a directory above the root renamed, or the root itself
//     where its users' directories have watches of their own), is seen at
//     the recheck below, which looks at the path and the file's identity;
//   - every change seen drops the user's entry and raises the shard's
//     floor_seq, so that a load from before it is never kept;
//   - an entry dropped for any reason (a change, eviction, the user's watches
//     let go of) is marked stale before it leaves its shard, so that a thread
//     that still holds it in its recent slots drops it too;
//   - hence only an entry that its shard took (Keep said so) goes to a
//     thread's recent slot: one refused was never in a shard, nothing would
//     mark it stale, and it answers the call that loaded it alone;
//   - a read that waited for another thread's load of its user answers only
//     from what her shard holds afterwards, found as any read finds it: the
//     read found the queue settled before it waited;
//   - a change of the policy, or lost events, raise generation_, which every
//     entry must match, after the policy's watch has followed the file.
//     Where the policy is looked at rather than watched (its directory is
//     one others may write), a look that finds it changed raises it too; a
//     look is due every kAccountRecheck (policy_look_due_), so that entries
//     answer under a policy at most that old there;
//   - a load to keep, which found the queue settled (or drained it) first,
//     takes the policy the last such load took at the same generation: a
//     change of the policy that completed before the read began has raised
//     it by then. What the policy's reader answered after a failure that
//     may pass unheard is taken by no later load, and what a load under it
//     gives is not kept.
// Two more answers are trusted by time rather than by events, each for at
// most kAccountRecheck (and the microseconds of the one thread's recheck or
// load, while the others answer as before): the account's directory (looked
// up again then), with the file's look, which catches a write through a
// shared mapping; and a lasting error 802, which is asked for again then
// (and at once on an event of the user, when the directory is watched).
// Otherwise the clocks in entries are for least-recently-used only.
//
// A child of a fork shares the inotify instance and the threads' epoll
// instances with its parent, so that an event either drains is one the
// other never reads: there, a cache made before the fork reads every user
// from the file, and reads and changes neither the queue nor the watches.
//
// Locks: watch_mutex_ before a shard's mutex, never the other way, and
// unkept_mutex_ after both; a shard's loads_mutex and policy_mutex_ alone,
// and no lock while a load is waited for.

#include "orvex/preference_cache.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <future>
#include <list>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/failure_check.h"
#include "common/file_ops.h"
#include "common/file_system.h"
#include "orvex/mutex.h"
#include "orvex/preference.h"
#include "orvex/preference_snapshot.h"
#include "orvex/thread_annotations.h"
#include "pref/change_events.h"
#include "pref/file_location.h"
#include "pref/load.h"
#include "pref/policy.h"
#include "pref/store.h"

namespace orvex {
namespace pref {
namespace {

using orvex::internal::CurrentFileOps;

// std::shared_mutex as a capability, so that what the shards guard is
// checked by clang's -Wthread-safety.
class ORVEX_CAPABILITY("mutex") SharedMutex {
 public:
  void Lock() ORVEX_ACQUIRE() { mutex_.lock(); }
  void Unlock() ORVEX_RELEASE() { mutex_.unlock(); }
  void LockShared() ORVEX_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void UnlockShared() ORVEX_RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

// Holds a SharedMutex for writing, or for reading, for a scope.
class ORVEX_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) ORVEX_ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~WriterLock() ORVEX_RELEASE() { mutex_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mutex_;
};

class ORVEX_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) ORVEX_ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex_.LockShared();
  }
  ~ReaderLock() ORVEX_RELEASE() { mutex_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mutex_;
};

// The coarse monotonic clock in nanoseconds: read in user space, without a
// system call, and fine enough for the recheck and for least-recently-used.
std::int64_t CoarseNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// What lstat shows at `path`, for the recheck of a file that a write
// through a mapping changed without an event (it moves the times); no
// file's identity (inode 0) when there is none.
internal::FileIdentity IdentityAt(const std::string& path) {
  struct stat about;
  if (CurrentFileOps().fstatat(AT_FDCWD, path.c_str(), &about, AT_SYMLINK_NOFOLLOW) != 0) {
    return internal::FileIdentity();
  }
  return internal::FileIdentity::Of(about);
}

// One user's answer: the loaded document, or the error its load threw.
// Immutable once published, but for the clocks and the stale mark.
struct Entry {
  std::shared_ptr<const PreferenceSnapshot> snapshot;  // null when failed
  bool failed = false;                                 // the load threw Error `code`, `reason`
  Error::ErrorCode code = Error::kPreferenceDirFailed;
  std::string reason;
  std::uint64_t loaded_seq = 0;  // taken before the file was read
  std::uint64_t generation = 0;  // the cache's generation when the load began
  internal::FileIdentity look;   // the file that was read, by the read's own fstat
  mutable std::atomic<bool> stale{false};
  mutable std::atomic<std::int64_t> account_checked{0};
  mutable std::atomic<std::int64_t> last_used{0};
};

// One thread's epoll instance on the cache's inotify instance, and the
// entries it used last, one per slot by user id: a hit takes no lock and
// writes no memory that other threads read, so readers on many cores do not
// slow each other down. A thread of a daemon's pool serves a few hundred
// users in turn: with fewer slots than that, most of its hits would go to
// the shard's lock, which every reading core then writes.
struct ThreadPoll {
  struct Recent {
    unsigned int uid = 0;
    std::shared_ptr<const Entry> entry;
  };
  static constexpr std::size_t kRecentSlots = 256;

  ~ThreadPoll() { Close(); }
  void Close() {
    if (fd >= 0) CurrentFileOps().close(fd);
    fd = -1;
  }
  Recent& RecentOf(unsigned int uid) { return recent[uid % kRecentSlots]; }

  int fd = -1;
  std::array<Recent, kRecentSlots> recent;
  std::shared_ptr<const Entry> held;  // what the thread's current call answers from
  std::atomic<bool> closed{false};
};

std::atomic<std::uint64_t> next_cache_id{1};

// Forks of this process, counted in each child. A child shares the inotify
// instance of a cache made before the fork, and every epoll instance on it,
// with its parent: what either reads of it the other never hears.
std::atomic<unsigned> forks{0};

// The forks so far, counted from the first call on.
unsigned Forks() {
  static const bool counting = [] {
    return pthread_atfork(nullptr, nullptr,
                          [] { forks.fetch_add(1, std::memory_order_relaxed); }) == 0;
  }();
  static_cast<void>(counting);
  return forks.load(std::memory_order_relaxed);
}

// fs.inotify.max_user_watches, or the kernel's smallest default when it
// cannot be read.
std::size_t MaxUserWatches() {
  std::size_t limit = 8192;
  if (FILE* file = std::fopen("/proc/sys/fs/inotify/max_user_watches", "re")) {
    unsigned long value = 0;
    if (std::fscanf(file, "%lu", &value) == 1 && value > 0) limit = value;
    std::fclose(file);
  }
  return limit;
}

}  // namespace

class PreferenceCache::Impl {
 public:
  explicit Impl(const Options& options)
      : capacity_(std::max<std::size_t>(1, options.capacity)),
        shard_count_(capacity_ >= 16 * kShardMinimum ? kShards : 1),
        shard_capacity_(std::max<std::size_t>(1, capacity_ / shard_count_)),
        watch_budget_(static_cast<std::size_t>(std::max(0.0, std::min(1.0, options.watch_share)) *
                                               static_cast<double>(MaxUserWatches()))),
        watches_(&queue_, &seq_, internal::WatchSet::Directory::kFileNameWhileMissing) {
    LockMutex lock(watch_mutex_);
    usable_ = queue_.ok() && watch_budget_ >= 1 && watches_.WatchPolicy();
    if (!queue_.ok()) {
      Say(queue_.error(), "!queue_.ok()",
          "No inotify instance (fs.inotify.max_user_instances): preferences are read from the "
          "file on every call");
    } else if (!usable_) {
      said_policy_ = true;
      Say(watches_.policy_error(), "!watches_.WatchPolicy()",
          "Policy not watched: preferences are read from the file on every call: " +
              internal::PolicyPath());
    }
    SyncPolicyLook(CoarseNow());
  }

  ~Impl() {
    // No call runs now: every thread's epoll instance can be closed from
    // here, and the thread drops its record of it on its next read of
    // another cache or when it exits.
    LockMutex lock(polls_mutex_);
    for (const std::weak_ptr<ThreadPoll>& weak : polls_) {
      if (std::shared_ptr<ThreadPoll> poll = weak.lock()) {
        poll->closed = true;
        poll->Close();
        for (ThreadPoll::Recent& recent : poll->recent) recent.entry = nullptr;
        poll->held = nullptr;
      }
    }
  }

  // The entry that answers a read of `uid` now, valid until the calling
  // thread's next call on the cache.
  const Entry& Acquire(unsigned int uid) {
    // In a child of a fork since the cache was made, the queue and the
    // watches are the parent's as well: the file answers, and nothing of
    // them is read or changed.
    if (forks.load(std::memory_order_relaxed) != fork_) {
      return Hold(&held_without_poll(), Load(uid, false, nullptr));
    }
    const std::int64_t now = CoarseNow();
    if (now >= policy_look_due_.load(std::memory_order_relaxed)) LookAtPolicy(now);
    ThreadPoll* poll = ThisThreadPoll();
    if (poll == nullptr) return Hold(&held_without_poll(), Load(uid, false, nullptr));
    if (!Settled(poll) && !DrainEmpty()) {
      // Changes are still queued, maybe of this user: the file answers.
      return Hold(&poll->held, Load(uid, false, nullptr));
    }
    ThreadPoll::Recent& recent = poll->RecentOf(uid);
    if (recent.uid == uid && recent.entry != nullptr && Current(*recent.entry)) {
      if (!Trusted(uid, *recent.entry, now)) return Reload(poll, uid, recent.entry);
      Touch(*recent.entry, now);
      return *recent.entry;
    }
    std::shared_ptr<const Entry> entry = Find(uid);
    if (entry == nullptr || !Trusted(uid, *entry)) return Reload(poll, uid, std::move(entry));
    recent = {uid, std::move(entry)};
    return *recent.entry;
  }

  void Invalidate(unsigned int uid) { ForgetEntry(uid, ++seq_); }

  std::size_t size() const {
    std::size_t total = 0;
    for (std::size_t i = 0; i < shard_count_; ++i) {
      ReaderLock lock(shards_[i].mutex);
      total += shards_[i].entries.size();
    }
    return total;
  }

 private:
  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kShardMinimum = 4;
  // Users watched beyond the capacity before those no longer kept go.
  static constexpr std::size_t kWatchSlack = 64;
  // A user found flooding again within this time of her last flood's end
  // writes no new line.
  static constexpr std::chrono::seconds kFloodMemory{60};

  // A user's entry in her shard, and her place in its order.
  struct Kept {
    std::shared_ptr<const Entry> entry;
    std::list<unsigned int>::iterator place;  // in Shard::order
    std::int64_t placed = 0;                  // entry->last_used when it took that place
  };

  struct Shard {
    mutable SharedMutex mutex;
    std::unordered_map<unsigned int, Kept> entries ORVEX_GUARDED_BY(mutex);
    // The users kept, the one placed last first. A read takes no lock, so it
    // does not move its user: eviction does, when it comes to a user read
    // since she was placed (see MakeRoom).
    std::list<unsigned int> order ORVEX_GUARDED_BY(mutex);
    // The sequence number of the last change seen of any user of the shard:
    // a load that began before it is never kept.
    std::uint64_t floor_seq ORVEX_GUARDED_BY(mutex) = 0;
    // The users whose load is under way, and what a thread that waits for
    // one waits on: made by the first such thread, so that a load nobody
    // waits for costs only its place here.
    struct UnderWay {
      std::unique_ptr<std::promise<void>> done;
      std::shared_future<void> waited;
    };
    Mutex loads_mutex;
    std::unordered_map<unsigned int, UnderWay> loads ORVEX_GUARDED_BY(loads_mutex);
  };

  // The lasting conditions of one user that the cache logs once each.
  enum class Condition : unsigned char {
    kNoDirectory,
    kNotTrusted,
    kUnreadable,
    kOverLimit,
    kFlooding
  };

  struct Flood {
    std::int64_t until = 0;  // read from the file until then
  };

  static constexpr std::int64_t Nanos(std::chrono::nanoseconds duration) {
    return duration.count();
  }

  static const Entry& Hold(std::shared_ptr<const Entry>* holder,
                           std::shared_ptr<const Entry> entry) {
    *holder = std::move(entry);
    return **holder;
  }

  static std::shared_ptr<const Entry>* held_without_poll_ptr() {
    thread_local std::shared_ptr<const Entry> held;
    return &held;
  }
  static std::shared_ptr<const Entry>& held_without_poll() { return *held_without_poll_ptr(); }

  Shard& ShardOf(unsigned int uid) { return shards_[uid % shard_count_]; }

  bool Current(const Entry& entry) const {
    return !entry.stale.load(std::memory_order_acquire) &&
           entry.generation == generation_.load(std::memory_order_acquire);
  }

  // Whether nothing is queued and no drain is half done (see the top).
  bool Settled(ThreadPoll* poll) {
    const std::uint64_t before = drains_.load();
    if ((before & 1) != 0) return false;
    const int caller_errno = errno;
    epoll_event event;
    const int ready = CurrentFileOps().epoll_wait(poll->fd, &event, 1, 0);
    if (ready != 0) {
      errno = caller_errno;
      return false;
    }
    return drains_.load() == before;
  }

  // Drains the queue, waiting for a drain that runs; true when it was read
  // until empty and the policy is still watched.
  bool DrainEmpty() ORVEX_EXCLUDES(watch_mutex_) {
    LockMutex lock(watch_mutex_);
    return DrainLocked();
  }

  bool DrainLocked() ORVEX_REQUIRES(watch_mutex_) {
    // Called only from inside watches_.Drain below, under watch_mutex_,
    // which the analysis cannot follow through the virtual calls.
    struct Forgetting final : internal::WatchSet::Listener {
      explicit Forgetting(Impl* cache) : cache(cache) {}
      void UserChanged(unsigned int uid) override ORVEX_NO_THREAD_SAFETY_ANALYSIS {
        cache->ForgetEntry(uid, ++cache->seq_);
        cache->Stirred(uid);
      }
      void AllChanged() override { cache->ForgetAll(++cache->seq_); }
      void OtherEntry(unsigned int uid) override ORVEX_NO_THREAD_SAFETY_ANALYSIS {
        cache->Stirred(uid);
      }
      Impl* const cache;
    } forgetting(this);
    drains_.fetch_add(1);
    bool emptied = false;
    // Every event takes at least its header: this many bytes hold at most
    // kDrainEvents events.
    watches_.Drain(&forgetting, kDrainEvents * sizeof(inotify_event), &emptied);
    for (const unsigned int uid : flooding_now_) MoveToFileReads(uid);
    flooding_now_.clear();
    SyncPolicyLook(CoarseNow());
    drains_.fetch_add(1);
    if (!watches_.policy_watched()) {
      if (!said_policy_.exchange(true))
        Say(watches_.policy_error(), "!watches_.policy_watched()",
            "Policy not watched: preferences are read from the file on every call: " +
                internal::PolicyPath());
      return false;
    }
    return emptied;
  }

  // Where the policy is looked at rather than watched, the next look is due
  // kAccountRecheck after the policy came to be looked at; otherwise never.
  void SyncPolicyLook(std::int64_t now) ORVEX_REQUIRES(watch_mutex_) {
    const bool polled = watches_.policy_polled();
    const std::int64_t due = policy_look_due_.load(std::memory_order_relaxed);
    if (!polled && due != kNever) policy_look_due_.store(kNever, std::memory_order_relaxed);
    if (polled && due == kNever) {
      policy_look_due_.store(now + Nanos(kAccountRecheck), std::memory_order_relaxed);
    }
  }

  // The look at a policy that is not watched, once it is due: one thread
  // claims it, and the others answer as before meanwhile. A policy that may
  // read otherwise drops every entry, as its event would.
  void LookAtPolicy(std::int64_t now) ORVEX_EXCLUDES(watch_mutex_) {
    std::int64_t due = policy_look_due_.load(std::memory_order_relaxed);
    if (now < due || !policy_look_due_.compare_exchange_strong(due, now + Nanos(kAccountRecheck),
                                                               std::memory_order_relaxed)) {
      return;
    }
    LockMutex lock(watch_mutex_);
    if (watches_.LookAtPolicy()) ForgetAll(++seq_);
    SyncPolicyLook(now);
  }

  // Counts an event of `uid` in this second; past kFloodEvents the user is
  // moved to file reads once the drain is done with its events.
  void Stirred(unsigned int uid) ORVEX_REQUIRES(watch_mutex_) {
    const std::int64_t now = CoarseNow();
    if (now - window_start_ >= Nanos(std::chrono::seconds(1))) {
      window_start_ = now;
      stirs_.clear();
    }
    if (++stirs_[uid] == kFloodEvents) flooding_now_.push_back(uid);
  }

  void MoveToFileReads(unsigned int uid) ORVEX_REQUIRES(watch_mutex_) {
    const internal::UserWatches* watched = watches_.Find(uid);
    const std::string directory = watched != nullptr ? watched->directory : std::string();
    watches_.Forget(uid);
    ForgetEntry(uid, ++seq_);
    const std::int64_t now = CoarseNow();
    // Past floods long over are forgotten here, so that the record stays as
    // small as the users who flood.
    for (auto it = floods_.begin(); it != floods_.end();) {
      it = now - it->second.until > Nanos(kFloodMemory) ? floods_.erase(it) : std::next(it);
    }
    const bool again = floods_.count(uid) != 0;
    floods_[uid].until = now + Nanos(kFloodPause);
    if (!again) {
      SayOf(uid, Condition::kFlooding, 0, "floods_[uid].until > now",
            "Preference directory floods with changes: read from the file for " +
                std::to_string(kFloodPause.count()) + " s: " + directory);
    }
  }

  bool Flooding(unsigned int uid) ORVEX_REQUIRES(watch_mutex_) {
    const auto found = floods_.find(uid);
    return found != floods_.end() && found->second.until > CoarseNow();
  }

  std::shared_ptr<const Entry> Find(unsigned int uid) {
    Shard& shard = ShardOf(uid);
    std::shared_ptr<const Entry> entry;
    {
      ReaderLock lock(shard.mutex);
      const auto found = shard.entries.find(uid);
      if (found != shard.entries.end()) entry = found->second.entry;
    }
    if (entry != nullptr && !Current(*entry)) return nullptr;
    if (entry != nullptr) Touch(*entry);
    return entry;
  }

  bool IsKept(unsigned int uid) {
    Shard& shard = ShardOf(uid);
    ReaderLock lock(shard.mutex);
    return shard.entries.count(uid) != 0;
  }

  // Notes that `uid`, who may still be watched, is no longer kept, so that
  // TrimWatches finds her without looking at every user it watches. Once
  // for each time she leaves: a user already noted is not noted twice.
  void NoLongerKept(unsigned int uid) ORVEX_EXCLUDES(unkept_mutex_) {
    LockMutex lock(unkept_mutex_);
    if (unkept_set_.insert(uid).second) unkept_.push_back(uid);
    unkept_size_.store(unkept_.size());
  }

  // Marks the entry used now for least-recently-used. A write only when the
  // coarse clock moved, so that readers of one user on many cores do not
  // fight over the entry's cache line.
  static void Touch(const Entry& entry, std::int64_t now = CoarseNow()) {
    if (entry.last_used.load(std::memory_order_relaxed) != now)
      entry.last_used.store(now, std::memory_order_relaxed);
  }

  // Drops the entry of `uid`, if any, for a change seen at `seq`. A user who
  // has no entry leaves nothing behind.
  void ForgetEntry(unsigned int uid, std::uint64_t seq) {
    Shard& shard = ShardOf(uid);
    WriterLock lock(shard.mutex);
    shard.floor_seq = std::max(shard.floor_seq, seq);
    const auto found = shard.entries.find(uid);
    if (found != shard.entries.end()) Remove(&shard, found);
  }

  void ForgetAll(std::uint64_t seq) {
    generation_.fetch_add(1, std::memory_order_acq_rel);
    for (std::size_t i = 0; i < shard_count_; ++i) {
      Shard& shard = shards_[i];
      WriterLock lock(shard.mutex);
      while (!shard.entries.empty()) Remove(&shard, shard.entries.begin());
      shard.floor_seq = std::max(shard.floor_seq, seq);
    }
  }

  // Takes `kept` out of `shard`, marked stale for the threads that hold it.
  void Remove(Shard* shard, std::unordered_map<unsigned int, Kept>::iterator kept)
      ORVEX_REQUIRES(shard->mutex) {
    kept->second.entry->stale.store(true, std::memory_order_release);
    shard->order.erase(kept->second.place);
    const unsigned int uid = kept->first;
    shard->entries.erase(kept);
    NoLongerKept(uid);
  }

  // Keeps `entry` unless a change in its shard was seen after its load
  // began, or a later load is kept already; a full shard first drops the
  // user read least recently. Returns whether it did: an entry refused here
  // is in no shard, so nothing would ever mark it stale.
  bool Keep(unsigned int uid, std::shared_ptr<const Entry> entry) {
    Shard& shard = ShardOf(uid);
    WriterLock lock(shard.mutex);
    if (entry->loaded_seq <= shard.floor_seq) return false;
    const std::int64_t used = entry->last_used.load(std::memory_order_relaxed);
    const auto found = shard.entries.find(uid);
    if (found != shard.entries.end()) {
      Kept& kept = found->second;
      if (kept.entry->loaded_seq > entry->loaded_seq) return false;
      kept.entry->stale.store(true, std::memory_order_release);
      kept.entry = std::move(entry);
      shard.order.splice(shard.order.begin(), shard.order, kept.place);
      kept.placed = used;
      return true;
    }
    if (shard.entries.size() >= shard_capacity_) MakeRoom(&shard);
    shard.order.push_front(uid);
    shard.entries.emplace(uid, Kept{std::move(entry), shard.order.begin(), used});
    return true;
  }

  // The user of `shard` read least recently, as far as the coarse clock
  // tells, brought to the back of its order. The user at the back who was
  // read since she took her place there goes to the front instead, so that
  // each read costs one move at most; after as many moves as users, the back
  // is taken whatever readers did meanwhile. REQUIRES: the shard holds one.
  static std::unordered_map<unsigned int, Kept>::iterator LeastRecentlyUsed(Shard* shard)
      ORVEX_REQUIRES(shard->mutex) {
    for (std::size_t moves = 0;; ++moves) {
      const auto last = shard->entries.find(shard->order.back());
      Kept& kept = last->second;
      const std::int64_t used = kept.entry->last_used.load(std::memory_order_relaxed);
      if (used <= kept.placed || moves >= shard->entries.size()) return last;
      shard->order.splice(shard->order.begin(), shard->order, kept.place);
      kept.placed = used;
    }
  }

  void MakeRoom(Shard* shard) ORVEX_REQUIRES(shard->mutex) {
    if (!shard->entries.empty()) Remove(shard, LeastRecentlyUsed(shard));
  }

  // Whether `entry` may answer: the account still has the directory the
  // entry was loaded from, and the file still looks as it did, checked again
  // once the entry is kAccountRecheck old; a lasting error is then asked for
  // again. One thread of many claims each recheck, and the others trust the
  // entry while it checks or loads (a few microseconds), so that a lasting
  // error is asked for, and logged by the platform or the store, once per
  // recheck however many threads read. False: the caller claimed the
  // recheck, and reloads. Throws 801 or 802 like the constructor, having
  // dropped the entry.
  bool Trusted(unsigned int uid, const Entry& entry, std::int64_t now = CoarseNow()) {
    std::int64_t checked = entry.account_checked.load(std::memory_order_relaxed);
    if (now - checked < Nanos(kAccountRecheck)) return true;
    if (!entry.account_checked.compare_exchange_strong(checked, now, std::memory_order_relaxed)) {
      return true;
    }
    if (entry.failed) return false;
    std::string path;
    try {
      path = internal::Store::FilePath(uid);
    } catch (const Error&) {
      Drop(uid, entry);
      throw;
    }
    return path == entry.snapshot->path() && IdentityAt(path) == entry.look;
  }

  // Answers `uid` from a new load, which replaces `old` (the entry whose
  // recheck this thread claimed, or null for a miss): `old` goes, kept or
  // not, so that no thread trusts it for another kAccountRecheck.
  const Entry& Reload(ThreadPoll* poll, unsigned int uid, std::shared_ptr<const Entry> old) {
    struct DropOld {
      ~DropOld() {
        if (old != nullptr) cache->Drop(uid, *old);
      }
      Impl* cache;
      unsigned int uid;
      std::shared_ptr<const Entry> old;
    } drop_old{this, uid, std::move(old)};
    bool kept = false;
    std::shared_ptr<const Entry> entry = LoadOnce(uid, &kept);
    if (!kept) return Hold(&poll->held, std::move(entry));
    ThreadPoll::Recent& recent = poll->RecentOf(uid);
    recent = {uid, std::move(entry)};
    return *recent.entry;
  }

  // Load(uid, true, kept), with one load of a user at a time: a thread that
  // finds her load under way waits for it and answers from the entry it
  // kept, which is fresh for it as for any reader that finds it in its
  // shard (see the top); when none was kept, it loads for itself. So many
  // threads that miss one user at once read her file, and meet a lasting
  // condition of hers, once.
  std::shared_ptr<const Entry> LoadOnce(unsigned int uid, bool* kept) {
    Shard& shard = ShardOf(uid);
    std::shared_future<void> under_way;
    {
      LockMutex lock(shard.loads_mutex);
      const auto [found, begun] = shard.loads.try_emplace(uid);
      if (!begun) {
        Shard::UnderWay& load = found->second;
        if (load.done == nullptr) {
          load.done = std::make_unique<std::promise<void>>();
          load.waited = load.done->get_future().share();
        }
        under_way = load.waited;
      }
    }
    if (under_way.valid()) {
      under_way.wait();
      std::shared_ptr<const Entry> entry = Find(uid);
      if (entry != nullptr && Trusted(uid, *entry)) {
        *kept = true;
        return entry;
      }
      if (entry != nullptr) Drop(uid, *entry);
      return Load(uid, true, kept);
    }
    struct Done {
      ~Done() {
        std::unique_ptr<std::promise<void>> waited_for;
        {
          LockMutex lock(shard.loads_mutex);
          const auto found = shard.loads.find(uid);
          waited_for = std::move(found->second.done);
          shard.loads.erase(found);
        }
        if (waited_for != nullptr) waited_for->set_value();
      }
      Shard& shard;
      unsigned int uid;
    } finish{shard, uid};
    return Load(uid, true, kept);
  }

  // Drops `entry` of `uid` from its shard, if it is still there, and marks it
  // stale for the threads that hold it. No change was seen: loads under way
  // may still be kept.
  void Drop(unsigned int uid, const Entry& entry) {
    Shard& shard = ShardOf(uid);
    WriterLock lock(shard.mutex);
    entry.stale.store(true, std::memory_order_release);
    const auto found = shard.entries.find(uid);
    if (found != shard.entries.end() && found->second.entry.get() == &entry) Remove(&shard, found);
  }

  // Whether a load of `uid` may be kept: always while her shard has room
  // (or holds her); once it is full, only when she was read again sooner
  // than the user it would let go of has gone unread, so that users read in
  // turn by a cache smaller than them leave the ones it holds where they
  // are, rather than each costing a load, two watches and an eviction.
  bool Admitted(unsigned int uid) ORVEX_REQUIRES(watch_mutex_) {
    const std::int64_t now = CoarseNow();
    std::int64_t idle = 0;  // how long the user that would go has gone unread
    {
      Shard& shard = ShardOf(uid);
      WriterLock lock(shard.mutex);
      if (shard.entries.size() < shard_capacity_ || shard.entries.count(uid) != 0) return true;
      idle =
          now - LeastRecentlyUsed(&shard)->second.entry->last_used.load(std::memory_order_relaxed);
    }
    if (missed_.empty()) missed_.resize(std::min<std::size_t>(capacity_, kMissedSlots));
    Missed& slot = missed_[uid % missed_.size()];
    const bool again = slot.uid == uid && slot.at >= 0 && now - slot.at < idle;
    slot = {uid, now};
    return again;
  }

  // Watches the user's directory and file, unless that is done already.
  // Returns whether changes of the user's file will be heard, once the load
  // that follows shows her file on a file system whose changes are local.
  bool EnsureWatched(unsigned int uid, const std::string& directory) ORVEX_REQUIRES(watch_mutex_) {
    if (Flooding(uid)) return false;
    if (const auto found = remote_.find(uid); found != remote_.end()) {
      if (CoarseNow() - found->second < Nanos(kAccountRecheck)) return false;
      remote_.erase(found);
    }
    internal::WatchSet& watches = watches_;
    const bool watching = watches.Watching(uid, directory);
    if (!watching) {
      TrimWatches();
      if (watches_.watch_count() + 2 > watch_budget_) {
        if (!said_budget_) {
          said_budget_ = true;
          Say(ENOSPC, "watches_.watch_count() + 2 > watch_budget_",
              "Watch share reached (" + std::to_string(watch_budget_) +
                  " of fs.inotify.max_user_watches): preferences not watched are read from "
                  "the file on every call");
        }
        return false;
      }
    }
    // A file watch that no event has spoken of since it was set is on the
    // file at the name, or an event saying otherwise is queued: it stands.
    const bool directory_watched = watching || watches.Watch(uid, directory);
    const internal::UserWatches* watched = directory_watched ? watches.Find(uid) : nullptr;
    if (!directory_watched ||
        (!(watched->file_watch >= 0 && watched->file_unchanged) && !watches.WatchFile(uid))) {
      const int cause = errno;
      SayOnce(&said_watch_, cause, "!watches.Watch(uid, directory) || !watches.WatchFile(uid)",
              cause == ENOSPC ? "Watch limit reached (fs.inotify.max_user_watches): preferences "
                                "not watched are read from the file on every call"
                              : "Preference directory or file not watched: read from the file on "
                                "every call: " +
                                    directory);
      return false;
    }
    if (said_budget_ && watches_.watch_count() * 4 < watch_budget_ * 3) said_budget_ = false;
    return true;
  }

  // Whether the file `path` of `uid` that a load just read, on device
  // `device`, is on a file system whose every change this kernel makes, so
  // that her watches hear of them. Asked once per file system (and again
  // each kFileSystemRecheck); a user whose file is elsewhere loses her
  // watches, and is read from the file without them until kAccountRecheck
  // later.
  bool ChangesAreLocal(unsigned int uid, dev_t device, const std::string& path)
      ORVEX_REQUIRES(watch_mutex_) {
    const int caller_errno = errno;
    const std::int64_t now = CoarseNow();
    errno = 0;
    if (orvex::internal::ChangesAreLocalOn(device, -1, path.c_str())) {
      errno = caller_errno;
      return true;
    }
    const int cause = errno;  // set when the file system could not be asked
    watches_.Forget(uid);
    if (remote_.size() >= capacity_) remote_.erase(remote_.begin());
    remote_[uid] = now;
    SayOnce(&said_remote_, cause, "!internal::ChangesAreLocal(directory)",
            std::string(cause != 0 ? "Preference directory's file system not known"
                                   : "Preference directory on a file system whose changes "
                                     "may come from elsewhere") +
                ": read from the file on every call: " + internal::DirectoryOf(path));
    errno = caller_errno;
    return false;
  }

  // The watches of users no longer kept go, so that they stay bounded by the
  // capacity rather than by every user ever read: once the users watched
  // reach kWatchSlack beyond the capacity, those who left the shards first
  // go until half the slack is left, so that the events their removal queues
  // are read once for many. Each user looked at here was noted as she left
  // (NoLongerKept); one kept again since is passed over, and noted again
  // when she leaves again.
  void TrimWatches() ORVEX_REQUIRES(watch_mutex_) {
    if (watches_.size() < capacity_ + kWatchSlack && unkept_size_.load() <= 2 * capacity_) return;
    while (watches_.size() > capacity_ + kWatchSlack / 2 || unkept_size_.load() > capacity_) {
      unsigned int uid = 0;
      {
        LockMutex lock(unkept_mutex_);
        if (unkept_.empty()) return;
        uid = unkept_.front();
        unkept_.pop_front();
        unkept_set_.erase(uid);
        unkept_size_.store(unkept_.size());
      }
      if (!IsKept(uid)) watches_.Forget(uid);
    }
  }

  // Whether `entry`, whose load began under the user's current watches, may
  // be kept: they are still in place, with the file's watch set before the
  // load began and no event of the user read since (`read`, the inode the
  // load read; null when it read none: what a load created is the next
  // load's to read).
  bool StillWatched(unsigned int uid, const Entry& entry, const internal::FileIdentity* read)
      ORVEX_REQUIRES(watch_mutex_) {
    const internal::UserWatches* watched = watches_.Find(uid);
    return watched != nullptr && watched->directory_watch >= 0 && read != nullptr &&
           read->inode != 0 && watched->since < entry.loaded_seq && watched->file_watch >= 0 &&
           watched->file_unchanged;
  }

  // The policy a load at the cache's `generation` answers under: the one a
  // load took last at the same generation. A change of the policy raises the
  // generation before a read that began after it loads (see the top), so
  // that a miss need not look at the policy's path. One that does not last
  // (a failure to look at the file, which may pass unheard) is asked for
  // again by every load, and sets `*lasting` false: what a load under it
  // gives answers only the read that made it.
  std::shared_ptr<const internal::PolicySnapshot> PolicyAt(std::uint64_t generation, bool* lasting)
      ORVEX_EXCLUDES(policy_mutex_) {
    *lasting = true;
    {
      LockMutex lock(policy_mutex_);
      if (policy_ != nullptr && policy_generation_ == generation) return policy_;
    }
    std::shared_ptr<const internal::PolicySnapshot> policy = internal::CurrentPolicy(lasting);
    if (!*lasting) return policy;
    LockMutex lock(policy_mutex_);
    if (policy_ == nullptr || policy_generation_ <= generation) {
      policy_ = policy;
      policy_generation_ = generation;
    }
    return policy;
  }

  // The answer of a load that threw `error`; `loaded_seq`, when the load
  // took its number already.
  std::shared_ptr<Entry> Failed(const Error& error, std::uint64_t loaded_seq = 0) {
    auto entry = std::make_shared<Entry>();
    entry->failed = true;
    entry->code = error.code();
    entry->reason = error.reason();
    entry->loaded_seq = loaded_seq != 0 ? loaded_seq : ++seq_;
    entry->generation = generation_.load(std::memory_order_acquire);
    entry->account_checked = CoarseNow();
    entry->last_used = entry->account_checked.load();
    return entry;
  }

  // Reads the user's file as a new Preference does and, when `watch`, keeps
  // the result if its freshness can be proven. Sets `*kept` to whether it did.
  std::shared_ptr<const Entry> Load(unsigned int uid, bool watch, bool* kept) {
    const int caller_errno = errno;
    const std::uint64_t begun = ++seq_;
    std::string path;
    try {
      path = internal::Store::FilePath(uid);
    } catch (const Error& error) {
      // The platform gives no directory (it refuses one that group or others
      // may write, say): that lasts, and its line was written. No account
      // is no lasting condition of a user, and is not kept.
      if (error.code() != Error::kPreferenceDirFailed) throw;
      auto entry = Failed(error, begun);
      SayOf(uid, Condition::kNoDirectory, 0, "error.code() == Error::kPreferenceDirFailed",
            "No preference directory for uid " + std::to_string(uid) +
                " from the platform: answered as Error 802, and asked again every " +
                std::to_string(kAccountRecheck.count()) + " s");
      errno = caller_errno;
      if (watch) Keep(uid, std::move(entry));
      throw;
    }
    const std::string directory = internal::DirectoryOf(path);
    // The watches go in before the file is read, so that no change between
    // the read and the watch can be missed.
    bool watched = false;
    if (watch) {
      LockMutex lock(watch_mutex_);
      watched = Admitted(uid) && EnsureWatched(uid, directory);
    }
    std::shared_ptr<Entry> entry = std::make_shared<Entry>();
    entry->loaded_seq = ++seq_;
    entry->generation = generation_.load(std::memory_order_acquire);
    entry->account_checked = CoarseNow();
    entry->last_used = entry->account_checked.load();
    internal::Store::Opened opened;
    bool policy_lasts = true;
    try {
      // A read that loads to keep found the queue settled first: the
      // policy's change, if any, has raised the generation by now.
      opened = internal::Store::Open(
          uid, path,
          watch ? PolicyAt(entry->generation, &policy_lasts) : internal::CurrentPolicy());
    } catch (const Error& error) {
      // The constructor wrote its line: until the condition may have ended,
      // the cache answers with what it threw, and writes no other.
      entry = Failed(error, entry->loaded_seq);
      if (error.code() == Error::kPreferenceDirFailed) {
        SayOf(uid, Condition::kNotTrusted, 0, "error.code() == Error::kPreferenceDirFailed",
              "Preference directory not trusted (another's, or writable by group or others): "
              "answered as Error 802, and checked again every " +
                  std::to_string(kAccountRecheck.count()) + " s: " + directory);
      }
      errno = caller_errno;
      if (watch && !Keep(uid, entry) && watched) NoLongerKept(uid);
      throw;
    }
    const bool over_limit = opened.unread_errno == internal::Store::kOverLimit;
    const bool cleanly = opened.unread_errno == 0;
    if (over_limit) {
      SayOf(uid, Condition::kOverLimit, 0, "read.over_limit",
            internal::OverLimitReason() +
                ": left as it is, answered with the defaults, and looked at again on every "
                "call: " +
                path);
    } else if (!cleanly) {
      SayOf(uid, Condition::kUnreadable, 0, "!read.cleanly",
            "Preference file cannot be read: answered with the defaults, and read again on "
            "every call: " +
                path);
    } else {
      Cleared(uid);
    }
    const bool read = opened.load.status == JsonFileStatus::kLoaded;
    const internal::FileIdentity identity = opened.load.identity;
    entry->look = identity;
    entry->snapshot = internal::Store::SnapshotOf(path, std::move(opened));
    errno = caller_errno;
    bool keep = false;
    if (watched) {
      LockMutex lock(watch_mutex_);
      keep = cleanly && policy_lasts && (!read || ChangesAreLocal(uid, identity.device, path)) &&
             StillWatched(uid, *entry, read ? &identity : nullptr) && Keep(uid, entry);
      // Still watched, not kept: hers are watches TrimWatches may take.
      if (!keep && watches_.Find(uid) != nullptr) NoLongerKept(uid);
    }
    if (kept != nullptr) *kept = keep;
    return entry;
  }

  // One line for a condition of the whole cache, each time it is found:
  // the callers find each only once, or once per change.
  void Say(int cause, const char* condition, const std::string& reason,
           int line = __builtin_LINE()) {
    ::orvex::internal::LogFailure(cause, __FILE__, line, "PreferenceCache", condition, reason);
  }

  // The one line for a condition of the whole cache that lasts.
  void SayOnce(std::atomic<bool>* said, int cause, const char* condition, const std::string& reason,
               int line = __builtin_LINE()) {
    if (!said->exchange(true)) Say(cause, condition, reason, line);
  }

  // One line when `uid` comes into `condition`, none while she stays in it.
  void SayOf(unsigned int uid, Condition condition, int cause, const char* text,
             const std::string& reason, int line = __builtin_LINE()) {
    {
      LockMutex lock(said_mutex_);
      const auto found = said_.find(uid);
      if (found != said_.end() && found->second == condition) return;
      // Bounded by the users the cache keeps: past that, the oldest go (and
      // may be said again).
      if (found == said_.end() && said_.size() >= capacity_) said_.erase(said_.begin());
      said_[uid] = condition;
    }
    ::orvex::internal::LogFailure(cause, __FILE__, line, "PreferenceCache", text, reason);
  }

  // `uid` read cleanly: a condition that comes back is said again.
  void Cleared(unsigned int uid) {
    LockMutex lock(said_mutex_);
    if (!said_.empty()) said_.erase(uid);
  }

  // This thread's epoll instance for this cache, made on its first read.
  // Null when there is none: the thread then reads the file on every call.
  ThreadPoll* ThisThreadPoll() {
    thread_local std::vector<std::pair<std::uint64_t, std::shared_ptr<ThreadPoll>>> polls;
    for (const auto& [id, poll] : polls) {
      if (id == id_) return poll->fd >= 0 ? poll.get() : nullptr;
    }
    // Records of caches destroyed since go first.
    polls.erase(std::remove_if(polls.begin(), polls.end(),
                               [](const auto& item) { return item.second->closed.load(); }),
                polls.end());
    auto poll = std::make_shared<ThreadPoll>();
    if (queue_.ok() && usable_.load()) {
      poll->fd = CurrentFileOps().epoll_create1(EPOLL_CLOEXEC);
      epoll_event event = {};
      event.events = EPOLLIN;
      if (poll->fd < 0 ||
          CurrentFileOps().epoll_ctl(poll->fd, EPOLL_CTL_ADD, queue_.fd(), &event) != 0) {
        const int cause = errno;
        poll->Close();
        if (!said_epoll_.exchange(true)) {
          Say(cause, "epoll_create1(EPOLL_CLOEXEC) < 0",
              "No epoll instance for a reading thread: its reads go to the file on every call");
        }
      }
    }
    {
      LockMutex lock(polls_mutex_);
      polls_.erase(std::remove_if(polls_.begin(), polls_.end(),
                                  [](const auto& weak) { return weak.expired(); }),
                   polls_.end());
      polls_.push_back(poll);
    }
    polls.emplace_back(id_, poll);
    return poll->fd >= 0 ? poll.get() : nullptr;
  }

  const std::uint64_t id_ = next_cache_id++;
  const unsigned fork_ = Forks();  // the forks when the cache was made
  const std::size_t capacity_;
  const std::size_t shard_count_;
  const std::size_t shard_capacity_;
  const std::size_t watch_budget_;
  std::array<Shard, kShards> shards_;
  // Orders watches, loads and changes seen, across all threads.
  std::atomic<std::uint64_t> seq_{0};
  // Odd while a drain runs (see the top).
  std::atomic<std::uint64_t> drains_{0};
  // Raised when every entry goes at once.
  std::atomic<std::uint64_t> generation_{0};
  // When the policy's path is to be looked at next (CoarseNow), where it is
  // not watched; kNever otherwise.
  static constexpr std::int64_t kNever = INT64_MAX;
  std::atomic<std::int64_t> policy_look_due_{kNever};

  Mutex watch_mutex_;
  internal::ChangeQueue queue_;
  internal::WatchSet watches_ ORVEX_GUARDED_BY(watch_mutex_);
  std::atomic<bool> usable_{true};
  std::unordered_map<unsigned int, int> stirs_ ORVEX_GUARDED_BY(watch_mutex_);
  std::int64_t window_start_ ORVEX_GUARDED_BY(watch_mutex_) = 0;
  std::vector<unsigned int> flooding_now_ ORVEX_GUARDED_BY(watch_mutex_);
  std::unordered_map<unsigned int, Flood> floods_ ORVEX_GUARDED_BY(watch_mutex_);
  bool said_budget_ ORVEX_GUARDED_BY(watch_mutex_) = false;

  // Users read while their shard was full, and when (CoarseNow): one slot
  // per uid modulo their number, made when a shard first fills.
  struct Missed {
    unsigned int uid = 0;
    std::int64_t at = -1;
  };
  static constexpr std::size_t kMissedSlots = 1 << 16;
  std::vector<Missed> missed_ ORVEX_GUARDED_BY(watch_mutex_);

  // Users whose file a load found on a file system whose changes may come
  // from elsewhere, and when: they are not watched until kAccountRecheck
  // later. Bounded by the capacity.
  std::unordered_map<unsigned int, std::int64_t> remote_ ORVEX_GUARDED_BY(watch_mutex_);

  // The users noted as they left the shards, oldest first, each once, for
  // TrimWatches; after every other lock.
  Mutex unkept_mutex_;
  std::deque<unsigned int> unkept_ ORVEX_GUARDED_BY(unkept_mutex_);
  std::unordered_set<unsigned int> unkept_set_ ORVEX_GUARDED_BY(unkept_mutex_);
  std::atomic<std::size_t> unkept_size_{0};

  // The policy the last load to keep took, and the generation it took it at.
  Mutex policy_mutex_;
  std::shared_ptr<const internal::PolicySnapshot> policy_ ORVEX_GUARDED_BY(policy_mutex_);
  std::uint64_t policy_generation_ ORVEX_GUARDED_BY(policy_mutex_) = 0;

  Mutex said_mutex_;
  std::unordered_map<unsigned int, Condition> said_ ORVEX_GUARDED_BY(said_mutex_);

  Mutex polls_mutex_;
  std::vector<std::weak_ptr<ThreadPoll>> polls_ ORVEX_GUARDED_BY(polls_mutex_);
  std::atomic<bool> said_epoll_{false};
  std::atomic<bool> said_policy_{false};
  std::atomic<bool> said_watch_{false};
  std::atomic<bool> said_remote_{false};
};

PreferenceCache::PreferenceCache(std::size_t capacity)
    : PreferenceCache(Options{capacity, Options().watch_share}) {}

PreferenceCache::PreferenceCache(const Options& options) : impl_(std::make_unique<Impl>(options)) {}

PreferenceCache::~PreferenceCache() = default;

namespace {

// A lasting error, thrown again for each caller as its own Preference would.
[[noreturn]] void Rethrow(const Entry& entry) { throw Error(entry.code, entry.reason); }

}  // namespace

template <typename T>
T PreferenceCache::Get(unsigned int uid, const std::string& key) {
  const Entry& entry = impl_->Acquire(uid);
  if (entry.failed) Rethrow(entry);
  return entry.snapshot->Get<T>(key);
}

template int PreferenceCache::Get<int>(unsigned int uid, const std::string& key);
template bool PreferenceCache::Get<bool>(unsigned int uid, const std::string& key);

Json::Value PreferenceCache::GetAllData(unsigned int uid) {
  const Entry& entry = impl_->Acquire(uid);
  if (entry.failed) Rethrow(entry);
  return entry.snapshot->GetAllData();
}

std::shared_ptr<const PreferenceSnapshot> PreferenceCache::Snapshot(unsigned int uid) {
  const Entry& entry = impl_->Acquire(uid);
  if (entry.failed) Rethrow(entry);
  return entry.snapshot;
}

void PreferenceCache::Invalidate(unsigned int uid) { impl_->Invalidate(uid); }

std::size_t PreferenceCache::size() const { return impl_->size(); }

}  // namespace pref
}  // namespace orvex
