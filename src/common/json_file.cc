#include "orvex/json_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <json/reader.h>
#include <json/writer.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#include "common/file_ops.h"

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
    ::renameat,
    ::unlinkat,
    ::close,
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

  // Closes now and reports the result: a failed close can be a lost write.
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return CurrentFileOps().close(fd) == 0;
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

Json::CharReader& Reader() {
  thread_local std::unique_ptr<Json::CharReader> reader([] {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // Standard JSON allows any value at the root, repeated keys (the last one
    // wins) and a leading byte order mark; strict mode refuses them.
    builder.settings_["strictRoot"] = false;
    builder.settings_["rejectDupKeys"] = false;
    builder.settings_["skipBom"] = true;
    builder.settings_["stackLimit"] = kMaxJsonDepth;
    return builder.newCharReader();
  }());
  return *reader;
}

Json::StreamWriter& CompactWriter() {
  thread_local std::unique_ptr<Json::StreamWriter> writer([] {
    Json::StreamWriterBuilder builder;
    builder.settings_["indentation"] = "";
    builder.settings_["commentStyle"] = "None";
    builder.settings_["enableYAMLCompatibility"] = false;
    builder.settings_["dropNullPlaceholders"] = false;
    builder.settings_["useSpecialFloats"] = false;
    builder.settings_["emitUTF8"] = true;
    builder.settings_["precision"] = 17;
    builder.settings_["precisionType"] = "significant";
    return builder.newStreamWriter();
  }());
  return *writer;
}

// Bytes that jsoncpp lets through but standard JSON never holds: a NUL, which
// the reader takes for the end of the text (so anything after it is ignored),
// and a "/" outside a string, which starts a comment that the reader skips
// even when comments are refused.
bool HasNonStandardBytes(const std::string& bytes) {
  bool in_string = false;
  bool escaped = false;
  for (const char c : bytes) {
    if (c == '\0') return true;
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '/') {
      return true;
    }
  }
  return false;
}

JsonFileStatus StatusForOpenError(int error) {
  switch (error) {
    case ENOENT:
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
// whole. The buffer has room for one byte more, so that a read that comes
// back short with all the expected bytes is the end of the file, and a file
// that grew past the limit meanwhile is caught.
JsonFileStatus ReadAll(int fd, off_t expected, std::string* bytes) {
  bytes->resize(static_cast<size_t>(expected) + 1);
  size_t used = 0;
  for (;;) {
    if (used == bytes->size()) {
      if (bytes->size() > static_cast<size_t>(kMaxJsonFileSize)) return JsonFileStatus::kTooLarge;
      bytes->resize(std::min(bytes->size() * 2, static_cast<size_t>(kMaxJsonFileSize) + 1));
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
  return used > static_cast<size_t>(kMaxJsonFileSize) ? JsonFileStatus::kTooLarge
                                                      : JsonFileStatus::kLoaded;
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

// ".<name>." and 16 hex digits and ".tmp": unguessable, so that a user
// cannot plant anything at it beforehand, and recognisable for the sweep.
std::string TemporaryName(const std::string& name) {
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(UnguessableBits()));
  return "." + name + "." + hex + ".tmp";
}

bool IsTemporaryOf(const std::string& name, const char* entry) {
  const size_t length = std::strlen(entry);
  const size_t expected = 1 + name.size() + 1 + 16 + 4;
  return length == expected && entry[0] == '.' &&
         std::memcmp(entry + 1, name.data(), name.size()) == 0 && entry[1 + name.size()] == '.' &&
         std::memcmp(entry + expected - 4, ".tmp", 4) == 0;
}

// Removes temporaries of `name` that a killed writer left behind, reading the
// directory `dirfd` by the descriptor the write uses anyway. A user's
// directory holds a handful of entries: one read of it, when it comes back
// with room to spare, was the whole directory.
void SweepStaleTemporaries(int dirfd, const std::string& name) {
  const int saved = errno;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  alignas(struct dirent64) char buffer[8192];
  for (;;) {
    const ssize_t length = getdents64(dirfd, buffer, sizeof(buffer));
    if (length <= 0) break;
    for (ssize_t offset = 0; offset < length;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      if (!IsTemporaryOf(name, entry->d_name)) continue;
      struct stat st;
      if (CurrentFileOps().fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (now.tv_sec - st.st_ctim.tv_sec >= kStaleTemporarySeconds) {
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
int CreateTemporary(int dirfd, const std::string& name, std::string* temporary) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    *temporary = TemporaryName(name);
    const int fd = CurrentFileOps().openat(
        dirfd, temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The owner and permission bits the new file takes over from the one it
// replaces: only from a regular file with a single link, never through a
// symlink or from a file that is also reachable elsewhere. The owner is best
// effort (an unprivileged writer cannot give a file away); the mode is not:
// false when the old file's mode could not be learnt or kept, since the new
// file would otherwise be open to more people than the old one was.
bool TakeOverAttributes(int fd, int dirfd, const std::string& name, const FileOwner* owner) {
  const int saved = errno;
  struct stat old_file;
  bool replaces_own_file = false;
  if (CurrentFileOps().fstatat(dirfd, name.c_str(), &old_file, AT_SYMLINK_NOFOLLOW) == 0) {
    replaces_own_file = S_ISREG(old_file.st_mode) && old_file.st_nlink == 1;
  } else if (errno != ENOENT) {
    return false;
  }
  // Ownership first: a change of owner may clear permission bits.
  if (owner != nullptr) {
    CurrentFileOps().fchown(fd, owner->uid, owner->gid);
  } else if (replaces_own_file) {
    CurrentFileOps().fchown(fd, old_file.st_uid, old_file.st_gid);
  }
  if (replaces_own_file && CurrentFileOps().fchmod(fd, old_file.st_mode & 0777) != 0) return false;
  errno = saved;
  return true;
}

}  // namespace

std::string JsonToString(const Json::Value& value) {
  std::ostringstream text;
  CompactWriter().write(value, &text);
  return text.str();
}

JsonFileStatus ReadJsonFile(const std::string& path, Json::Value* value) {
  const SplitPath split = Split(path);
  if (split.name.empty()) return JsonFileStatus::kNotRegular;
  const FileDescriptor dir(CurrentFileOps().openat(AT_FDCWD, split.directory.c_str(),
                                                   O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  if (!dir.valid()) {
    return errno == ENOENT || errno == ENOTDIR ? JsonFileStatus::kMissing
                                               : JsonFileStatus::kReadError;
  }
  // O_NOFOLLOW and O_NONBLOCK keep a symlink or a FIFO at the name from
  // leading anywhere or hanging; fstat then tells what was opened, and only a
  // small regular file is read. A file with a second link may be someone
  // else's file linked into the directory: it is not read as the directory's
  // own. No link at all is fine: a writer has just renamed a new document over
  // the one opened, which is still whole.
  const FileDescriptor file(CurrentFileOps().openat(
      dir.get(), split.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
  if (!file.valid()) return StatusForOpenError(errno);
  struct stat st;
  if (CurrentFileOps().fstat(file.get(), &st) != 0) return JsonFileStatus::kReadError;
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return JsonFileStatus::kNotRegular;
  if (st.st_size > kMaxJsonFileSize) return JsonFileStatus::kTooLarge;

  std::string bytes;
  try {
    const JsonFileStatus read = ReadAll(file.get(), st.st_size, &bytes);
    if (read != JsonFileStatus::kLoaded) return read;
    Json::Value parsed;
    if (HasNonStandardBytes(bytes) ||
        !Reader().parse(bytes.data(), bytes.data() + bytes.size(), &parsed, nullptr)) {
      return JsonFileStatus::kNotJson;
    }
    value->swap(parsed);
    return JsonFileStatus::kLoaded;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return JsonFileStatus::kReadError;
  } catch (const std::exception&) {
    // The reader throws past its nesting limit.
    return JsonFileStatus::kNotJson;
  }
}

bool WriteJsonFile(const std::string& path, const Json::Value& value, const FileOwner* owner) {
  const SplitPath split = Split(path);
  if (split.name.empty()) {
    errno = EISDIR;
    return false;
  }
  const std::string text = JsonToString(value) + "\n";
  const FileDescriptor dir(CurrentFileOps().openat(AT_FDCWD, split.directory.c_str(),
                                                   O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!dir.valid()) return false;
  SweepStaleTemporaries(dir.get(), split.name);

  std::string temporary;
  FileDescriptor file(CreateTemporary(dir.get(), split.name, &temporary));
  if (!file.valid()) return false;
  // Until the rename, a failure removes the temporary.
  auto fail = [&]() {
    const int saved = errno;
    CurrentFileOps().unlinkat(dir.get(), temporary.c_str(), 0);
    errno = saved;
    return false;
  };

  if (!TakeOverAttributes(file.get(), dir.get(), split.name, owner)) return fail();
  // A failed fsync may have dropped the written pages: the temporary is
  // discarded, never synced again and trusted.
  if (!WriteAll(file.get(), text) || CurrentFileOps().fsync(file.get()) != 0) return fail();
  // A failed close can be a lost write on some file systems.
  if (!file.Close()) return fail();
  if (CurrentFileOps().renameat(dir.get(), temporary.c_str(), dir.get(), split.name.c_str()) != 0) {
    return fail();
  }
  // The rename is durable only once the directory is.
  return CurrentFileOps().fsync(dir.get()) == 0;
}

}  // namespace orvex
