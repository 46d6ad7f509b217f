// A daemon's view of many users' preferences, answered from memory and never
// stale.
//
//   orvex::pref::PreferenceCache cache;                  // one per process
//   if (cache.Get<bool>(uid, "enable_history")) { ... }  // on every search
//
// Every read gives what a Preference constructed at that moment would give,
// errors included (801, 802, 1107, 120), and the first read of a user creates
// and repairs the file as the constructor does. A read reflects every change
// to the file that completed before it began, whoever made it, under the
// policy in force when it began (<orvex/policy.h>). Seen within
// kAccountRecheck rather than at once: a change of the account, of its
// directory's mode or owner or of a directory above it (but for a rename or
// removal in a preference root that only root may write, seen at once), and a
// new policy in a directory that users other than root may write (a sticky
// /tmp). A write through a shared mapping of the file (MAP_SHARED) raises no
// event; it is the owner's own doing, and the one way an answer can be stale
// (usually within kAccountRecheck, at worst until the kernel writes the page
// back). Where freshness cannot be proven (the kernel's limits, a network or
// FUSE file system, a flooding user, an unreadable file) the cache logs it
// once and reads that user's file on every call: slower, never stale.
//
// Cost: one inotify instance; 1 watch per cached user (and per user of the
// last 64 it read but no longer keeps) whose directory is in a preference
// root that only root may write, plus 1 for that root, and 2 per user
// elsewhere; 1 for the policy; never more than Options::watch_share of
// fs.inotify.max_user_watches (both limits per real user id); and one epoll
// descriptor per reading thread until the thread exits or the cache goes.
// What one user does in her own directory costs the others nothing, and a
// lasting condition of one user is logged once as it begins, not per read.
// How all this is kept: preference_cache.cc and docs/library-guide.md.
//
// Thread-safe: any number of threads may call any member at once. The cache
// must outlive every call on it. In a child of a fork since the cache was
// made, its every read goes to the file (the inotify instance is the
// parent's too): slower, never stale.
//
// REQUIRES (every call): the calling thread does not hold sdk::SDKMutex().

#ifndef ORVEX_PREFERENCE_CACHE_H_
#define ORVEX_PREFERENCE_CACHE_H_

#include <json/value.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "orvex/export.h"
#include "orvex/mutex.h"
#include "orvex/thread_annotations.h"

namespace orvex {
namespace pref {

class PreferenceSnapshot;

class ORVEX_EXPORT PreferenceCache {
 public:
  // How many users a cache keeps by default.
  static constexpr std::size_t kDefaultCapacity = 4096;

  // How long an entry is trusted before the user's account is looked up
  // again, and how long a lasting error is answered from memory.
  static constexpr std::chrono::seconds kAccountRecheck{1};

  // Events of one user in a second beyond which her directory floods.
  static constexpr int kFloodEvents = 200;

  // How long a flooding user is read from the file before she is watched
  // again.
  static constexpr std::chrono::seconds kFloodPause{10};

  // The most events one drain reads.
  static constexpr std::size_t kDrainEvents = 1024;

  struct Options {
    // How many users the cache keeps. At least one. When it is full, a
    // user read again is kept in place of the one read least recently,
    // and one read once may be answered from her file and not kept.
    std::size_t capacity = kDefaultCapacity;
    // The share of fs.inotify.max_user_watches that the cache may take
    // (0.25: a quarter); users beyond it are read from the file.
    double watch_share = 0.25;
  };

  // A cache of up to `capacity` users (at least one), with the default
  // options otherwise.
  explicit PreferenceCache(std::size_t capacity = kDefaultCapacity);
  explicit PreferenceCache(const Options& options);
  ~PreferenceCache();

  PreferenceCache(const PreferenceCache&) = delete;
  PreferenceCache& operator=(const PreferenceCache&) = delete;

  // What a Preference(uid) constructed now would answer, as one immutable
  // value: its file's freshness is checked once (a hit costs what a Get
  // costs), and then any number of reads through the snapshot make no system
  // call and give fields that the file held together. Throws what the
  // constructor would (801, 802); 1107 and 120 come from the snapshot's Get.
  std::shared_ptr<const PreferenceSnapshot> Snapshot(unsigned int uid)
      ORVEX_EXCLUDES(sdk::SDKMutex());

  // Snapshot(uid)->Get<T>(key), for T = int or bool.
  template <typename T>
  T Get(unsigned int uid, const std::string& key) ORVEX_EXCLUDES(sdk::SDKMutex());

  // Preference(uid).GetAllData(): a copy of Snapshot(uid)->GetAllData().
  // Throws Json::LogicError for a document that is no object, as GetAllData.
  Json::Value GetAllData(unsigned int uid) ORVEX_EXCLUDES(sdk::SDKMutex());

  // Forgets user `uid`: the next read loads the file again. Never needed for
  // freshness; it lets a caller drop a user it is done with. A user who is
  // not cached costs nothing, and leaves nothing behind.
  void Invalidate(unsigned int uid);

  // How many users are cached now.
  std::size_t size() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pref
}  // namespace orvex

#endif  // ORVEX_PREFERENCE_CACHE_H_
