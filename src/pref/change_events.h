// What tells the preference cache and the watcher that a user's preference
// file, or the administrator's policy, may read otherwise now: an inotify
// instance (ChangeQueue), and the watches on it with what their events mean
// (WatchSet).
//
// The two are apart on purpose. A ChangeQueue is the kernel's object: its
// descriptor, the watches it holds, the events queued on it. A WatchSet is
// the bookkeeping over one such instance: which user each watch serves, which
// directory of a user was lost, where the policy's watch sits. The set
// neither owns the instance nor decides who drains it: its owner does (a
// thread that keeps an instance of its own, or the one thread of many that
// finds a shared instance readable), and serialises every call on the set.

#ifndef ORVEX_PREF_CHANGE_EVENTS_H_
#define ORVEX_PREF_CHANGE_EVENTS_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace orvex {
namespace pref {
namespace internal {

// One event as the kernel queued it.
struct ChangeEvent {
  int watch;           // the watch descriptor
  std::uint32_t mask;  // IN_* bits
  const char* name;    // the entry of a watched directory, "" for the watched object itself
};

// A descriptor, closed with the object.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void Close();

 private:
  int fd_;
};

// One inotify instance, non-blocking and closed on exec.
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

  // inotify_add_watch: the watch descriptor, or -1 with errno set (ENOSPC:
  // the watch limit is reached). The same inode watched twice gives the same
  // descriptor, with the last mask.
  int Add(const std::string& path, std::uint32_t mask);

  // Removes a watch; one the kernel already dropped is ignored. Keeps errno.
  void Remove(int watch);

  // Reads the queued events without blocking and calls `on_event` with
  // each. Returns false when the kernel's queue overflowed, or could not be
  // read: events were lost. With nothing queued this is one read() that fails with EAGAIN.
  // With `limit`, it stops once it has read that many bytes (one read's
  // buffer more at most), however fast writers add events: what a user
  // floods the queue with costs one drain a bounded time, and the rest stays
  // queued, fd() readable. `*emptied`, when given, says whether the queue
  // was read until empty.
  template <typename OnEvent>
  bool Drain(OnEvent&& on_event, std::size_t limit = SIZE_MAX, bool* emptied = nullptr) {
    return Drain(
        &on_event,
        [](void* callable, const ChangeEvent& event) {
          (*static_cast<std::remove_reference_t<OnEvent>*>(callable))(event);
        },
        limit, emptied);
  }

  // How many bytes of events are queued now (FIONREAD); 0 when none, or
  // when the kernel does not say.
  std::size_t Queued() const;

  // Closes the instance; its watches go with it.
  void Close();

 private:
  // The work of Drain, through a plain function pointer: a drain that finds
  // nothing allocates nothing.
  bool Drain(void* callable, void (*on_event)(void* callable, const ChangeEvent& event),
             std::size_t limit, bool* emptied);

  int fd_ = -1;
  int error_ = 0;
};

// The watches of one user.
struct UserWatches {
  std::string directory;     // the user's preference directory, as the account gives it
  int directory_watch = -1;  // on the directory, for the file's name; -1 while it is lost
  int file_watch = -1;       // on the file's inode; -1 when none (no file, or refused)
  dev_t file_dev = 0;        // the inode file_watch is on, seen just after it was set;
  ino_t file_ino = 0;        // 0 when not known, or when an event may have changed it
  // The file's watch is set and no event of the user has been read since: the
  // file at the name is the inode it is on, or an event saying otherwise is
  // still queued. A change of the name after the watch was set raises one of
  // the inode's (its link count as IN_ATTRIB, IN_MOVE_SELF, IN_DELETE_SELF).
  bool file_unchanged = false;
  bool directory_narrow = false;  // the directory's watch hears only of itself going
  bool directory_wide = false;    // the directory's watch hears of every entry (as Watch sets it)
  // directory_watch is the watch of the directory's parent, shared with
  // every user whose directory is in it, which hears of the directory's name
  // there alone (kFileNameWhileMissing).
  bool directory_by_parent = false;
  // The owner's clock when both watches last became what they are: a read of
  // the file that began later missed no change of it.
  std::uint64_t since = 0;
};

// Users' directory and file watches, and the policy's, on one ChangeQueue.
//
// Per user: a watch on the preference directory, matched by the file's name,
// without following a link and refusing anything but a directory; and one on
// the file's inode, which hears of a write or a new link through any name of
// it. A directory that is removed or moved is lost: its watch goes, and the
// file's watch with it (the file may be nobody's now); the user stays in the
// set until the owner watches it again by its path, or forgets it. An owner
// of kFileNameWhileMissing may have the directory heard by its parent's
// watch instead (see there); the parent's own going loses every directory in
// it.
//
// The policy: a watch on the policy file's directory or, while that is
// missing, on the nearest existing directory above it, for the name that
// leads down; a directory made on the way moves the watch down, and a change
// of the file itself is a change of every user. Where that directory is one
// that others than root (and this process's user) may write (a sticky
// /tmp, say), whatever they do there would queue events that every reader
// finds: nothing is watched there, and the owner looks at the policy's path
// instead (LookAtPolicy) as often as it promises to notice a change.
//
// Not thread-safe: the owner serialises every call. Keeps errno, but where a
// member says it sets it.
class WatchSet {
 public:
  // Told what a drain found.
  class Listener {
   public:
    // `uid`'s file may read otherwise: written, replaced, removed, made, its
    // mode or its directory's changed, or the directory lost.
    virtual void UserChanged(unsigned int uid) = 0;
    // Every user may read otherwise: the policy in force may have changed
    // (the policy's watch has followed it already), or the kernel lost events.
    virtual void AllChanged() = 0;
    // An event of `uid`'s directory about another entry than the file (a
    // writer's temporary files, say): no change, but counted by an owner that
    // bounds what one user's directory may cost it.
    virtual void OtherEntry(unsigned int uid) { static_cast<void>(uid); }

   protected:
    ~Listener() = default;
  };

  // How a user's directory is watched.
  enum class Directory {
    // For every entry: the file's name, and the directory's own mode.
    kEveryEntry,
    // For the file's name only while the file has no watch of its own (the
    // inode's watch hears of its writes, of a rename over it, of a new link);
    // otherwise only for the directory going away. Nothing else done in the
    // directory (writes, creations, mode changes of other entries, or of the
    // directory itself) queues an event then. For an owner that drops what
    // it knows of a user at the file's events and calls WatchFile again
    // before it trusts the user's file. Watch sets the directory's watch as
    // it stays once WatchFile finds the file, and WatchFile does not look
    // at the inode it watched (file_ino stays 0; file_unchanged says what
    // such an owner needs). While the file is watched, the directory's going
    // is heard by one watch of its parent, shared by every user whose
    // directory is in it and hearing of names removed and moved there alone,
    // where nobody but root (and this process's user) may change names
    // there: a user whose file is there costs one watch, set once. A parent
    // that others may write costs each of its users a watch of her directory
    // as well.
    kFileNameWhileMissing,
  };

  // A set over `queue`, which must outlive it. `clock`, when given, is the
  // owner's sequence: the set takes a number from it (++) each time a user's
  // watches change, for UserWatches::since.
  explicit WatchSet(ChangeQueue* queue, std::atomic<std::uint64_t>* clock = nullptr,
                    Directory directory = Directory::kEveryEntry);

  WatchSet(const WatchSet&) = delete;
  WatchSet& operator=(const WatchSet&) = delete;

  // Sets the policy's watch (again), walking up from the file's directory to
  // the nearest one that exists. The old watch stays until the new one is in
  // place, so that no change falls between the two. False, errno set and
  // kept in policy_error(), when no watch could be set.
  bool WatchPolicy();
  // Whether a change of the policy will be noticed: heard by its watch, or
  // seen by the owner's next look.
  bool policy_watched() const { return policy_watch_ >= 0 || policy_polled_; }
  int policy_error() const { return policy_error_; }

  // Whether the policy is looked at rather than watched.
  bool policy_polled() const { return policy_polled_; }

  // For an owner whose policy is looked at, each time a look is due: walks
  // to the policy again (WatchPolicy), and compares what lstat shows at its
  // path (inode, owner, mode, size, times) with the last walk's look. True
  // when the policy may read otherwise now, or is neither watched nor looked
  // at any longer: every user may read otherwise.
  bool LookAtPolicy();

  // Watches user `uid`'s directory `directory`: nothing to do when it is
  // watched already; a lost directory, or another one, is watched anew (its
  // file's watch goes until WatchFile). False, errno set, when the kernel
  // refuses: a user who was in the set stays in it, lost. REQUIRES: the
  // owner calls WatchFile before it trusts the user's file.
  bool Watch(unsigned int uid, const std::string& directory);

  // Whether `uid`'s directory `directory` is watched and not lost.
  bool Watching(unsigned int uid, const std::string& directory) const;

  // Moves the watch on `uid`'s file to the inode at the file's name, and
  // notes which inode that is. A missing file is no failure (its making is an
  // event of the directory), and leaves no file watch. False, errno set, when
  // the kernel refuses; the file then has no watch. `quiet`: the watch
  // leaves out a writer's close, as WatchNarrowly has it. REQUIRES: the
  // user's directory is watched.
  bool WatchFile(unsigned int uid, bool quiet = false);

  // For an owner that reads every event (the watcher), after Watch, and
  // instead of WatchFile: narrows what the kernel queues for `uid` to what a
  // change of the file needs, so that other entries of the directory cost
  // nothing. The file's watch leaves out a writer's close (its writes raised their
  // own events; a Save closes the file only after its rename). The
  // directory's watch hears, while the file is watched, of the directory
  // itself alone (its mode, its removal or move), since the file's watch
  // sees every change made through the name (a rename over it or an unlink
  // as the link count, a move as IN_MOVE_SELF); while not, of names made,
  // removed and moved too. With `apart`, the directory's watch hears of its
  // removal or move and nothing else: its mode and the file's making are
  // then the owner's to look at. The directory is widened before the file is
  // watched again, so that no making of the file falls between the two.
  // False, errno set, when the kernel refuses (the directory's watch is then
  // set back as Watch set it, hearing of the file's writes through its name,
  // if the kernel allows that: UserWatches::directory_wide says) or the
  // directory's path no longer leads to the watched inode (its watch then
  // reports it lost).
  // REQUIRES: the user's directory is watched.
  bool WatchNarrowly(unsigned int uid, bool apart);

  // For an owner whose user's own file raises too many events to queue them
  // all, on every read of the queue: her file's watch is set one-shot, so
  // that it queues one event (and its end, IN_IGNORED) at most until the
  // owner sets it again, and her directory's watch hears of its removal or
  // move alone; while the file is missing, the directory's watch is one-shot
  // instead, for its names and itself. A watch that is found ended without
  // its end read (lost with an overflow) is set anew, as is the directory's
  // when its path leads elsewhere. False, errno set, when the kernel refuses
  // or when the directory was watched anew (ESTALE): what happened to it
  // meanwhile is unknown. REQUIRES: the user's directory is watched.
  bool WatchFileOnce(unsigned int uid);

  // Drops `uid`'s watches and the user; a user not in the set is ignored.
  void Forget(unsigned int uid);

  // The watches of `uid`, or null when the user is not in the set.
  const UserWatches* Find(unsigned int uid) const;

  // Every user in the set; those whose directory is lost.
  std::vector<unsigned int> Users() const;
  std::vector<unsigned int> LostUsers() const;
  std::size_t size() const { return users_.size(); }
  // The kernel watches the set holds, the policy's included.
  std::size_t watch_count() const { return marks_.size(); }

  // Reads what the queue holds, updates the watches by it, and tells
  // `listener`: each user whose file may have changed, then AllChanged once
  // when the policy may have changed or events were lost. Returns false when
  // events were lost. Reads at most about `limit` bytes of events (see
  // ChangeQueue::Drain); `*emptied`, when given, says whether it read all.
  bool Drain(Listener* listener, std::size_t limit = SIZE_MAX, bool* emptied = nullptr);

  // Forgets every watch without asking the kernel: for a queue already
  // closed, which took them all.
  void Clear();

 private:
  // A parent of users' directories, watched for their names (or refused).
  struct Parent {
    std::string path;       // as users' directories name it: its key in parents_
    int watch = -1;         // -1: it cannot serve (others may write it, or it is watched otherwise)
    std::size_t users = 0;  // whose directory it serves
  };

  // The users and the policy one kernel watch serves: the same directory or
  // file may be several users'.
  struct Mark {
    std::vector<unsigned int> users;
    bool file = false;         // on a file's inode, rather than on a directory
    bool policy = false;       // on the policy's path
    Parent* parent = nullptr;  // the shared watch of users' directories' parent
  };

  void Apply(const ChangeEvent& event, Listener* listener);
  bool StillAtItsName(int watch, const Mark& mark) const;
  void Map(int watch, unsigned int uid, bool file);
  void Unmap(int watch, unsigned int uid);
  void UnmapFile(unsigned int uid, UserWatches* user);
  void Release(unsigned int uid, UserWatches* user);
  void LetGoOfPolicy(int watch);
  bool SetDirectoryWatch(unsigned int uid, UserWatches* user, bool narrow);
  int ParentWatch(const std::string& directory);
  void MapToParent(UserWatches* user, int watch);
  bool RefuseParent(int watch);
  void ForgetParent(Parent* parent);
  void UnmapFromParent(UserWatches* user);
  void ApplyToParent(const ChangeEvent& event, Listener* listener);
  bool IsParentWatch(int watch) const;
  bool IsParentPath(const std::string& directory) const;
  bool WatchFileWith(unsigned int uid, std::uint32_t mask);
  std::uint64_t Tick();

  ChangeQueue* const queue_;
  std::atomic<std::uint64_t>* const clock_;
  const Directory directory_;
  std::unordered_map<unsigned int, UserWatches> users_;
  std::unordered_map<int, Mark> marks_;
  // By the parent's path as users' directories name it.
  std::unordered_map<std::string, Parent> parents_;
  Parent* last_parent_ = nullptr;  // the one ParentWatch found last
  // During a drain that met an event of a parent: the users each parent's
  // watch serves, by the parent's watch and the hash of their directory's
  // name there. Made once for the drain, so that a miss pays nothing for it.
  std::unordered_multimap<std::size_t, unsigned int> parents_children_;
  bool parents_children_made_ = false;
  int policy_watch_ = -1;
  std::string policy_name_;  // the entry under the policy's watch that leads to the file
  int policy_error_ = 0;
  bool policy_moved_ = false;  // during a drain: an event of the policy's watch
  bool policy_polled_ = false;

  // What lstat showed at the policy's path at the last walk.
  struct PolicyLook {
    int error = 0;  // lstat's errno; 0 when it showed `st`
    struct stat st = {};
    bool racy = false;  // changed too recently for the next look to tell
    static PolicyLook Of(const std::string& path);
    bool operator==(const PolicyLook& other) const;
  };
  PolicyLook policy_look_;
};

// Whether every change of files in `directory` is made through this kernel,
// so that inotify reports it: false for network and user-space file systems,
// whose files can change elsewhere, and when the directory cannot be asked
// (errno set then). `directory` may also name a file.
bool ChangesAreLocal(const std::string& directory);

}  // namespace internal
}  // namespace pref
}  // namespace orvex

#endif  // ORVEX_PREF_CHANGE_EVENTS_H_
