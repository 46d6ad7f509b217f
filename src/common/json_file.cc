#include "orvex/json_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#include <json/reader.h>
#include <json/writer.h>

#include "common/file_ops.h"

namespace orvex {
namespace internal {
namespace {

const FileOps kRealFileOps = {
    [](int dirfd, const char* path, int flags, mode_t mode) {
      return ::openat(dirfd, path, flags, mode);
    },
    ::fstatat, ::fstat, ::read, ::write, ::fsync, ::fchown, ::fchmod, ::linkat, ::renameat,
    ::unlinkat, ::close,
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

// Reads the regular file `fd` of `expected` bytes whole; false on a read error
// or a file that grew past the limit meanwhile.
JsonFileStatus ReadAll(int fd, off_t expected, std::string* bytes) {
  bytes->resize(static_cast<size_t>(expected) + 1);
  size_t used = 0;
  for (;;) {
    if (used == bytes->size()) {
      if (bytes->size() > static_cast<size_t>(kMaxJsonFileSize)) return JsonFileStatus::kTooLarge;
      bytes->resize(std::min(bytes->size() * 2, static_cast<size_t>(kMaxJsonFileSize) + 1));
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

// ".<name>." and 16 random hex digits and ".tmp": unguessable, so a user
// cannot plant anything at it beforehand, and recognisable for the sweep.
std::string TemporaryName(const std::string& name) {
  unsigned char random[8];
  if (getrandom(random, sizeof(random), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(random))) {
    // Without entropy, O_EXCL still makes the name safe; it only has to differ.
    static unsigned counter = 0;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const unsigned long long mix = (static_cast<unsigned long long>(now.tv_nsec) << 20) ^
                                   (static_cast<unsigned long long>(getpid()) << 40) ^
                                   __atomic_fetch_add(&counter, 1, __ATOMIC_RELAXED);
    std::memcpy(random, &mix, sizeof(random));
  }
  char hex[17];
  for (size_t i = 0; i < sizeof(random); ++i) std::snprintf(hex + 2 * i, 3, "%02x", random[i]);
  return "." + name + "." + hex + ".tmp";
}

bool IsTemporaryOf(const std::string& name, const char* entry) {
  const size_t length = std::strlen(entry);
  const size_t expected = 1 + name.size() + 1 + 16 + 4;
  return length == expected && entry[0] == '.' &&
         std::memcmp(entry + 1, name.data(), name.size()) == 0 && entry[1 + name.size()] == '.' &&
         std::memcmp(entry + expected - 4, ".tmp", 4) == 0;
}

// Removes temporaries of `name` that a killed writer left behind.
void SweepStaleTemporaries(int dirfd, const std::string& name) {
  const int saved = errno;
  const int listing_fd = CurrentFileOps().openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (listing_fd < 0) {
    errno = saved;
    return;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(listing_fd), closedir);
  if (!dir) {
    CurrentFileOps().close(listing_fd);
    errno = saved;
    return;
  }
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  while (const struct dirent* entry = readdir(dir.get())) {
    if (!IsTemporaryOf(name, entry->d_name)) continue;
    struct stat st;
    if (CurrentFileOps().fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (now.tv_sec - st.st_ctim.tv_sec >= kStaleTemporarySeconds) {
      CurrentFileOps().unlinkat(dirfd, entry->d_name, 0);
    }
  }
  errno = saved;
}

// A new file in the directory that nobody else can reach until it is named:
// an unnamed O_TMPFILE where the file system has them, else a fresh name made
// with O_EXCL. `*named` tells which.
int CreateTemporary(int dirfd, const std::string& name, std::string* temporary, bool* named) {
  constexpr int kFlags = O_WRONLY | O_CLOEXEC;
  int fd = CurrentFileOps().openat(dirfd, ".", O_TMPFILE | kFlags, 0666);
  if (fd >= 0) {
    *named = false;
    return fd;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
  for (int attempt = 0; attempt < 8; ++attempt) {
    *temporary = TemporaryName(name);
    fd = CurrentFileOps().openat(dirfd, temporary->c_str(),
                                 O_CREAT | O_EXCL | O_NOFOLLOW | kFlags, 0666);
    if (fd >= 0 || errno != EEXIST) break;
  }
  *named = fd >= 0;
  return fd;
}

// Gives the unnamed temporary `fd` a fresh name in the directory.
bool NameTemporary(int fd, int dirfd, const std::string& name, std::string* temporary) {
  char proc_path[64];
  std::snprintf(proc_path, sizeof(proc_path), "/proc/self/fd/%d", fd);
  for (int attempt = 0; attempt < 8; ++attempt) {
    *temporary = TemporaryName(name);
    if (CurrentFileOps().linkat(AT_FDCWD, proc_path, dirfd, temporary->c_str(),
                                AT_SYMLINK_FOLLOW) == 0) {
      return true;
    }
    if (errno == EEXIST) continue;
    // Without /proc, a privileged process can still link the descriptor itself.
    const int first_error = errno;
    if (CurrentFileOps().linkat(fd, "", dirfd, temporary->c_str(), AT_EMPTY_PATH) == 0) {
      return true;
    }
    if (errno == EEXIST) continue;
    errno = first_error;
    return false;
  }
  return false;
}

// The owner and permission bits the new file takes over from the one it
// replaces: only from a regular file with a single link, never through a
// symlink or from a file that is also reachable elsewhere. The owner is best
// effort (an unprivileged writer cannot give a file away); the mode is not:
// false when it could not be kept, since the new file would otherwise be open
// to more people than the old one was.
bool TakeOverAttributes(int fd, int dirfd, const std::string& name, const FileOwner* owner) {
  const int saved = errno;
  struct stat old_file;
  const bool replaces_own_file =
      CurrentFileOps().fstatat(dirfd, name.c_str(), &old_file, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(old_file.st_mode) && old_file.st_nlink == 1;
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
  // Look before opening: opening a device or a FIFO can have effects of its
  // own, so only what is a regular file now is opened at all.
  struct stat st;
  if (CurrentFileOps().fstatat(dir.get(), split.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? JsonFileStatus::kMissing : JsonFileStatus::kReadError;
  }
  // A file with a second link may be someone else's file linked into the
  // directory: it is not read as the directory's own. No link at all is fine:
  // a writer has just renamed a new document over the one looked at.
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return JsonFileStatus::kNotRegular;
  if (st.st_size > kMaxJsonFileSize) return JsonFileStatus::kTooLarge;

  // The name may have been swapped since: O_NOFOLLOW and O_NONBLOCK keep a
  // symlink or a FIFO planted meanwhile from leading anywhere or hanging, and
  // fstat checks again what was opened.
  const FileDescriptor file(CurrentFileOps().openat(
      dir.get(), split.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
  if (!file.valid()) return StatusForOpenError(errno);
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
  bool named = false;
  FileDescriptor file(CreateTemporary(dir.get(), split.name, &temporary, &named));
  if (!file.valid()) return false;
  // From here on, a failure removes the temporary if it has a name.
  auto fail = [&]() {
    if (named) {
      const int saved = errno;
      CurrentFileOps().unlinkat(dir.get(), temporary.c_str(), 0);
      errno = saved;
    }
    return false;
  };

  if (!TakeOverAttributes(file.get(), dir.get(), split.name, owner)) return fail();
  // A failed fsync may have dropped the written pages: the temporary is
  // discarded, never synced again and trusted.
  if (!WriteAll(file.get(), text) || CurrentFileOps().fsync(file.get()) != 0) return fail();
  if (!named) {
    if (!NameTemporary(file.get(), dir.get(), split.name, &temporary)) return fail();
    named = true;
  }
  // Nothing between naming the temporary and renaming it, so that a writer
  // killed there leaves a stray name as rarely as can be.
  if (CurrentFileOps().renameat(dir.get(), temporary.c_str(), dir.get(), split.name.c_str()) != 0) {
    return fail();
  }
  named = false;
  // The data is synced, so a failed close loses nothing; it is still reported,
  // as on a file system that reports write errors late. The rename is durable
  // only once the directory is.
  const bool closed = file.Close();
  return CurrentFileOps().fsync(dir.get()) == 0 && closed;
}

}  // namespace orvex
