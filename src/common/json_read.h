// The file layer's one read of a JSON file, for the library's modules that
// need to know which file they read: ReadJsonFile and Directory::Read are
// this read without the identity. Beside it the one write for modules whose
// files are read with a limit of their own: a writer must never make a file
// that its reader refuses.

#ifndef ORVEX_COMMON_JSON_READ_H_
#define ORVEX_COMMON_JSON_READ_H_

#include <json/value.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "orvex/json_file.h"

namespace orvex {
namespace internal {

// Which version of a file: what stat says of it that changes with every
// change of the file (a write, a replacement, a new owner or mode), so that
// a reader can tell whether the file it read is still the file at the name
// without reading it again.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;  // 0: no file
  off_t size = 0;
  uid_t owner = 0;
  mode_t mode = 0;
  long long mtime_ns = 0;
  long long ctime_ns = 0;

  static FileIdentity Of(const struct stat& st);
  bool operator==(const FileIdentity& other) const;
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// Reads the JSON document in the file `name` of the directory `dirfd`
// (AT_FDCWD: `name` is a path) by the rules of ReadJsonFile, with `limit` in
// place of kMaxJsonFileSize (REQUIRES: limit <= kMaxJsonFileSize). When a
// file was opened, `*opened` (if given) holds what fstat said of it, whatever
// the result; otherwise it is left as it was. `*error` as for ReadJsonFile.
JsonFileStatus ReadJsonAt(int dirfd, const std::string& name, Json::Value* value,
                          std::string* error, struct stat* opened, off_t limit);

// Why a write for a reader with `limit` (REQUIRES: limit <= kMaxJsonFileSize)
// refuses `value`: a string or member name that is not UTF-8, a number that
// is not finite, nesting past kMaxJsonDepth, or a text past `limit`, said
// with the limit ("the document's text is 17052 bytes, past the limit of
// 16384 bytes"); the empty string when it writes it. errno is kept.
std::string WriteRefusal(const Json::Value& value, off_t limit);

// A Directory opened as its public constructor opens it, and what fstat said
// of it when it was trusted for an owner: a writer under its lock takes the
// directory's device from it rather than ask again.
class OpenedDirectory {
 public:
  // Directory(path, owner), and `*opened` filled when owner is given and
  // the directory was trusted; left as it was otherwise.
  static Directory Open(const std::string& path, const uid_t* owner, struct stat* opened) {
    return Directory(path, owner, opened);
  }
};

// What a writer already knows when it writes, so that the write does not
// ask again.
struct KnownBeforeWrite {
  // What fstat said of the file that the writer opened at the name under
  // the directory's lock (the file it read), or null. It stands for the
  // name only when it is the directory's own file, a regular file with a
  // single link; for anything else the name is looked at again. The owner
  // and mode a new document keeps are then those of the file read: one
  // put at the name since is replaced as it would have been replaced had
  // it come after the write.
  const struct stat* at_name = nullptr;
  // Whether the directory's descriptor was never read (Directory's own
  // open, written once), so that the sweep starts there without seeking.
  bool unread = false;
};

// Directory::Write for a reader with `limit`: what WriteRefusal refuses is
// refused before anything is made, false with errno EINVAL (EFBIG for the
// text past the limit).
bool WriteJsonIn(const Directory& directory, const std::string& name, const Json::Value& value,
                 const FileOwner& owner, bool hand_over, off_t limit,
                 const KnownBeforeWrite& known = {});

// The moment `timeout` from now; a timeout past the clock's range is never.
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::milliseconds timeout);

// Takes the exclusive flock of `fd`, asking again with growing pauses until
// `deadline`. False with `*error` EWOULDBLOCK for a holder that kept it, or
// the errno of another failure. errno is not kept.
bool FlockBefore(int fd, std::chrono::steady_clock::time_point deadline, int* error);

// The name of the file whose lock stands for a directory's on file systems
// that other machines share.
constexpr char kMachineLockName[] = "Orvex.lock";

// A user's lock as every machine that shares her directory sees it. The
// flock of a directory (Directory::Lock) excludes this machine's writers
// only where the directory's file system is not local: NFS and FUSE lock no
// directory across machines. There the lock is also taken on the regular
// file kMachineLockName in the directory, made for it when missing (mode
// 0600, the directory's owner's), which NFS locks on its server as a whole
// file. On a local file system it takes nothing and makes nothing. Let go
// with the object. Used by one thread.
class MachineLock {
 public:
  MachineLock() = default;
  ~MachineLock();

  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

  // Takes it for `directory` (REQUIRES: ok()), held under its own lock,
  // waiting until `deadline`. False with `*error` as FlockBefore's, or EPERM
  // for something else than a regular file of one link at the name. Keeps
  // errno.
  // `opened` is what fstat said of the directory (OpenedDirectory): whether
  // its file system is local is asked once per device (ChangesAreLocalOn),
  // not for every lock.
  bool Take(const Directory& directory, const struct stat& opened,
            std::chrono::steady_clock::time_point deadline, int* error);

 private:
  int fd_ = -1;
};

}  // namespace internal
}  // namespace orvex

#endif  // ORVEX_COMMON_JSON_READ_H_
