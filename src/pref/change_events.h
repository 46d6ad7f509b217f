// The inotify queue behind the preference cache and the watcher: watches on
// users' preference directories, and the events among them that can change
// what a preference file reads as.

#ifndef ORVEX_PREF_CHANGE_EVENTS_H_
#define ORVEX_PREF_CHANGE_EVENTS_H_

#include <cstdint>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "pref/file_location.h"

namespace orvex {
namespace pref {
namespace internal {

// What Drain found about a watch.
enum class WatchEvent {
  kFileChanged,  // the file was written, replaced, removed, made or its mode changed
  kWatchLost,    // the directory itself was removed or moved: the watch is
                 // gone or no longer names the user's directory
};

// One inotify instance, non-blocking and closed on exec. Owned by one thread
// at a time.
class ChangeQueue {
 public:
  ChangeQueue();
  ~ChangeQueue();

  ChangeQueue(const ChangeQueue&) = delete;
  ChangeQueue& operator=(const ChangeQueue&) = delete;

  // Whether the kernel gave an instance; error() is its errno otherwise.
  bool ok() const { return fd_ >= 0; }
  int error() const { return error_; }
  int fd() const { return fd_; }

  // Watches the directory `directory` for changes of the entry `name`,
  // without following a link at its last component, and refusing anything
  // but a directory. Returns the watch descriptor, or -1 with errno set
  // (ENOSPC: the watch limit is reached). The same directory watched twice
  // gives the same descriptor, and the last name.
  int Watch(const std::string& directory, const std::string& name = kPreferenceFileName);

  // Watches the file `path` itself, its inode, without following a link at
  // its name: every event of it is a change (a write or a new link through
  // any of its names, a change of mode). Returns the watch, or -1 with errno.
  int WatchFile(const std::string& path);

  // Watches the administrator's directory `directory` (a link to it is
  // followed: it is root's, not a user's) for changes of the entry `name`.
  int WatchFollowing(const std::string& directory, const std::string& name);

  // Removes a watch; one the kernel already dropped is ignored.
  void Unwatch(int watch);

  // Reads every queued event without blocking and calls `on_event` with the
  // watch and what happened to it, for the events that concern the watch's
  // name or the watched object itself (the directory's mode, the file); others (a writer's
  // temporary files) are skipped. Returns false when the kernel's queue overflowed: events were
  // lost, so every watch must be taken as changed. In the common case of an
  // empty queue this is one read() that fails with EAGAIN.
  template <typename OnEvent>
  bool Drain(OnEvent&& on_event) {
    return Drain(&on_event, [](void* callable, int watch, WatchEvent event) {
      (*static_cast<std::remove_reference_t<OnEvent>*>(callable))(watch, event);
    });
  }

  // Closes the instance; its watches go with it.
  void Close();

 private:
  // The work of Drain, called through a plain function pointer: the read on
  // every cache hit allocates nothing.
  bool Drain(void* callable, void (*on_event)(void* callable, int watch, WatchEvent event));
  bool NamesWatched(int watch, const char* name) const;

  int fd_ = -1;
  int error_ = 0;
  std::unordered_map<int, std::string> names_;  // watch descriptor to its entry's name
};

// Whether every change of files in `directory` is made through this kernel,
// so that inotify reports it: false for network and user-space file systems,
// whose files can change elsewhere, and when the directory cannot be asked.
bool ChangesAreLocal(const std::string& directory);

}  // namespace internal
}  // namespace pref
}  // namespace orvex

#endif  // ORVEX_PREF_CHANGE_EVENTS_H_
