// I/O errors injected into the file layer's system calls (the lock's and the
// sweep's included): the Nth call fails,
// for N = 1, 2, ... until the operation gets through untouched, once with a
// single failure and once with every call failing from N on, for each errno a
// disk can give. Whatever fails, the store reports it as the documented error
// or takes its documented path, the old file keeps its bytes, no temporary is
// left behind and no descriptor leaks. The ASan build runs the same cases
// under the leak checker.
//
// A failure after the rename (the directory's sync) is still reported; the
// new document is then in place, whole.
//
// The order of the calls a durable write needs is checked too: the data is
// synced before the link and the rename publish it, and the directory is
// synced after the rename and before Save or Update returns.
//
// The last two tables fail the policy's read and trust test and the account
// enumeration the same way, with the errnos a lookup can meet: no lock is
// lifted, no list of accounts is cut short, nothing is written.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/file_ops.h"
#include "orvex/accounts.h"
#include "orvex/error.h"
#include "orvex/json_file.h"
#include "orvex/policy.h"
#include "orvex/preference.h"
#include "pref/policy.h"
#include "support/expect_error.h"
#include "support/fake_qelosdk.h"
#include "support/test_env.h"

namespace orvex {
namespace pref {
namespace {

using orvex::internal::CurrentFileOps;
using orvex::internal::FileOps;
using orvex::internal::RealFileOps;
using testing::ListDir;
using testing::ReadFileBytes;
using testing::Sdk;
using testing::WriteFileBytes;

// What the injector fails, and what it saw. The seam holds plain function
// pointers, so the state is global; the tests run on one thread.
struct Injection {
  int fail_at = 0;            // the 1-based call that fails; 0: none
  bool from_then_on = false;  // every later call fails too
  int error = 0;
  int calls = 0;
  int failed = 0;
  bool failed_unlink = false;  // a clean-up's removal was among the failures
  bool renamed = false;        // a rename got through
  bool spare_policy = true;    // the policy's look at its path gets through
};
Injection injection;

bool Fails() {
  ++injection.calls;
  const bool fail =
      injection.fail_at > 0 && (injection.calls == injection.fail_at ||
                                (injection.from_then_on && injection.calls > injection.fail_at));
  if (fail) {
    ++injection.failed;
    errno = injection.error;
  }
  return fail;
}

void InstallInjector() {
  FileOps &ops = CurrentFileOps();
  ops.openat = [](int dirfd, const char *path, int flags, mode_t mode) {
    return Fails() ? -1 : RealFileOps().openat(dirfd, path, flags, mode);
  };
  // The file layer's tables spare the policy's look at its path, which
  // the policy's own table fails.
  ops.fstatat = [](int dirfd, const char *path, struct stat *st, int flags) {
    if (injection.spare_policy && path == internal::PolicyPath()) {
      return RealFileOps().fstatat(dirfd, path, st, flags);
    }
    return Fails() ? -1 : RealFileOps().fstatat(dirfd, path, st, flags);
  };
  ops.fstat = [](int fd, struct stat *st) { return Fails() ? -1 : RealFileOps().fstat(fd, st); };
  ops.read = [](int fd, void *buffer, size_t count) -> ssize_t {
    return Fails() ? -1 : RealFileOps().read(fd, buffer, count);
  };
  ops.write = [](int fd, const void *buffer, size_t count) -> ssize_t {
    return Fails() ? -1 : RealFileOps().write(fd, buffer, count);
  };
  ops.fsync = [](int fd) { return Fails() ? -1 : RealFileOps().fsync(fd); };
  ops.fchown = [](int fd, uid_t uid, gid_t gid) {
    return Fails() ? -1 : RealFileOps().fchown(fd, uid, gid);
  };
  ops.fchmod = [](int fd, mode_t mode) { return Fails() ? -1 : RealFileOps().fchmod(fd, mode); };
  ops.getdents64 = [](int fd, void *buffer, size_t size) -> ssize_t {
    return Fails() ? -1 : RealFileOps().getdents64(fd, buffer, size);
  };
  ops.readlinkat = [](int dirfd, const char *path, char *buffer, size_t size) -> ssize_t {
    return Fails() ? -1 : RealFileOps().readlinkat(dirfd, path, buffer, size);
  };
  ops.getcwd = [](char *buffer, size_t size) -> char * {
    return Fails() ? nullptr : RealFileOps().getcwd(buffer, size);
  };
  // The user database answers with the error rather than -1.
  ops.getpwnam_r = [](const char *name, struct passwd *entry, char *buffer, size_t size,
                      struct passwd **found) {
    *found = nullptr;
    return Fails() ? injection.error : RealFileOps().getpwnam_r(name, entry, buffer, size, found);
  };
  ops.linkat = [](int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags) {
    return Fails() ? -1 : RealFileOps().linkat(olddirfd, oldpath, newdirfd, newpath, flags);
  };
  ops.flock = [](int fd, int operation) {
    return Fails() ? -1 : RealFileOps().flock(fd, operation);
  };
  ops.renameat = [](int olddirfd, const char *oldpath, int newdirfd, const char *newpath) {
    if (Fails()) return -1;
    const int rc = RealFileOps().renameat(olddirfd, oldpath, newdirfd, newpath);
    if (rc == 0) injection.renamed = true;
    return rc;
  };
  ops.unlinkat = [](int dirfd, const char *path, int flags) {
    if (Fails()) {
      injection.failed_unlink = true;
      return -1;
    }
    return RealFileOps().unlinkat(dirfd, path, flags);
  };
  // A failing close still releases the descriptor, as on Linux.
  ops.close = [](int fd) {
    const bool fail = Fails();
    const int rc = RealFileOps().close(fd);
    if (fail) {
      errno = injection.error;
      return -1;
    }
    return rc;
  };
}

int OpenDescriptors() { return static_cast<int>(ListDir("/proc/self/fd").size()); }

const int kErrors[] = {ENOSPC, EIO, EDQUOT, EACCES, EROFS};

const char kOld[] = R"({"enable_history":true,"max_fragment_num":9,"max_history_num":7})"
                    "\n";
const char kNew[] = R"({"enable_history":false,"max_fragment_num":9,"max_history_num":150})"
                    "\n";
const char kDefaults[] = R"({"enable_history":false,"max_fragment_num":100,"max_history_num":100})"
                         "\n";

class FaultInjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetSdk();
    Sdk().directory = dir_.path();
    CurrentFileOps() = RealFileOps();
    // The failure check's first log line opens the syslog connection, which
    // then stays: open it now, so that the descriptor count only sees leaks.
    openlog(nullptr, LOG_NDELAY, LOG_USER);
  }
  void TearDown() override {
    CurrentFileOps() = RealFileOps();
    closelog();
  }

  std::string FilePath() const { return dir_.Child("Orvex"); }

  // Arms the injector for one run and counts what it did.
  void Arm(int fail_at, bool from_then_on, int error) {
    injection = Injection();
    injection.fail_at = fail_at;
    injection.from_then_on = from_then_on;
    injection.error = error;
    InstallInjector();
  }
  void Disarm() { CurrentFileOps() = RealFileOps(); }

  // Everything in the directory but the preference file: leftover temporaries.
  // One is allowed only where the injector also failed the removal meant to
  // clean it up; it then has the name a later write sweeps, and is removed
  // here so that the next case starts clean.
  void ExpectNoTemporary(const std::string &where) {
    for (const std::string &name : ListDir(dir_.path())) {
      if (name == "Orvex") continue;
      if (injection.failed_unlink) {
        EXPECT_EQ(name.rfind(".Orvex.", 0), 0u) << where << ": " << name;
        unlink(dir_.Child(name).c_str());
      } else {
        ADD_FAILURE() << where << ": temporary left: " << name;
      }
    }
  }

  // Runs `operation` with the Nth call failing, for N = 1, 2, ... until a run
  // no failure reached, in both modes and with each errno; `setup` runs before
  // each, unarmed, and `check` judges the outcome. `operation` returns true
  // when it reported the failure it was meant to. Returns the number of runs.
  template <typename Setup, typename Operation, typename Check>
  int ForEveryFault(Setup setup, Operation operation, Check check) {
    int runs = 0;
    for (const int error : kErrors) {
      for (const bool from_then_on : {false, true}) {
        for (int n = 1;; ++n) {
          const std::string where = std::string(strerror(error)) +
                                    (from_then_on ? ", every call from " : ", only call ") +
                                    std::to_string(n);
          setup();
          const int descriptors = OpenDescriptors();
          testing::SyslogCapture log;
          Arm(n, from_then_on, error);
          const bool reported = operation();
          Disarm();
          ++runs;
          check(where, reported);
          // Reading the log also keeps the socket's queue from filling up.
          const std::vector<testing::LogLine> lines = log.Lines();
          if (reported && testing::SyslogCapture::Available()) {
            EXPECT_EQ(lines.size(), 1u) << where;
            if (!lines.empty()) {
              EXPECT_NE(lines[0].message.find("[err: " + testing::ErrnoText(errno_logged_) + "]"),
                        std::string::npos)
                  << where << ": " << lines[0].message;
            }
          }
          ExpectNoTemporary(where);
          EXPECT_EQ(OpenDescriptors(), descriptors) << where;
          if (injection.failed == 0) break;  // the operation made fewer than n calls
          if (::testing::Test::HasFailure()) return runs;
        }
      }
    }
    return runs;
  }

  testing::TempDir dir_;
  int errno_logged_ = 0;  // the errno the reported failure's line must show
};

TEST_F(FaultInjectionTest, SaveFailsCleanlyOrSucceedsWhole) {
  {
    Json::Value changes;
    changes["enable_history"] = false;
    changes["max_history_num"] = 150;
    int saves_failed = 0;
    std::optional<Preference> prefs;
    const int runs = ForEveryFault(
        [&] {
          WriteFileBytes(FilePath(), kOld);
          chmod(FilePath().c_str(), 0600);  // narrower than a new file would get
          prefs.emplace(1000);
          prefs->ApplyData(changes);
        },
        [&] {
          try {
            prefs->Save();
            return false;
          } catch (const Error &e) {
            EXPECT_EQ(e.code(), Error::kPreferenceSaveFailed);
            errno_logged_ = injection.error;
            ++saves_failed;
            return true;
          }
        },
        [&](const std::string &where, bool failed) {
          const std::string on_disk = ReadFileBytes(FilePath());
          if (!failed) {
            EXPECT_EQ(on_disk, kNew) << where;
            // A replaced file keeps its mode, or the write fails.
            EXPECT_EQ(testing::StatOf(FilePath()).st_mode & 07777, 0600u) << where;
          } else if (injection.renamed) {
            // The failure came after the rename: the new document
            // is in place whole, but Save could not promise that it is durable.
            EXPECT_EQ(on_disk, kNew) << where;
          } else {
            EXPECT_EQ(on_disk, kOld) << where;
          }
        });
    EXPECT_GT(saves_failed, 0);
    std::printf("injected save faults: %d runs, %d reported 1105\n", runs, saves_failed);
  }
  if (!testing::SyslogCapture::Available())
    GTEST_SKIP() << testing::SyslogCapture::WhyUnavailable();
}

TEST_F(FaultInjectionTest, UpdateFailsCleanlyOrSucceedsWhole) {
  Json::Value changes;
  changes["enable_history"] = false;
  changes["max_history_num"] = 150;
  int updates_failed = 0;
  const int runs = ForEveryFault(
      [&] {
        WriteFileBytes(FilePath(), kOld);
        chmod(FilePath().c_str(), 0600);
      },
      [&] {
        try {
          Preference::Update(1000, changes);
          return false;
        } catch (const Error &e) {
          // The lock, the read and the write all fail as 1105 with the cause.
          EXPECT_EQ(e.code(), Error::kPreferenceSaveFailed);
          errno_logged_ = injection.error;
          ++updates_failed;
          return true;
        }
      },
      [&](const std::string &where, bool failed) {
        const std::string on_disk = ReadFileBytes(FilePath());
        if (!failed || injection.renamed) {
          EXPECT_EQ(on_disk, kNew) << where;
          if (!failed) {
            EXPECT_EQ(testing::StatOf(FilePath()).st_mode & 07777, 0600u) << where;
          }
        } else {
          EXPECT_EQ(on_disk, kOld) << where;
        }
      });
  EXPECT_GT(updates_failed, 0);
  std::printf("injected update faults: %d runs, %d reported 1105\n", runs, updates_failed);
}

int read_error = 0;  // what the failing read below gives

// The constructor could not read the file for a passing reason and started
// from the defaults: a Save of that object would have replaced the user's
// four chosen values with defaults it never read.
TEST_F(FaultInjectionTest, ReadFailsThenSaveRefusesToReplaceWhatItNeverRead) {
  const char kChosen[] =
      R"({"enable_history":true,"hide_orvex_index_prompt":true,"max_fragment_num":9,)"
      R"("max_history_num":150})"
      "\n";
  for (const int error : {EIO, EACCES, EMFILE}) {
    SCOPED_TRACE(strerror(error));
    WriteFileBytes(FilePath(), kChosen);
    read_error = error;
    CurrentFileOps().read = [](int, void *, size_t) -> ssize_t {
      errno = read_error;
      return -1;
    };
    Preference prefs(1000);
    Disarm();
    Json::Value changes;
    changes["max_history_num"] = 7;
    EXPECT_TRUE(testing::ThrowsError(
        [&] { prefs.ApplyData(changes).Save(); },
        {Error::kPreferenceSaveFailed, std::nullopt,
         testing::LogExpectation::LineHolding(
             "Save preference error [err: " + testing::ErrnoText(error) + "]")}))
        << "saved over a file it never read";
    EXPECT_EQ(ReadFileBytes(FilePath()), kChosen);
    // Update reads afresh, and keeps what the user chose.
    EXPECT_EQ(JsonToString(Preference::Update(1000, changes)),
              R"({"enable_history":true,"hide_orvex_index_prompt":true,"max_fragment_num":9,)"
              R"("max_history_num":7})");
  }
}

TEST_F(FaultInjectionTest, EveryWriterRefusesAFileItCannotRead) {
  const struct {
    const char *name;
    std::function<void()> write;
  } kWriters[] = {
      {"Update", [] { Preference::Update(1000, testing::ParseJson(R"({"max_history_num":7})")); }},
      {"Reset", [] { Preference::Reset(1000); }},
      {"Replace",
       [] { Preference::Replace(1000, testing::ParseJson(R"({"max_history_num":7})")); }},
  };
  for (const auto &writer : kWriters) {
    for (const int error : {EIO, EACCES}) {
      SCOPED_TRACE(std::string(writer.name) + ", " + strerror(error));
      WriteFileBytes(FilePath(), kOld);
      read_error = error;
      CurrentFileOps().read = [](int, void *, size_t) -> ssize_t {
        errno = read_error;
        return -1;
      };
      EXPECT_TRUE(testing::ThrowsError(writer.write, {Error::kPreferenceSaveFailed}))
          << "wrote over a file it could not read";
      Disarm();
      EXPECT_EQ(ReadFileBytes(FilePath()), kOld);
    }
  }
}

TEST_F(FaultInjectionTest, ConstructorNeverLosesAnExistingFile) {
  WriteFileBytes(FilePath(), kOld);
  const int runs = ForEveryFault(
      [] {},
      [&] {
        const int caller_errno = errno = 12345;
        Preference prefs(1000);
        EXPECT_EQ(errno, caller_errno);
        const Json::Value all = prefs.GetAllData();
        // Either the file was read, or a read error left the
        // defaults in memory.
        EXPECT_TRUE(all["max_history_num"].asInt() == 7 || all["max_history_num"].asInt() == 100);
        return false;
      },
      [&](const std::string &where, bool) { EXPECT_EQ(ReadFileBytes(FilePath()), kOld) << where; });
  std::printf("injected load faults: %d runs\n", runs);
}

TEST_F(FaultInjectionTest, CreationLeavesTheDefaultsOrNothing) {
  const int runs = ForEveryFault([&] { unlink(FilePath().c_str()); },
                                 [&] {
                                   Preference prefs(1000);
                                   EXPECT_EQ(prefs.Get<int>("max_history_num"), 100);
                                   return false;
                                 },
                                 [&](const std::string &where, bool) {
                                   if (testing::Exists(FilePath())) {
                                     EXPECT_EQ(ReadFileBytes(FilePath()), kDefaults) << where;
                                   }
                                 });
  std::printf("injected creation faults: %d runs\n", runs);
}

// The calls of one write, in order, as "write", "fsync file", "link",
// "rename" and "fsync directory"; a power cut keeps only what was synced, so
// the file is durable only if its data was synced before it got a name and
// the directory after the rename.
std::vector<std::string> calls;
int directory_fd = -1;

// Records the calls of one write into `calls`.
void RecordWriteCalls() {
  calls.clear();
  directory_fd = -1;
  FileOps &ops = CurrentFileOps();
  ops.openat = [](int dirfd, const char *path, int flags, mode_t mode) {
    const int fd = RealFileOps().openat(dirfd, path, flags, mode);
    if ((flags & O_DIRECTORY) && !(flags & O_PATH) && dirfd == AT_FDCWD) directory_fd = fd;
    return fd;
  };
  ops.write = [](int fd, const void *buffer, size_t count) -> ssize_t {
    calls.push_back("write");
    return RealFileOps().write(fd, buffer, count);
  };
  ops.fsync = [](int fd) {
    calls.push_back(fd == directory_fd ? "fsync directory" : "fsync file");
    return RealFileOps().fsync(fd);
  };
  ops.linkat = [](int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags) {
    const int rc = RealFileOps().linkat(olddirfd, oldpath, newdirfd, newpath, flags);
    if (rc == 0) calls.push_back(newdirfd == directory_fd ? "link" : "link elsewhere");
    return rc;
  };
  ops.renameat = [](int olddirfd, const char *oldpath, int newdirfd, const char *newpath) {
    calls.push_back(newdirfd == directory_fd && std::strcmp(newpath, "Orvex") == 0
                        ? "rename"
                        : "rename elsewhere");
    return RealFileOps().renameat(olddirfd, oldpath, newdirfd, newpath);
  };
}

TEST_F(FaultInjectionTest, SaveAndUpdateSyncDataThenRenameThenSyncTheDirectory) {
  const std::vector<std::string> kDurableOrder = {"write",  "fsync file",      "link",
                                                  "rename", "fsync directory", "returned"};
  WriteFileBytes(FilePath(), kOld);
  Preference prefs(1000);
  Json::Value changes;
  changes["max_history_num"] = 150;
  prefs.ApplyData(changes);

  RecordWriteCalls();
  prefs.Save();
  calls.push_back("returned");
  Disarm();
  EXPECT_EQ(calls, kDurableOrder);
  EXPECT_EQ(ReadFileBytes(FilePath()),
            R"({"enable_history":true,"max_fragment_num":9,"max_history_num":150})"
            "\n");

  changes["max_history_num"] = 151;
  RecordWriteCalls();
  Preference::Update(1000, changes);
  calls.push_back("returned");
  Disarm();
  EXPECT_EQ(calls, kDurableOrder);
  EXPECT_EQ(ReadFileBytes(FilePath()),
            R"({"enable_history":true,"max_fragment_num":9,"max_history_num":151})"
            "\n");
}

// The errnos of the policy's and the accounts' tables, each where it applies:
// EINTR is retried where the call may be, ENOENT is a file or a directory
// gone between two calls, ENOSPC and EMFILE what an open may meet.
const int kLookupErrors[] = {EIO, EACCES, ENOMEM, EINTR, EMFILE, ENOSPC, ENOENT};

// Runs `run` with the Nth call failing, for N = 1, 2, ... until a run no
// failure reached, once with a single failure and once with every call
// failing from N on (but EINTR, which a retried read would meet forever),
// for each errno of kLookupErrors; `check` judges each run. Every run leaves
// no descriptor open. Returns the number of runs.
template <typename Run, typename Check>
int ForEveryLookupFault(Run run, Check check) {
  int runs = 0;
  for (const int error : kLookupErrors) {
    for (const bool from_then_on : {false, true}) {
      if (from_then_on && error == EINTR) continue;
      for (int n = 1;; ++n) {
        const std::string where = std::string(strerror(error)) +
                                  (from_then_on ? ", every call from " : ", only call ") +
                                  std::to_string(n);
        SCOPED_TRACE(where);
        const int descriptors = OpenDescriptors();
        testing::SyslogCapture log;
        injection = Injection();
        injection.fail_at = n;
        injection.from_then_on = from_then_on;
        injection.error = error;
        injection.spare_policy = false;
        InstallInjector();
        run();
        const Injection armed = injection;
        CurrentFileOps() = RealFileOps();
        ++runs;
        check(armed, log.Lines());
        EXPECT_EQ(OpenDescriptors(), descriptors);
        if (armed.failed == 0) break;  // the run made fewer than n calls
        if (::testing::Test::HasFailure()) return runs;
      }
    }
  }
  return runs;
}

// The lines of the policy module among `lines`.
std::vector<std::string> PolicyLines(const std::vector<testing::LogLine> &lines) {
  std::vector<std::string> found;
  for (const testing::LogLine &line : lines) {
    if (line.message.find("Preference policy") != std::string::npos) found.push_back(line.message);
  }
  return found;
}

// The policy's read and its trust test (the stat of the path, the walk of
// its directories through a link, the namespace's owners, the open, fstat
// and read) under every fault: no lock is ever lifted. A process without a
// policy of the file in force locks every field, one that has one keeps it;
// the faults name the errno in one line; the next look, unfaulted, finds the
// policy as it is; nothing is written. Only a stat of the path itself that
// says ENOENT reads as no file, as a file removed would.
TEST_F(FaultInjectionTest, APolicyThatCannotBeReadNeverLiftsALock) {
  const std::string real = dir_.Child("etc");
  const std::string link = dir_.Child("etc-link");
  ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  const char kPolicy[] = R"({"defaults":{"max_fragment_num":50},"locked":["max_fragment_num"]})";
  const Json::Value kDefaults = testing::ParseJson(R"({"max_fragment_num":50})");
  const std::vector<std::string> kLocked = {"max_fragment_num"};
  std::vector<std::string> all_fields;
  for (const FieldSpec &field : Preference::Fields()) all_fields.push_back(field.key);

  // Whether `report` keeps every lock of kPolicy, for a run of `armed`.
  const auto keeps_the_locks = [&](const PolicyReport &report, const Injection &armed,
                                   bool had_policy) {
    if (report.state == PolicyReport::State::kNone) {
      EXPECT_TRUE(armed.error == ENOENT && armed.fail_at == 1) << "a lock lifted";
      return;
    }
    if (report.state == PolicyReport::State::kInForce) {
      EXPECT_EQ(report.locked, kLocked);
      EXPECT_EQ(report.defaults, kDefaults);
    } else {
      EXPECT_FALSE(had_policy) << "the policy in force was dropped";
      EXPECT_EQ(report.state, PolicyReport::State::kFailSafe);
      EXPECT_EQ(report.locked, all_fields);
    }
    if (report.faults.empty()) return;  // the failure was retried, or came too late
    std::string faults;
    for (const std::string &fault : report.faults) faults += fault + "; ";
    EXPECT_NE(faults.find(strerror(armed.error)), std::string::npos) << faults;
  };
  // What every run must leave: the file, the directory, and a next look
  // that finds the policy whole.
  const auto unharmed = [&](const std::string &path, const std::vector<std::string> &names) {
    EXPECT_EQ(ReadFileBytes(path), kPolicy);
    EXPECT_EQ(ListDir(real), names);
    const PolicyReport after = PolicyInForce();
    EXPECT_EQ(after.state, PolicyReport::State::kInForce);
    EXPECT_TRUE(after.faults.empty()) << after.faults[0];
    EXPECT_EQ(after.locked, kLocked);
  };
  // A new path's faults are logged in one line; a path already logged
  // with the same errno is not logged again, so that a failing disk does
  // not flood the log.
  const auto one_line = [](const PolicyReport &report, const std::vector<testing::LogLine> &lines,
                           const Injection &armed, bool new_path) {
    if (!testing::SyslogCapture::Available()) return;
    const std::vector<std::string> policy = PolicyLines(lines);
    if (new_path) {
      EXPECT_EQ(policy.size(), report.faults.empty() ? 0u : 1u);
    } else {
      EXPECT_LE(policy.size(), report.faults.empty() ? 0u : 1u);
    }
    for (const std::string &line : policy) {
      EXPECT_NE(line.find(strerror(armed.error)), std::string::npos) << line;
    }
  };

  // A process that has no policy of the path in force: a new path each run.
  int round = 0;
  std::string path;
  PolicyReport report;
  const int fresh = ForEveryLookupFault(
      [&] {
        const std::string name = "fresh-" + std::to_string(++round) + ".json";
        path = link + "/" + name;
        CurrentFileOps() = RealFileOps();
        WriteFileBytes(real + "/" + name, kPolicy);
        chmod((real + "/" + name).c_str(), 0644);
        setenv("ORVEX_PREFERENCE_POLICY", path.c_str(), 1);
        InstallInjector();
        report = PolicyInForce();
      },
      [&](const Injection &armed, const std::vector<testing::LogLine> &lines) {
        keeps_the_locks(report, armed, false);
        one_line(report, lines, armed, true);
        unharmed(path, {path.substr(path.rfind('/') + 1)});
        unlink((real + path.substr(path.rfind('/'))).c_str());
      });

  // A process that has the policy in force: the same path each run.
  path = link + "/policy.json";
  WriteFileBytes(real + "/policy.json", kPolicy);
  chmod((real + "/policy.json").c_str(), 0644);
  setenv("ORVEX_PREFERENCE_POLICY", path.c_str(), 1);
  const int running = ForEveryLookupFault(
      [&] {
        CurrentFileOps() = RealFileOps();
        ASSERT_EQ(PolicyInForce().locked, kLocked);
        InstallInjector();
        report = PolicyInForce();
      },
      [&](const Injection &armed, const std::vector<testing::LogLine> &lines) {
        keeps_the_locks(report, armed, true);
        one_line(report, lines, armed, false);
        unharmed(path, {"policy.json"});
      });
  // A file in a directory that others may write is never trusted, whatever
  // fails on the way to that finding.
  const std::string open = real + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  const int untrusted = ForEveryLookupFault(
      [&] {
        const std::string name = "untrusted-" + std::to_string(++round) + ".json";
        path = open + "/" + name;  // one chain: each directory is looked at once
        CurrentFileOps() = RealFileOps();
        WriteFileBytes(open + "/" + name, kPolicy);
        chmod((open + "/" + name).c_str(), 0644);
        setenv("ORVEX_PREFERENCE_POLICY", path.c_str(), 1);
        InstallInjector();
        report = PolicyInForce();
      },
      [&](const Injection &armed, const std::vector<testing::LogLine> &) {
        if (report.state == PolicyReport::State::kNone) {
          EXPECT_TRUE(armed.error == ENOENT && armed.fail_at == 1) << "a lock lifted";
        } else {
          EXPECT_EQ(report.state, PolicyReport::State::kFailSafe) << "an untrusted file used";
          EXPECT_EQ(report.locked, all_fields);
        }
        EXPECT_EQ(PolicyInForce().state, PolicyReport::State::kFailSafe);
        unlink((open + path.substr(path.rfind('/'))).c_str());
      });
  std::printf(
      "injected policy faults: %d runs for a new process, %d for a running one, %d for "
      "an untrusted file\n",
      fresh, running, untrusted);
}

// The account enumeration (the root's open and read, each entry's look, the
// user database and the look at a directory the platform gives) under every
// fault: a list is whole or the call fails with Error 802 naming the errno;
// an entry that cannot be looked at is refused, never taken for no
// account's; a name resolves to its account or to none; nothing is written.
TEST_F(FaultInjectionTest, TheAccountEnumerationIsWholeOrFailsClearly) {
  const std::string root = dir_.Child("root");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/alice").c_str(), 0700), 0);
  WriteFileBytes(root + "/alice/Orvex", kOld);
  ASSERT_EQ(mkdir((root + "/empty").c_str(), 0700), 0);
  WriteFileBytes(root + "/a-file", "{}");
  Sdk().uid = getuid();
  Sdk().directory = root + "/alice";
  const std::vector<std::string> kNames = {"a-file", "alice", "empty"};
  const std::vector<AccountEntry::Kind> kKinds = {
      AccountEntry::Kind::kSkipped, AccountEntry::Kind::kAccount, AccountEntry::Kind::kAbsent};

  std::optional<Error> failure;
  std::vector<std::string> names;
  std::vector<AccountEntry> entries;
  std::optional<unsigned int> uid;
  const int runs = ForEveryLookupFault(
      [&] {
        failure.reset();
        names.clear();
        entries.clear();
        uid.reset();
        try {
          const PreferenceRoot listed;
          names = listed.names();
          for (const std::string &name : names) entries.push_back(listed.Examine(name));
        } catch (const Error &e) {
          failure = e;
        }
        try {
          uid = AccountUid("alice");
        } catch (const Error &e) {
          EXPECT_EQ(e.code(), Error::kUserNotFound);
          EXPECT_EQ(e.reason(), "alice");
        }
      },
      [&](const Injection &armed, const std::vector<testing::LogLine> &lines) {
        const std::string cause = strerror(armed.error);
        if (failure) {
          EXPECT_EQ(failure->code(), Error::kPreferenceDirFailed);
          EXPECT_EQ(failure->reason(), root + ": " + cause);
          if (testing::SyslogCapture::Available()) {
            EXPECT_EQ(lines.size(), 1u);
          }
        } else if (names.empty()) {
          EXPECT_EQ(armed.error, ENOENT) << "a root that is there read as none";
        } else {
          EXPECT_EQ(names, kNames);
          for (size_t i = 0; i < entries.size(); ++i) {
            SCOPED_TRACE(names[i]);
            const AccountEntry &entry = entries[i];
            if (entry.kind == kKinds[i]) {
              if (entry.kind == AccountEntry::Kind::kAccount) {
                EXPECT_EQ(entry.path, root + "/alice/Orvex");
              }
            } else if (entry.kind == AccountEntry::Kind::kRefused) {
              EXPECT_NE(entry.why.find(cause), std::string::npos) << entry.why;
            } else {
              EXPECT_EQ(entry.kind, AccountEntry::Kind::kAbsent) << entry.why;
              EXPECT_EQ(armed.error, ENOENT) << "an entry that is there read as none";
            }
          }
        }
        if (uid) {
          EXPECT_EQ(*uid, getuid());
        }
        std::vector<std::string> listed = ListDir(root);
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, kNames);
        EXPECT_EQ(ReadFileBytes(root + "/alice/Orvex"), kOld);
        EXPECT_EQ(ListDir(root + "/alice"), std::vector<std::string>{"Orvex"});
      });
  std::printf("injected account lookup faults: %d runs\n", runs);
}

}  // namespace
}  // namespace pref
}  // namespace orvex
