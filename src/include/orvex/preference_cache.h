// A daemon's view of many users' preferences, answered from memory and never
// stale.
//
//   orvex::pref::PreferenceCache cache;                  // one per process
//   if (cache.Get<bool>(uid, "enable_history")) { ... }  // on every search
//
// Every read gives what a Preference constructed at that moment would give,
// errors included: Error 801 for no account, 802 for no preference directory,
// 1107 for a key outside the schema, 120 for a document that is no object.
// The first read of a user creates and repairs the file as the constructor
// does. A read reflects every change to the file that completed before the
// read began, whoever made it: a Save or Update in any process, or the owner
// rewriting the file in place; and it answers under the administrator's
// policy in force when it began (<orvex/policy.h>): each reading thread also
// watches the policy file's directory, and a change there drops every entry.
//
// How it stays fresh: each thread that reads keeps its own inotify instance
// with a watch on the directory of every user it has read and one on the
// file's inode (which hears of a link made elsewhere and a write through it),
// and drains it with one non-blocking read() before it answers. A change
// queues an event before the writer's system call returns, so a read that
// begins afterwards sees it and reloads that user. Threads never share the
// descriptor they drain, which is what lets readers on many cores run side by
// side.
//
// A change of the account itself (renamed, removed, another directory) is
// seen within kAccountRecheck: a user's entry older than that looks the
// account up again before it answers.
//
// Each thread that reads takes one descriptor and one inotify instance of
// fs.inotify.max_user_instances (128 on many systems, counted per real user
// id across all its programs), for as long as the thread or the cache lives;
// each user it has read takes two watches of max_user_watches, and the
// policy's directory one. A daemon with a
// large pool of threads should read through a few of them.
//
// Where freshness cannot be proven, the cache says so once in the log and
// answers that user by reading the file on every call: never stale, only
// slower. That is so when the kernel refuses a watch or an instance (the
// limits fs.inotify.max_user_watches and max_user_instances are per real user
// id, shared with every other program of that user), on a file system whose
// changes may come from elsewhere (NFS, FUSE, CIFS and other network or user
// space file systems).
//
// Thread-safe: any number of threads may call any member at once. The cache
// must outlive every call on it; destroying it closes the inotify instances
// of every thread that read through it.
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

class ORVEX_EXPORT PreferenceCache {
 public:
  // How many users a cache keeps by default.
  static constexpr std::size_t kDefaultCapacity = 4096;

  // How long an entry is trusted before the user's account is looked up again.
  static constexpr std::chrono::seconds kAccountRecheck{1};

  // A cache of up to `capacity` users (at least one); when it is full, the
  // user read least recently gives way.
  explicit PreferenceCache(std::size_t capacity = kDefaultCapacity);
  ~PreferenceCache();

  PreferenceCache(const PreferenceCache&) = delete;
  PreferenceCache& operator=(const PreferenceCache&) = delete;

  // Preference(uid).Get<T>(key), for T = int or bool, from memory when the
  // cached document is still the file's.
  template <typename T>
  T Get(unsigned int uid, const std::string& key) ORVEX_EXCLUDES(sdk::SDKMutex());

  // Preference(uid).GetAllData(): the document with the defaults filled in.
  // Throws Json::LogicError for a document that is no object, as GetAllData.
  Json::Value GetAllData(unsigned int uid) ORVEX_EXCLUDES(sdk::SDKMutex());

  // Forgets user `uid`: the next read loads the file again. Never needed for
  // freshness; it lets a caller drop a user it is done with.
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
