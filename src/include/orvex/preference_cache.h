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
// policy in force when it began (<orvex/policy.h>).
//
// How it stays fresh: the cache keeps one inotify instance, with a watch on
// the directory of every user it keeps and one on the file's inode (which
// hears of a write through any name of it, a rename over it, a new link).
// Each thread that reads asks its own epoll instance, registered on that one
// inotify instance, whether anything is queued: a hit is that one
// non-blocking system call and a lookup. A change queues its event before the
// writer's system call returns, so a read that begins afterwards finds it
// queued, or already applied by the thread that drained it, and reloads that
// user. The administrator's policy file is watched the same way, and a change
// of it drops every entry. Where the directory that would be watched for the
// policy (its own, or while that is missing the nearest one above) is one
// that users other than root may write (a sticky /tmp, say), nothing is
// watched there, since their names would wake every reader: the policy's
// path is looked at every kAccountRecheck instead, by one reading thread,
// and a change of the policy there is in force within kAccountRecheck.
//
// A change of the account itself (renamed, removed, another directory), and
// of its directory's mode or owner while the file is there (which decides
// whether the platform still gives the directory), is seen within
// kAccountRecheck: a user's entry older than that looks the account up again
// before it answers. The directory's own events are not heard then, so that
// nothing a user does to it costs the other users anything.
//
// What it takes of the kernel, for any number of threads: one inotify
// instance of fs.inotify.max_user_instances; at most 2 watches per cached
// user (and per user of the last 64 it read but no longer keeps), plus 1 for
// the policy, and never more than Options::watch_share of
// fs.inotify.max_user_watches (both limits are counted per real user id,
// across every program of that user); and one epoll instance, a descriptor,
// per thread that has read through the cache, until the thread exits or the
// cache goes.
//
// What one user does in her own directory costs the others nothing: while
// her file is there, writes, creations, renames and mode changes of other
// entries, or of the directory itself, queue no event at all. Events of her
// own file that come faster than kFloodEvents a second (or, while the file is
// missing, of any entry) move her to reading from the file for kFloodPause,
// with one line in the log naming her directory; other users keep their
// entries. A drain reads at most about kDrainEvents events: a read that finds more
// queued answers from the file.
//
// A condition of one user that lasts (a directory that the platform or the
// store refuses, a file that cannot be read, a directory that floods) is
// logged by the cache once each time it begins, not once per read: one line
// naming the account's uid, its directory or its file, then none until the
// condition has ended (a clean read of the user) and begins again; a flood
// that begins within a minute of the last one's end writes none. An error
// 802 for such a user is answered from memory, without the line that a new
// Preference writes with it, until an event of the user's directory or
// kAccountRecheck says to ask again; the lookup or the Preference made then
// writes its own line as always. So 1,000 reads of a user whose directory
// stays group-writable write the cache's line and one line per
// kAccountRecheck they take, on any number of threads: threads that find a
// user missing at once share one load of her, and one thread asks again at
// each recheck while the others answer from memory.
//
// Where freshness cannot be proven, the cache says so once in the log and
// answers that user by reading the file on every call: never stale, only
// slower. That is so when the kernel refuses a watch or an instance, when
// the watch share is spent, on a file system whose changes may come from
// elsewhere (NFS, FUSE, CIFS and other network or user space file systems),
// for a flooding user, and for a file that cannot be read.
//
// What inotify cannot see: a write through a shared mapping of the file
// (mmap with MAP_SHARED) raises no event. So each entry's file is also
// checked by its identity (inode, size, modification and change times) with
// the account, every kAccountRecheck: the kernel moves the file's times at
// the first write through a mapping to a page not written since it was last
// written back, and the cache then answers the new document within
// kAccountRecheck. A further write to a page already so written moves no
// time until the kernel writes the page back (vm.dirty_expire_centisecs,
// 30 s by default) and the page is written again: until then the cache may
// answer what the file held at the check. Writes through a mapping are the
// file owner's own doing to her own file; that is the one way an entry can
// be stale.
//
// Thread-safe: any number of threads may call any member at once. The cache
// must outlive every call on it; destroying it closes its inotify instance
// and the epoll instance of every thread that read through it.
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
    // How many users the cache keeps; when it is full, the user read least
    // recently gives way. At least one.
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
