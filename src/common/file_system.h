// Which file systems this kernel alone changes: those whose every change and
// every lock goes through its VFS, so that inotify hears of each change and an
// flock of a directory excludes every writer. On any other (NFS, CephFS,
// FUSE, SMB) another machine may change a file, or hold a lock, unseen.

#ifndef ORVEX_COMMON_FILE_SYSTEM_H_
#define ORVEX_COMMON_FILE_SYSTEM_H_

struct statfs;

namespace orvex {
namespace internal {

// Whether the file system statfs describes as `about` is one of those. A kind
// not known to be local is taken as shared with other machines.
bool ChangesAreLocal(const struct statfs& about);

}  // namespace internal
}  // namespace orvex

#endif  // ORVEX_COMMON_FILE_SYSTEM_H_
