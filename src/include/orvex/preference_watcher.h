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
// Watching N users takes 2N watches of the kernel's per-user limit
// fs.inotify.max_user_watches (shared by every program of the process's real
// user id), and one inotify instance of max_user_instances. Watching 10,000
// users needs a limit of at least 20,000 plus what the user's other programs
// hold; kernels since 5.11 size it from memory (tens of thousands and more),
// older ones default to 8,192.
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
  // no inotify instance (max_user_instances reached, or no descriptor left).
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
  // ReadChanges is dropped. Unwatching a user not watched does nothing.
  void Unwatch(unsigned int uid);

  // A descriptor that polls readable while changes may be pending. It may
  // also wake for an event that turns out to be no change of a watched file
  // (a temporary file of a writer); ReadChanges then returns nothing.
  int fd() const;

  // The users whose file changed since the last call, each once, in
  // ascending order. Never blocks. When the kernel's event queue overflowed,
  // every watched user is reported, so that no change is ever missed. A
  // user's directory that was removed or moved is watched again by its path
  // when it is there again; meanwhile the user is reported once more when it
  // comes back.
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
