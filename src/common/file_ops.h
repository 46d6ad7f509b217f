// The system calls through which the library touches the disk and the
// system's user database (the JSON file layer, the policy's read and its
// trust test, the account enumeration), as a table of plain function
// pointers. Production code uses the real calls; tests swap entries to fail
// the Nth call with a chosen errno, or to record the order of writes, syncs
// and renames. The table is read on every call and written only by tests
// before they start threads.

#ifndef ORVEX_COMMON_FILE_OPS_H_
#define ORVEX_COMMON_FILE_OPS_H_

#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>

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
};

// The calls in use. Tests may assign entries; RealFileOps() restores them.
FileOps& CurrentFileOps();
const FileOps& RealFileOps();

}  // namespace internal
}  // namespace orvex

#endif  // ORVEX_COMMON_FILE_OPS_H_
