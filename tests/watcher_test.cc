// PreferenceWatcher through the SDK stand-in: it reports every change of a
// watched user and none of another, and every watched user when the
// administrator's policy changes, also one whose directory was made after
// the watch began; what a user plants is never followed; and at the kernel's
// watch limit the cache falls back to reading while the watcher fails aloud.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "orvex/error.h"
#include "orvex/json_file.h"
#include "orvex/preference.h"
#include "orvex/preference_cache.h"
#include "orvex/preference_watcher.h"
#include "support/child_process.h"
#include "support/test_env.h"

namespace orvex {
namespace pref {
namespace {

using testing::ParseJson;
using testing::ReadFileBytes;
using testing::SyslogCapture;
using testing::WriteFileBytes;

constexpr unsigned kAlice = 2001;
constexpr unsigned kBob = 2002;
constexpr unsigned kNobody = 2999;  // no account

// GetAllData's document as text, or what it threw.
template <typename F>
std::string AllDataOrError(F&& read) {
  try {
    return JsonToString(read());
  } catch (const std::exception& e) {
    return e.what();
  }
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFileBytes(passwd_,
                   "alice:x:2001:2001::/home/alice:/bin/bash\n"
                   "bob:x:2002:2002::/home/bob:/bin/bash\n");
    setenv("QELO_PASSWD_FILE", passwd_.c_str(), 1);
    setenv("QELO_PREFERENCE_ROOT", dir_.Child("preference").c_str(), 1);
    // The test's own policy, in directories that do not exist yet: never
    // the machine's.
    setenv("ORVEX_PREFERENCE_POLICY", policy_.c_str(), 1);
    alice_file_ = Preference::FilePath(kAlice);
    bob_file_ = Preference::FilePath(kBob);
  }

  // Waits, with a limit, until `watcher` has something, and returns it.
  static std::vector<unsigned> NextChanges(PreferenceWatcher& watcher) {
    pollfd ready = {watcher.fd(), POLLIN, 0};
    for (int i = 0; i < 100; ++i) {
      if (poll(&ready, 1, 100) > 0) {
        std::vector<unsigned> changes = watcher.ReadChanges();
        if (!changes.empty()) return changes;
      }
    }
    return {};
  }
  // Whether `watcher` has nothing, after giving the kernel a moment.
  static std::vector<unsigned> Pending(PreferenceWatcher& watcher) {
    pollfd ready = {watcher.fd(), POLLIN, 0};
    poll(&ready, 1, 50);
    return watcher.ReadChanges();
  }

  testing::TempDir dir_;
  const std::string passwd_ = dir_.Child("passwd");
  const std::string policy_dir_ = dir_.Child("etc/orvex");
  const std::string policy_ = policy_dir_ + "/preference-policy.json";
  std::string alice_file_;
  std::string bob_file_;
};

// A policy changes what every user reads without a change of any user's
// file. Each step is reported as a change of every watched user (and of
// nobody else), however the policy's path came to be, and a cache read after
// the report answers under the policy then in force. The policy's directories
// do not exist when the watcher and the cache start.
TEST_F(WatcherTest, ReportsEveryWatchedUserWhenThePolicyChanges) {
  WriteFileBytes(alice_file_, R"({"max_fragment_num":7})");
  PreferenceWatcher watcher;
  watcher.Watch(kAlice);
  watcher.Watch(kBob);
  PreferenceCache cache;
  ASSERT_EQ(cache.Get<int>(kAlice, "max_fragment_num"), 7);
  ASSERT_EQ(Pending(watcher), std::vector<unsigned>{});

  // Written beside the policy and renamed over it, as an admin installs one.
  const auto install = [this](int value) {
    const std::string next = policy_dir_ + "/next";
    WriteFileBytes(next, R"({"defaults":{"max_fragment_num":)" + std::to_string(value) +
                             R"(},"locked":["max_fragment_num"]})");
    ASSERT_EQ(chmod(next.c_str(), 0644), 0);
    ASSERT_EQ(rename(next.c_str(), policy_.c_str()), 0);
  };
  const auto make_directories = [this] {
    ASSERT_EQ(mkdir(dir_.Child("etc").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(policy_dir_.c_str(), 0755), 0);
  };
  const struct {
    const char* what;
    std::function<void()> change;
    int reads;  // max_fragment_num, as alice reads it then
  } kSteps[] = {
      {"the directories made", make_directories, 7},
      {"a policy installed", [&] { install(50); }, 50},
      {"rewritten in place, same size",
       [this] {
         WriteFileBytes(policy_,
                        R"({"defaults":{"max_fragment_num":60},"locked":["max_fragment_num"]})");
       },
       60},
      {"removed", [this] { ASSERT_EQ(unlink(policy_.c_str()), 0); }, 7},
      {"its directory removed", [this] { ASSERT_EQ(rmdir(policy_dir_.c_str()), 0); }, 7},
      {"its directory and the policy made at once",
       [&] {
         ASSERT_EQ(mkdir(policy_dir_.c_str(), 0755), 0);
         install(40);
       },
       40},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.what);
    step.change();
    // A step may come in more than one report (a directory, then the file).
    std::vector<unsigned> reported = NextChanges(watcher);
    for (std::vector<unsigned> more; !(more = Pending(watcher)).empty();) {
      EXPECT_EQ(more, (std::vector<unsigned>{kAlice, kBob}));
    }
    EXPECT_EQ(reported, (std::vector<unsigned>{kAlice, kBob}));
    EXPECT_EQ(cache.Get<int>(kAlice, "max_fragment_num"), step.reads);
    EXPECT_EQ(Preference(kAlice).Get<int>("max_fragment_num"), step.reads);
  }

  // A user no longer watched is not reported for the policy either.
  watcher.Unwatch(kBob);
  install(30);
  EXPECT_EQ(NextChanges(watcher), std::vector<unsigned>{kAlice});
}

TEST_F(WatcherTest, ReportsEveryChangeOfAWatchedUserOnceAndNoneOfAnother) {
  PreferenceWatcher watcher;
  watcher.Watch(kAlice);
  watcher.Watch(kAlice);  // twice is once
  EXPECT_EQ(watcher.size(), 1u);
  EXPECT_EQ(Pending(watcher), std::vector<unsigned>{});

  using Change = std::function<void()>;
  const struct {
    const char* what;
    Change change;
  } kChanges[] = {
      {"Update", [] { Preference::Update(kAlice, ParseJson(R"({"max_history_num":5})")); }},
      {"Save",
       [] { Preference(kAlice).ApplyData(ParseJson(R"({"enable_history":true})")).Save(); }},
      {"Reset", [] { Preference::Reset(kAlice); }},
      {"in place", [this] { WriteFileBytes(alice_file_, R"({"max_history_num":6})"); }},
      {"mode", [this] { chmod(alice_file_.c_str(), 0640); }},
      {"removed", [this] { unlink(alice_file_.c_str()); }},
      {"made", [this] { WriteFileBytes(alice_file_, "{}"); }},
  };
  for (const auto& c : kChanges) {
    // bob's changes are never alice's, nor reported at all.
    Preference::Update(kBob, ParseJson(R"({"max_history_num":9})"));
    c.change();
    c.change();  // coalesced with the first
    EXPECT_EQ(NextChanges(watcher), std::vector<unsigned>{kAlice}) << c.what;
    EXPECT_EQ(Pending(watcher), std::vector<unsigned>{}) << c.what;
  }

  watcher.Watch(kBob);
  Preference::Update(kBob, ParseJson(R"({"max_history_num":8})"));
  Preference::Update(kAlice, ParseJson(R"({"max_history_num":8})"));
  EXPECT_EQ(NextChanges(watcher), (std::vector<unsigned>{kAlice, kBob}));

  watcher.Unwatch(kAlice);
  watcher.Unwatch(kAlice);
  Preference::Update(kAlice, ParseJson(R"({"max_history_num":3})"));
  EXPECT_EQ(Pending(watcher), std::vector<unsigned>{});
  EXPECT_EQ(watcher.size(), 1u);
  EXPECT_THROW(watcher.Watch(kNobody), Error);
}

// A link made to the file from elsewhere, and a write through it, change
// what the file reads as without an event of its directory.
TEST_F(WatcherTest, ALinkToTheFileAndAWriteThroughItAreReported) {
  WriteFileBytes(alice_file_, "{}");
  PreferenceWatcher watcher;
  watcher.Watch(kAlice);
  const std::string elsewhere = dir_.Child("elsewhere");
  ASSERT_EQ(link(alice_file_.c_str(), elsewhere.c_str()), 0);
  EXPECT_EQ(NextChanges(watcher), std::vector<unsigned>{kAlice});
  WriteFileBytes(elsewhere, R"({"max_history_num":5})");
  EXPECT_EQ(NextChanges(watcher), std::vector<unsigned>{kAlice});
  // After a replacement the watch is on the new file.
  Preference::Update(kAlice, ParseJson(R"({"max_history_num":6})"));
  EXPECT_EQ(NextChanges(watcher), std::vector<unsigned>{kAlice});
  ASSERT_EQ(link(alice_file_.c_str(), (elsewhere + "2").c_str()), 0);
  EXPECT_EQ(NextChanges(watcher), std::vector<unsigned>{kAlice});
  WriteFileBytes(elsewhere, R"({"max_history_num":7})");  // the old file: nobody's now
  EXPECT_EQ(Pending(watcher), std::vector<unsigned>{});
}

TEST_F(WatcherTest, AnOverflowingQueueReportsEveryWatchedUser) {
  PreferenceWatcher watcher;
  watcher.Watch(kAlice);
  watcher.Watch(kBob);
  WriteFileBytes(alice_file_, "{}");
  // More events than the kernel queues by default (16384), none read. The
  // kernel merges an event with the same one before it, so two kinds take turns.
  const int fd = open(alice_file_.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(pwrite(fd, "{}", 2, 0), 2);
    ASSERT_EQ(fchmod(fd, 0600 | (i % 2 ? 040 : 0)), 0);
  }
  close(fd);
  EXPECT_EQ(NextChanges(watcher), (std::vector<unsigned>{kAlice, kBob}));
}

TEST_F(WatcherTest, NothingPlantedIsFollowedOrBlocksOrSpeaksForAnotherUser) {
  PreferenceWatcher watcher;
  PreferenceCache cache;
  watcher.Watch(kAlice);
  cache.Get<int>(kAlice, "max_history_num");

  // A FIFO at the file's name: a change of alice's, never opened.
  unlink(alice_file_.c_str());
  ASSERT_EQ(mkfifo(alice_file_.c_str(), 0600), 0);
  EXPECT_EQ(NextChanges(watcher), std::vector<unsigned>{kAlice});
  EXPECT_EQ(AllDataOrError([&] { return cache.GetAllData(kAlice); }),
            AllDataOrError([] { return Preference(kAlice).GetAllData(); }));
  NextChanges(watcher);  // the Preference replaced the FIFO with a file

  // A symlink at the file's name, to bob's file: bob's changes stay bob's,
  // and alice's read replaces the link rather than writing through it.
  Preference::Update(kBob, ParseJson(R"({"max_history_num":77})"));
  unlink(alice_file_.c_str());
  ASSERT_EQ(symlink(bob_file_.c_str(), alice_file_.c_str()), 0);
  EXPECT_EQ(cache.Get<int>(kAlice, "max_history_num"), 100) << "the cache followed the link";
  EXPECT_EQ(NextChanges(watcher), std::vector<unsigned>{kAlice});
  Preference::Update(kBob, ParseJson(R"({"max_history_num":76})"));
  EXPECT_EQ(Pending(watcher), std::vector<unsigned>{});
  EXPECT_EQ(Preference(kBob).Get<int>("max_history_num"), 76);

  // A symlink in place of a directory: never watched.
  const std::string carol_dir = dir_.Child("preference/carol");
  ASSERT_EQ(symlink(dir_.Child("preference/bob").c_str(), carol_dir.c_str()), 0);
  WriteFileBytes(passwd_, ReadFileBytes(passwd_) + "carol:x:2003:2003::/c:/bin/sh\n");
  EXPECT_THROW(watcher.Watch(2003), Error);
  EXPECT_THROW(cache.Get<int>(2003, "max_history_num"), Error);
  Preference::Update(kBob, ParseJson(R"({"max_history_num":78})"));
  EXPECT_EQ(Pending(watcher), std::vector<unsigned>{});
}

// In a user namespace of its own, a child lowers the kernel's watch limit
// (fs.inotify.max_user_watches counts per user namespace) to three, and
// reports what the cache and the watcher did there on its exit status.
TEST_F(WatcherTest, AtTheWatchLimitTheCacheReadsAndTheWatcherFailsAloud) {
  WriteFileBytes(alice_file_, "{}");
  WriteFileBytes(bob_file_, "{}");
  SyslogCapture log;
  int unshared[2];
  int mapped[2];
  ASSERT_EQ(pipe(unshared), 0);
  ASSERT_EQ(pipe(mapped), 0);
  testing::ChildGuard child(fork());
  ASSERT_GE(child.pid(), 0);
  if (child.pid() == 0) {
    // The ids keep their meaning in the new namespace, so that owners and the
    // directory checks read as outside; only the parent may write such a map.
    char token = unshare(CLONE_NEWUSER) == 0 ? 'y' : 'n';
    if (write(unshared[1], &token, 1) != 1 || token != 'y') _exit(10);
    if (read(mapped[0], &token, 1) != 1 || token != 'y') _exit(10);
    const int limit = open("/proc/sys/user/max_inotify_watches", O_WRONLY | O_CLOEXEC);
    if (limit < 0 || write(limit, "3", 1) != 1) _exit(11);
    close(limit);
    try {
      PreferenceCache cache;
      cache.Get<int>(kAlice,
                     "max_history_num");  // the policy's, alice's directory and file: all three
      WriteFileBytes(bob_file_, R"({"max_history_num":41})");
      if (cache.Get<int>(kBob, "max_history_num") != 41) _exit(20);
      WriteFileBytes(bob_file_, R"({"max_history_num":42})");
      if (cache.Get<int>(kBob, "max_history_num") != 42) _exit(21);  // read, not remembered
    } catch (...) {
      _exit(22);
    }
    PreferenceWatcher watcher;
    watcher.Watch(kAlice);
    try {
      watcher.Watch(kBob);
      _exit(30);
    } catch (const Error& e) {
      if (e.code() != Error::kPreferenceWatchFailed) _exit(31);
      if (e.reason().find("Watch limit reached") == std::string::npos) _exit(32);
    }
    _exit(0);
  }
  char token = 'n';
  ASSERT_EQ(read(unshared[0], &token, 1), 1);
  if (token == 'y') {
    const std::string self = std::to_string(geteuid());
    const std::string group = std::to_string(getegid());
    const std::string proc = "/proc/" + std::to_string(child.pid()) + "/";
    const auto put = [](const std::string& path, const std::string& text) {
      const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      const bool written =
          fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) close(fd);
      return written;
    };
    if (!testing::IsRoot()) put(proc + "setgroups", "deny");
    const bool ok =
        put(proc + "uid_map", testing::IsRoot() ? "0 0 4294967295" : self + " " + self + " 1") &&
        put(proc + "gid_map", testing::IsRoot() ? "0 0 4294967295" : group + " " + group + " 1");
    token = ok ? 'y' : 'n';
  }
  ASSERT_EQ(write(mapped[1], &token, 1), 1);
  const int status = child.Wait("limited child");
  ASSERT_TRUE(WIFEXITED(status)) << testing::DescribeStatus(status);
  if (WEXITSTATUS(status) == 10 || WEXITSTATUS(status) == 11) {
    GTEST_SKIP() << "the kernel gives no user namespace with its own watch limit here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the _exit codes of the child";
  if (SyslogCapture::Available()) {
    // The line names the place that found the watch refused.
    const std::string place =
        "src/pref/preference_cache.cc:" +
        std::to_string(testing::SourceLineOf("src/pref/preference_cache.cc",
                                             "SayOnce(&said_watch_, cause, \"!watches.Watch(")) +
        " (";
    std::vector<std::string> cache_lines;
    for (const testing::LogLine& line : log.Lines()) {
      if (line.message.find("(PreferenceCache) Failed") != std::string::npos) {
        cache_lines.push_back(line.message);
      }
    }
    ASSERT_EQ(cache_lines.size(), 1u) << "the cache says once that it reads instead";
    EXPECT_EQ(cache_lines[0].rfind(place, 0), 0u) << cache_lines[0];
  }
}

}  // namespace
}  // namespace pref
}  // namespace orvex
