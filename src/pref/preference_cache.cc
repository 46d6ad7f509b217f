// The cache's freshness rests on one order of operations and one sequence.
//
// seq_ orders, across all threads, the moments that matter: a user's watches
// in place (UserWatches::since), a load begun (Entry::loaded_seq), a change
// seen (Slot::changed_seq, Shard::floor_seq). Each reading thread drains its
// own inotify instance before it answers, so every change that completed
// before the read began is seen by then, provided the thread's watches were
// in place when the change was made. Hence:
//   - a thread trusts an entry only when the entry's load began after its own
//     watches of that user were set (loaded_seq > since), and only for the
//     inode its file watch is on (a write through another name of the file
//     raises no event of the directory);
//   - a load takes its number before it reads the file, and is kept only when
//     no change of the user was seen since (loaded_seq > changed_seq): a
//     change seen by any thread while the load ran makes it worthless;
//   - a shard that drops a slot remembers the slot's changed_seq in its
//     floor_seq, so that dropping never lets an older load back in;
//   - a change of the policy, or lost events, drop every entry, after the
//     policy's watch has followed the file.
// Entries are immutable once published; the clocks in them are hints for the
// recheck and least-recently-used, never for freshness.

#include "orvex/preference_cache.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/failure_check.h"
#include "orvex/mutex.h"
#include "orvex/preference.h"
#include "orvex/thread_annotations.h"
#include "pref/change_events.h"
#include "pref/file_location.h"
#include "pref/policy.h"

namespace orvex {
namespace pref {
namespace {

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

// One user's loaded document. Immutable once published, but for the two
// clocks, which readers move forward.
struct Entry {
  std::string path;
  std::unique_ptr<Preference> prefs;  // only its const members are used
  Json::Value all_data;               // GetAllData's answer, when it has one
  bool all_data_failed = false;       // or GetAllData threw, with this text:
  std::string all_data_error;
  std::uint64_t loaded_seq = 0;  // taken before the file was read
  dev_t dev = 0;                 // the file found after the read
  ino_t ino = 0;
  mutable std::atomic<std::int64_t> account_checked{0};
  mutable std::atomic<std::int64_t> last_used{0};
};

// What a shard knows of a user: the entry, if one is kept, and the sequence
// number of the last change seen for the user. An entry whose load began
// before that change is never kept.
struct Slot {
  std::shared_ptr<const Entry> entry;
  std::uint64_t changed_seq = 0;
};

// One thread's inotify instance and its watches: of the users it has read,
// and of the policy. Only that thread uses it, but for the cache's
// destructor, which closes it when no call is running.
struct ThreadQueue {
  explicit ThreadQueue(std::atomic<std::uint64_t>* clock) : watches(&queue, clock) {}

  // The entries this thread used last, one per slot by user id: a hit takes
  // no lock and writes no memory that other threads read, so readers on
  // many cores do not slow each other down. A slot is emptied by this
  // thread's own events, exactly as the shared entry is.
  struct Recent {
    unsigned int uid = 0;
    std::uint64_t invalidations = 0;  // the cache's count when it was filled
    std::shared_ptr<const Entry> entry;
  };
  static constexpr std::size_t kRecentSlots = 64;

  Recent& RecentOf(unsigned int uid) { return recent[uid % kRecentSlots]; }
  void ForgetRecent(unsigned int uid) {
    Recent& slot = RecentOf(uid);
    if (slot.uid == uid) slot.entry = nullptr;
  }

  internal::ChangeQueue queue;
  // The users' watches and the policy's, whose change changes every user's
  // effective values. Without a policy watch the thread reads every user's
  // file on every call.
  internal::WatchSet watches;
  bool usable() const { return queue.ok() && watches.policy_watched(); }
  std::array<Recent, kRecentSlots> recent;
  std::shared_ptr<const Entry> held;  // what the thread's current call answers from
  std::atomic<bool> closed{false};
};

std::atomic<std::uint64_t> next_cache_id{1};

}  // namespace

class PreferenceCache::Impl {
 public:
  explicit Impl(std::size_t capacity)
      : shard_count_(capacity >= 16 * kShardMinimum ? kShards : 1),
        shard_capacity_(std::max<std::size_t>(1, capacity / shard_count_)) {}

  ~Impl() {
    // No call runs now: every thread's queue can be closed from here, and
    // the thread drops its record of it on its next read of another cache
    // or when it exits.
    LockMutex lock(queues_mutex_);
    for (const std::weak_ptr<ThreadQueue>& weak : queues_) {
      if (std::shared_ptr<ThreadQueue> queue = weak.lock()) {
        queue->closed = true;
        queue->queue.Close();
        queue->watches.Clear();
        for (ThreadQueue::Recent& recent : queue->recent) recent.entry = nullptr;
        queue->held = nullptr;
      }
    }
  }

  // The entry that answers a read of `uid` now, valid until the calling
  // thread's next call on the cache.
  const Entry& Acquire(unsigned int uid) {
    ThreadQueue* queue = ThisThreadQueue();
    if (queue == nullptr) return *(held_without_queue() = Load(uid, nullptr));
    Drain(queue);
    const std::uint64_t invalidations = invalidations_.load(std::memory_order_relaxed);
    ThreadQueue::Recent& recent = queue->RecentOf(uid);
    if (recent.uid == uid && recent.entry != nullptr && recent.invalidations == invalidations) {
      if (AccountUnchanged(uid, *recent.entry)) {
        Touch(*recent.entry);
        return *recent.entry;
      }
    }
    std::shared_ptr<const Entry> entry;
    const internal::UserWatches* watched = queue->watches.Find(uid);
    if (watched != nullptr && watched->directory_watch >= 0) {
      entry = Find(uid);
      if (entry != nullptr && (!Trusted(*watched, *entry) || !AccountUnchanged(uid, *entry))) {
        entry = nullptr;
      }
    }
    bool kept = entry != nullptr;
    if (!kept) entry = Load(uid, queue, &kept);
    if (kept) {
      recent = {uid, invalidations, entry};
      return *recent.entry;
    }
    queue->held = std::move(entry);
    return *queue->held;
  }

  void Invalidate(unsigned int uid) {
    invalidations_.fetch_add(1, std::memory_order_relaxed);
    Forget(uid, ++seq_);
  }

  std::size_t size() const {
    std::size_t total = 0;
    for (std::size_t i = 0; i < shard_count_; ++i) {
      ReaderLock lock(shards_[i].mutex);
      total += shards_[i].entries;
    }
    return total;
  }

 private:
  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kRecentWatches = 64;
  static constexpr std::size_t kShardMinimum = 4;

  struct Shard {
    mutable SharedMutex mutex;
    std::unordered_map<unsigned int, Slot> slots ORVEX_GUARDED_BY(mutex);
    std::size_t entries ORVEX_GUARDED_BY(mutex) = 0;
    // The highest changed_seq of a slot dropped, which a new slot starts from,
    // so that dropping a slot never lets a load from before a change in.
    std::uint64_t floor_seq ORVEX_GUARDED_BY(mutex) = 0;
  };

  Shard& ShardOf(unsigned int uid) { return shards_[uid % shard_count_]; }

  std::shared_ptr<const Entry> Find(unsigned int uid) {
    Shard& shard = ShardOf(uid);
    std::shared_ptr<const Entry> entry;
    {
      ReaderLock lock(shard.mutex);
      const auto slot = shard.slots.find(uid);
      if (slot != shard.slots.end()) entry = slot->second.entry;
    }
    if (entry != nullptr) Touch(*entry);
    return entry;
  }

  bool IsKept(unsigned int uid) {
    Shard& shard = ShardOf(uid);
    ReaderLock lock(shard.mutex);
    const auto slot = shard.slots.find(uid);
    return slot != shard.slots.end() && slot->second.entry != nullptr;
  }

  // Marks the entry used now for least-recently-used. A write only when the
  // coarse clock moved, so that readers of one user on many cores do not
  // fight over the entry's cache line.
  static void Touch(const Entry& entry) {
    const std::int64_t now = CoarseNow();
    if (entry.last_used.load(std::memory_order_relaxed) != now)
      entry.last_used.store(now, std::memory_order_relaxed);
  }

  static std::shared_ptr<const Entry>& held_without_queue() {
    thread_local std::shared_ptr<const Entry> held;
    return held;
  }

  // Drops the entry of `uid` and remembers that it changed at `seq`.
  void Forget(unsigned int uid, std::uint64_t seq) {
    Shard& shard = ShardOf(uid);
    WriterLock lock(shard.mutex);
    Slot& slot = shard.slots.try_emplace(uid, Slot{nullptr, shard.floor_seq}).first->second;
    if (slot.entry != nullptr) --shard.entries;
    slot.entry = nullptr;
    slot.changed_seq = std::max(slot.changed_seq, seq);
  }

  void ForgetAll(std::uint64_t seq) {
    for (std::size_t i = 0; i < shard_count_; ++i) {
      WriterLock lock(shards_[i].mutex);
      shards_[i].slots.clear();
      shards_[i].entries = 0;
      shards_[i].floor_seq = std::max(shards_[i].floor_seq, seq);
    }
  }

  // Keeps `entry` unless a change of the user was seen after its load began,
  // or a later load is kept already; a full shard first drops the user read
  // least recently.
  void Keep(unsigned int uid, std::shared_ptr<const Entry> entry) {
    Shard& shard = ShardOf(uid);
    WriterLock lock(shard.mutex);
    const auto found = shard.slots.find(uid);
    const bool known = found != shard.slots.end();
    if (entry->loaded_seq <= (known ? found->second.changed_seq : shard.floor_seq)) return;
    if (known && found->second.entry != nullptr &&
        found->second.entry->loaded_seq > entry->loaded_seq) {
      return;
    }
    if ((!known || found->second.entry == nullptr) && shard.entries >= shard_capacity_) {
      MakeRoom(&shard);  // may drop this user's empty slot; its change is older
    }
    Slot& slot = shard.slots.try_emplace(uid, Slot{nullptr, shard.floor_seq}).first->second;
    if (slot.entry == nullptr) ++shard.entries;
    slot.entry = std::move(entry);
  }

  void MakeRoom(Shard* shard) ORVEX_REQUIRES(shard->mutex) {
    auto oldest = shard->slots.end();
    for (auto it = shard->slots.begin(); it != shard->slots.end();) {
      if (it->second.entry == nullptr) {  // a change seen, nothing kept
        shard->floor_seq = std::max(shard->floor_seq, it->second.changed_seq);
        it = shard->slots.erase(it);
        continue;
      }
      if (oldest == shard->slots.end() ||
          it->second.entry->last_used.load(std::memory_order_relaxed) <
              oldest->second.entry->last_used.load(std::memory_order_relaxed)) {
        oldest = it;
      }
      ++it;
    }
    if (shard->entries < shard_capacity_ || oldest == shard->slots.end()) return;
    shard->floor_seq = std::max(shard->floor_seq, oldest->second.changed_seq);
    shard->slots.erase(oldest);
    --shard->entries;
  }

  // Every change that completed before this call is in the thread's queue:
  // the entries it concerns go, in this thread's recent slots and in the
  // shards.
  void Drain(ThreadQueue* queue) {
    struct Forgetting final : internal::WatchSet::Listener {
      Forgetting(Impl* cache, ThreadQueue* queue) : cache(cache), queue(queue) {}
      void UserChanged(unsigned int uid) override {
        queue->ForgetRecent(uid);
        cache->Forget(uid, ++cache->seq_);
      }
      void AllChanged() override {
        for (ThreadQueue::Recent& recent : queue->recent) recent.entry = nullptr;
        cache->ForgetAll(++cache->seq_);
      }
      Impl* const cache;
      ThreadQueue* const queue;
    } forgetting(this, queue);
    queue->watches.Drain(&forgetting);
    if (!queue->watches.policy_watched()) {
      SayOnce(&said_policy_, queue->watches.policy_error(), "!queue->watches.policy_watched()",
              "Policy not watched: preferences are read from the file on every call: " +
                  internal::PolicyPath());
    }
  }

  // Whether the account still has the directory the entry was loaded from,
  // looked up again once the entry is kAccountRecheck old. Throws 801 or 802
  // like the constructor, having dropped the entry.
  bool AccountUnchanged(unsigned int uid, const Entry& entry) {
    const std::int64_t now = CoarseNow();
    const std::int64_t checked = entry.account_checked.load(std::memory_order_relaxed);
    if (now - checked < std::chrono::nanoseconds(kAccountRecheck).count()) return true;
    std::string path;
    try {
      path = Preference::FilePath(uid);
    } catch (const Error&) {
      Invalidate(uid);
      throw;
    }
    if (path != entry.path) return false;
    entry.account_checked.store(now, std::memory_order_relaxed);
    return true;
  }

  // Watches the user's directory from this thread, unless it is watched
  // already. Returns whether changes of the user's file will be seen.
  bool EnsureWatched(ThreadQueue* queue, unsigned int uid, const std::string& directory) {
    internal::WatchSet& watches = queue->watches;
    if (watches.Watching(uid, directory)) return true;
    queue->ForgetRecent(uid);  // a directory lost, or the account's changed
    if (!internal::ChangesAreLocal(directory)) {
      watches.Forget(uid);
      SayOnce(&said_remote_, 0, "!internal::ChangesAreLocal(directory)",
              "Preference directory on a file system whose changes may come from elsewhere: "
              "read from the file on every call: " +
                  directory);
      return false;
    }
    if (watches.size() >= 2 * shard_capacity_ * shard_count_ + kRecentWatches) {
      TrimWatches(queue);
    }
    if (!watches.Watch(uid, directory)) {
      const int cause = errno;
      SayOnce(&said_watch_, cause, "!watches.Watch(uid, directory)",
              cause == ENOSPC ? "Watch limit reached (fs.inotify.max_user_watches): preferences "
                                "not watched are read from the file on every call"
                              : "Preference directory not watched: read from the file on every "
                                "call: " +
                                    directory);
      return false;
    }
    return true;
  }

  // A thread that has read many more users than the cache keeps lets go of
  // the watches of those no longer kept, so that its watches stay bounded by
  // the capacity rather than by every user it ever read.
  void TrimWatches(ThreadQueue* queue) {
    for (const unsigned int uid : queue->watches.Users()) {
      if (!IsKept(uid)) {
        queue->watches.Forget(uid);
        queue->ForgetRecent(uid);
      }
    }
  }

  // Watches the file at the user's name from this thread, in place of the
  // inode it watched before. False when the kernel refuses the watch; a
  // missing file is no failure (its making is an event of the directory),
  // but no entry is trusted until it is there.
  bool WatchFile(ThreadQueue* queue, unsigned int uid, const std::string& path) {
    if (queue->watches.WatchFile(uid)) return true;
    const int cause = errno;
    SayOnce(&said_watch_, cause, "!queue->watches.WatchFile(uid)",
            cause == ENOSPC
                ? "Watch limit reached (fs.inotify.max_user_watches): preferences "
                  "not watched are read from the file on every call"
                : "Preference file not watched: read from the file on every call: " + path);
    return false;
  }

  // Whether this thread may answer from `entry`: it was loaded after this
  // thread's watches of the user were in place, from the inode that its
  // file watch is on.
  static bool Trusted(const internal::UserWatches& watched, const Entry& entry) {
    return entry.loaded_seq > watched.since && watched.file_ino != 0 &&
           watched.file_ino == entry.ino && watched.file_dev == entry.dev;
  }

  // Reads the user's file as a new Preference does, and keeps the result
  // when its freshness can be proven.
  // Sets `*kept` to whether it did.
  std::shared_ptr<const Entry> Load(unsigned int uid, ThreadQueue* queue, bool* kept = nullptr) {
    const std::string path = Preference::FilePath(uid);
    const int caller_errno = errno;
    // The watch goes in before the file is read, so that no change between
    // the read and the watch can be missed.
    bool keep = queue != nullptr && EnsureWatched(queue, uid, internal::DirectoryOf(path)) &&
                WatchFile(queue, uid, path);

    auto entry = std::make_shared<Entry>();
    entry->path = path;
    entry->loaded_seq = ++seq_;
    entry->account_checked = CoarseNow();
    entry->last_used = entry->account_checked.load();
    // The one load, with the path this miss looked up: kept only when the
    // file it read is the one this thread's watch is on. A file the load
    // created was not read, so the next read loads it again and keeps it.
    Preference::ReadOutcome read;
    entry->prefs.reset(new Preference(uid, path, &read));
    entry->dev = read.device;
    entry->ino = read.inode;
    keep = keep && read.cleanly && Trusted(*queue->watches.Find(uid), *entry);
    try {
      entry->all_data = entry->prefs->GetAllData();
    } catch (const Json::LogicError& error) {
      entry->all_data_failed = true;
      entry->all_data_error = error.what();
    }
    errno = caller_errno;
    if (keep) Keep(uid, entry);
    if (kept != nullptr) *kept = keep;
    return entry;
  }

  // The cache's one line for each way it falls back to reading the file,
  // naming the line of the caller, which found the condition.
  void SayOnce(std::atomic<bool>* said, int cause, const char* condition, const std::string& reason,
               int line = __builtin_LINE()) {
    if (said->exchange(true)) return;
    ::orvex::internal::LogFailure(cause, __FILE__, line, "PreferenceCache", condition, reason);
  }

  // This thread's queue for this cache, made on its first read. Null when the
  // kernel gives no instance: the thread then reads the file on every call.
  ThreadQueue* ThisThreadQueue() {
    thread_local std::vector<std::pair<std::uint64_t, std::shared_ptr<ThreadQueue>>> queues;
    for (const auto& [id, queue] : queues) {
      if (id == id_) return queue->usable() ? queue.get() : nullptr;
    }
    // Queues of caches destroyed since go first.
    queues.erase(std::remove_if(queues.begin(), queues.end(),
                                [](const auto& item) { return item.second->closed.load(); }),
                 queues.end());
    auto queue = std::make_shared<ThreadQueue>(&seq_);
    if (!queue->queue.ok()) {
      SayOnce(&said_instance_, queue->queue.error(), "!queue->queue.ok()",
              "No inotify instance (fs.inotify.max_user_instances): preferences are read "
              "from the file on every call");
    } else if (!queue->watches.WatchPolicy()) {
      SayOnce(&said_policy_, queue->watches.policy_error(), "!queue->watches.WatchPolicy()",
              "Policy not watched: preferences are read from the file on every call: " +
                  internal::PolicyPath());
    }
    {
      LockMutex lock(queues_mutex_);
      queues_.erase(std::remove_if(queues_.begin(), queues_.end(),
                                   [](const auto& weak) { return weak.expired(); }),
                    queues_.end());
      queues_.push_back(queue);
    }
    queues.emplace_back(id_, queue);
    return queue->usable() ? queue.get() : nullptr;
  }

  const std::uint64_t id_ = next_cache_id++;
  const std::size_t shard_count_;
  const std::size_t shard_capacity_;
  std::array<Shard, kShards> shards_;
  // Orders watches, loads and changes seen, across all threads.
  std::atomic<std::uint64_t> seq_{0};
  // How many times a caller invalidated a user: each time, every thread's
  // recent entries are taken as gone.
  std::atomic<std::uint64_t> invalidations_{0};
  Mutex queues_mutex_;
  std::vector<std::weak_ptr<ThreadQueue>> queues_ ORVEX_GUARDED_BY(queues_mutex_);
  std::atomic<bool> said_remote_{false};
  std::atomic<bool> said_watch_{false};
  std::atomic<bool> said_instance_{false};
  std::atomic<bool> said_policy_{false};
};

PreferenceCache::PreferenceCache(std::size_t capacity)
    : impl_(std::make_unique<Impl>(std::max<std::size_t>(1, capacity))) {}

PreferenceCache::~PreferenceCache() = default;

template <typename T>
T PreferenceCache::Get(unsigned int uid, const std::string& key) {
  return impl_->Acquire(uid).prefs->Get<T>(key);
}

template int PreferenceCache::Get<int>(unsigned int uid, const std::string& key);
template bool PreferenceCache::Get<bool>(unsigned int uid, const std::string& key);

Json::Value PreferenceCache::GetAllData(unsigned int uid) {
  const Entry& entry = impl_->Acquire(uid);
  // Each caller gets its own exception, as from its own Preference.
  if (entry.all_data_failed) throw Json::LogicError(entry.all_data_error);
  return entry.all_data;
}

void PreferenceCache::Invalidate(unsigned int uid) { impl_->Invalidate(uid); }

std::size_t PreferenceCache::size() const { return impl_->size(); }

}  // namespace pref
}  // namespace orvex
