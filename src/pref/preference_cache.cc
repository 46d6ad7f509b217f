#include "orvex/preference_cache.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/failure_check.h"
#include "orvex/preference.h"
#include "pref/change_events.h"
#include "pref/policy.h"
#include "pref/preference_access.h"

namespace orvex {
namespace pref {
namespace {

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

// The watches of one thread, on the directories of the users it has read.
// Only that thread uses it, but for the cache's destructor, which closes it
// when no call is running.
struct ThreadQueue {
  struct Watched {
    int watch;
    std::string directory;
    std::uint64_t watched_seq;  // taken after the watch was in place
    // The watch on the file's inode as this thread last loaded it, which
    // hears of a write or a new link through any name of it. An entry is
    // trusted only for that inode; 0 until the thread loads it again.
    int file_watch = -1;
    dev_t file_dev = 0;
    ino_t file_ino = 0;
  };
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
  // The watch on the administrator's policy, whose change changes every
  // user's effective values: on its directory, or while that is missing, on
  // the nearest directory above it. -1 when none could be set: the thread
  // then reads every user's file on every call.
  int policy_watch = -1;
  bool usable() const { return queue.ok() && policy_watch >= 0; }
  std::array<Recent, kRecentSlots> recent;
  std::shared_ptr<const Entry> held;  // what the thread's current call answers from
  std::unordered_map<unsigned int, Watched> users;
  std::unordered_map<int, std::vector<unsigned int>> users_of_watch;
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
    std::lock_guard<std::mutex> lock(queues_mutex_);
    for (const std::weak_ptr<ThreadQueue>& weak : queues_) {
      if (std::shared_ptr<ThreadQueue> queue = weak.lock()) {
        queue->closed = true;
        queue->queue.Close();
        queue->users.clear();
        queue->users_of_watch.clear();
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
    const auto watched = queue->users.find(uid);
    if (watched != queue->users.end()) {
      entry = Find(uid);
      if (entry != nullptr &&
          (entry->loaded_seq <= watched->second.watched_seq || !SameFile(watched->second, *entry) ||
           !AccountUnchanged(uid, *entry))) {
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
      std::shared_lock<std::shared_mutex> lock(shards_[i].mutex);
      total += shards_[i].entries;
    }
    return total;
  }

 private:
  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kRecentWatches = 64;
  static constexpr std::size_t kShardMinimum = 4;

  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<unsigned int, Slot> slots;
    std::size_t entries = 0;
    // The highest changed_seq of a slot dropped, which a new slot starts from,
    // so that dropping a slot never lets a load from before a change in.
    std::uint64_t floor_seq = 0;
  };

  Shard& ShardOf(unsigned int uid) { return shards_[uid % shard_count_]; }

  std::shared_ptr<const Entry> Find(unsigned int uid) {
    Shard& shard = ShardOf(uid);
    std::shared_ptr<const Entry> entry;
    {
      std::shared_lock<std::shared_mutex> lock(shard.mutex);
      const auto slot = shard.slots.find(uid);
      if (slot != shard.slots.end()) entry = slot->second.entry;
    }
    if (entry != nullptr) Touch(*entry);
    return entry;
  }

  bool IsKept(unsigned int uid) {
    Shard& shard = ShardOf(uid);
    std::shared_lock<std::shared_mutex> lock(shard.mutex);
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
    std::unique_lock<std::shared_mutex> lock(shard.mutex);
    Slot& slot = shard.slots.try_emplace(uid, Slot{nullptr, shard.floor_seq}).first->second;
    if (slot.entry != nullptr) --shard.entries;
    slot.entry = nullptr;
    slot.changed_seq = std::max(slot.changed_seq, seq);
  }

  void ForgetAll(std::uint64_t seq) {
    for (std::size_t i = 0; i < shard_count_; ++i) {
      std::unique_lock<std::shared_mutex> lock(shards_[i].mutex);
      shards_[i].slots.clear();
      shards_[i].entries = 0;
      shards_[i].floor_seq = std::max(shards_[i].floor_seq, seq);
    }
  }

  // Keeps `entry` unless a change of the user was seen after its load began;
  // a full shard first drops the user read least recently.
  void Keep(unsigned int uid, std::shared_ptr<const Entry> entry) {
    Shard& shard = ShardOf(uid);
    std::unique_lock<std::shared_mutex> lock(shard.mutex);
    const auto found = shard.slots.find(uid);
    const bool known = found != shard.slots.end();
    if (entry->loaded_seq <= (known ? found->second.changed_seq : shard.floor_seq)) return;
    if ((!known || found->second.entry == nullptr) && shard.entries >= shard_capacity_) {
      MakeRoom(&shard);  // may drop this user's empty slot; its change is older
    }
    Slot& slot = shard.slots.try_emplace(uid, Slot{nullptr, shard.floor_seq}).first->second;
    if (slot.entry == nullptr) ++shard.entries;
    slot.entry = std::move(entry);
  }

  void MakeRoom(Shard* shard) {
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
  // the entries it concerns go.
  void Drain(ThreadQueue* queue) {
    std::vector<int> lost;
    bool policy_changed = false;
    const bool complete = queue->queue.Drain([&](int watch, internal::WatchEvent event) {
      if (watch == queue->policy_watch) {
        policy_changed = true;
        return;
      }
      const auto users = queue->users_of_watch.find(watch);
      if (users == queue->users_of_watch.end()) return;
      const std::uint64_t seq = ++seq_;
      for (const unsigned int uid : users->second) {
        queue->ForgetRecent(uid);
        Forget(uid, seq);
        // Until this thread loads the user again, its file watch may be on
        // an inode that is no longer the file.
        const auto watched = queue->users.find(uid);
        if (watched != queue->users.end()) watched->second.file_ino = 0;
      }
      if (event == internal::WatchEvent::kWatchLost) lost.push_back(watch);
    });
    // The policy's watch follows the file: a directory made on the way to it
    // moves the watch down, and a lost one is set again. It is set before the
    // entries go, so that a change of the policy while they go is queued, and
    // drops whatever was loaded under the policy before it.
    if (policy_changed || !complete) WatchPolicy(queue);
    if (!complete || policy_changed) {
      for (ThreadQueue::Recent& recent : queue->recent) recent.entry = nullptr;
      ForgetAll(++seq_);
    }
    // A directory that went away, or moved and no longer names the user's,
    // is watched again by its path on the user's next read.
    for (const int watch : lost) {
      const auto users = queue->users_of_watch.find(watch);
      if (users == queue->users_of_watch.end()) continue;
      const std::vector<unsigned int> lost_users = users->second;
      for (const unsigned int uid : lost_users) {
        const auto watched = queue->users.find(uid);
        if (watched == queue->users.end()) continue;
        if (watched->second.file_watch == watch) {
          watched->second.file_watch = -1;  // a replaced file's inode went
        } else {
          DropFileWatch(queue, uid, &watched->second);
          queue->users.erase(watched);
        }
      }
      queue->users_of_watch.erase(watch);
      queue->queue.Unwatch(watch);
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
    const auto watched = queue->users.find(uid);
    if (watched != queue->users.end()) {
      if (watched->second.directory == directory) return true;
      DropWatch(queue, uid);  // the account's directory changed
    }
    if (!internal::ChangesAreLocal(directory)) {
      SayOnce(&said_remote_, 0, "!internal::ChangesAreLocal(directory)",
              "Preference directory on a file system whose changes may come from elsewhere: "
              "read from the file on every call: " +
                  directory);
      return false;
    }
    if (queue->users.size() >= 2 * shard_capacity_ * shard_count_ + kRecentWatches) {
      TrimWatches(queue);
    }
    const int watch = queue->queue.Watch(directory);
    if (watch < 0) {
      const int cause = errno;
      SayOnce(&said_watch_, cause, "queue->queue.Watch(directory) < 0",
              cause == ENOSPC ? "Watch limit reached (fs.inotify.max_user_watches): preferences "
                                "not watched are read from the file on every call"
                              : "Preference directory not watched: read from the file on every "
                                "call: " +
                                    directory);
      return false;
    }
    queue->users[uid] = {watch, directory, ++seq_};
    std::vector<unsigned int>& users = queue->users_of_watch[watch];
    if (std::find(users.begin(), users.end(), uid) == users.end()) users.push_back(uid);
    return true;
  }

  // A thread that has read many more users than the cache keeps lets go of
  // the watches of those no longer kept, so that its watches stay bounded by
  // the capacity rather than by every user it ever read.
  void TrimWatches(ThreadQueue* queue) {
    std::vector<unsigned int> unkept;
    for (const auto& [uid, watched] : queue->users) {
      if (!IsKept(uid)) unkept.push_back(uid);
    }
    for (const unsigned int uid : unkept) DropWatch(queue, uid);
  }

  // Unmaps the user's file watch, and removes it from the kernel when no other
  // user of this thread shares it.
  void DropFileWatch(ThreadQueue* queue, unsigned int uid, ThreadQueue::Watched* watched) {
    const int watch = watched->file_watch;
    watched->file_watch = -1;
    watched->file_ino = 0;
    if (watch < 0) return;
    std::vector<unsigned int>& users = queue->users_of_watch[watch];
    users.erase(std::remove(users.begin(), users.end(), uid), users.end());
    if (users.empty()) {
      queue->users_of_watch.erase(watch);
      queue->queue.Unwatch(watch);
    }
  }

  // Watches the file at `path` from this thread, in place of the inode it
  // watched before, and notes which file that is. False when the kernel
  // refuses the watch; a missing file is no failure (its making is an event
  // of the directory), but no entry is trusted until it is there.
  bool WatchFile(ThreadQueue* queue, unsigned int uid, const std::string& path) {
    ThreadQueue::Watched& watched = queue->users.at(uid);
    const int watch = queue->queue.WatchFile(path);
    if (watch < 0 && errno != ENOENT) {
      const int cause = errno;
      SayOnce(&said_watch_, cause, "queue->queue.WatchFile(path) < 0",
              cause == ENOSPC
                  ? "Watch limit reached (fs.inotify.max_user_watches): preferences "
                    "not watched are read from the file on every call"
                  : "Preference file not watched: read from the file on every call: " + path);
      DropFileWatch(queue, uid, &watched);
      return false;
    }
    if (watch != watched.file_watch) DropFileWatch(queue, uid, &watched);
    watched.file_ino = 0;
    if (watch < 0) return true;
    watched.file_watch = watch;
    std::vector<unsigned int>& users = queue->users_of_watch[watch];
    if (std::find(users.begin(), users.end(), uid) == users.end()) users.push_back(uid);
    struct stat about;
    if (lstat(path.c_str(), &about) == 0) {
      watched.file_dev = about.st_dev;
      watched.file_ino = about.st_ino;
    }
    return true;
  }

  static bool SameFile(const ThreadQueue::Watched& watched, const Entry& entry) {
    return watched.file_ino != 0 && watched.file_ino == entry.ino && watched.file_dev == entry.dev;
  }

  void DropWatch(ThreadQueue* queue, unsigned int uid) {
    const auto watched = queue->users.find(uid);
    if (watched == queue->users.end()) return;
    DropFileWatch(queue, uid, &watched->second);
    const int watch = watched->second.watch;
    queue->users.erase(watched);
    queue->ForgetRecent(uid);
    std::vector<unsigned int>& users = queue->users_of_watch[watch];
    users.erase(std::remove(users.begin(), users.end(), uid), users.end());
    if (users.empty()) {
      queue->users_of_watch.erase(watch);
      queue->queue.Unwatch(watch);
    }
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
    entry->prefs = std::make_unique<Preference>(uid);
    // The file as it is after the load, which the constructor may have made;
    // kept only when it is the one this thread's watch is on.
    struct stat about;
    if (lstat(path.c_str(), &about) == 0) {
      entry->dev = about.st_dev;
      entry->ino = about.st_ino;
    }
    keep = keep && PreferenceAccess::Path(*entry->prefs) == path &&
           PreferenceAccess::LoadedCleanly(*entry->prefs) && SameFile(queue->users.at(uid), *entry);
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

  // The cache's one line for each way it falls back to reading the file.
  void SayOnce(std::atomic<bool>* said, int cause, const char* condition,
               const std::string& reason) {
    if (said->exchange(true)) return;
    ::orvex::internal::LogFailure(cause, __FILE__, __LINE__, "PreferenceCache", condition, reason);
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
    auto queue = std::make_shared<ThreadQueue>();
    if (!queue->queue.ok()) {
      SayOnce(&said_instance_, queue->queue.error(), "!queue->queue.ok()",
              "No inotify instance (fs.inotify.max_user_instances): preferences are read "
              "from the file on every call");
    } else {
      WatchPolicy(queue.get());
    }
    {
      std::lock_guard<std::mutex> lock(queues_mutex_);
      queues_.erase(std::remove_if(queues_.begin(), queues_.end(),
                                   [](const auto& weak) { return weak.expired(); }),
                    queues_.end());
      queues_.push_back(queue);
    }
    queues.emplace_back(id_, queue);
    return queue->usable() ? queue.get() : nullptr;
  }

  // Sets the thread's watch on the policy file: on its directory, or on the
  // nearest existing directory above, for the name that leads down to it.
  // A directory made between the failed watch below and the watch above is
  // found by looking again once the watch is in place.
  void WatchPolicy(ThreadQueue* queue) {
    const int caller_errno = errno;
    // The old watch stays until the new one is in place: no change of the
    // policy may fall between the two.
    const int old = queue->policy_watch;
    int found = -1;
    const std::string policy = internal::PolicyPath();
    std::string below = policy;
    for (int attempts = 0; attempts < 64 && found < 0;) {
      const std::size_t slash = below.rfind('/');
      const std::string directory = slash == std::string::npos ? "."
                                    : slash == 0               ? "/"
                                                               : below.substr(0, slash);
      const std::string name = slash == std::string::npos ? below : below.substr(slash + 1);
      const int watch = queue->queue.WatchFollowing(directory, name);
      if (watch < 0) {
        if ((errno != ENOENT && errno != ENOTDIR) || directory == below || directory == "/" ||
            directory == ".") {
          break;
        }
        below = directory;  // missing: watch the one above for its making
        continue;
      }
      struct stat about;
      if (below != policy && stat(below.c_str(), &about) == 0) {
        if (watch != old) queue->queue.Unwatch(watch);  // made meanwhile: start again
        below = policy;
        ++attempts;
        continue;
      }
      found = watch;
    }
    if (old >= 0 && old != found) queue->queue.Unwatch(old);
    queue->policy_watch = found;
    if (found < 0) {
      SayOnce(&said_policy_, errno, "queue->policy_watch < 0",
              "Policy not watched: preferences are read from the file on every call: " + policy);
    }
    errno = caller_errno;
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
  std::mutex queues_mutex_;
  std::vector<std::weak_ptr<ThreadQueue>> queues_;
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
