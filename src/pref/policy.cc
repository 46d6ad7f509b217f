// The policy's reader. Its trust is decided afresh each time the file is
// read, that is each time it changed: the path is checked again, as written
// and as resolved, so that another file put in its place through a directory
// that others may write (itself such a change) is judged by the same rules.

#include "pref/policy.h"

#include <fcntl.h>
#include <json/reader.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/failure_check.h"
#include "common/file_ops.h"
#include "common/json_read.h"
#include "orvex/json_file.h"
#include "orvex/json_helpers.h"
#include "orvex/mutex.h"
#include "orvex/thread_annotations.h"
#include "pref/schema.h"

namespace orvex {
namespace pref {
namespace internal {
namespace {

using orvex::internal::CurrentFileOps;

constexpr char kPolicyVariable[] = "ORVEX_PREFERENCE_POLICY";
constexpr char kDefaultsMember[] = "defaults";
constexpr char kLockedMember[] = "locked";

constexpr char kSymlinkFault[] = "a symbolic link, which is not followed; install the file itself";

// What tells one version of the file from another, and the errno of a stat
// that found none. Owner and mode are in the file's identity, so that a
// change of either is judged afresh even when it kept every time stamp.
struct Version {
  int stat_errno = 0;
  orvex::internal::FileIdentity file;

  static Version Of(const struct stat& st) { return {0, orvex::internal::FileIdentity::Of(st)}; }
  bool operator==(const Version& other) const {
    return stat_errno == other.stat_errno && file == other.file;
  }
  bool operator!=(const Version& other) const { return !(*this == other); }
};

long long Nanoseconds(const struct timespec& time) {
  return static_cast<long long>(time.tv_sec) * 1000000000LL + time.tv_nsec;
}

// Owns a descriptor; closing keeps errno.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      const int saved = errno;
      CurrentFileOps().close(fd_);
      errno = saved;
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// At most this many faults are listed, and a value or key in one is cut to
// this many bytes: a file of a megabyte must not make a log line of one.
constexpr size_t kMaxFaults = 20;
constexpr size_t kMaxQuoted = 64;

std::string Shortened(std::string text) {
  if (text.size() <= kMaxQuoted) return text;
  // Cut at a character's first byte, so that the line stays UTF-8.
  size_t end = kMaxQuoted;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "...";
}

std::string Quoted(const std::string& text) { return Shortened(JsonToString(Json::Value(text))); }
std::string TextOf(const Json::Value& value) { return Shortened(JsonToString(value)); }

// "writable by its group (mend with chmod g-w PATH)": a mode that lets
// `who` write, with what takes that right away.
std::string ModeFault(const char* who, char letter, const std::string& path) {
  return std::string("writable by ") + who + " (mend with chmod " + letter + "-w " + path + ")";
}

// The faults of what stat or fstat says of the file, which are found without
// reading it: its kind and size always, its owner and mode when `trust`.
void StatFaults(const struct stat& st, bool trust, const std::string& path,
                std::vector<std::string>* faults) {
  if (S_ISLNK(st.st_mode)) {
    faults->push_back(kSymlinkFault);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    faults->push_back(S_ISDIR(st.st_mode)                          ? "a directory, not a file"
                      : S_ISFIFO(st.st_mode)                       ? "a FIFO, not a file"
                      : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device, not a file"
                      : S_ISSOCK(st.st_mode)                       ? "a socket, not a file"
                                                                   : "not a regular file");
    return;
  }
  if (trust) {
    // Whoever may write the file decides every user's preferences: root, or
    // the process's own user, who could have written them all anyway.
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
      faults->push_back("owned by uid " + std::to_string(st.st_uid) + ", not by root");
    }
    if ((st.st_mode & S_IWGRP) != 0) faults->push_back(ModeFault("its group", 'g', path));
    if ((st.st_mode & S_IWOTH) != 0) faults->push_back(ModeFault("others", 'o', path));
  }
  if (st.st_size > kMaxJsonFileSize) {
    faults->push_back(std::to_string(st.st_size) + " bytes, past the limit of " +
                      std::to_string(kMaxJsonFileSize) + " bytes");
  }
}

// Whether the directory that lstat gave `st` lets nobody but root, or this
// process's user, put another file at a name in it: otherwise the one fault.
std::string DirectoryFault(const std::string& path, const struct stat& st, uid_t outside) {
  const bool root_owned = st.st_uid == 0 || st.st_uid == outside;
  if (!root_owned && st.st_uid != geteuid()) {
    return "the directory " + path + " is owned by uid " + std::to_string(st.st_uid) +
           ", not by root";
  }
  // In a sticky directory of root's, only a file's owner (and root) may
  // rename or remove it, so the file's own checks suffice.
  if ((st.st_mode & S_ISVTX) != 0 && root_owned) return std::string();
  if ((st.st_mode & S_IWGRP) != 0)
    return "the directory " + path + " is " + ModeFault("its group", 'g', path);
  if ((st.st_mode & S_IWOTH) != 0)
    return "the directory " + path + " is " + ModeFault("others", 'o', path);
  return std::string();
}

// The start of the small file `path` (a file of /proc), read through the
// seam. Returns 0, or the errno of the failure.
int ReadStart(const char* path, std::string* text) {
  const Descriptor file(CurrentFileOps().openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC, 0));
  if (file.get() < 0) return errno;
  char buffer[256];
  for (;;) {
    const ssize_t n = CurrentFileOps().read(file.get(), buffer, sizeof(buffer) - 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    text->assign(buffer, static_cast<size_t>(n));
    return 0;
  }
}

// The owner that stands for root in a user namespace other than the first:
// such a namespace shows every owner it does not map, root's files among
// them, as the overflow uid, and no process inside it can act as that
// owner. In the first namespace, which maps every uid, there is none: an
// owner of the overflow uid there is the account "nobody", and trusted no
// more than any other. Read afresh for every judgement, since a process
// may enter a namespace while it runs. A read that fails sets `*error` to
// its errno (ENOENT: no /proc), and the namespace is then taken for the
// first, which trusts less.
uid_t OwnerOutsideTheNamespace(int* error) {
  std::string map;
  const int map_error = ReadStart("/proc/self/uid_map", &map);
  unsigned long inside = 0, outside = 0, count = 0;
  if (map_error != 0) *error = map_error;
  const bool first =
      map_error != 0 || (std::sscanf(map.c_str(), "%lu %lu %lu", &inside, &outside, &count) == 3 &&
                         inside == 0 && outside == 0 && count == 4294967295UL);
  if (first) return static_cast<uid_t>(-1);
  std::string overflow;
  unsigned long number = 65534;
  if (const int failed = ReadStart("/proc/sys/kernel/overflowuid", &overflow); failed != 0) {
    *error = failed;
  } else {
    std::sscanf(overflow.c_str(), "%lu", &number);
  }
  return static_cast<uid_t>(number);
}

// The directory `directory` with every link on its way followed and every
// "." and ".." taken, as realpath gives it, by the seam's calls. Returns 0,
// or the errno of the failure.
int Resolve(const std::string& directory, std::string* resolved) {
  std::string start = directory;
  if (start.empty() || start[0] != '/') {
    std::vector<char> cwd(PATH_MAX);
    if (CurrentFileOps().getcwd(cwd.data(), cwd.size()) == nullptr) return errno;
    start = std::string(cwd.data()) + "/" + start;
  }
  // The components still to walk, the next one last.
  std::vector<std::string> rest;
  const auto push = [&rest](const std::string& path) {
    for (size_t end = path.size(); end != std::string::npos && end > 0;) {
      const size_t slash = path.rfind('/', end - 1);
      const size_t begin = slash == std::string::npos ? 0 : slash + 1;
      if (end > begin) rest.push_back(path.substr(begin, end - begin));
      end = slash;
    }
  };
  push(start);
  std::string at;  // "" stands for "/"
  int links = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.back());
    rest.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      at.resize(at.rfind('/') == std::string::npos ? 0 : at.rfind('/'));
      continue;
    }
    const std::string next = at + "/" + name;
    struct stat st;
    if (CurrentFileOps().fstatat(AT_FDCWD, next.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > 40) return ELOOP;  // the kernel's own limit
      std::vector<char> target(PATH_MAX);
      const ssize_t n =
          CurrentFileOps().readlinkat(AT_FDCWD, next.c_str(), target.data(), target.size());
      if (n < 0) return errno;
      if (static_cast<size_t>(n) == target.size()) return ENAMETOOLONG;
      const std::string to(target.data(), static_cast<size_t>(n));
      if (!to.empty() && to[0] == '/') at.clear();
      push(to);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    at = next;
  }
  *resolved = at.empty() ? "/" : at;
  return 0;
}

// The faults of the directories on the way to the file `path`: each
// directory of the path as written, and of the path its directory resolves
// to, from the root down. Whoever may write one of them can put another
// file, or another directory, in the policy's place. A directory that cannot
// be looked at is a fault too, and `*passing` then holds the errno, so that
// the path is judged again next time.
void PathFaults(const std::string& path, std::vector<std::string>* faults, int* passing) {
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                                           : path.substr(0, slash);
  std::vector<std::string> chains;
  if (!directory.empty() && directory[0] == '/') chains.push_back(directory);
  std::string resolved;
  if (const int error = Resolve(directory, &resolved); error != 0) {
    faults->push_back("the directory " + directory +
                      " cannot be resolved: " + std::strerror(error));
    *passing = error;
  } else if (chains.empty() || chains[0] != resolved) {
    chains.push_back(resolved);
  }
  // Without the namespace's owners root's directories may look like
  // anybody's: a read of them that failed is a fault, and one that found no
  // /proc is judged again next time, named where a directory was refused.
  int owners_error = 0;
  const uid_t outside = OwnerOutsideTheNamespace(&owners_error);
  const std::string owners_fault =
      std::string("the owners outside this user namespace cannot be read: ") +
      std::strerror(owners_error);
  if (owners_error != 0) *passing = owners_error;
  if (owners_error != 0 && owners_error != ENOENT) faults->push_back(owners_fault);
  const size_t faults_before = faults->size();
  std::vector<std::string> seen;
  for (const std::string& chain : chains) {
    std::vector<std::string> prefixes = {"/"};
    for (size_t end = chain.find('/', 1);; end = chain.find('/', end + 1)) {
      prefixes.push_back(chain.substr(0, end));
      if (end == std::string::npos) break;
    }
    for (const std::string& at : prefixes) {
      if (std::find(seen.begin(), seen.end(), at) != seen.end()) continue;
      seen.push_back(at);
      struct stat st;
      if (CurrentFileOps().fstatat(AT_FDCWD, at.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        *passing = errno;
        faults->push_back("the directory " + at +
                          " cannot be looked at: " + std::strerror(*passing));
        continue;
      }
      // A link on the written path is judged by the directory it sits in,
      // and what it leads to by the resolved path.
      if (!S_ISDIR(st.st_mode)) continue;
      std::string fault = DirectoryFault(at, st, outside);
      if (!fault.empty()) faults->push_back(std::move(fault));
    }
  }
  if (owners_error == ENOENT && faults->size() > faults_before) faults->push_back(owners_fault);
}

// The first name that one object of the JSON text `text` holds twice, as a
// fault, or "". The JSON library's reader keeps the last of them, but which
// one the admin meant nobody can tell: "locked" given twice may lift every
// lock. REQUIRES: ParseJsonText accepted `text`.
std::string RepeatedName(const std::string& text) {
  static const Json::CharReaderBuilder builder = [] {
    Json::CharReaderBuilder made;
    Json::CharReaderBuilder::strictMode(&made.settings_);
    made.settings_["strictRoot"] = false;
    made.settings_["stackLimit"] = kMaxJsonDepth + 1;
    return made;
  }();
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const char* begin = text.data();
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) begin += 3;
  Json::Value ignored;
  std::string errors;
  if (reader->parse(begin, text.data() + text.size(), &ignored, &errors)) return std::string();
  // "* Line 3, Column 12\n  Duplicate key: 'locked'\n": the second one's place.
  int line = 0, column = 0;
  const std::string marker = "Duplicate key: '";
  const size_t name = errors.find(marker);
  const size_t name_end = errors.rfind('\'');
  if (std::sscanf(errors.c_str(), "* Line %d, Column %d", &line, &column) != 2 ||
      name == std::string::npos || name_end < name + marker.size()) {
    return "a name appears twice in one object";
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
         Quoted(errors.substr(name + marker.size(), name_end - name - marker.size())) +
         " is given twice in one object; a policy says each thing once";
}

// Checks the document of a policy and fills the report's defaults and locks,
// or its faults: every one of them, so that one run shows the admin all.
// Returns whether the file can be used at all: an entry that is faulty is
// ignored alone, but a document whose members are of the wrong kind says
// nothing certain of any lock.
bool JudgeContent(const Json::Value& document, PolicyReport* report) {
  std::vector<std::string>& faults = report->faults;
  if (!document.isObject()) {
    faults.push_back("not a JSON object");
    return false;
  }
  bool usable = true;
  for (const std::string& name : document.getMemberNames()) {
    if (name != "defaults" && name != "locked") {
      faults.push_back("unknown member " + Quoted(name) +
                       "; a policy holds only \"defaults\" and \"locked\"");
    }
  }
  const Json::Value* defaults =
      document.find(kDefaultsMember, kDefaultsMember + std::strlen(kDefaultsMember));
  if (defaults != nullptr && !defaults->isObject()) {
    faults.push_back("\"defaults\" is not an object of fields and values");
    usable = false;
  } else if (defaults != nullptr) {
    for (auto it = defaults->begin(); it != defaults->end(); ++it) {
      const std::string key = it.name();
      const FieldSpec* field = FindField(key);
      if (field == nullptr) {
        faults.push_back("defaults: " + Quoted(key) + " is not a field of the schema");
      } else if (!AcceptsValue(key, *it)) {
        faults.push_back("defaults: " + TextOf(*it) + " is not valid for " + key + ": expected " +
                         Expected(*field));
      } else {
        report->defaults[key] = Canonical(*field, *it);
      }
    }
  }
  const Json::Value* locked =
      document.find(kLockedMember, kLockedMember + std::strlen(kLockedMember));
  std::vector<bool> locks(SchemaFields().size(), false);
  if (locked != nullptr && !locked->isArray()) {
    faults.push_back("\"locked\" is not an array of field names");
    usable = false;
  } else if (locked != nullptr) {
    for (const Json::Value& name : *locked) {
      const FieldSpec* field = name.isString() ? FindField(name.asString()) : nullptr;
      if (!name.isString()) {
        faults.push_back("locked: " + TextOf(name) + " is not a field name");
        usable = false;
      } else if (field == nullptr) {
        faults.push_back("locked: " + Quoted(name.asString()) + " is not a field of the schema");
      } else {
        locks[static_cast<size_t>(field - SchemaFields().data())] = true;
      }
    }
  }
  for (size_t i = 0; i < locks.size(); ++i) {
    if (locks[i]) report->locked.push_back(SchemaFields()[i].key);
  }
  if (faults.size() > kMaxFaults) {
    const size_t more = faults.size() - kMaxFaults;
    faults.resize(kMaxFaults);
    faults.push_back("and " + std::to_string(more) + " more");
  }
  return usable;
}

// Reads the opened policy file `fd` to its end, through the seam, into
// `*text`: at most one byte past kMaxJsonFileSize, which is all it takes to
// know that it grew too large. Returns 0, or the errno of the failure.
int ReadText(int fd, std::string* text) {
  constexpr size_t kLimit = static_cast<size_t>(kMaxJsonFileSize);
  text->resize(4096);
  size_t used = 0;
  for (;;) {
    if (used == text->size()) {
      if (used > kLimit) break;
      text->resize(std::min(text->size() * 2, kLimit + 1));
    }
    const ssize_t n = CurrentFileOps().read(fd, &(*text)[used], text->size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  text->resize(used);
  return 0;
}

// Reads and judges the policy file at `path`, of which lstat gave `seen`
// (`seen_errno` when it failed): kNone when there is no file (`trust`), else
// kInForce, or kIgnored for a file that cannot be used. `*read_identity` is
// the identity of the file that was opened, or `seen`'s when none was, or no
// file's but the errno of a failure that may pass, so that the file is
// judged again next time; `*opened` says whether one was opened.
PolicyReport Judge(const std::string& path, const struct stat* seen, int seen_errno, bool trust,
                   Version* read_identity, bool* opened) {
  *opened = false;
  PolicyReport report;
  report.path = path;
  const auto ignored = [&report]() {
    report.state = PolicyReport::State::kIgnored;
    report.defaults = Json::Value(Json::objectValue);
    report.locked.clear();
    return report;
  };
  const auto passing = [read_identity](int error) {
    *read_identity = Version();
    read_identity->stat_errno = error;
  };
  if (seen == nullptr) {
    read_identity->stat_errno = seen_errno;
    if (seen_errno == ENOENT || seen_errno == ENOTDIR) {
      if (trust) return report;  // no policy: nothing to say
      report.faults.push_back("no such file");
      return ignored();
    }
    report.faults.push_back(std::string("cannot be looked at: ") + std::strerror(seen_errno));
    return ignored();
  }
  *read_identity = Version::Of(*seen);
  // Whatever is not a small regular file is refused before it is opened:
  // nothing at the name can make the read block or run long.
  StatFaults(*seen, trust, path, &report.faults);
  if (trust && report.faults.empty()) {
    int error = 0;
    PathFaults(path, &report.faults, &error);
    if (error != 0) passing(error);
  }
  if (!report.faults.empty()) return ignored();

  const Descriptor file(CurrentFileOps().openat(
      AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
  if (file.get() < 0) {
    const int error = errno;
    // Every failure is tried again at the next open, EACCES too: the file's
    // identity says nothing of the directories above it or of this
    // process's rights. A file gone since the stat is no proof that there
    // is none: the next stat tells.
    passing(error);
    report.faults.push_back(error == ELOOP
                                ? std::string(kSymlinkFault)
                                : std::string("cannot be opened: ") + std::strerror(error));
    return ignored();
  }
  *opened = true;
  struct stat st;
  if (CurrentFileOps().fstat(file.get(), &st) != 0) {
    const int error = errno;
    passing(error);
    report.faults.push_back(std::string("cannot be looked at: ") + std::strerror(error));
    return ignored();
  }
  // The checks again on what was opened: a file renamed over the name after
  // the stat is judged by its own owner and mode.
  *read_identity = Version::Of(st);
  StatFaults(st, trust, path, &report.faults);
  if (!report.faults.empty()) return ignored();
  std::string text;
  if (const int error = ReadText(file.get(), &text); error != 0) {
    passing(error);
    report.faults.push_back(std::string("cannot be read: ") + std::strerror(error));
    return ignored();
  }
  Json::Value document;
  std::string error;
  switch (ParseJsonText(text, &document, &error)) {
    case JsonFileStatus::kLoaded:
      break;
    case JsonFileStatus::kReadError:  // no memory for the document
      passing(errno != 0 ? errno : ENOMEM);
      report.faults.push_back("cannot be read: " + error);
      return ignored();
    case JsonFileStatus::kTooLarge:  // it grew past the limit since the fstat
      report.faults.push_back(error);
      return ignored();
    default:
      report.faults.push_back("not JSON: " + error);
      return ignored();
  }
  if (std::string repeated = RepeatedName(text); !repeated.empty()) {
    report.faults.push_back(std::move(repeated));
    return ignored();
  }
  if (!JudgeContent(document, &report)) return ignored();
  report.state = PolicyReport::State::kInForce;
  return report;
}

// The report of a file that cannot be used, in a process that has no policy
// of it to keep: every field locked at its compiled default, as if the file
// locked them all, so that no fault of the file lifts a lock it may hold.
PolicyReport FailSafe(PolicyReport ignored) {
  ignored.state = PolicyReport::State::kFailSafe;
  for (const FieldSpec& field : SchemaFields()) ignored.locked.push_back(field.key);
  ignored.faults.push_back(
      "every field keeps its compiled default and is locked until the file can be used");
  return ignored;
}

std::vector<FieldRule> RulesOf(const PolicyReport& report) {
  std::vector<FieldRule> rules = CompiledRules();
  const std::vector<FieldSpec>& fields = SchemaFields();
  for (size_t i = 0; i < fields.size(); ++i) {
    const Json::Value* value =
        report.defaults.find(fields[i].key, fields[i].key + std::strlen(fields[i].key));
    if (value != nullptr) {
      rules[i].has_default = true;
      rules[i].default_value = value->isBool() ? (value->asBool() ? 1 : 0) : value->asInt();
    }
    for (const std::string& key : report.locked)
      rules[i].locked = rules[i].locked || key == fields[i].key;
  }
  return rules;
}

// The snapshot of a report, made anew.
std::shared_ptr<const PolicySnapshot> MadeOf(PolicyReport report) {
  auto made = std::make_shared<PolicySnapshot>();
  made->rules = RulesOf(report);
  made->compiled = made->rules == CompiledRules();
  made->report = std::move(report);
  return made;
}

bool SameReport(const PolicyReport& a, const PolicyReport& b) {
  return a.state == b.state && a.path == b.path && a.defaults == b.defaults &&
         a.locked == b.locked && a.faults == b.faults;
}

// The last version judged, whole: immutable once published.
struct Judged {
  std::string path;
  Version identity;
  // The parse may be reused while the identity holds.
  bool settled = false;
  std::shared_ptr<const PolicySnapshot> snapshot;
};

// The last version judged, shared by every thread of the process.
//
// Every open asks for the policy, so the common answer (the file at the path
// is still the settled version judged last) takes no lock and writes no
// memory that other threads read: each thread keeps its own reference to the
// last Judged it saw, and takes the lock only when `published` moved. It is
// raised, under the lock, after `judged` is replaced; a thread that finds its
// own count again (acquire) holds the Judged in force at that moment, as a
// thread that had taken the lock then would.
struct Cache {
  Mutex mutex;
  std::shared_ptr<const Judged> judged ORVEX_GUARDED_BY(mutex);
  std::atomic<std::uint64_t> published{0};
  // The last policy in force that was read from a file: what stays while the
  // file cannot be used.
  std::shared_ptr<const PolicySnapshot> in_force ORVEX_GUARDED_BY(mutex);
  // The last version that was logged, so that it is logged once.
  std::string logged_path ORVEX_GUARDED_BY(mutex);
  Version logged_identity ORVEX_GUARDED_BY(mutex);
  bool logged ORVEX_GUARDED_BY(mutex) = false;
};

Cache& TheCache() {
  static Cache cache;
  return cache;
}

}  // namespace

namespace {

// PolicyPath without a copy, for the path of every open.
const char* PolicyPathText() {
  const char* path = secure_getenv(kPolicyVariable);
  return path != nullptr && path[0] != '\0' ? path : kPolicyPath;
}

}  // namespace

std::string PolicyPath() { return PolicyPathText(); }

bool IsLockedField(const std::string& key, const std::vector<FieldRule>& rules) {
  const int index = FieldIndex(key);
  return index >= 0 && rules[static_cast<std::size_t>(index)].locked;
}

std::string LockedConflict(const Json::Value& changes, const std::vector<FieldRule>& rules) {
  if (!changes.isObject()) return std::string();
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    const std::string key = it.name();
    const int index = FieldIndex(key);
    if (index < 0 || !rules[static_cast<std::size_t>(index)].locked) continue;
    const std::size_t field = static_cast<std::size_t>(index);
    const int locked = rules[field].locked_value();
    const bool same = Accepts(field, *it) && Canonical(SchemaFields()[field], *it) ==
                                                 TypedValue(SchemaFields()[field], locked);
    if (!same) return key;
  }
  return std::string();
}

const std::vector<FieldRule>& CompiledRules() {
  static const std::vector<FieldRule> rules = [] {
    std::vector<FieldRule> table;
    for (const FieldSpec& field : SchemaFields()) {
      table.push_back({field.has_default, field.default_value, false});
    }
    return table;
  }();
  return rules;
}

namespace {

// CurrentPolicyAt, with the clock read only when the file is judged afresh
// (`given` null): a settled version costs no clock, and a read of the clock
// just before the judgement's read is as safe a moment as any before it.
std::shared_ptr<const PolicySnapshot> CurrentPolicyAt(const struct timespec* given,
                                                      bool* lasting_out) {
  const int caller_errno = errno;
  const char* const path_text = PolicyPathText();
  // The one system call that every open pays for the policy.
  struct stat st;
  const bool found = CurrentFileOps().fstatat(AT_FDCWD, path_text, &st, AT_SYMLINK_NOFOLLOW) == 0;
  Version seen;
  if (found) {
    seen = Version::Of(st);
  } else {
    seen.stat_errno = errno;
  }
  // A path closed to this process (EACCES) is judged once for as long as it
  // stays so, but no event of the file says when it opens again: a watcher
  // must not take that judgement for a lasting one.
  const bool closed = seen.stat_errno == EACCES;
  Cache& cache = TheCache();
  struct Seen {
    std::uint64_t published = 0;
    std::shared_ptr<const Judged> judged;
  };
  thread_local Seen last;
  const std::uint64_t published = cache.published.load(std::memory_order_acquire);
  if (last.judged == nullptr || last.published != published) {
    LockMutex lock(cache.mutex);
    last.judged = cache.judged;
    last.published = cache.published.load(std::memory_order_relaxed);
  }
  if (const Judged* judged = last.judged.get(); judged != nullptr && judged->settled &&
                                                judged->identity == seen &&
                                                judged->path == path_text) {
    errno = caller_errno;
    if (lasting_out != nullptr) *lasting_out = !closed;
    return judged->snapshot;
  }

  struct timespec now;
  if (given != nullptr) {
    now = *given;
  } else {
    clock_gettime(CLOCK_REALTIME, &now);
  }
  const std::string path = path_text;
  Version read_identity;
  bool opened = false;
  PolicyReport report =
      Judge(path, found ? &st : nullptr, seen.stat_errno, true, &read_identity, &opened);
  // What was judged by the stat alone stands while the identity does. What
  // was read is reused only when it is the version the stat saw, and that
  // version's last change is safely older than the read.
  // A stat that failed for a passing reason (EIO, ENOMEM) is tried again.
  const bool lasting =
      found || seen.stat_errno == ENOENT || seen.stat_errno == ENOTDIR || seen.stat_errno == EACCES;
  const bool settled =
      lasting && read_identity == seen &&
      (!opened || read_identity.file.ctime_ns + std::chrono::nanoseconds(kRacyMargin).count() <
                      Nanoseconds(now));

  std::shared_ptr<const PolicySnapshot> snapshot;
  bool log = false;
  bool partial = false;  // the line is of entries ignored, not of the file
  {
    LockMutex lock(cache.mutex);
    // A file that is there but cannot be used as it is now (an admin's
    // editor halfway through, a typo, a mode that lets others write it, a
    // disk that fails) must not lift a lock: the policy this process last
    // had in force from the same path stays, and says why; without one,
    // every field is locked at its compiled default.
    const bool unusable = report.state == PolicyReport::State::kIgnored;
    const bool keep_last = unusable && cache.in_force && cache.in_force->report.path == path;
    if (keep_last) {
      PolicyReport kept = cache.in_force->report;
      kept.faults = report.faults;
      kept.faults.push_back("the policy last in force stays");
      report = std::move(kept);
    } else if (unusable) {
      report = FailSafe(std::move(report));
    }
    const std::shared_ptr<const PolicySnapshot> last_snapshot =
        cache.judged != nullptr ? cache.judged->snapshot : nullptr;
    if (last_snapshot && SameReport(last_snapshot->report, report)) {
      snapshot = last_snapshot;  // the same policy: the same snapshot
    } else {
      snapshot = MadeOf(std::move(report));
    }
    cache.judged = std::make_shared<const Judged>(Judged{path, seen, settled, snapshot});
    cache.published.fetch_add(1, std::memory_order_release);
    if (snapshot->report.state == PolicyReport::State::kInForce && !keep_last) {
      cache.in_force = snapshot;
    } else if (snapshot->report.state != PolicyReport::State::kInForce) {
      cache.in_force = nullptr;
    }
    if (!snapshot->report.faults.empty() &&
        (!cache.logged || cache.logged_path != path || cache.logged_identity != read_identity)) {
      cache.logged = true;
      cache.logged_path = path;
      cache.logged_identity = read_identity;
      log = true;
      partial = snapshot->report.state == PolicyReport::State::kInForce && !keep_last;
    }
  }
  if (log) {
    std::string reason = std::string(partial ? "Preference policy entries ignored: "
                                             : "Preference policy ignored: ") +
                         path;
    for (const std::string& fault : snapshot->report.faults) reason += "; " + fault;
    orvex::internal::LogFailure(0, __FILE__, __LINE__, __func__, "!policy.faults.empty()", reason);
  }
  errno = caller_errno;
  if (lasting_out != nullptr) *lasting_out = lasting && read_identity == seen && !closed;
  return snapshot;
}

}  // namespace

std::shared_ptr<const PolicySnapshot> CurrentPolicy() { return CurrentPolicyAt(nullptr, nullptr); }

std::shared_ptr<const PolicySnapshot> CurrentPolicy(bool* lasting) {
  return CurrentPolicyAt(nullptr, lasting);
}

std::shared_ptr<const PolicySnapshot> CurrentPolicyAt(const struct timespec& now) {
  return CurrentPolicyAt(&now, nullptr);
}

std::shared_ptr<const PolicySnapshot> SnapshotOf(const PolicyReport& report) {
  // A caller hands the same report for each of many users: the comparison
  // with the thread's last snapshot takes no lock and makes no rules.
  thread_local std::shared_ptr<const PolicySnapshot> last;
  if (last != nullptr && SameReport(last->report, report)) return last;
  std::shared_ptr<const PolicySnapshot> judged;
  {
    Cache& cache = TheCache();
    LockMutex lock(cache.mutex);
    if (cache.judged != nullptr) judged = cache.judged->snapshot;
  }
  if (judged != nullptr && SameReport(judged->report, report)) {
    last = std::move(judged);
  } else {
    last = MadeOf(report);
  }
  return last;
}

}  // namespace internal

PolicyReport PolicyInForce() { return internal::CurrentPolicy()->report; }

Json::Value PolicyDefault(const PolicyReport& policy, const std::string& key) {
  const int index = internal::FieldIndex(key);
  if (index < 0) return Json::Value();
  const internal::FieldRule rule = internal::RulesOf(policy)[static_cast<size_t>(index)];
  if (!rule.has_default) return Json::Value();
  return internal::TypedValue(internal::SchemaFields()[static_cast<size_t>(index)],
                              rule.default_value);
}

bool PolicyLocks(const PolicyReport& policy, const std::string& key) {
  return internal::IsLockedField(key, internal::RulesOf(policy));
}

Json::Value LockedValue(const PolicyReport& policy, const std::string& key) {
  const int index = internal::FieldIndex(key);
  if (index < 0) return Json::Value();
  return internal::TypedValue(internal::SchemaFields()[static_cast<size_t>(index)],
                              internal::RulesOf(policy)[static_cast<size_t>(index)].locked_value());
}

std::string LockedConflict(const PolicyReport& policy, const Json::Value& changes) {
  return internal::LockedConflict(changes, internal::RulesOf(policy));
}

PolicyReport CheckPolicyFile(const std::string& path) {
  const int caller_errno = errno;
  struct stat st;
  const bool found =
      internal::CurrentFileOps().fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  internal::Version read_identity;
  bool opened = false;
  PolicyReport report = internal::Judge(path, found ? &st : nullptr, found ? 0 : errno, false,
                                        &read_identity, &opened);
  errno = caller_errno;
  return report;
}

}  // namespace pref
}  // namespace orvex
