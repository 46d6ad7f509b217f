// Which part of a file's status tells a change, and why.
//
// A save replaces the file by a rename, so the name leads to another inode
// afterwards. The new inode is made while the old one is still linked, so a
// save never leaves at the name the inode number it found there: a look
// after a save sees another inode than the look before it, unless a second
// save took back the number the first one freed. An edit in place keeps the
// inode but moves the modification and change times, and usually the size;
// chmod and chown move the change time, the mode and the owner; a removal
// shows as ENOENT, and a file made later as a status where there was none.
// Device and inode are compared together, since inode numbers are unique
// only within a device.
//
// The times are the server's, and may be coarse. So what can go unseen is a
// change that leaves the size, and falls within the tick of the server's
// clock in which the change that the last look saw was made: an edit in
// place, or two saves of which the second took back the old inode. It is
// seen with the next change. A client's attribute cache may also answer a
// look with what it saw before (NFS keeps attributes for up to acregmax and
// names for up to acdirmax seconds unless mounted with a shorter actimeo):
// the change is then seen by the first look after the cache lets it go.

#include "pref/file_poll.h"

#include <fcntl.h>

#include <cerrno>

#include "common/file_ops.h"

namespace orvex {
namespace pref {
namespace internal {

using orvex::internal::CurrentFileOps;

FileStatus FileStatus::Of(const std::string& path) {
  const int caller_errno = errno;
  FileStatus status;
  if (CurrentFileOps().fstatat(AT_FDCWD, path.c_str(), &status.st, AT_SYMLINK_NOFOLLOW) != 0) {
    status.error = errno != 0 ? errno : EIO;
    status.st = {};
  }
  errno = caller_errno;
  return status;
}

bool FileStatus::Same(const FileStatus& other) const {
  const auto at = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  if (error != 0 || other.error != 0) return error == other.error;
  return st.st_dev == other.st.st_dev && st.st_ino == other.st.st_ino &&
         st.st_mode == other.st.st_mode && st.st_uid == other.st.st_uid &&
         st.st_gid == other.st.st_gid && st.st_size == other.st.st_size &&
         at(st.st_mtim, other.st.st_mtim) && at(st.st_ctim, other.st.st_ctim);
}

void FilePoll::Add(unsigned int uid, const std::string& path) {
  if (Has(uid, path)) return;
  files_[uid] = Polled{path, FileStatus::Of(path)};
}

void FilePoll::Remove(unsigned int uid) {
  files_.erase(uid);
  if (files_.empty()) round_.clear();  // nobody is left to look at
}

bool FilePoll::Has(unsigned int uid, const std::string& path) const {
  const auto found = files_.find(uid);
  return found != files_.end() && found->second.path == path;
}

bool FilePoll::Look(std::vector<unsigned int>* changed,
                    std::chrono::steady_clock::time_point deadline) {
  if (!looking()) {
    round_ = Users();
    next_ = 0;
  }
  while (next_ < round_.size()) {
    const unsigned int uid = round_[next_++];
    const auto found = files_.find(uid);
    if (found != files_.end()) {
      Polled& polled = found->second;
      const FileStatus now = FileStatus::Of(polled.path);
      if (!now.Same(polled.seen)) {
        polled.seen = now;
        changed->push_back(uid);
      }
    }
    if (looking() && std::chrono::steady_clock::now() >= deadline) return false;
  }
  round_.clear();
  return true;
}

std::vector<unsigned int> FilePoll::Users() const {
  std::vector<unsigned int> users;
  users.reserve(files_.size());
  for (const auto& [uid, polled] : files_) users.push_back(uid);
  return users;
}

}  // namespace internal
}  // namespace pref
}  // namespace orvex
