// Users' preference files that no inotify watch can hear of, because their
// changes may come from another machine (a network or FUSE file system):
// each is looked at by its status, and a look that finds it otherwise than
// the last one did says that the user changed.
//
// Not thread-safe: the owner serialises every call. Keeps errno.

#ifndef ORVEX_PREF_FILE_POLL_H_
#define ORVEX_PREF_FILE_POLL_H_

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvex {
namespace pref {
namespace internal {

// What one fstatat shows of a file, without following a link at its name.
struct FileStatus {
  int error = 0;  // fstatat's errno (ENOENT: no file); 0 when `st` holds its status
  struct stat st = {};

  static FileStatus Of(const std::string& path);
  // Whether `other` shows the same inode with the same owner, mode, size and
  // times: the same file, unchanged.
  bool Same(const FileStatus& other) const;
};

class FilePoll {
 public:
  // Looks at `uid`'s file `path` from now on, and takes what it shows as
  // seen; a user already looked at by that path keeps what was seen.
  void Add(unsigned int uid, const std::string& path);
  // No longer looks at `uid`; a user not looked at is ignored.
  void Remove(unsigned int uid);
  // Whether `uid`'s file is looked at; by `path`.
  bool Has(unsigned int uid) const { return files_.count(uid) != 0; }
  bool Has(unsigned int uid, const std::string& path) const;

  // Goes on with the look at every file, one fstatat each, that an earlier
  // call left under way, or else begins one, until each file was looked at
  // once or `deadline` passed (one file at least); appends to `changed` each
  // user whose file shows otherwise than the last look saw it. True when the
  // look is done. A user added while a look is under way is looked at by
  // the next one, one removed meanwhile not at all.
  bool Look(std::vector<unsigned int>* changed, std::chrono::steady_clock::time_point deadline);
  // Whether a look is under way.
  bool looking() const { return next_ < round_.size(); }

  std::vector<unsigned int> Users() const;
  std::size_t size() const { return files_.size(); }

 private:
  struct Polled {
    std::string path;
    FileStatus seen;
  };
  std::unordered_map<unsigned int, Polled> files_;
  std::vector<unsigned int> round_;  // the users of the look under way
  std::size_t next_ = 0;             // of round_, the next to look at
};

}  // namespace internal
}  // namespace pref
}  // namespace orvex

#endif  // ORVEX_PREF_FILE_POLL_H_
