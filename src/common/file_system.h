// Which file systems this kernel alone changes: those whose every change and
// every lock goes through its VFS, so that inotify hears of each change and an
// flock of a directory excludes every writer. On any other (NFS, CephFS,
// FUSE, SMB) another machine may change a file, or hold a lock, unseen.

#ifndef ORVEX_COMMON_FILE_SYSTEM_H_
#define ORVEX_COMMON_FILE_SYSTEM_H_

#include <sys/types.h>

#include <chrono>

struct statfs;

namespace orvex {
namespace internal {

// Whether the file system statfs describes as `about` is one of those. A kind
// not known to be local is taken as shared with other machines.
bool ChangesAreLocal(const struct statfs& about);

// How long an answer of ChangesAreLocalOn stands: after an unmount another
// file system may come to have the same device number.
inline constexpr std::chrono::seconds kFileSystemRecheck{1};

// ChangesAreLocal of the file system of device `device` (an st_dev), asked
// by fstatfs of `fd`, an open file on it, or when `fd` is -1 by statfs of
// the directory that holds `path`, a file on it (so that a symlink at the
// name leads nowhere), once per device for the whole process and again once
// the answer is kFileSystemRecheck old. False with errno set when the file
// system could not be asked, which is not remembered; errno is kept
// otherwise. May be called from any thread.
bool ChangesAreLocalOn(dev_t device, int fd, const char* path = nullptr);

// The same at `now`, a time of the steady clock, so that tests can tell when
// an answer is asked for again without waiting for it.
bool ChangesAreLocalOn(dev_t device, int fd, const char* path,
                       std::chrono::steady_clock::time_point now);

// Drops every answer ChangesAreLocalOn keeps, so that the next one asks the
// file system: for tests that change what the file system answers.
void ForgetFileSystems();

}  // namespace internal
}  // namespace orvex

#endif  // ORVEX_COMMON_FILE_SYSTEM_H_
