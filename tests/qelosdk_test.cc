// The SDK stand-in against real accounts and real directories.

#include "qelosdk/qelosdk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvex/preference.h"
#include "support/child_process.h"
#include "support/system_database.h"
#include "support/test_env.h"
#include "support/test_thread.h"

namespace {

using orvex::testing::StatOf;
using orvex::testing::SystemDatabase;
using orvex::testing::TempDir;
using orvex::testing::WriteFileBytes;

// The name of `uid`, or "" when the stand-in has none.
std::string NameOf(uint32_t uid) {
  QELOUser* user = nullptr;
  if (QELOUserGetByUID(uid, &user) < 0) return "";
  std::string name = user->name;
  QELOUserFree(user);
  return name;
}

class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    passwd_ = dir_.Child("passwd");
    root_ = dir_.Child("preference");
    WriteFileBytes(passwd_,
                   "# a comment line is skipped\n"
                   "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n"
                   "svc:x:998:998::/var/lib/svc:/usr/sbin/nologin\n"
                   "broken line\n"
                   "bob:x:1001:1002::/home/bob:/bin/sh\n"
                   "bob:x:1003:1003::/home/bob2:/bin/sh\n");
    setenv("QELO_PASSWD_FILE", passwd_.c_str(), 1);
    setenv("QELO_PREFERENCE_ROOT", root_.c_str(), 1);
  }

  TempDir dir_;
  std::string passwd_;
  std::string root_;
};

TEST_F(StandInTest, LooksAccountsUpInThePasswdFile) {
  struct Case {
    uint32_t uid;
    const char* name;
    uint32_t gid;
    uint32_t kind;
  };
  const Case cases[] = {{1000, "alice", 1000, QELO_ACCOUNT_REGULAR},
                        {998, "svc", 998, QELO_ACCOUNT_SYSTEM},
                        {1001, "bob", 1002, QELO_ACCOUNT_REGULAR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QELOUser* user = nullptr;
    ASSERT_GE(QELOUserGetByUID(c.uid, &user), 0);
    EXPECT_STREQ(user->name, c.name);
    EXPECT_EQ(user->gid, c.gid);
    EXPECT_EQ(user->kind, c.kind);
    EXPECT_EQ(QELOServiceUserHomeIsEnabled(user->kind, &c.uid) != 0,
              c.kind == QELO_ACCOUNT_REGULAR);
    QELOUserFree(user);
  }
  QELOUser* user = nullptr;
  errno = 0;
  EXPECT_LT(QELOUserGetByUID(4242, &user), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(user, nullptr);
}

TEST_F(StandInTest, SeesChangesToThePasswdFile) {
  QELOUser* user = nullptr;
  EXPECT_LT(QELOUserGetByUID(2000, &user), 0);
  WriteFileBytes(passwd_, "carol:x:2000:2000::/home/carol:/bin/bash\n");
  ASSERT_GE(QELOUserGetByUID(2000, &user), 0);
  EXPECT_STREQ(user->name, "carol");
  QELOUserFree(user);
  EXPECT_LT(QELOUserGetByUID(1000, &user), 0);
}

// A name with a NUL byte would read, as a C string, as another account's.
TEST_F(StandInTest, ANameThatHoldsANulByteIsNoAccount) {
  using std::string_literals::operator""s;
  WriteFileBytes(passwd_,
                 "alice:x:1000:1000::/home/alice:/bin/sh\nalice\0x:x:1005:1005::/h:/bin/sh\n"s);
  QELOUser* user = nullptr;
  errno = 0;
  EXPECT_LT(QELOUserGetByUID(1005, &user), 0);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_GE(QELOUserGetByUID(1000, &user), 0);
  EXPECT_STREQ(user->name, "alice");
  QELOUserFree(user);
}

// Every way a passwd file changes is seen by the next lookup, however soon
// it comes: through the path the tests give (watched), and through a path
// by a link (looked at on every lookup).
TEST_F(StandInTest, EveryChangeIsSeenByTheNextLookup) {
  const std::string before = "alice:x:1000:1000::/home/alice:/bin/sh\n";
  const std::string after = "carol:x:1000:1000::/home/carol:/bin/sh\n";  // the same size
  const std::string elsewhere = dir_.Child("elsewhere");
  const std::string holder = dir_.Child("holder");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  struct Case {
    const char* how;
    std::function<void(const std::string& directory)> change;
    const char* name;                   // what uid 1000 is then, or null for none
    const char* through_a_link = name;  // the same, by the path through a link
  };
  const auto put = [&](const std::string& directory) {
    WriteFileBytes(directory + "/passwd", after);
  };
  const Case cases[] = {
      {"rewritten in place", put, "carol"},
      {"replaced by a rename",
       [&](const std::string& directory) {
         WriteFileBytes(directory + "/next", after);
         ASSERT_EQ(rename((directory + "/next").c_str(), (directory + "/passwd").c_str()), 0);
       },
       "carol"},
      {"removed", [](const std::string& directory) { unlink((directory + "/passwd").c_str()); },
       nullptr},
      {"written through a link in another directory",
       [&](const std::string&) { WriteFileBytes(elsewhere + "/link", after); }, "carol"},
      {"its directory replaced",
       [&](const std::string& directory) {
         ASSERT_EQ(rename(directory.c_str(), (directory + ".old").c_str()), 0);
         ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
         put(directory);
       },
       "carol"},
      {"a directory above replaced",
       [&](const std::string& directory) {
         ASSERT_EQ(rename(holder.c_str(), (holder + ".old").c_str()), 0);
         ASSERT_EQ(mkdir(holder.c_str(), 0755), 0);
         ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
         put(directory);
       },
       "carol"},
      {"the link on its way pointed elsewhere",
       [&](const std::string&) {
         ASSERT_EQ(mkdir((holder + "/other").c_str(), 0755), 0);
         ASSERT_EQ(mkdir((holder + "/other/db").c_str(), 0755), 0);
         put(holder + "/other/db");
         const std::string next = dir_.Child("to-holder.next");
         ASSERT_EQ(symlink((holder + "/other").c_str(), next.c_str()), 0);
         ASSERT_EQ(rename(next.c_str(), dir_.Child("to-holder").c_str()), 0);
       },
       "alice", "carol"},
  };
  for (const bool through_a_link : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.how) + (through_a_link ? ", through a link" : ""));
      orvex::testing::RemoveTree(holder);
      orvex::testing::RemoveTree(holder + ".old");
      ASSERT_EQ(mkdir(holder.c_str(), 0755), 0);
      const std::string directory = holder + "/db";
      ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
      WriteFileBytes(directory + "/passwd", before);
      unlink((elsewhere + "/link").c_str());
      ASSERT_EQ(link((directory + "/passwd").c_str(), (elsewhere + "/link").c_str()), 0);
      const std::string path =
          through_a_link ? dir_.Child("to-holder") + "/db/passwd" : directory + "/passwd";
      unlink(dir_.Child("to-holder").c_str());
      ASSERT_EQ(symlink(holder.c_str(), dir_.Child("to-holder").c_str()), 0);
      setenv("QELO_PASSWD_FILE", path.c_str(), 1);
      ASSERT_EQ(NameOf(1000), "alice");
      ASSERT_EQ(NameOf(1000), "alice");  // from the table read once
      c.change(directory);
      const char* name = through_a_link ? c.through_a_link : c.name;
      EXPECT_EQ(NameOf(1000), name == nullptr ? "" : name);
    }
  }
}

// A child process after fork has an inotify queue in common with its
// parent: neither may take the other's reports of a change.
TEST_F(StandInTest, AChangeIsSeenBothSidesOfAFork) {
  ASSERT_EQ(NameOf(1000), "alice");
  orvex::testing::ChildGuard child(fork());
  ASSERT_GE(child.pid(), 0);
  if (child.pid() == 0) {
    WriteFileBytes(passwd_, "carol:x:1000:1000::/home/carol:/bin/sh\n");
    _exit(NameOf(1000) == "carol" ? 0 : 1);
  }
  const int status = child.Wait("the child that changed the file");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(NameOf(1000), "carol");
}

// A fork while another thread reads the passwd file anew: in the child that
// thread is gone, and its lookups must not wait for it, nor answer from what
// it left half done.
TEST_F(StandInTest, AReadAnewThatAForkLeftBehindIsNotWaitedFor) {
  const std::string fifo = dir_.Child("passwd.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  setenv("QELO_PASSWD_FILE", fifo.c_str(), 1);
  std::string found;
  orvex::testing::TestThread reader([&] { found = NameOf(1000); });
  // The reader's open of the FIFO is under way once a writer can open it.
  int writer = -1;
  for (int tries = 0; writer < 0 && tries < 10000; ++tries) {
    writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(writer, 0) << "the reader never opened the FIFO";
  orvex::testing::ChildGuard child(fork());
  ASSERT_GE(child.pid(), 0);
  if (child.pid() == 0) {
    setenv("QELO_PASSWD_FILE", passwd_.c_str(), 1);
    _exit(NameOf(1000) == "alice" ? 0 : 1);
  }
  const int status = child.Wait("the child that looked an account up", std::chrono::seconds(10));
  const std::string line = "dave:x:1000:1000::/home/dave:/bin/sh\n";
  EXPECT_EQ(write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  close(writer);
  reader.Join();
  EXPECT_EQ(found, "dave");
  ASSERT_TRUE(WIFEXITED(status)) << orvex::testing::DescribeStatus(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Forks while other threads look accounts up, each holding the stand-in's
// lock for a moment: a child's lookup never waits for a thread it does not
// have.
TEST_F(StandInTest, AForkWhileOthersLookUpLeavesTheChildALookup) {
  struct Case {
    const char* what;
    bool passwd_file;
    uint32_t uid;
    const char* name;
  };
  const Case kCases[] = {{"the passwd file", true, 1000, "alice"},
                         {"the system database", false, 0, "root"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    if (!c.passwd_file) unsetenv("QELO_PASSWD_FILE");
    // Looked up often enough first that the stand-in answers from its own
    // table: the C library's lookups are not safe in the child of a fork of
    // a threaded process.
    for (int lookup = 0; lookup < 16; ++lookup) ASSERT_EQ(NameOf(c.uid), c.name);
    std::atomic<bool> done{false};
    std::vector<orvex::testing::TestThread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        while (!done) NameOf(c.uid);
      });
    }
    int failed = 0;
    std::string first_failure;
    for (int round = 0; round < 100 && failed == 0; ++round) {
      orvex::testing::ChildGuard child(fork());
      ASSERT_GE(child.pid(), 0);
      if (child.pid() == 0) _exit(NameOf(c.uid) == c.name ? 0 : 1);
      const int status = child.Wait("a child that looked an account up", std::chrono::seconds(10));
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ++failed;
        first_failure =
            "round " + std::to_string(round) + ": " + orvex::testing::DescribeStatus(status);
      }
    }
    done = true;
    for (orvex::testing::TestThread& thread : threads) thread.Join();
    EXPECT_EQ(failed, 0) << first_failure;
  }
}

// A passwd file whose read fails is no file without accounts: the lookup
// fails with the read's cause, not as "no such account".
TEST_F(StandInTest, APasswdFileThatCannotBeReadIsNoEmptyOne) {
  const std::string directory = dir_.Child("passwd.d");
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  setenv("QELO_PASSWD_FILE", directory.c_str(), 1);
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    QELOUser* user = nullptr;
    errno = 0;
    EXPECT_LT(QELOUserGetByUID(1000, &user), 0);
    EXPECT_EQ(errno, EISDIR);
  }
  setenv("QELO_PASSWD_FILE", passwd_.c_str(), 1);
  EXPECT_EQ(NameOf(1000), "alice");
}

TEST_F(StandInTest, SystemDatabaseWithoutThePasswdFile) {
  unsetenv("QELO_PASSWD_FILE");
  QELOUser* user = nullptr;
  ASSERT_GE(QELOUserGetByUID(0, &user), 0);
  EXPECT_STREQ(user->name, "root");
  EXPECT_EQ(user->kind, static_cast<uint32_t>(QELO_ACCOUNT_SYSTEM));
  QELOUserFree(user);
}

TEST_F(StandInTest, PreferenceDirectoryIsMadeForTheAccount) {
  char buffer[1024];
  const int length = QELOUserPreferenceDirGet("alice", buffer, sizeof(buffer));
  const std::string expected = root_ + "/alice";
  ASSERT_EQ(length, static_cast<int>(expected.size()));
  EXPECT_EQ(std::string(buffer), expected);
  const struct stat st = StatOf(expected);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Asked again, the existing directory is given as it is.
  EXPECT_EQ(QELOUserPreferenceDirGet("alice", buffer, sizeof(buffer)), length);
}

TEST_F(StandInTest, NewPreferenceDirectoryBelongsToItsAccount) {
  if (!orvex::testing::IsRoot()) GTEST_SKIP() << "handing a directory to uid 1000 needs root";
  char buffer[1024];
  ASSERT_GE(QELOUserPreferenceDirGet("alice", buffer, sizeof(buffer)), 0);
  const struct stat st = StatOf(buffer);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1000u);
}

TEST_F(StandInTest, RefusesNamesThatWouldSteerThePath) {
  struct Case {
    const char* name;
    size_t size;
    int error;
  };
  const std::string exact = root_ + "/alice";
  const Case cases[] = {
      {"", 1024, EINVAL},
      {".", 1024, EINVAL},
      {"..", 1024, EINVAL},
      {"../etc", 1024, EINVAL},
      {"alice/x", 1024, EINVAL},
      {"nobody-here", 1024, ENOENT},
      {"alice", exact.size(), ENAMETOOLONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[1024];
    errno = 0;
    EXPECT_LT(QELOUserPreferenceDirGet(c.name, buffer, c.size), 0);
    EXPECT_EQ(errno, c.error);
  }
  char buffer[1024];
  EXPECT_GE(QELOUserPreferenceDirGet("alice", buffer, exact.size() + 1), 0);  // fits with its NUL
}

TEST_F(StandInTest, AFileInTheWayIsNoDirectory) {
  mkdir(root_.c_str(), 0755);
  WriteFileBytes(root_ + "/alice", "");
  char buffer[1024];
  errno = 0;
  EXPECT_LT(QELOUserPreferenceDirGet("alice", buffer, sizeof(buffer)), 0);
  EXPECT_EQ(errno, ENOTDIR);
}

// A call that succeeds leaves errno as it found it: the library logs errno
// with a later failure, which must not name what the platform met on the way
// (EEXIST from a directory that was already there, ENOENT from a lookup).
TEST_F(StandInTest, SuccessfulCallsLeaveErrnoAlone) {
  QELOUser* user = nullptr;
  char buffer[1024];
  const uint32_t uid = 1000;
  const auto free_user = [&user] {
    QELOUserFree(user);
    user = nullptr;
    return true;
  };
  const auto directory_of = [&buffer](const char* name) {
    return QELOUserPreferenceDirGet(name, buffer, sizeof(buffer)) > 0;
  };
  struct Case {
    const char* what;
    std::function<bool()> call;
  };
  const Case cases[] = {
      {"lookup, first read of the passwd file", [&] { return QELOUserGetByUID(1000, &user) >= 0; }},
      {"free", free_user},
      {"lookup, passwd file unchanged", [&] { return QELOUserGetByUID(1001, &user) >= 0; }},
      {"free again", free_user},
      {"free of null", free_user},
      {"service switch", [&] { return QELOServiceUserHomeIsEnabled(QELO_ACCOUNT_REGULAR, &uid); }},
      {"directory made with its root", [&] { return directory_of("alice"); }},
      {"directory made in the existing root", [&] { return directory_of("bob"); }},
      {"existing directory", [&] { return directory_of("alice"); }},
      {"lookup in the system database",
       [&] {
         unsetenv("QELO_PASSWD_FILE");
         return QELOUserGetByUID(0, &user) >= 0 && free_user();
       }},
  };
  for (const Case& c : cases) {
    errno = EDOM;
    EXPECT_TRUE(c.call()) << c.what;
    EXPECT_EQ(errno, EDOM) << c.what << " left " << orvex::testing::ErrnoText(errno);
  }
}

// The failure of the user's request after opening their preferences logs no
// errno that the platform left behind.
TEST_F(StandInTest, ALaterFailureLogsNoErrnoOfThePlatform) {
  orvex::pref::Preference(1000).Save();  // the directory exists from now on
  errno = 0;
  orvex::pref::Preference prefs(1000);
  EXPECT_EQ(errno, 0) << orvex::testing::ErrnoText(errno);
  if (!orvex::testing::SyslogCapture::Available()) {
    GTEST_SKIP() << orvex::testing::SyslogCapture::WhyUnavailable();
  }
  orvex::testing::SyslogCapture log;
  errno = 0;
  EXPECT_THROW(prefs.Get<int>("nokey"), orvex::Error);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message.find("[err:"), std::string::npos) << lines[0].message;
}

// A passwd file of `count` accounts, uid 10000 + i named `prefix` + i.
std::string Accounts(const std::string& prefix, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += prefix + std::to_string(i) + ":x:" + std::to_string(10000 + i) + ":100::/h:/bin/sh\n";
  }
  return text;
}

// A thread replaces a passwd file of 100,000 accounts over and over while
// others look accounts up: each answer is the old file's or the new one's,
// never none, as the new table is built beside the one in use.
TEST_F(StandInTest, LookupsDuringAReReadAnswerFromTheOldTableOrTheNew) {
  constexpr int kAccounts = 100000;
  const std::string versions[] = {Accounts("a", kAccounts), Accounts("b", kAccounts)};
  WriteFileBytes(passwd_, versions[0]);
  std::atomic<bool> done{false};
  orvex::testing::TestThread writer([&] {
    for (int round = 1; round <= 6; ++round) {
      const std::string next = passwd_ + ".next";
      WriteFileBytes(next, versions[round % 2]);
      ASSERT_EQ(rename(next.c_str(), passwd_.c_str()), 0);
    }
    done = true;
  });
  std::atomic<int> wrong{0};
  std::vector<orvex::testing::TestThread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int i = t; !done; i = (i + 7919) % kAccounts) {
        const std::string name = NameOf(10000 + static_cast<uint32_t>(i));
        const std::string number = std::to_string(i);
        if (name != "a" + number && name != "b" + number) ++wrong;
      }
    });
  }
  writer.Join();
  for (orvex::testing::TestThread& reader : readers) reader.Join();
  EXPECT_EQ(wrong, 0);
}

// Without a passwd file of its own the stand-in answers from the system
// database; however many lookups it has served from its enumeration, each
// answer is the database's as it is now.
TEST_F(StandInTest, SystemDatabaseAnswersFollowItsChanges) {
  const SystemDatabase database;
  if (!database.mounted()) GTEST_SKIP() << orvex::testing::WhyNoPrivateMounts();
  constexpr int kAccounts = 200;  // more than the lookups before an enumeration
  database.Write(Accounts("a", kAccounts));
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kAccounts; ++i) ASSERT_EQ(NameOf(10000 + i), "a" + std::to_string(i));
  }
  database.Write(Accounts("b", kAccounts - 1));
  for (int i = 0; i < kAccounts - 1; ++i) ASSERT_EQ(NameOf(10000 + i), "b" + std::to_string(i));
  errno = 0;
  EXPECT_EQ(NameOf(10000 + kAccounts - 1), "");
  EXPECT_EQ(errno, ENOENT);
  char buffer[1024];  // by name, as the directory query asks
  EXPECT_GT(QELOUserPreferenceDirGet("b7", buffer, sizeof(buffer)), 0);
  EXPECT_LT(QELOUserPreferenceDirGet("a7", buffer, sizeof(buffer)), 0);
}

// A database of many accounts, some of which share an id or a name, and
// lines of other forms among them.
struct ManyAccounts {
  std::string text;
  // What the database's rule makes of it, the first entry of an id or a
  // name winning: by uid its name, group and home, by name its uid.
  struct Record {
    std::string name;
    uint32_t gid;
    std::string home;
  };
  std::map<uint32_t, Record> by_uid;
  std::map<std::string, uint32_t> by_name;
};

ManyAccounts MakeManyAccounts(int lines) {
  ManyAccounts many;
  for (int i = 0; i < lines; ++i) {
    const uint32_t uid = 20000 + static_cast<uint32_t>(i * 7919 % (lines * 3 / 4));
    const std::string name = "n" + std::to_string(i * 104729 % (lines * 4 / 5));
    const std::string home = "/home/" + std::to_string(i);
    if (i % 97 == 5) {  // a line of another form: no gid
      many.text += name + ":x:" + std::to_string(uid) + "::" + home + ":/bin/sh\n";
      continue;
    }
    many.text +=
        name + ":x:" + std::to_string(uid) + ":" + std::to_string(i) + "::" + home + ":/bin/sh\n";
    many.by_uid.emplace(uid, ManyAccounts::Record{name, static_cast<uint32_t>(i), home});
    many.by_name.emplace(name, uid);
  }
  return many;
}

// Every lookup of a database of many accounts, from a passwd file and from
// the system database (answered from its enumeration after a few), gives
// what the database read in order gives: by id, and by name as the
// directory query asks (made for that account's uid when root makes it).
TEST_F(StandInTest, ManyAccountsAnswerAsTheirDatabaseReadInOrder) {
  const ManyAccounts many = MakeManyAccounts(3000);
  std::optional<SystemDatabase> database;
  for (const bool system : {false, true}) {
    SCOPED_TRACE(system ? "system database" : "passwd file");
    const std::string root = root_ + (system ? "/system" : "/file");
    setenv("QELO_PREFERENCE_ROOT", root.c_str(), 1);
    if (system) {
      database.emplace();
      if (!database->mounted()) GTEST_SKIP() << orvex::testing::WhyNoPrivateMounts();
      database->Write(many.text);
    } else {
      WriteFileBytes(passwd_, many.text);
    }
    for (uint32_t uid = 19990; uid < 20000 + 3000; ++uid) {
      const auto expected = many.by_uid.find(uid);
      QELOUser* user = nullptr;
      errno = 0;
      const int result = QELOUserGetByUID(uid, &user);
      if (expected == many.by_uid.end()) {
        ASSERT_LT(result, 0) << uid;
        EXPECT_EQ(errno, ENOENT) << uid;
        continue;
      }
      ASSERT_GE(result, 0) << uid;
      EXPECT_EQ(user->name, expected->second.name) << uid;
      EXPECT_EQ(user->gid, expected->second.gid) << uid;
      EXPECT_EQ(user->home, expected->second.home) << uid;
      QELOUserFree(user);
    }
    for (int n = 0; n < 3000; n += 7) {
      const std::string name = "n" + std::to_string(n);
      const auto expected = many.by_name.find(name);
      char buffer[1024];
      errno = 0;
      const int result = QELOUserPreferenceDirGet(name.c_str(), buffer, sizeof(buffer));
      if (expected == many.by_name.end()) {
        EXPECT_LT(result, 0) << name;
        EXPECT_EQ(errno, ENOENT) << name;
        continue;
      }
      ASSERT_GT(result, 0) << name;
      EXPECT_EQ(std::string(buffer), root + "/" + name);
      if (orvex::testing::IsRoot()) {
        EXPECT_EQ(StatOf(buffer).st_uid, expected->second) << name;
      }
    }
  }
}

// Separate Preference objects on several threads, for distinct accounts, while
// the passwd file is replaced under them: every thread reads back what it
// saved. The ThreadSanitizer build runs this too.
TEST_F(StandInTest, ThreadsUseSeparatePreferencesWhileThePasswdFileChanges) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::string accounts;
  for (int t = 0; t < kThreads; ++t) {
    accounts +=
        "user" + std::to_string(t) + ":x:" + std::to_string(2000 + t) + ":100::/home/u:/bin/sh\n";
  }
  WriteFileBytes(passwd_, accounts);
  std::atomic<bool> done{false};
  orvex::testing::TestThread changer([&] {
    for (int version = 0; !done; ++version) {
      const std::string next = passwd_ + ".next";
      WriteFileBytes(next, accounts + "extra:x:" + std::to_string(3000 + version % 50) +
                               ":100::/home/x:/bin/sh\n");
      rename(next.c_str(), passwd_.c_str());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<orvex::testing::TestThread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int round = 0; round < kRounds; ++round) {
        Json::Value changes;
        changes["max_history_num"] = (t * kRounds + round) % 201;
        orvex::pref::Preference(2000 + t).ApplyData(changes).Save();
        if (orvex::pref::Preference(2000 + t).Get<int>("max_history_num") !=
            changes["max_history_num"].asInt()) {
          ++mismatches;
        }
      }
    });
  }
  for (orvex::testing::TestThread& thread : threads) thread.Join();
  done = true;
  changer.Join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
