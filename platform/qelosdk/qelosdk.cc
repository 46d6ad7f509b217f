// The stand-in for the platform SDK: accounts from the system user database or
// from a passwd(5) file, and preference directories under one root.

#include "qelosdk/qelosdk.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr char kDefaultPreferenceRoot[] = "/var/lib/qelo/preference";

// An account as a lookup gives it.
struct Account {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string home;
  uint32_t kind = QELO_ACCOUNT_SYSTEM;
};

uint32_t AccountKind(uint32_t uid, std::string_view shell) {
  const bool ends_in_nologin = shell.size() >= 7 && shell.substr(shell.size() - 7) == "nologin";
  const bool no_login =
      shell.empty() || ends_in_nologin || shell == "/bin/false" || shell == "/usr/bin/false";
  const bool service_uid = uid < 1000 || uid == 65534;
  return no_login || service_uid ? QELO_ACCOUNT_SYSTEM : QELO_ACCOUNT_REGULAR;
}

bool ParseUnsigned(std::string_view text, uint32_t* out) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

// The accounts of a database, indexed both ways, in a few flat arrays
// whatever their number (a hundred thousand accounts take about 6 MB): the
// names and homes in one arena, each ended by a NUL, an entry of numbers per
// account, and two open-addressing hash tables, at most half full, whose
// slots hold an entry's position plus one (0: empty). The first entry for
// an id or a name wins, as in the system database.
class Table {
 public:
  // Room for `entries` accounts whose names and homes take `bytes`, so that
  // a table filled to that has its arrays copied neither as they grow nor
  // when they are shrunk to fit.
  void Reserve(size_t entries, size_t bytes) {
    entries_.reserve(entries);
    strings_.reserve(bytes);
  }

  void Add(std::string_view name, uint32_t uid, uint32_t gid, std::string_view home,
           uint32_t kind) {
    if (name.empty() || strings_.size() + name.size() + home.size() + 2 > UINT32_MAX) return;
    Entry entry;
    entry.name = Append(name);
    Append(home);
    entry.uid = uid;
    entry.gid = gid;
    entry.kind = kind;
    entries_.push_back(entry);
  }

  // Makes the indexes of what was added, and gives back what the arrays
  // grew by on the way. Add must not follow.
  void Index() {
    strings_.shrink_to_fit();
    entries_.shrink_to_fit();
    size_t slots = 8;
    while (slots < 2 * entries_.size()) slots *= 2;
    by_uid_.assign(slots, 0);
    by_name_.assign(slots, 0);
    for (uint32_t i = 0; i < entries_.size(); ++i) {
      const Entry& entry = entries_[i];
      uint32_t* slot = Probe(by_uid_, HashOf(entry.uid),
                             [&](const Entry& other) { return other.uid == entry.uid; });
      if (*slot == 0) *slot = i + 1;
      const char* name = &strings_[entry.name];
      slot = Probe(by_name_, HashOf(name),
                   [&](const Entry& other) { return strcmp(&strings_[other.name], name) == 0; });
      if (*slot == 0) *slot = i + 1;
    }
  }

  // By id (name == nullptr) or by name, into `*out`; false when there is
  // none.
  bool Find(const uint32_t* uid, const char* name, Account* out) const {
    if (by_uid_.empty()) return false;
    const uint32_t* slot =
        uid != nullptr
            ? Probe(by_uid_, HashOf(*uid), [&](const Entry& other) { return other.uid == *uid; })
            : Probe(by_name_, HashOf(name),
                    [&](const Entry& other) { return strcmp(&strings_[other.name], name) == 0; });
    if (*slot == 0) return false;
    const Entry& entry = entries_[*slot - 1];
    out->name.assign(&strings_[entry.name]);
    out->uid = entry.uid;
    out->gid = entry.gid;
    out->home.assign(&strings_[entry.name] + out->name.size() + 1);
    out->kind = entry.kind;
    return true;
  }

 private:
  struct Entry {
    uint32_t name;  // its offset in strings_, the home's string right after it
    uint32_t uid;
    uint32_t gid;
    uint32_t kind;
  };

  uint32_t Append(std::string_view text) {
    const auto at = static_cast<uint32_t>(strings_.size());
    strings_.insert(strings_.end(), text.begin(), text.end());
    strings_.push_back('\0');
    return at;
  }

  static size_t HashOf(uint32_t uid) { return uid * size_t{0x9E3779B97F4A7C15}; }
  static size_t HashOf(const char* name) { return std::hash<std::string_view>()(name); }

  // The slot of `slots` (a power of two in size) that holds the entry
  // `matches` accepts, or else the empty slot where it would go.
  template <typename Slots, typename Matches>
  auto Probe(Slots& slots, size_t hash, const Matches& matches) const -> decltype(&slots[0]) {
    const size_t mask = slots.size() - 1;
    for (size_t at = (hash ^ (hash >> 29)) & mask;; at = (at + 1) & mask) {
      if (slots[at] == 0 || matches(entries_[slots[at] - 1])) return &slots[at];
    }
  }

  std::vector<char> strings_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> by_uid_;
  std::vector<uint32_t> by_name_;
};

// One line of passwd(5), name:password:uid:gid:gecos:home:shell, split
// into `fields` with its ids. False for a line of another form, and for a
// name that holds a NUL byte: as a C string it would be another account's
// name.
bool ParsePasswdLine(std::string_view line, std::string_view (&fields)[7], uint32_t* uid,
                     uint32_t* gid) {
  size_t count = 0;
  while (count < 7) {
    size_t colon = line.find(':');
    fields[count++] = line.substr(0, colon);
    if (colon == std::string_view::npos) break;
    line.remove_prefix(colon + 1);
  }
  return count == 7 && !fields[0].empty() && fields[0].find('\0') == std::string_view::npos &&
         ParseUnsigned(fields[2], uid) && ParseUnsigned(fields[3], gid);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Forks of this process, so that a watch armed before one is known for the
// parent's in the child: the two share the inotify queue.
std::atomic<unsigned> forks{0};

// Whether a file may have changed since it was last asked, told by inotify:
// a watch on the file, one on its directory and one on each directory above
// it, so that a lookup reads an empty queue rather than stat the path (a
// read() costs a third of a stat of a path three directories deep, and it
// is made under the platform's lock). The kernel queues an event before the
// call that made the change returns, so a change made before a lookup began
// is reported when the lookup looks. A watch is armed only where that tells
// every change but two: the path is absolute and holds no link, and the
// file is no link either; elsewhere, and where inotify is refused, the
// owner stats the path on every lookup. What no event reports is a file
// system mounted over the file or a directory on its way, and a change of
// the permissions of a directory above the file's: each is seen at the next
// change reported there.
class ChangeWatch {
 public:
  ChangeWatch() = default;
  ~ChangeWatch() { Drop(); }
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // Watches `path` from now on, in place of what was watched before. False
  // where no watch is armed (see above): Look() then says kUnwatched.
  bool Arm(const std::string& path) {
    Drop();
    const size_t slash = path.find_last_of('/');
    if (path.empty() || path[0] != '/' || slash == path.size() - 1) return false;
    const std::string directory = slash == 0 ? "/" : path.substr(0, slash);
    char* resolved = realpath(directory.c_str(), nullptr);
    const bool plain = resolved != nullptr && directory == resolved;
    free(resolved);
    if (!plain) return false;
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return false;
    fork_ = forks.load(std::memory_order_relaxed);
    name_ = path.substr(slash + 1);
    // Above the directory only its moves and removal count.
    for (size_t at = path.find('/', 1); at < slash; at = path.find('/', at + 1)) {
      const int wd = inotify_add_watch(fd_, path.substr(0, at).c_str(),
                                       IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR);
      if (wd < 0) return Drop();
      above_.push_back(wd);
    }
    directory_ = inotify_add_watch(fd_, directory.c_str(),
                                   IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                       IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF |
                                       IN_ONLYDIR);
    struct stat st;
    if (directory_ < 0 || lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return Drop();
    // The file's own watch tells of writes through another of its links.
    file_ = inotify_add_watch(fd_, path.c_str(),
                              IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DONT_FOLLOW);
    return file_ >= 0 || Drop();
  }

  enum class Verdict {
    kUnchanged,  // nothing reported since Arm or the look before
    kChanged,    // a change reported, or the watch gone since (the queue
                 // overflowed, the file's directory went, the process
                 // forked): it stays unarmed until the next Arm
    kUnwatched,  // not armed
  };
  Verdict Look() {
    if (fd_ < 0) return Verdict::kUnwatched;
    if (fork_ != forks.load(std::memory_order_relaxed)) {
      Drop();
      return Verdict::kChanged;
    }
    bool changed = false;
    bool gone = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t length = read(fd_, buffer, sizeof(buffer));
      if (length < 0 && errno == EINTR) continue;
      if (length < 0 && errno == EAGAIN) break;
      if (length <= 0) {
        gone = true;
        break;
      }
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const bool ends = (event->mask & (IN_IGNORED | IN_UNMOUNT | IN_Q_OVERFLOW | IN_MOVE_SELF |
                                          IN_DELETE_SELF)) != 0;
        // Of the directory, what names the file and what is of the
        // directory itself; of the file, everything; of a directory above,
        // its move or removal.
        const bool ours = event->wd == directory_ && (event->len == 0 || name_ == event->name);
        changed = changed || ends || ours || event->wd == file_;
        // The file's watch ends when a replaced file goes: its directory's
        // watch tells of that, and the next Arm watches the new file.
        gone = gone || (ends && event->wd != file_);
      }
    }
    if (gone) Drop();
    return changed || gone ? Verdict::kChanged : Verdict::kUnchanged;
  }

  // Unarmed from now on.
  void Disarm() { Drop(); }

 private:
  // Always false, for a way out of Arm.
  bool Drop() {
    if (fd_ >= 0) close(fd_);
    fd_ = directory_ = file_ = -1;
    above_.clear();
    return false;
  }

  int fd_ = -1;
  unsigned fork_ = 0;  // forks when armed
  std::string name_;   // the file's, in its directory
  int directory_ = -1;
  int file_ = -1;
  std::vector<int> above_;
};

// The accounts of a passwd file. The file is parsed once and again only when
// it changes, so a lookup costs the same for ten accounts as for ten
// thousand; a change is told by a ChangeWatch, or where none is armed by a
// stat of the file. A re-read builds the new table aside, without the lock:
// lookups meanwhile answer from the table before it, and never wait for a
// parse of a large file.
//
// reported_ counts the changes the watch has told of; a table is fresh
// while it equals the count taken before the table's file was read (the
// watch is armed anew before each read, so that a change during the read is
// told after it).
class PasswdFile {
 public:
  // One object only, never destroyed. Its lock is held across a fork, so
  // that the child's copy of it is held by no thread the child lacks.
  PasswdFile() {
    self_.store(this, std::memory_order_release);
    pthread_atfork([] { Self().mutex_.lock(); }, [] { Self().mutex_.unlock(); },
                   [] {
                     forks.fetch_add(1, std::memory_order_relaxed);
                     Self().mutex_.unlock();
                   });
  }

  // Finds the account by id (name == nullptr) or by name. Returns false with
  // errno set when there is none or the file cannot be read.
  bool Find(const char* path, const uint32_t* uid, const char* name, Account* out) {
    std::shared_ptr<const Table> table = Unchanged(path);
    if (table == nullptr) {
      struct stat st;
      if (stat(path, &st) != 0) return false;
      table = Current(path, st);
      if (table == nullptr) return false;
    }
    if (!table->Find(uid, name, out)) {
      errno = ENOENT;
      return false;
    }
    return true;
  }

 private:
  // The table of `path` when the watch tells that it has not changed since
  // it was read; else null, and the stat decides.
  std::shared_ptr<const Table> Unchanged(const char* path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (table_ == nullptr || path_ != path) return nullptr;
    switch (watch_.Look()) {
      case ChangeWatch::Verdict::kUnchanged:
        return reported_ == table_reported_ ? table_ : nullptr;
      case ChangeWatch::Verdict::kChanged:
        ++reported_;
        return nullptr;
      case ChangeWatch::Verdict::kUnwatched:
        return nullptr;
    }
    return nullptr;
  }

  // The table of the file `path` whose identity is `st`, read anew when it
  // has changed; null with errno set when it cannot be read.
  std::shared_ptr<const Table> Current(const char* path, const struct stat& st) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      const bool same_path = table_ != nullptr && path_ == path;
      if (same_path && SameFile(st, stat_) && reported_ == table_reported_) return table_;
      // A re-read begun before a fork is the parent's: no thread of this
      // child will end it.
      if (!rereading_ || rereading_fork_ != forks.load(std::memory_order_relaxed)) break;
      // Another thread is reading the file anew: the table before it
      // answers meanwhile, and where there is none, the reader's will. A
      // table apiece for threads that came at once would cost the memory of
      // as many tables.
      if (same_path) return table_;
      reread_.wait(lock);
    }
    rereading_ = true;
    rereading_fork_ = forks.load(std::memory_order_relaxed);
    watch_.Arm(path);
    const unsigned reported = reported_;
    lock.unlock();
    std::shared_ptr<const Table> fresh = Read(path);
    const int saved = errno;
    lock.lock();
    rereading_ = false;
    reread_.notify_all();
    if (fresh == nullptr) {
      watch_.Disarm();  // it watches `path`, which the table is not of
      errno = saved;
      return nullptr;
    }
    table_ = fresh;
    path_ = path;
    stat_ = st;
    table_reported_ = reported;
    return fresh;
  }

  // Reads the file twice: once to size the table, once to fill it, so that
  // the arrays of many accounts are never copied on the way (a FIFO, once).
  // A file that changes between the two gives what the second reading saw.
  static std::shared_ptr<const Table> Read(const char* path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path, "re"), fclose);
    if (!file) return nullptr;
    auto table = std::make_shared<Table>();
    struct Line {
      char* text = nullptr;
      size_t capacity = 0;
      ~Line() { free(text); }
    } line;
    // False, with errno set, when a read failed: what was read before it is
    // no table of the file.
    const auto each_account = [&](const auto& use) {
      ssize_t length;
      while ((length = getline(&line.text, &line.capacity, file.get())) >= 0) {
        std::string_view text(line.text, static_cast<size_t>(length));
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        std::string_view fields[7];
        uint32_t uid, gid;
        if (ParsePasswdLine(text, fields, &uid, &gid)) use(fields, uid, gid);
      }
      return ferror(file.get()) == 0;
    };
    // Only a regular file can be read again from its start.
    struct stat st;
    if (fstat(fileno(file.get()), &st) == 0 && S_ISREG(st.st_mode)) {
      size_t entries = 0, bytes = 0;
      const bool sized = each_account([&](const std::string_view(&fields)[7], uint32_t, uint32_t) {
        ++entries;
        bytes += fields[0].size() + fields[5].size() + 2;
      });
      if (!sized || fseek(file.get(), 0, SEEK_SET) != 0) return nullptr;
      table->Reserve(entries, bytes);
    }
    const bool filled =
        each_account([&](const std::string_view(&fields)[7], uint32_t uid, uint32_t gid) {
          table->Add(fields[0], uid, gid, fields[5], AccountKind(uid, fields[6]));
        });
    if (!filled) return nullptr;
    table->Index();
    return table;
  }

  static PasswdFile& Self() { return *self_.load(std::memory_order_acquire); }

  static inline std::atomic<PasswdFile*> self_{nullptr};
  std::mutex mutex_;
  std::string path_;
  struct stat stat_ = {};
  std::shared_ptr<const Table> table_;
  ChangeWatch watch_;
  unsigned reported_ = 0;
  unsigned table_reported_ = 0;
  bool rereading_ = false;
  unsigned rereading_fork_ = 0;     // forks when the re-read began
  std::condition_variable reread_;  // rereading_ became false
};

PasswdFile& SharedPasswdFile() {
  static PasswdFile* file = new PasswdFile;  // never destroyed: usable during exit
  return *file;
}

uint32_t KindOf(const struct passwd& pw) {
  return AccountKind(pw.pw_uid, pw.pw_shell != nullptr ? pw.pw_shell : "");
}

bool FromPasswd(const struct passwd& pw, Account* out) {
  out->name = pw.pw_name;
  out->uid = pw.pw_uid;
  out->gid = pw.pw_gid;
  out->home = pw.pw_dir != nullptr ? pw.pw_dir : "";
  out->kind = KindOf(pw);
  return true;
}

// Looks an account up in the system database on its own. Returns false with
// errno set.
bool LookUp(const uint32_t* uid, const char* name, Account* out) {
  // The entries of a system database nearly always fit the buffer on the
  // stack; a larger one is grown on the heap.
  char local[4096];
  std::vector<char> heap;
  char* buffer = local;
  size_t size = sizeof(local);
  for (;;) {
    struct passwd pw;
    struct passwd* result = nullptr;
    int rc = uid != nullptr ? getpwuid_r(*uid, &pw, buffer, size, &result)
                            : getpwnam_r(name, &pw, buffer, size, &result);
    if (rc == ERANGE && size < (1u << 20)) {
      heap.resize(size * 2);
      buffer = heap.data();
      size = heap.size();
      continue;
    }
    if (rc != 0) {
      errno = rc;
      return false;
    }
    if (result == nullptr) {
      errno = ENOENT;
      return false;
    }
    return FromPasswd(pw, out);
  }
}

// The system database as one enumeration saw it. A lookup of the database
// scans it (NSS "files"), so a walk over every account would be quadratic:
// after a few lookups since the database last changed, it is enumerated
// once, and later lookups are answered from that table. A process that looks
// up a few accounts never pays for an enumeration. What the table does not
// hold (a directory service that does not enumerate) is looked up on its
// own. The table is dropped when the database's file changes.
class SystemDatabase {
 public:
  // One object only, never destroyed. Its lock is held across a fork, as
  // PasswdFile's is.
  SystemDatabase() {
    self_.store(this, std::memory_order_release);
    pthread_atfork([] { Self().mutex_.lock(); }, [] { Self().mutex_.unlock(); },
                   [] { Self().mutex_.unlock(); });
  }

  // As LookUp. `may_enumerate`: the caller serialises account lookups (as
  // the callers of QELOUserGetByUID do), which getpwent's shared position
  // needs.
  bool Find(const uint32_t* uid, const char* name, bool may_enumerate, Account* out) {
    const std::shared_ptr<const Table> table = Current(may_enumerate);
    if (table != nullptr && table->Find(uid, name, out)) return true;
    return LookUp(uid, name, out);
  }

 private:
  // Lookups on their own before the database is enumerated. With NSS
  // "files" each of them costs about what the enumeration does, a pass over
  // the database, so the table soon pays; a few lookups (a tool's run for
  // one user) go without. A directory service that enumerates is read whole
  // after as many.
  static constexpr unsigned kLookupsBeforeEnumeration = 8;

  std::shared_ptr<const Table> Current(bool may_enumerate) {
    struct stat st;
    const bool known = stat(kFile, &st) == 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!known || !SameFile(st, stat_)) {
      table_ = nullptr;
      lookups_ = 0;
      if (known) stat_ = st;
    }
    if (table_ != nullptr || !known || !may_enumerate) return table_;
    if (++lookups_ < kLookupsBeforeEnumeration) return nullptr;
    table_ = Enumerate();
    return table_;
  }

  static std::shared_ptr<const Table> Enumerate() {
    auto table = std::make_shared<Table>();
    std::vector<char> buffer(16384);
    setpwent();
    for (;;) {
      struct passwd pw;
      struct passwd* result = nullptr;
      const int rc = getpwent_r(&pw, buffer.data(), buffer.size(), &result);
      if (rc == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
        continue;
      }
      if (rc != 0 || result == nullptr) break;
      if (pw.pw_name == nullptr) continue;
      table->Add(pw.pw_name, pw.pw_uid, pw.pw_gid, pw.pw_dir != nullptr ? pw.pw_dir : "",
                 KindOf(pw));
    }
    endpwent();
    table->Index();
    return table;
  }

  static SystemDatabase& Self() { return *self_.load(std::memory_order_acquire); }

  static constexpr char kFile[] = "/etc/passwd";
  static inline std::atomic<SystemDatabase*> self_{nullptr};
  std::mutex mutex_;
  struct stat stat_ = {};
  std::shared_ptr<const Table> table_;
  unsigned lookups_ = 0;
};

SystemDatabase& SharedSystemDatabase() {
  static SystemDatabase* database = new SystemDatabase;  // never destroyed: usable during exit
  return *database;
}

// Looks an account up by id or by name. Returns false with errno set.
bool FindAccount(const uint32_t* uid, const char* name, Account* out) {
  if (const char* path = secure_getenv("QELO_PASSWD_FILE"); path != nullptr && *path != '\0') {
    return SharedPasswdFile().Find(path, uid, name, out);
  }
  return SharedSystemDatabase().Find(uid, name, uid != nullptr, out);
}

// An account name may become a path component only as one plain component.
bool IsPlainComponent(const char* name) {
  return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
         strchr(name, '/') == nullptr;
}

// Makes the directory `path` with exactly `mode`, whatever the umask, and
// hands it to `owner` when given: both by a descriptor of the directory just
// made, never by a path somebody could have swapped meanwhile. Removes it
// again on failure.
bool MakeDirectory(const std::string& path, mode_t mode, const Account* owner) {
  if (mkdir(path.c_str(), mode) != 0) return false;
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  bool done = fd >= 0 && fchmod(fd, mode) == 0 &&
              (owner == nullptr || fchown(fd, owner->uid, owner->gid) == 0);
  int saved = errno;
  if (fd >= 0) close(fd);
  if (!done) {
    rmdir(path.c_str());
    errno = saved;
  }
  return done;
}

// Creates `path` and its missing parents as root-owned 0755 directories.
bool MakeRoot(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  if (errno != ENOENT) return false;
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeRoot(path.substr(0, slash))) return false;
  return MakeDirectory(path, 0755, nullptr) || errno == EEXIST;
}

// Whether an existing preference directory may be handed out for `account`:
// only one that belongs to the account (or to root, or to the process's own
// user, who could write there anyway) and that neither group nor others may
// write; anybody else could have put anything in it.
bool IsTrusted(const struct stat& st, const Account& account) {
  const bool owner_ok = st.st_uid == account.uid || st.st_uid == 0 || st.st_uid == geteuid();
  return owner_ok && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The account this thread looked up last, kept for the directory query that
// follows a lookup: the caller asks for the directory of the name it was just
// given, and a second search of the user database for it would find what the
// first one did (or, for a name two entries share, another account). It
// serves one query only, so that it is never older than the lookup before it.
struct LastLookup {
  bool valid = false;
  Account account;
};
thread_local LastLookup last_lookup;

// The record and its two strings in one allocation, so that a lookup costs
// one malloc and QELOUserFree one free.
QELOUser* NewRecord(const Account& account) {
  const size_t name_size = account.name.size() + 1;
  const size_t home_size = account.home.size() + 1;
  auto* record = static_cast<QELOUser*>(malloc(sizeof(QELOUser) + name_size + home_size));
  if (record == nullptr) return nullptr;
  char* const strings = reinterpret_cast<char*>(record + 1);
  memcpy(strings, account.name.c_str(), name_size);
  memcpy(strings + name_size, account.home.c_str(), home_size);
  record->name = strings;
  record->gid = account.gid;
  record->uid = account.uid;
  record->home = strings + name_size;
  record->flags = 0;
  record->kind = account.kind;
  return record;
}

int GetByUid(uint32_t uid, QELOUser** user) {
  LastLookup& last = last_lookup;  // one look-up of the thread's slot
  last.valid = false;
  if (!FindAccount(&uid, nullptr, &last.account)) return -1;
  QELOUser* record = NewRecord(last.account);
  if (record == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  *user = record;
  last.valid = true;
  return 0;
}

int PreferenceDirGet(const char* name, char* buf, size_t size) {
  if (name == nullptr || buf == nullptr || !IsPlainComponent(name)) {
    errno = EINVAL;
    return -1;
  }
  LastLookup& last = last_lookup;  // one look-up of the thread's slot
  Account found;
  const Account* account = &last.account;
  if (!last.valid || last.account.name != name) {
    if (!FindAccount(nullptr, name, &found)) {
      last.valid = false;
      return -1;
    }
    account = &found;
  }
  // The slot serves this one query: spent from here on, it still holds the
  // account while the query uses it.
  last.valid = false;
  const char* root = secure_getenv("QELO_PREFERENCE_ROOT");
  if (root == nullptr || *root == '\0') root = kDefaultPreferenceRoot;
  const size_t root_length = strlen(root);
  const size_t separator = root[root_length - 1] != '/' ? 1 : 0;
  const size_t name_length = strlen(name);
  const size_t length = root_length + separator + name_length;
  if (length + 1 > size || length > INT32_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // The path is made in the caller's buffer, which it fits: the name first,
  // moved, in case the caller handed it inside the buffer.
  memmove(buf + root_length + separator, name, name_length + 1);
  memcpy(buf, root, root_length);
  if (separator != 0) buf[root_length] = '/';
  const char* const path = buf;
  // The directory is there nearly always: one lstat tells, and checks it.
  struct stat st;
  bool exists = lstat(path, &st) == 0;
  if (!exists) {
    if (errno != ENOENT) return -1;
    if (!MakeRoot(std::string(path, root_length + separator - 1))) return -1;
    // A new directory belongs to its account; its contents are the user's.
    if (!MakeDirectory(path, 0700, geteuid() == 0 ? account : nullptr)) {
      if (errno != EEXIST || lstat(path, &st) != 0) return -1;
      exists = true;  // made by somebody else meanwhile
    }
  }
  if (exists) {
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    if (!IsTrusted(st, *account)) {
      errno = EPERM;
      return -1;
    }
  }
  return static_cast<int>(length);
}

}  // namespace

// A call that succeeds leaves errno as it found it, whatever the system calls
// on its way set it to (EEXIST from a directory that was already there,
// ENOENT from a lookup): callers log errno with a later failure of their own,
// which must not name what the platform met. A call that fails leaves its
// cause in errno.
extern "C" {

int QELOUserGetByUID(uint32_t uid, QELOUser** user) {
  const int saved = errno;
  const int result = GetByUid(uid, user);
  if (result >= 0) errno = saved;
  return result;
}

void QELOUserFree(QELOUser* user) {
  if (user == nullptr) return;
  const int saved = errno;  // free cannot fail, but an older C library may set errno
  // The strings are in the record's own allocation.
  free(user);
  errno = saved;
}

int QELOServiceUserHomeIsEnabled(uint32_t kind, const uint32_t* /*uid*/) {
  return kind == QELO_ACCOUNT_REGULAR ? 1 : 0;  // touches nothing, errno included
}

int QELOUserPreferenceDirGet(const char* name, char* buf, size_t size) {
  const int saved = errno;
  const int result = PreferenceDirGet(name, buf, size);
  if (result >= 0) errno = saved;
  return result;
}

}  // extern "C"
