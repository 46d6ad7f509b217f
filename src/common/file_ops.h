// The system calls through which the library touches the disk, the kernel's
// change notices and the system's user database (the JSON file layer, the
// policy's read and its trust test, the account enumeration, the watch set),
// as a table of plain function pointers. Production code uses the real calls;
// tests swap entries to fail the Nth call with a chosen errno, or to record the
// order of writes, syncs and renames. The table is read on every call and
// written only by tests before they start threads.

#ifndef ORVEX_COMMON_FILE_OPS_H_
#define ORVEX_COMMON_FILE_OPS_H_

#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

struct epoll_event;
struct itimerspec;
struct statfs;

namespace orvex {
namespace internal {

struct FileOps {
  int (*openat)(int dirfd, const char* path, int flags, mode_t mode);
  int (*fstatat)(int dirfd, const char* path, struct stat* st, int flags);
  int (*fstat)(int fd, struct stat* st);
  ssize_t (*read)(int fd, void* buffer, size_t count);
  ssize_t (*write)(int fd, const void* buffer, size_t count);
  int (*fsync)(int fd);
  int (*fchown)(int fd, uid_t uid, gid_t gid);
  int (*fchmod)(int fd, mode_t mode);
  int (*linkat)(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags);
  int (*renameat)(int olddirfd, const char* oldpath, int newdirfd, const char* newpath);
  int (*unlinkat)(int dirfd, const char* path, int flags);
  int (*close)(int fd);
  int (*flock)(int fd, int operation);
  ssize_t (*getdents64)(int fd, void* buffer, size_t size);
  ssize_t (*readlinkat)(int dirfd, const char* path, char* buffer, size_t size);
  char* (*getcwd)(char* buffer, size_t size);
  int (*getpwnam_r)(const char* name, struct passwd* entry, char* buffer, size_t size,
                    struct passwd** found);
  // The watch set's: its inotify instance and watches, the epoll instances
  // that ask the instance whether anything is queued, the timer of a policy
  // that is looked at rather than watched, the eventfd that wakes the call
  // after a look left unfinished, and the file system's kind. It reads the
  // queue with read, and looks at paths with fstatat.
  int (*inotify_init1)(int flags);
  int (*inotify_add_watch)(int fd, const char* path, uint32_t mask);
  int (*inotify_rm_watch)(int fd, int watch);
  int (*epoll_create1)(int flags);
  int (*epoll_ctl)(int epoll_fd, int operation, int fd, struct epoll_event* event);
  int (*epoll_wait)(int epoll_fd, struct epoll_event* events, int most, int timeout);
  int (*timerfd_create)(int clock, int flags);
  int (*timerfd_settime)(int fd, int flags, const struct itimerspec* value,
                         struct itimerspec* old_value);
  int (*eventfd)(unsigned int initial, int flags);
  int (*statfs)(const char* path, struct statfs* about);
  // The user's lock: the kind of file system her directory is on.
  int (*fstatfs)(int fd, struct statfs* about);
};

// The calls in use. Tests may assign entries; RealFileOps() restores them.
FileOps& CurrentFileOps();
const FileOps& RealFileOps();

}  // namespace internal
}  // namespace orvex

#endif  // ORVEX_COMMON_FILE_OPS_H_
