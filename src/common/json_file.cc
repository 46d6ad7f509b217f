// How WriteJsonFile replaces a file, for a maintainer (the header gives what
// a caller may rely on). An unnamed file is made in the same directory
// (O_TMPFILE), all bytes are written and synced, it is linked under a fresh
// temporary name, renamed over the name, and the directory is synced. The
// owner is handed over by the descriptor before the file has a name.
//
// A temporary name exists only between the link and the rename, and the
// writer holds an flock on its file all that time. A writer killed in that
// window leaves one temporary, which the next write into the directory
// removes (it can take the dead writer's lock); temporaries that a live
// writer holds are never touched. Where the file system has no O_TMPFILE the
// write falls back to a named temporary made with O_EXCL; such a temporary,
// and those of older writers, are removed once a minute old.

#include "orvex/json_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <json/reader.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "common/file_ops.h"
#include "common/file_system.h"
#include "common/json_read.h"
#include "common/json_syntax.h"

namespace orvex {
namespace internal {
namespace {

const FileOps kRealFileOps = {
    [](int dirfd, const char* path, int flags, mode_t mode) {
      return ::openat(dirfd, path, flags, mode);
    },
    ::fstatat,
    ::fstat,
    ::read,
    ::write,
    ::fsync,
    ::fchown,
    ::fchmod,
    ::linkat,
    ::renameat,
    ::unlinkat,
    ::close,
    ::flock,
    ::getdents64,
    ::readlinkat,
    ::getcwd,
    ::getpwnam_r,
    ::inotify_init1,
    ::inotify_add_watch,
    ::inotify_rm_watch,
    ::epoll_create1,
    ::epoll_ctl,
    ::epoll_wait,
    ::timerfd_create,
    ::timerfd_settime,
    ::eventfd,
    ::statfs,
    ::fstatfs,
};

FileOps current_file_ops = kRealFileOps;

}  // namespace

FileOps& CurrentFileOps() { return current_file_ops; }
const FileOps& RealFileOps() { return kRealFileOps; }

}  // namespace internal

namespace {

using internal::CurrentFileOps;

// A temporary left behind by a writer that died between naming it and renaming
// it is this old at least; a live writer keeps that window to microseconds.
constexpr time_t kStaleTemporarySeconds = 60;

// How many reads of 8 KiB (some 200 names each) a sweep makes at most.
constexpr int kSweepReads = 4;

// Owns one file descriptor; closing keeps errno, so that a failure's cause
// survives the clean-up.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) {
      const int saved = errno;
      CurrentFileOps().close(fd_);
      errno = saved;
    }
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Takes `fd` over; the descriptor held before must have been closed.
  void Adopt(int fd) { fd_ = fd; }
  // Hands the descriptor to the caller, who closes it.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes now, keeping errno like the destructor. Callers close only what
  // they have synced, so that a failed close cannot lose a write.
  void Close() {
    const int saved = errno;
    CurrentFileOps().close(fd_);
    fd_ = -1;
    errno = saved;
  }

 private:
  int fd_;
};

// The directory and the last component of `path`: "a/b/Orvex" gives "a/b" and
// "Orvex"; a path without a separator names a file of the working directory.
struct SplitPath {
  std::string directory;
  std::string name;
};

SplitPath Split(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The JSON library's reader, which builds documents from texts that
// IsJsonText has accepted: what is JSON is decided there, not here.
Json::CharReader& Reader() {
  thread_local std::unique_ptr<Json::CharReader> reader([] {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // Standard JSON allows any value at the root and repeated keys (the last
    // one wins); strict mode refuses them. The byte order mark is gone
    // before the text gets here.
    builder.settings_["strictRoot"] = false;
    builder.settings_["rejectDupKeys"] = false;
    builder.settings_["skipBom"] = false;
    // The library counts the scalar inside the deepest container as a level
    // of its own; the nesting limit is the check's.
    builder.settings_["stackLimit"] = kMaxJsonDepth + 1;
    return builder.newCharReader();
  }());
  return *reader;
}

JsonFileStatus StatusForOpenError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:  // a directory of the path is none
      return JsonFileStatus::kMissing;
    case ELOOP:  // O_NOFOLLOW met a symlink
    case EISDIR:
    case ENXIO:  // a socket, or a device without a driver
      return JsonFileStatus::kNotRegular;
    default:
      return JsonFileStatus::kReadError;
  }
}

// Reads the regular file `fd`, which fstat said holds `expected` bytes,
// whole, and no more than `limit`. The buffer has room for one byte more, so that a read that comes
// back short with all the expected bytes is the end of the file, and a file
// that grew past the limit meanwhile is caught.
JsonFileStatus ReadAll(int fd, off_t expected, off_t limit, std::string* bytes) {
  bytes->resize(static_cast<size_t>(expected) + 1);
  size_t used = 0;
  for (;;) {
    if (used == bytes->size()) {
      if (bytes->size() > static_cast<size_t>(limit)) return JsonFileStatus::kTooLarge;
      bytes->resize(std::min(bytes->size() * 2, static_cast<size_t>(limit) + 1));
    }
    const size_t wanted = bytes->size() - used;
    const ssize_t n = CurrentFileOps().read(fd, &(*bytes)[used], wanted);
    if (n < 0) {
      if (errno == EINTR) continue;
      return JsonFileStatus::kReadError;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < wanted && used >= static_cast<size_t>(expected)) break;
  }
  bytes->resize(used);
  return used > static_cast<size_t>(limit) ? JsonFileStatus::kTooLarge : JsonFileStatus::kLoaded;
}

// Reads `fd` to its end, or until it gave one byte more than the limit,
// which is all it takes to know the input is too large.
JsonFileStatus ReadToEnd(int fd, std::string* bytes) {
  constexpr size_t kLimit = static_cast<size_t>(kMaxJsonFileSize);
  bytes->resize(4096);
  size_t used = 0;
  for (;;) {
    if (used == bytes->size()) {
      if (used > kLimit) return JsonFileStatus::kTooLarge;
      bytes->resize(std::min(bytes->size() * 2, kLimit + 1));
    }
    const ssize_t n = CurrentFileOps().read(fd, &(*bytes)[used], bytes->size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return JsonFileStatus::kReadError;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  bytes->resize(used);
  return JsonFileStatus::kLoaded;
}

std::string TooLargeText(off_t limit = kMaxJsonFileSize) {
  return "byte " + std::to_string(limit + 1) + " is past the limit of " + std::to_string(limit) +
         " bytes";
}

// The line that says why a read gave `status`, errno kept.
std::string StatusText(JsonFileStatus status, off_t limit = kMaxJsonFileSize) {
  const int saved = errno;
  std::string text;
  switch (status) {
    case JsonFileStatus::kLoaded:
      break;
    case JsonFileStatus::kMissing:
      text = "no such file";
      break;
    case JsonFileStatus::kNotRegular:
      text = "not a regular file with a single link";
      break;
    case JsonFileStatus::kTooLarge:
      text = TooLargeText(limit);
      break;
    case JsonFileStatus::kNotJson:
      text = "not a JSON document";
      break;
    case JsonFileStatus::kReadError:
      text = std::strerror(saved);
      break;
  }
  errno = saved;
  return text;
}

// The text a write puts in a file that is read with `limit`: the document's
// text and a newline, when a read would give `value` back. Otherwise false,
// before anything is written, with errno EINVAL for a value that no text
// carries back and EFBIG for a text past the limit, and `*fault` (when
// given) saying which, with the limit.
bool FileText(const Json::Value& value, off_t limit, std::string* text, std::string* fault) {
  if (!internal::RenderJsonText(value, text, fault)) {
    errno = EINVAL;
    return false;
  }
  text->push_back('\n');
  if (text->size() > static_cast<size_t>(limit)) {
    if (fault != nullptr) {
      *fault = "the document's text is " + std::to_string(text->size()) +
               " bytes, past the limit of " + std::to_string(limit) + " bytes";
    }
    errno = EFBIG;
    return false;
  }
  return true;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = CurrentFileOps().write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Bumped in the child of every fork, so that parent and child draw new
// secrets and do not repeat each other's names.
std::atomic<unsigned> fork_generation{1};

// 64 bits no other user can predict: a per-thread secret from the kernel,
// drawn once (and again after a fork), mixed with a counter.
uint64_t UnguessableBits() {
  static const bool fork_handler_registered = [] {
    pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); });
    return true;
  }();
  (void)fork_handler_registered;
  struct State {
    uint64_t secret = 0;
    uint64_t counter = 0;
    unsigned generation = 0;
  };
  thread_local State state;
  const unsigned generation = fork_generation.load(std::memory_order_relaxed);
  if (state.generation != generation) {
    state.generation = generation;
    if (getrandom(&state.secret, sizeof(state.secret), GRND_NONBLOCK) !=
        static_cast<ssize_t>(sizeof(state.secret))) {
      // Without entropy, O_EXCL still keeps the name safe; it only has to differ.
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      state.secret = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32);
    }
    state.secret ^= reinterpret_cast<uintptr_t>(&state);  // one stream per thread
  }
  // splitmix64 of secret + counter: consecutive names share no visible pattern.
  uint64_t z = state.secret + 0x9e3779b97f4a7c15ULL * ++state.counter;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The two kinds of temporary of `name`, both ".<name>." and 16 hex digits
// (unguessable, so that a user cannot plant anything at one beforehand) and a
// suffix the sweep tells them apart by:
//   ".new": an unnamed file linked under this name only while its writer
//           holds an flock on it, so a temporary whose lock can be taken
//           belongs to a dead writer;
//   ".tmp": a named temporary, made where O_TMPFILE is missing (and by older
//           writers, which took no lock); it has a name before its writer can
//           lock it, so only its age says that the writer is gone.
constexpr char kLinkedSuffix[] = ".new";
constexpr char kNamedSuffix[] = ".tmp";
constexpr size_t kSuffixLength = 4;

std::string TemporaryName(const std::string& name, const char* suffix) {
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(UnguessableBits()));
  return "." + name + "." + hex + suffix;
}

// The suffix of `entry` when it is a temporary of `name`, else nullptr.
const char* TemporarySuffix(const std::string& name, const char* entry) {
  const size_t length = std::strlen(entry);
  const size_t expected = 1 + name.size() + 1 + 16 + kSuffixLength;
  if (length != expected || entry[0] != '.' ||
      std::memcmp(entry + 1, name.data(), name.size()) != 0 || entry[1 + name.size()] != '.') {
    return nullptr;
  }
  const char* hex = entry + 1 + name.size() + 1;
  for (int i = 0; i < 16; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(hex[i])) || std::isupper(hex[i])) return nullptr;
  }
  const char* suffix = entry + expected - kSuffixLength;
  if (std::memcmp(suffix, kLinkedSuffix, kSuffixLength) == 0) return kLinkedSuffix;
  if (std::memcmp(suffix, kNamedSuffix, kSuffixLength) == 0) return kNamedSuffix;
  return nullptr;
}

// Whether no live writer holds the temporary `entry`: a shared lock of it can
// be taken, which a writer's exclusive one refuses (shared, because where
// locks are emulated, as on NFS, an exclusive one needs the file open for
// writing). It is opened without following a symlink and without blocking;
// whatever else than a regular file a user planted under such a name is not
// a writer's, and is removed all the same.
bool NoWriterHolds(int dirfd, const char* entry) {
  const int fd = CurrentFileOps().openat(
      dirfd, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) return errno == ELOOP || errno == ENXIO || errno == EISDIR;
  const bool unheld = CurrentFileOps().flock(fd, LOCK_SH | LOCK_NB) == 0;
  CurrentFileOps().close(fd);  // and with it the lock just taken
  return unheld;
}

// Removes the temporaries of `name` that no live writer holds, reading the
// directory `dirfd` by the descriptor the write uses anyway. A user's
// directory holds a handful of entries: one read of it, when it comes back
// with room to spare, was the whole directory. A directory that its user
// filled with names is read no further than kSweepReads reads, so that it
// costs a write a small constant however large it is.
// `unread`: the descriptor was never read, and is at the directory's start.
void SweepTemporaries(int dirfd, const std::string& name, bool unread) {
  const int saved = errno;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  alignas(struct dirent64) char buffer[8192];
  // A Directory that writes again reads its directory from the start again.
  if (!unread && lseek(dirfd, 0, SEEK_SET) != 0) {
    errno = saved;
    return;
  }
  for (int reads = 0; reads < kSweepReads; ++reads) {
    const ssize_t length = CurrentFileOps().getdents64(dirfd, buffer, sizeof(buffer));
    if (length <= 0) break;
    for (ssize_t offset = 0; offset < length;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      const char* suffix = TemporarySuffix(name, entry->d_name);
      if (suffix == nullptr) continue;
      if (suffix == kNamedSuffix) {
        struct stat st;
        if (CurrentFileOps().fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            now.tv_sec - st.st_ctim.tv_sec < kStaleTemporarySeconds) {
          continue;
        }
      }
      if (NoWriterHolds(dirfd, entry->d_name)) {
        CurrentFileOps().unlinkat(dirfd, entry->d_name, 0);
      }
    }
    // An entry takes at most offsetof(d_name) + NAME_MAX + 1 bytes, padded.
    if (static_cast<size_t>(length) + sizeof(struct dirent64) + 8 <= sizeof(buffer)) break;
  }
  errno = saved;
}

// A new file in the directory under a fresh, unguessable name, made with
// O_EXCL and O_NOFOLLOW so that nothing planted there is ever opened.
int CreateNamedTemporary(int dirfd, const std::string& name, std::string* temporary) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    *temporary = TemporaryName(name, kNamedSuffix);
    const int fd =
        CurrentFileOps().openat(dirfd, temporary->c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Gives the unnamed file `fd` a fresh temporary name in `dirfd`. Linking a
// descriptor directly needs a privilege that an ordinary writer lacks (the
// kernel then answers ENOENT); its /proc path needs none.
bool LinkTemporary(int fd, int dirfd, const std::string& name, std::string* temporary) {
  char proc_path[32];
  std::snprintf(proc_path, sizeof(proc_path), "/proc/self/fd/%d", fd);
  for (int attempt = 0; attempt < 8; ++attempt) {
    *temporary = TemporaryName(name, kLinkedSuffix);
    if (CurrentFileOps().linkat(fd, "", dirfd, temporary->c_str(), AT_EMPTY_PATH) == 0) {
      return true;
    }
    if (errno == ENOENT && CurrentFileOps().linkat(AT_FDCWD, proc_path, dirfd, temporary->c_str(),
                                                   AT_SYMLINK_FOLLOW) == 0) {
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// What stands at the name a write replaces: `found` false when nothing does.
struct Replaced {
  bool found = false;
  struct stat st;
  // Only a regular file with a single link is the directory's own, whose
  // owner and mode a new document takes over: never a symlink, nor a file
  // that is also reachable elsewhere.
  bool own_file() const { return found && S_ISREG(st.st_mode) && st.st_nlink == 1; }
};

// Learns what is at `name`. False with errno set when that cannot be told,
// and EISDIR for a directory, which no rename can replace: the write then
// costs one stat rather than a durable write that is bound to fail.
bool LookAtName(int dirfd, const std::string& name, Replaced* replaced) {
  if (CurrentFileOps().fstatat(dirfd, name.c_str(), &replaced->st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT;
  }
  replaced->found = true;
  if (S_ISDIR(replaced->st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  return true;
}

// Sets the new file's owner and permission bits by its descriptor, whatever
// the umask: the replaced file's own unless `hand_over`, else `owner` (or the
// writer) with kNewFileMode. The owner is best effort (an unprivileged writer
// cannot give a file away); the mode is not: false when it could not be set,
// since the file would otherwise be open to more, or fewer, people than meant.
bool SetAttributes(int fd, const Replaced& replaced, const FileOwner* owner, bool hand_over) {
  const int saved = errno;
  const bool keep = replaced.own_file() && !hand_over;
  // Ownership first: a change of owner may clear permission bits.
  if (keep) {
    CurrentFileOps().fchown(fd, replaced.st.st_uid, replaced.st.st_gid);
  } else if (owner != nullptr) {
    CurrentFileOps().fchown(fd, owner->uid, owner->gid);
  }
  const mode_t mode = keep ? replaced.st.st_mode & 0777 : kNewFileMode;
  if (CurrentFileOps().fchmod(fd, mode) != 0) return false;
  errno = saved;
  return true;
}

}  // namespace

std::string JsonToString(const Json::Value& value) {
  std::string text;
  internal::RenderAnyJsonText(value, &text);
  return text;
}

namespace internal {

FileIdentity FileIdentity::Of(const struct stat& st) {
  const auto nanoseconds = [](const struct timespec& time) {
    return static_cast<long long>(time.tv_sec) * 1000000000LL + time.tv_nsec;
  };
  FileIdentity identity;
  identity.device = st.st_dev;
  identity.inode = st.st_ino;
  identity.size = st.st_size;
  identity.owner = st.st_uid;
  identity.mode = st.st_mode;
  identity.mtime_ns = nanoseconds(st.st_mtim);
  identity.ctime_ns = nanoseconds(st.st_ctim);
  return identity;
}

bool FileIdentity::operator==(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         owner == other.owner && mode == other.mode && mtime_ns == other.mtime_ns &&
         ctime_ns == other.ctime_ns;
}

JsonFileStatus ReadJsonAt(int dirfd, const std::string& name, Json::Value* value,
                          std::string* error, struct stat* opened, off_t limit) {
  // O_NOFOLLOW and O_NONBLOCK keep a symlink or a FIFO at the name from
  // leading anywhere or hanging; fstat then tells what was opened, and only a
  // small regular file is read. A file with a second link may be someone
  // else's file linked into the directory: it is not read as the directory's
  // own. No link at all is fine: a writer has just renamed a new document over
  // the one opened, which is still whole.
  const auto fail = [error, limit](JsonFileStatus status) {
    if (error != nullptr) *error = StatusText(status, limit);
    return status;
  };
  const FileDescriptor file(CurrentFileOps().openat(
      dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
  if (!file.valid()) return fail(StatusForOpenError(errno));
  struct stat st;
  if (CurrentFileOps().fstat(file.get(), &st) != 0) return fail(JsonFileStatus::kReadError);
  if (opened != nullptr) *opened = st;
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return fail(JsonFileStatus::kNotRegular);
  if (st.st_size > limit) return fail(JsonFileStatus::kTooLarge);

  std::string bytes;
  try {
    const JsonFileStatus read = ReadAll(file.get(), st.st_size, limit, &bytes);
    if (read != JsonFileStatus::kLoaded) return fail(read);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return fail(JsonFileStatus::kReadError);
  }
  return ParseJsonText(bytes, value, error);
}

}  // namespace internal

namespace {

// The new document's file in `dirfd`, not yet under the name it replaces:
// an unnamed file, or a named temporary where the file system has none.
class NewFile {
 public:
  NewFile(int dirfd, const std::string& name) : dirfd_(dirfd), name_(name) {}
  ~NewFile() { Discard(); }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Makes the file, unnamed when `unnamed` and the file system can, and
  // takes its lock before it has a name the sweep of another writer could
  // find.
  bool Create(bool unnamed) {
    if (unnamed) {
      file_.Adopt(
          CurrentFileOps().openat(dirfd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kNewFileMode));
      // No O_TMPFILE here: EOPNOTSUPP from the file system, EISDIR or EINVAL
      // from a kernel that predates it.
      if (!file_.valid() && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
    }
    if (!file_.valid()) {
      file_.Adopt(CreateNamedTemporary(dirfd_, name_, &temporary_));
      if (!file_.valid()) return false;
    }
    return CurrentFileOps().flock(file_.get(), LOCK_EX | LOCK_NB) == 0;
  }

  // Whether Publish failed because the unnamed file could be given no name:
  // linking a descriptor needs a privilege on older kernels, and its /proc
  // path needs /proc. A named temporary then does the job.
  bool cannot_link() const { return cannot_link_; }

  int fd() const { return file_.get(); }

  // Publishes the synced file under the name: a temporary name first, since a
  // rename is the only atomic replacement, then the rename.
  bool Publish() {
    if (temporary_.empty() && !LinkTemporary(file_.get(), dirfd_, name_, &temporary_)) {
      cannot_link_ = errno == ENOENT;
      temporary_.clear();
      return false;
    }
    if (CurrentFileOps().renameat(dirfd_, temporary_.c_str(), dirfd_, name_.c_str()) != 0) {
      return false;
    }
    temporary_.clear();
    // Letting the file (and its lock) go only now keeps every temporary name
    // locked for as long as it exists. The data is synced: a failed close can
    // lose nothing.
    file_.Close();
    return true;
  }

 private:
  // Removes the temporary name, if any, keeping the failure's errno.
  void Discard() {
    if (temporary_.empty()) return;
    const int saved = errno;
    CurrentFileOps().unlinkat(dirfd_, temporary_.c_str(), 0);
    temporary_.clear();
    errno = saved;
  }

  const int dirfd_;
  const std::string& name_;
  FileDescriptor file_;
  std::string temporary_;
  bool cannot_link_ = false;
};

// The write of the file `name` in the directory `dirfd`, for a reader that
// takes at most `limit` bytes. On success errno is left as the caller had it.
bool WriteAt(int dirfd, const std::string& name, const Json::Value& value, const FileOwner* owner,
             bool hand_over, off_t limit, const internal::KnownBeforeWrite& known) {
  const int caller_errno = errno;
  std::string text;
  if (!FileText(value, limit, &text, nullptr)) return false;
  Replaced replaced;
  if (known.at_name != nullptr) {
    replaced.found = true;
    replaced.st = *known.at_name;
  }
  // Only the directory's own file stands for the name; whatever else the
  // writer saw there is looked at again.
  if (!replaced.own_file()) {
    replaced = Replaced();
    if (!LookAtName(dirfd, name, &replaced)) return false;
  }
  SweepTemporaries(dirfd, name, known.unread);
  for (const bool unnamed : {true, false}) {
    NewFile file(dirfd, name);
    if (!file.Create(unnamed)) return false;
    if (!SetAttributes(file.fd(), replaced, owner, hand_over)) return false;
    // A failed fsync may have dropped the written pages: the file is
    // discarded, never synced again and trusted.
    if (!WriteAll(file.fd(), text) || CurrentFileOps().fsync(file.fd()) != 0) return false;
    if (file.Publish()) {
      // The rename is durable only once the directory is.
      if (CurrentFileOps().fsync(dirfd) != 0) return false;
      errno = caller_errno;
      return true;
    }
    if (!file.cannot_link()) return false;
  }
  return false;
}

// How long to wait before asking for a busy lock again: from 50 µs, doubling
// up to 2 ms, so that a short hold costs little delay and a long one few
// system calls.
std::chrono::microseconds NextPause(std::chrono::microseconds pause) {
  return std::min(pause * 2, std::chrono::microseconds(2000));
}

}  // namespace

JsonFileStatus ParseJsonText(const std::string& bytes, Json::Value* value, std::string* error) {
  if (bytes.size() > static_cast<size_t>(kMaxJsonFileSize)) {
    if (error != nullptr) *error = TooLargeText();
    return JsonFileStatus::kTooLarge;
  }
  const char* begin = bytes.data();
  const char* const end = begin + bytes.size();
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) begin += 3;
  try {
    if (internal::ParsePlainObject(begin, end, value)) {
      if (error != nullptr) error->clear();
      return JsonFileStatus::kLoaded;
    }
    internal::JsonSyntaxFault fault;
    if (!internal::IsJsonText(begin, end, &fault)) {
      if (error != nullptr) *error = internal::DescribeJsonFault(begin, end, fault);
      return JsonFileStatus::kNotJson;
    }
    Json::Value parsed;
    std::string errors;
    if (!Reader().parse(begin, end, &parsed, error != nullptr ? &errors : nullptr)) {
      // Not expected after the check; the library's own words, on one line.
      if (error != nullptr) *error = errors.substr(0, errors.find('\n'));
      return JsonFileStatus::kNotJson;
    }
    value->swap(parsed);
    if (error != nullptr) error->clear();
    return JsonFileStatus::kLoaded;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    if (error != nullptr) *error = StatusText(JsonFileStatus::kReadError);
    return JsonFileStatus::kReadError;
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
    return JsonFileStatus::kNotJson;
  }
}

JsonFileStatus ReadJsonDescriptor(int fd, Json::Value* value, std::string* error) {
  std::string bytes;
  JsonFileStatus status;
  try {
    status = ReadToEnd(fd, &bytes);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    status = JsonFileStatus::kReadError;
  }
  if (status == JsonFileStatus::kLoaded) return ParseJsonText(bytes, value, error);
  if (error != nullptr) *error = StatusText(status);
  return status;
}

JsonFileStatus ReadJsonFile(const std::string& path, Json::Value* value) {
  return ReadJsonFile(path, value, nullptr);
}

JsonFileStatus ReadJsonFile(const std::string& path, Json::Value* value, std::string* error) {
  const auto fail = [error](JsonFileStatus status) {
    if (error != nullptr) *error = StatusText(status);
    return status;
  };
  if (path.empty() || path.back() == '/') return fail(JsonFileStatus::kNotRegular);
  // The file is opened by its path: a descriptor of its directory would
  // resolve the same directories and cost two system calls more, and the
  // last component, the one a user controls, is opened without following a
  // link and checked by fstat all the same.
  return internal::ReadJsonAt(AT_FDCWD, path, value, error, nullptr, kMaxJsonFileSize);
}

bool WriteJsonFile(const std::string& path, const Json::Value& value, const FileOwner* owner) {
  const SplitPath split = Split(path);
  if (split.name.empty()) {
    errno = EISDIR;
    return false;
  }
  const FileDescriptor dir(CurrentFileOps().openat(AT_FDCWD, split.directory.c_str(),
                                                   O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!dir.valid()) return false;
  internal::KnownBeforeWrite known;
  known.unread = true;
  return WriteAt(dir.get(), split.name, value, owner, owner != nullptr, kMaxJsonFileSize, known);
}

Directory::Directory(const std::string& path, const uid_t* owner)
    : Directory(path, owner, nullptr) {}

Directory::Directory(const std::string& path, const uid_t* owner, struct stat* opened) {
  const int saved = errno;
  FileDescriptor dir(CurrentFileOps().openat(AT_FDCWD, path.c_str(),
                                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  struct stat st;
  if (!dir.valid()) {
    error_ = errno;
  } else if (owner != nullptr && CurrentFileOps().fstat(dir.get(), &st) != 0) {
    error_ = errno;
  } else if (owner != nullptr &&
             ((st.st_uid != *owner && st.st_uid != 0 && st.st_uid != geteuid()) ||
              (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    // Somebody else could have put anything in it, or swap what is there.
    error_ = EPERM;
  } else {
    fd_ = dir.Release();
    if (owner != nullptr && opened != nullptr) *opened = st;
  }
  errno = saved;
}

Directory::~Directory() {
  if (fd_ >= 0) {
    const int saved = errno;
    CurrentFileOps().close(fd_);  // closing lets the lock go
    errno = saved;
  }
}

bool Directory::Lock(std::chrono::milliseconds timeout) {
  const int saved = errno;
  const bool locked = internal::FlockBefore(fd_, internal::DeadlineAfter(timeout), &error_);
  errno = saved;
  return locked;
}

JsonFileStatus Directory::Read(const std::string& name, Json::Value* value) const {
  return internal::ReadJsonAt(fd_, name, value, nullptr, nullptr, kMaxJsonFileSize);
}

bool Directory::Write(const std::string& name, const Json::Value& value, const FileOwner& owner,
                      bool hand_over) const {
  return WriteAt(fd_, name, value, &owner, hand_over, kMaxJsonFileSize, {});
}

namespace internal {

std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::milliseconds timeout) {
  // A timeout past the clock's range waits for ever rather than overflow.
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::time_point::max() - now);
  return timeout >= room ? std::chrono::steady_clock::time_point::max()
                         : now + std::max(timeout, std::chrono::milliseconds(0));
}

bool FlockBefore(int fd, std::chrono::steady_clock::time_point deadline, int* error) {
  std::chrono::microseconds pause(50);
  for (;;) {
    if (CurrentFileOps().flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    const int failure = errno;
    if ((failure != EWOULDBLOCK && failure != EINTR) ||
        std::chrono::steady_clock::now() >= deadline) {
      *error = failure == EINTR ? EWOULDBLOCK : failure;
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = NextPause(pause);
  }
}

MachineLock::~MachineLock() {
  if (fd_ >= 0) {
    const int saved = errno;
    CurrentFileOps().close(fd_);  // closing lets the lock go
    errno = saved;
  }
}

namespace {

// The descriptor of the machines' lock file of `directory`, its lock taken,
// or -1 with `*error` set (see MachineLock::Take); -2 where the directory's
// file system is local and no such lock is needed.
int LockedMachineFile(const Directory& directory, const struct stat& opened,
                      std::chrono::steady_clock::time_point deadline, int* error) {
  errno = 0;
  if (ChangesAreLocalOn(opened.st_dev, directory.fd())) return -2;
  if (errno != 0) {
    *error = errno;
    return -1;
  }
  // Whatever the directory's owner put at the name is opened without
  // following a symlink, blocking on a FIFO or taking a terminal, and used
  // only if it is a regular file of one link, hers alone (a link of another
  // user's lock file would make his writers wait for hers): it is locked,
  // never read or written. Read and write, because NFS emulates an flock by
  // a lock of the whole file, whose exclusive kind needs a file open for
  // writing.
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  FileDescriptor file(
      CurrentFileOps().openat(directory.fd(), kMachineLockName, kFlags | O_CREAT | O_EXCL, 0600));
  if (file.valid()) {
    // Made here: the directory's owner's, as all else in it, so that she can
    // remove it. A file that cannot be handed to her is not left behind.
    struct stat owner;
    if (CurrentFileOps().fstat(directory.fd(), &owner) != 0 ||
        CurrentFileOps().fchown(file.get(), owner.st_uid, owner.st_gid) != 0) {
      *error = errno;
      CurrentFileOps().unlinkat(directory.fd(), kMachineLockName, 0);
      return -1;
    }
  } else if (errno == EEXIST) {
    file.Adopt(CurrentFileOps().openat(directory.fd(), kMachineLockName, kFlags, 0));
  }
  struct stat st;
  if (!file.valid() || CurrentFileOps().fstat(file.get(), &st) != 0) {
    *error = errno;
    return -1;
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    *error = EPERM;
    return -1;
  }
  if (!FlockBefore(file.get(), deadline, error)) return -1;
  return file.Release();
}

}  // namespace

bool MachineLock::Take(const Directory& directory, const struct stat& opened,
                       std::chrono::steady_clock::time_point deadline, int* error) {
  const int saved = errno;
  const int fd = LockedMachineFile(directory, opened, deadline, error);
  if (fd >= 0) fd_ = fd;
  errno = saved;
  return fd != -1;
}

std::string WriteRefusal(const Json::Value& value, off_t limit) {
  const int saved = errno;
  std::string text;
  std::string fault;
  FileText(value, limit, &text, &fault);
  errno = saved;
  return fault;
}

bool WriteJsonIn(const Directory& directory, const std::string& name, const Json::Value& value,
                 const FileOwner& owner, bool hand_over, off_t limit,
                 const KnownBeforeWrite& known) {
  return WriteAt(directory.fd(), name, value, &owner, hand_over, limit, known);
}

}  // namespace internal

}  // namespace orvex
