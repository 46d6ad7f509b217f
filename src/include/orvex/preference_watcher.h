// Change notification for users' preference files, for an event loop.
//
//   orvex::pref::PreferenceWatcher watcher;
//   watcher.Watch(uid);
//   pollfd ready = {watcher.fd(), POLLIN, 0};
//   while (poll(&ready, 1, -1) > 0) {
//     for (unsigned int changed : watcher.ReadChanges()) Reload(changed);
//   }
//
// A change of a watched user's file (a Save or Update in any process, an edit
// in place, the file removed, replaced, linked elsewhere or its mode changed)
// is reported by user id; a change of the administrator's policy
// (<orvex/policy.h>) reports every watched user, also for a policy installed
// later in a directory made later. Nothing a user plants in her directory (a
// symlink, a FIFO) is opened, followed or read, and what she does there costs
// the others nothing: a flooding user is watched apart (logged once) and
// still has every change reported, some of them (her directory's mode or
// owner, the file's making) at the next ReadChanges rather than at once.
// Writes through a shared mapping of the file raise no event, and are not
// reported. Where the policy's directory is one that others than root may
// write, it is looked at, not watched: a change there is reported within
// PreferenceCache::kAccountRecheck.
//
// A user whose directory is on a file system whose changes may come from
// another machine (NFS, CephFS, FUSE, or one whose kind cannot be asked),
// which inotify never hears of, takes no watch: her file's status is looked at once every
// Options::remote_poll_interval instead, fd() polling readable when a look is
// due, and each change of her file, by any machine, is reported once, by the
// first ReadChanges after the look that saw it; an unchanged file is never
// reported. What a network client's attribute cache keeps may delay that
// (docs/admin-guide.md, "Many servers").
//
// Cost: 2N + 1 watches of fs.inotify.max_user_watches for N users (a limit
// per real user id, shared by all its programs; 10,000 users need 20,001 plus
// what those hold, and kernels before 5.11 default to 8,192), and one inotify
// instance of max_user_instances. How the watches are set and a flood is
// kept apart: preference_watcher.cc. M users on such file systems cost M
// fstatat calls a remote_poll_interval, made by the ReadChanges that the
// look falls to (over a network, M of its round trips: watch the users of
// this server, not a whole farm's), a few hundred bytes each and one timer
// descriptor; no watch. A call looks for about 10 ms at most: a longer look
// goes on in the calls after it, fd() polling readable at once for each,
// and the next one is due an interval after it ends.
//
// Not thread-safe: one thread, or callers that serialise every call, use a
// watcher. Separate watchers are independent.

#ifndef ORVEX_PREFERENCE_WATCHER_H_
#define ORVEX_PREFERENCE_WATCHER_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "orvex/export.h"

namespace orvex {
namespace pref {

class ORVEX_EXPORT PreferenceWatcher {
 public:
  // How often the file of a user whose changes may come from another machine
  // is looked at, by default.
  static constexpr std::chrono::milliseconds kRemotePollInterval{1000};

  struct Options {
    // How often the file of a user on a network or FUSE file system is
    // looked at; a change there is reported within it. A value below 1 ms
    // counts as 1 ms.
    std::chrono::milliseconds remote_poll_interval = kRemotePollInterval;
  };

  // Throws Error 1110 (kPreferenceWatchFailed), logged, when the kernel gives
  // no inotify instance (max_user_instances reached, or no descriptor left),
  // or no watch for the policy ("watch limit reached" when max_user_watches
  // is reached).
  PreferenceWatcher();
  explicit PreferenceWatcher(const Options& options);
  ~PreferenceWatcher();

  PreferenceWatcher(const PreferenceWatcher&) = delete;
  PreferenceWatcher& operator=(const PreferenceWatcher&) = delete;

  // Starts reporting the changes of user `uid`'s file; watching a user twice
  // is watching once. Throws Error 801 or 802 like the Preference constructor
  // (which also makes a missing directory), and Error 1110, logged, when the
  // kernel refuses the watch: "watch limit reached" when max_user_watches is
  // reached, else with errno's text; or, for a user whose file is looked at,
  // refuses the timer of the looks.
  void Watch(unsigned int uid);

  // Stops reporting user `uid`; a change already read but not yet returned by
  // ReadChanges is dropped, and what was remembered of her (a directory
  // watched apart, a condition logged) is forgotten. Unwatching a user not
  // watched does nothing.
  void Unwatch(unsigned int uid);

  // A descriptor that polls readable while changes may be pending (an epoll
  // instance: poll it, never read it). It may also wake for an event that
  // turns out to be no change of a watched file (a temporary file of a
  // writer), and, while the policy is looked at rather than watched, once per
  // kAccountRecheck, and while users' files are looked at, once per
  // remote_poll_interval; ReadChanges then returns nothing.
  int fd() const;

  // The users whose file changed since the last call, each once, in
  // ascending order; every watched user when the policy in force may have
  // changed (the file written, replaced, made or removed, or a directory on
  // its path made, moved or removed), a policy whose directory appeared after
  // the watch began included. A Save or Update by any process is reported by
  // exactly one call of a loop that calls whenever fd() is readable: its
  // events all tell of one change, however they fall into the calls.
  //
  // Never blocks, and reads only the events queued as it begins (at most the
  // kernel's queue, fs.inotify.max_queued_events, 16,384 by default), so that
  // writers that keep adding events cannot keep it reading; what they add
  // meanwhile is left for the next call, and fd() polls readable. Besides the
  // queue its cost is bounded by the users that changed (a few watch calls
  // each) and those watched apart (two or three lstat calls and up to three
  // watch calls each). When the kernel's queue overflowed, every watched
  // user is reported, so that no change is ever missed; a user flooding her
  // own directory or file can make that happen only before she is moved
  // apart (a call or two as the flood begins).
  //
  // A user's directory that was removed or moved is watched again by the path
  // it had when it is there again; meanwhile the user is reported once more
  // when it comes back. Each lasting condition of one user is logged once as
  // it begins, naming her directory or file, and again only after it ended
  // and began anew: her directory gone and not there again yet, her file's
  // watch refused at the watch limit (its directory's watch then hears of its
  // writes), her directory or her file watched apart (once each for as long
  // as she is watched). Should the policy's watch be lost and the kernel refuse it
  // again, that is logged once, and every user is reported once it is set
  // again.
  std::vector<unsigned int> ReadChanges();

  // How many users are watched.
  std::size_t size() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pref
}  // namespace orvex

#endif  // ORVEX_PREFERENCE_WATCHER_H_
