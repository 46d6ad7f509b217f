// Change notification for users' preference files, for an event loop.
//
//   orvex::pref::PreferenceWatcher watcher;
//   watcher.Watch(uid);
//   pollfd ready = {watcher.fd(), POLLIN, 0};
//   while (poll(&ready, 1, -1) > 0) {
//     for (unsigned int changed : watcher.ReadChanges()) Reload(changed);
//   }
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
// Watching N users takes 2N + 1 watches of the kernel's per-user limit
// fs.inotify.max_user_watches (shared by every program of the process's real
// user id; the one is the policy's), and one inotify instance of
// max_user_instances. Watching 10,000 users needs a limit of at least 20,001
// plus what the user's other programs hold; kernels since 5.11 size it from
// memory (tens of thousands and more), older ones default to 8,192.
//
// Not thread-safe: one thread, or callers that serialise every call, use a
// watcher. Separate watchers are independent.

#ifndef ORVEX_PREFERENCE_WATCHER_H_
#define ORVEX_PREFERENCE_WATCHER_H_

#include <memory>
#include <vector>

#include "orvex/export.h"

namespace orvex {
namespace pref {

class ORVEX_EXPORT PreferenceWatcher {
 public:
  // Throws Error 1110 (kPreferenceWatchFailed), logged, when the kernel gives
  // no inotify instance (max_user_instances reached, or no descriptor left),
  // or no watch for the policy ("watch limit reached" when max_user_watches
  // is reached).
  PreferenceWatcher();
  ~PreferenceWatcher();

  PreferenceWatcher(const PreferenceWatcher&) = delete;
  PreferenceWatcher& operator=(const PreferenceWatcher&) = delete;

  // Starts reporting the changes of user `uid`'s file; watching a user twice
  // is watching once. Throws Error 801 or 802 like the Preference constructor
  // (which also makes a missing directory), and Error 1110, logged, when the
  // kernel refuses the watch: "watch limit reached" when max_user_watches is
  // reached, else with errno's text.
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
  // kAccountRecheck; ReadChanges then returns nothing.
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
