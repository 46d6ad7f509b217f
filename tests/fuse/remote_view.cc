// A file system that stands for another server: a FUSE view of a backing
// directory, where whatever is done in the backing directory is another
// machine's doing. Usage:
//
//   remote_view BACKING MOUNTPOINT [--delay-us=N] [-f] [-o max_threads=N,...]
//
// (MOUNTPOINT may be /dev/fd/N: a /dev/fuse descriptor the caller mounted.)
//
// Every operation is passed through to the backing directory by path, after
// a pause of N microseconds when --delay-us is given, so that a slow network
// file system can be measured on one machine. What the view promises is what
// a network file system gives its clients:
// - A change made in the backing directory raises no inotify event on the
//   view: the kernel hears of it only when it asks the daemon.
// - Nothing is cached: the kernel asks the daemon for every lookup and every
//   file's status (timeouts of 0), and re-reads a file's pages on each open,
//   so a change in the backing directory shows at once, as after
//   close-to-open revalidation. Inode numbers are the backing directory's.
// - flock() is forwarded and taken on the backing file, so a lock held
//   through the backing directory by another process holds on the view too,
//   as flock() holds across the clients of an NFSv4 server.
// - O_TMPFILE is refused (EOPNOTSUPP), as NFS refuses it: this libfuse
//   forwards no unnamed file, so a writer must take a named temporary.
// - An open file that is removed is removed at once (no .fuse_hidden copy
//   stays behind), and files made by root's daemon are given to the caller.
//
// Kernel permission checks (default_permissions) are always on.

#define FUSE_USE_VERSION 312

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <stddef.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Settings {
  char* backing = nullptr;
  unsigned delay_us = 0;
};

Settings settings;
int backing_fd = -1;

// The backing directory's name for a path of the view.
const char* Inside(const char* path) { return path[1] == '\0' ? "." : path + 1; }

// What a slow server costs each call.
void Pause() {
  if (settings.delay_us == 0) return;
  timespec pause = {static_cast<time_t>(settings.delay_us / 1000000),
                    static_cast<long>(settings.delay_us % 1000000) * 1000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

int Result(int returned) { return returned < 0 ? -errno : returned; }

// Root's daemon makes files as root: a file system gives them to the caller.
// 0, or the negated errno.
int GiveToCaller(const char* path) {
  if (geteuid() != 0) return 0;
  const fuse_context* caller = fuse_get_context();
  return Result(fchownat(backing_fd, Inside(path), caller->uid, caller->gid, AT_SYMLINK_NOFOLLOW));
}

void* Init(fuse_conn_info* connection, fuse_config* config) {
  config->use_ino = 1;
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  config->hard_remove = 1;
  config->kernel_cache = 0;
  if (connection->capable & FUSE_CAP_FLOCK_LOCKS) connection->want |= FUSE_CAP_FLOCK_LOCKS;
  return nullptr;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info* file) {
  Pause();
  if (file != nullptr) return Result(fstat(static_cast<int>(file->fh), st));
  return Result(fstatat(backing_fd, Inside(path), st, AT_SYMLINK_NOFOLLOW));
}

int Access(const char* path, int mode) {
  Pause();
  return Result(faccessat(backing_fd, Inside(path), mode, AT_SYMLINK_NOFOLLOW));
}

int ReadLink(const char* path, char* buffer, size_t size) {
  Pause();
  const ssize_t length = readlinkat(backing_fd, Inside(path), buffer, size - 1);
  if (length < 0) return -errno;
  buffer[length] = '\0';
  return 0;
}

int MakeNode(const char* path, mode_t mode, dev_t device) {
  Pause();
  if (mknodat(backing_fd, Inside(path), mode, device) != 0) return -errno;
  return GiveToCaller(path);
}

int MakeDirectory(const char* path, mode_t mode) {
  Pause();
  if (mkdirat(backing_fd, Inside(path), mode) != 0) return -errno;
  return GiveToCaller(path);
}

int Unlink(const char* path) {
  Pause();
  return Result(unlinkat(backing_fd, Inside(path), 0));
}

int RemoveDirectory(const char* path) {
  Pause();
  return Result(unlinkat(backing_fd, Inside(path), AT_REMOVEDIR));
}

int Symlink(const char* target, const char* path) {
  Pause();
  if (symlinkat(target, backing_fd, Inside(path)) != 0) return -errno;
  return GiveToCaller(path);
}

int Rename(const char* from, const char* to, unsigned int flags) {
  Pause();
  return Result(renameat2(backing_fd, Inside(from), backing_fd, Inside(to), flags));
}

int Link(const char* from, const char* to) {
  Pause();
  return Result(linkat(backing_fd, Inside(from), backing_fd, Inside(to), 0));
}

int ChangeMode(const char* path, mode_t mode, fuse_file_info* file) {
  Pause();
  if (file != nullptr) return Result(fchmod(static_cast<int>(file->fh), mode));
  return Result(fchmodat(backing_fd, Inside(path), mode, 0));
}

int ChangeOwner(const char* path, uid_t uid, gid_t gid, fuse_file_info* file) {
  Pause();
  if (file != nullptr) return Result(fchown(static_cast<int>(file->fh), uid, gid));
  return Result(fchownat(backing_fd, Inside(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int Truncate(const char* path, off_t size, fuse_file_info* file) {
  Pause();
  if (file != nullptr) return Result(ftruncate(static_cast<int>(file->fh), size));
  const int fd = openat(backing_fd, Inside(path), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -errno;
  const int result = Result(ftruncate(fd, size));
  close(fd);
  return result;
}

int SetTimes(const char* path, const timespec times[2], fuse_file_info* file) {
  Pause();
  if (file != nullptr) return Result(futimens(static_cast<int>(file->fh), times));
  return Result(utimensat(backing_fd, Inside(path), times, AT_SYMLINK_NOFOLLOW));
}

int Create(const char* path, mode_t mode, fuse_file_info* file) {
  Pause();
  const int fd = openat(backing_fd, Inside(path), file->flags | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  if (const int given = GiveToCaller(path); given != 0) {
    close(fd);
    return given;
  }
  file->fh = static_cast<uint64_t>(fd);
  return 0;
}

int Open(const char* path, fuse_file_info* file) {
  Pause();
  const int fd = openat(backing_fd, Inside(path), (file->flags & ~O_CREAT) | O_CLOEXEC);
  if (fd < 0) return -errno;
  file->fh = static_cast<uint64_t>(fd);
  return 0;
}

int Read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* file) {
  Pause();
  return Result(static_cast<int>(pread(static_cast<int>(file->fh), buffer, size, offset)));
}

int Write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* file) {
  Pause();
  return Result(static_cast<int>(pwrite(static_cast<int>(file->fh), buffer, size, offset)));
}

int StatFs(const char*, struct statvfs* about) {
  Pause();
  return Result(fstatvfs(backing_fd, about));
}

int Flush(const char*, fuse_file_info*) {
  Pause();
  return 0;
}

int Release(const char*, fuse_file_info* file) {
  close(static_cast<int>(file->fh));
  return 0;
}

int Sync(const char*, int data_only, fuse_file_info* file) {
  Pause();
  const int fd = static_cast<int>(file->fh);
  return Result(data_only ? fdatasync(fd) : fsync(fd));
}

int Lock(const char*, fuse_file_info* file, int operation) {
  Pause();
  return Result(flock(static_cast<int>(file->fh), operation));
}

int Allocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* file) {
  Pause();
  return Result(fallocate(static_cast<int>(file->fh), mode, offset, length));
}

int OpenDirectory(const char* path, fuse_file_info* file) {
  Pause();
  const int fd = openat(backing_fd, Inside(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* directory = fdopendir(fd);
  if (directory == nullptr) {
    const int error = errno;
    close(fd);
    return -error;
  }
  file->fh = reinterpret_cast<uint64_t>(directory);
  return 0;
}

int ReadDirectory(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* file,
                  fuse_readdir_flags) {
  Pause();
  DIR* directory = reinterpret_cast<DIR*>(file->fh);
  rewinddir(directory);
  errno = 0;
  while (const dirent* entry = readdir(directory)) {
    struct stat st = {};
    st.st_ino = entry->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    if (fill(buffer, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  return -errno;
}

int ReleaseDirectory(const char*, fuse_file_info* file) {
  closedir(reinterpret_cast<DIR*>(file->fh));
  return 0;
}

fuse_operations Operations() {
  fuse_operations operations = {};
  operations.init = Init;
  operations.getattr = GetAttr;
  operations.access = Access;
  operations.readlink = ReadLink;
  operations.mknod = MakeNode;
  operations.mkdir = MakeDirectory;
  operations.unlink = Unlink;
  operations.rmdir = RemoveDirectory;
  operations.symlink = Symlink;
  operations.rename = Rename;
  operations.link = Link;
  operations.chmod = ChangeMode;
  operations.chown = ChangeOwner;
  operations.truncate = Truncate;
  operations.utimens = SetTimes;
  operations.create = Create;
  operations.open = Open;
  operations.read = Read;
  operations.write = Write;
  operations.statfs = StatFs;
  operations.flush = Flush;
  operations.release = Release;
  operations.fsync = Sync;
  operations.flock = Lock;
  operations.fallocate = Allocate;
  operations.opendir = OpenDirectory;
  operations.readdir = ReadDirectory;
  operations.releasedir = ReleaseDirectory;
  return operations;
}

// The first argument that is no option is the backing directory; the next,
// the mount point, is libfuse's.
int TakeBacking(void*, const char* argument, int key, fuse_args*) {
  if (key != FUSE_OPT_KEY_NONOPT || settings.backing != nullptr) return 1;
  settings.backing = strdup(argument);
  return 0;
}

// Mounts and serves the view until it is unmounted or the process is told
// to stop; libfuse's own options as fuse_main takes them. Each request is
// answered on a thread of its own, up to a bound, so that a lock waited for
// holds no other caller up.
int Serve(fuse_args* args) {
  fuse_cmdline_opts command = {};
  if (fuse_parse_cmdline(args, &command) != 0) return 1;
  int status = 1;
  const fuse_operations operations = Operations();
  fuse* view = command.mountpoint == nullptr
                   ? nullptr
                   : fuse_new(args, &operations, sizeof(operations), nullptr);
  if (view != nullptr && fuse_mount(view, command.mountpoint) == 0) {
    if (fuse_daemonize(command.foreground) == 0 &&
        fuse_set_signal_handlers(fuse_get_session(view)) == 0) {
      fuse_loop_config* loop = fuse_loop_cfg_create();
      // -o max_threads=N, or 64 (this libfuse's own default is no number).
      const unsigned given = command.max_threads;
      fuse_loop_cfg_set_max_threads(loop, given > 0 && given <= 100000 ? given : 64);
      status = fuse_loop_mt(view, loop) == 0 ? 0 : 1;
      fuse_loop_cfg_destroy(loop);
      fuse_remove_signal_handlers(fuse_get_session(view));
    }
    fuse_unmount(view);
  }
  if (view != nullptr) fuse_destroy(view);
  free(command.mountpoint);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  fuse_args args = FUSE_ARGS_INIT(argc, argv);
  const fuse_opt options[] = {{"--delay-us=%u", offsetof(Settings, delay_us), 0}, FUSE_OPT_END};
  if (fuse_opt_parse(&args, &settings, options, TakeBacking) != 0) return 1;
  if (settings.backing == nullptr) {
    std::fprintf(stderr, "usage: %s BACKING MOUNTPOINT [--delay-us=N] [FUSE options]\n", argv[0]);
    return 1;
  }
  backing_fd = open(settings.backing, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (backing_fd < 0) {
    std::fprintf(stderr, "%s: %s: %s\n", argv[0], settings.backing, std::strerror(errno));
    return 1;
  }
  // The kernel applied the caller's umask already.
  umask(0);
  fuse_opt_add_arg(&args, "-odefault_permissions");
  if (geteuid() == 0) fuse_opt_add_arg(&args, "-oallow_other");
  const int status = Serve(&args);
  fuse_opt_free_args(&args);
  close(backing_fd);
  std::free(settings.backing);
  return status;
}
