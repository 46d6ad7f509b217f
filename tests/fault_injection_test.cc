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
// The last test checks the order of the calls a durable write needs: the
// data is synced before the link and the rename publish it, and the directory
// is synced after the rename and before Save or Update returns.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/file_ops.h"
#include "orvex/error.h"
#include "orvex/json_file.h"
#include "orvex/preference.h"
#include "pref/policy.h"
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
  // The policy's look at its file is the policy's fault table's, below.
  ops.fstatat = [](int dirfd, const char *path, struct stat *st, int flags) {
    if (path == internal::PolicyPath()) return RealFileOps().fstatat(dirfd, path, st, flags);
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
    testing::SyslogCapture log;
    try {
      prefs.ApplyData(changes).Save();
      ADD_FAILURE() << "saved over a file it never read";
    } catch (const Error &e) {
      EXPECT_EQ(e.code(), Error::kPreferenceSaveFailed);
    }
    EXPECT_EQ(ReadFileBytes(FilePath()), kChosen);
    if (testing::SyslogCapture::Available()) {
      const std::vector<testing::LogLine> lines = log.Lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(
          lines[0].message.find("Save preference error [err: " + testing::ErrnoText(error) + "]"),
          std::string::npos)
          << lines[0].message;
    }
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
      try {
        writer.write();
        ADD_FAILURE() << "wrote over a file it could not read";
      } catch (const Error &e) {
        EXPECT_EQ(e.code(), Error::kPreferenceSaveFailed);
      }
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

}  // namespace
}  // namespace pref
}  // namespace orvex
