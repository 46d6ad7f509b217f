// PreferenceWatcher through the SDK stand-in: it reports every change of a
// watched user and none of another, and every watched user when the
// administrator's policy changes, also one whose directory was made after
// the watch began; what a user plants is never followed; and at the kernel's
// watch limit the cache falls back to reading while the watcher fails aloud.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/file_ops.h"
#include "orvex/error.h"
#include "orvex/json_file.h"
#include "orvex/preference.h"
#include "orvex/preference_cache.h"
#include "orvex/preference_watcher.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/expect_error.h"
#include "support/inotify_count.h"
#include "support/name_flood.h"
#include "support/test_env.h"
#include "support/two_accounts.h"

namespace orvex {
namespace pref {
namespace {

using testing::ParseJson;
using testing::ReadFileBytes;
using testing::SyslogCapture;
using testing::WriteFileBytes;

class WatcherTest : public testing::TwoAccountsTest {
 protected:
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
  // The accounts `first` to `first + count - 1`, in place of the fixture's,
  // each with a preference file; returns their directories.
  std::vector<std::string> MakeUsers(unsigned first, unsigned count) const {
    std::string passwd;
    std::vector<std::string> directories;
    for (unsigned uid = first; uid < first + count; ++uid) {
      passwd += "u" + std::to_string(uid) + ":x:" + std::to_string(uid) + ":" +
                std::to_string(uid) + "::/home/u:/bin/bash\n";
    }
    WriteFileBytes(passwd_, passwd);
    for (unsigned uid = first; uid < first + count; ++uid) {
      const std::string file = Preference::FilePath(uid);
      directories.push_back(file.substr(0, file.rfind('/')));
      WriteFileBytes(file, "{}");
    }
    return directories;
  }

  // Whether `watcher` has nothing, after giving the kernel a moment.
  static std::vector<unsigned> Pending(PreferenceWatcher& watcher) {
    pollfd ready = {watcher.fd(), POLLIN, 0};
    poll(&ready, 1, 50);
    return watcher.ReadChanges();
  }

  // One change of alice's preferences, named for the failure message.
  struct Change {
    const char* what;
    std::function<void()> change;
  };
  // Every way alice's file changes: through the library, in place, its
  // mode, its removal, its making, its rename away. With `same_size`, an
  // in-place write that keeps the file's size too.
  std::vector<Change> ChangesOfAlice(bool same_size = false) const {
    const std::string file = alice_file_;
    std::vector<Change> changes = {
        {"Update", [] { Preference::Update(kAlice, ParseJson(R"({"max_history_num":5})")); }},
        {"Save",
         [] { Preference(kAlice).ApplyData(ParseJson(R"({"enable_history":true})")).Save(); }},
        {"Reset", [] { Preference::Reset(kAlice); }},
        {"in place", [file] { WriteFileBytes(file, R"({"max_history_num":6})"); }},
    };
    if (same_size) {
      changes.push_back(
          {"in place, same size", [file] { WriteFileBytes(file, R"({"max_history_num":7})"); }});
    }
    changes.insert(changes.end(),
                   {
                       {"mode", [file] { chmod(file.c_str(), 0640); }},
                       {"removed", [file] { unlink(file.c_str()); }},
                       {"made", [file] { WriteFileBytes(file, "{}"); }},
                       {"renamed away", [file] { rename(file.c_str(), (file + ".old").c_str()); }},
                   });
    return changes;
  }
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

  for (const Change& c : ChangesOfAlice()) {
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
  // The file is there as the watch begins, so that its own watch hears of
  // each write and each chmod.
  WriteFileBytes(alice_file_, "{}");
  PreferenceWatcher watcher;
  watcher.Watch(kAlice);
  watcher.Watch(kBob);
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
  EXPECT_EQ(testing::Outcome([&] { return JsonToString(cache.GetAllData(kAlice)); }),
            testing::Outcome([] { return JsonToString(Preference(kAlice).GetAllData()); }));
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

// A directory moved away stays lost until it is back: that is one log line
// naming it, however many calls find it missing, and the user is reported
// once more, and watched again, by the first call after it came back.
TEST_F(WatcherTest, ALostDirectoryIsLoggedOnceAndWatchedAgainWhenBack) {
  WriteFileBytes(alice_file_, "{}");
  SyslogCapture log;
  PreferenceWatcher watcher;
  watcher.Watch(kAlice);
  watcher.Watch(kBob);
  const std::string directory = alice_file_.substr(0, alice_file_.rfind('/'));
  ASSERT_EQ(rename(directory.c_str(), (directory + ".moved").c_str()), 0);
  EXPECT_EQ(NextChanges(watcher), std::vector<unsigned>{kAlice});
  for (int i = 0; i < 5; ++i) {
    Preference::Update(kBob, ParseJson(R"({"max_history_num":)" + std::to_string(i) + "}"));
    EXPECT_EQ(NextChanges(watcher), std::vector<unsigned>{kBob});
  }
  ASSERT_EQ(rename((directory + ".moved").c_str(), directory.c_str()), 0);
  Preference::Update(kBob, ParseJson(R"({"max_history_num":9})"));
  EXPECT_EQ(NextChanges(watcher), (std::vector<unsigned>{kAlice, kBob}));
  Preference::Update(kAlice, ParseJson(R"({"max_history_num":9})"));
  EXPECT_EQ(NextChanges(watcher), std::vector<unsigned>{kAlice});
  if (SyslogCapture::Available()) {
    std::vector<std::string> lines;
    for (const testing::LogLine& line : log.Lines()) lines.push_back(line.message);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("gone"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("back: " + directory + " [err: "), std::string::npos) << lines[0];
  }
}

// Reads whenever `watcher` is readable, as an event loop does, until `done`
// is readable and then nothing more is: a writer's write of one byte there
// once its Update has returned, by which time every event of it is queued.
// Returns how many reads reported `uid`.
int ReportsUntilDone(PreferenceWatcher& watcher, int done, unsigned uid) {
  int reports = 0;
  bool finished = false;
  for (int wakes = 0; wakes < 10000; ++wakes) {
    pollfd ready[2] = {{watcher.fd(), POLLIN, 0}, {done, POLLIN, 0}};
    if (poll(ready, finished ? 1 : 2, finished ? 0 : 10000) <= 0) break;
    if ((ready[0].revents & POLLIN) != 0) {
      const std::vector<unsigned> changes = watcher.ReadChanges();
      reports += static_cast<int>(std::count(changes.begin(), changes.end(), uid));
    }
    char byte;
    if (!finished && (ready[1].revents & POLLIN) != 0 && read(done, &byte, 1) == 1) {
      finished = true;
    }
  }
  return reports;
}

// Another process saves and updates alice's file while an event loop reads
// whenever fd() is readable: each write is reported by exactly one
// ReadChanges, however its events fall into the reads (the directory's, the
// replaced file's, the new file's). (A Save of a removed file is two writes:
// its Preference's constructor makes the file first.)
TEST_F(WatcherTest, EachWriteOfAnotherProcessIsReportedByExactlyOneRead) {
  WriteFileBytes(alice_file_, "{}");
  PreferenceWatcher watcher;
  watcher.Watch(kAlice);
  watcher.Watch(kBob);
  int go[2], done[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
  testing::ChildGuard writer(fork());
  ASSERT_GE(writer.pid(), 0);
  if (writer.pid() == 0) {
    close(go[1]);
    close(done[0]);
    int value = 0;
    for (char how; read(go[0], &how, 1) == 1;) {
      try {
        Json::Value changes;
        changes["max_history_num"] = ++value % 200;
        if (how == 'u') {
          Preference::Update(kAlice, changes);
        } else {
          Preference(kAlice).ApplyData(changes).Save();
        }
      } catch (...) {
        _exit(2);
      }
      if (write(done[1], &how, 1) != 1) _exit(3);
    }
    _exit(0);
  }
  close(go[0]);
  close(done[1]);
  const struct {
    const char* what;
    char how;
    bool removed_first;
  } kWrites[] = {
      {"Update", 'u', false},
      {"Save", 's', false},
      {"Update of a removed file", 'u', true},
  };
  for (const auto& write_kind : kWrites) {
    SCOPED_TRACE(write_kind.what);
    std::vector<int> reports;
    for (int round = 0; round < 10; ++round) {
      if (write_kind.removed_first) {
        ASSERT_EQ(unlink(alice_file_.c_str()), 0);
        ASSERT_EQ(NextChanges(watcher), std::vector<unsigned>{kAlice});
      }
      ASSERT_EQ(write(go[1], &write_kind.how, 1), 1);
      reports.push_back(ReportsUntilDone(watcher, done[0], kAlice));
    }
    EXPECT_EQ(reports, std::vector<int>(10, 1));
  }
  close(go[1]);
  const int status = writer.Wait("writer");
  EXPECT_EQ(testing::DescribeStatus(status), "exit 0");
  close(done[0]);
}

// Until `rounds` are done or `seconds` have passed, whichever comes first,
// does what any user may do in her own directory without touching her file:
// a write to a scratch file, a name made, renamed and removed, a chmod.
// Only system calls: the child of a process that may have threads.
[[noreturn]] void FloodDirectory(const char* scratch, const char* made, const char* moved,
                                 int rounds, int seconds) {
  timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const int fd = open(scratch, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) _exit(1);
  for (int round = 0; round < rounds; ++round) {
    if (round % 256 == 0 && clock_gettime(CLOCK_MONOTONIC, &now) == 0 &&
        now.tv_sec - start.tv_sec >= seconds) {
      break;
    }
    if (pwrite(fd, "x", 1, round % 64) != 1) _exit(2);
    const int other = open(made, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (other >= 0) close(other);
    // Two names in turn: the kernel merges an event with the same one just
    // before it.
    chmod(scratch, round % 2 != 0 ? 0640 : 0600);
    chmod(made, 0640);
    rename(made, moved);
    unlink(moved);
  }
  close(fd);
  _exit(0);
}

// Until `rounds` are done or `seconds` have passed, alternates 1-byte
// writes in place (of the byte that is there) and chmods of the file itself,
// opened again by its name now and then, so that the file that replaced it
// floods too. Only system calls, as above.
[[noreturn]] void FloodFile(const char* file, int rounds, int seconds) {
  timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int fd = -1;
  for (int round = 0; round < rounds; ++round) {
    if (round % 256 == 0) {
      if (clock_gettime(CLOCK_MONOTONIC, &now) == 0 && now.tv_sec - start.tv_sec >= seconds) break;
      if (fd >= 0) close(fd);
      fd = open(file, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) _exit(1);
    }
    if (pwrite(fd, "{", 1, 0) != 1) _exit(2);
    fchmod(fd, round % 2 != 0 ? 0640 : 0600);
  }
  _exit(0);
}

// Twelve processes flood alice's directory, or her file itself, while an
// event loop does 50 ms of other work on each wake-up. The kernel's queue may
// overflow as the flood begins (every watched user is then reported: twice at
// most, the queue that overflowed and what came while it was read), and she
// is then watched apart, with one log line naming her directory: from there
// on nobody else is reported but for a change of theirs, and every change of
// bob's and of alice's own file is reported still.
TEST_F(WatcherTest, AFloodOfOneUserReportsNobodyElseAndIsLoggedOnce) {
  WriteFileBytes(passwd_, ReadFileBytes(passwd_) + "carol:x:2003:2003::/c:/bin/sh\n");
  constexpr unsigned kCarol = 2003;
  const std::string directory = alice_file_.substr(0, alice_file_.rfind('/'));

  constexpr int kFlooders = 12;
  std::vector<std::string> names;
  for (int i = 0; i < kFlooders; ++i) {
    for (const char* kind : {"/scratch", "/made", "/moved"}) {
      names.push_back(directory + kind + std::to_string(i));
    }
  }
  const struct {
    const char* what;
    std::function<void(int)> flood;  // of flooder i, in its child
    bool making_heard;               // her file's making is reported as it happens
  } kFloods[] = {
      {"her directory",
       [&](int i) {
         FloodDirectory(names[3 * i].c_str(), names[3 * i + 1].c_str(), names[3 * i + 2].c_str(),
                        2000000, 2);
       },
       false},
      {"her own file", [&](int) { FloodFile(alice_file_.c_str(), 2000000, 2); }, true},
  };
  for (const auto& kind : kFloods) {
    SCOPED_TRACE(kind.what);
    for (const unsigned uid : {kAlice, kBob, kCarol}) {
      Preference::Update(uid, ParseJson(R"({"max_history_num":1})"));
    }
    SyslogCapture log;
    PreferenceWatcher watcher;
    for (const unsigned uid : {kAlice, kBob, kCarol}) watcher.Watch(uid);
    std::vector<std::unique_ptr<testing::ChildGuard>> flooders;
    for (int i = 0; i < kFlooders; ++i) {
      flooders.push_back(std::make_unique<testing::ChildGuard>(fork()));
      ASSERT_GE(flooders.back()->pid(), 0);
      if (flooders.back()->pid() == 0) {
        kind.flood(i);
        _exit(9);
      }
    }
    int calls = 0;
    int calls_with_carol = 0;
    bool bob_pending = false;
    bool alice_pending = false;
    for (int round = 0; round < 40; ++round) {
      if (round % 5 == 4) {
        EXPECT_FALSE(bob_pending) << "bob's last Update was not reported; round " << round;
        EXPECT_FALSE(alice_pending) << "alice's last Update was not reported; round " << round;
        Preference::Update(kBob, ParseJson(R"({"max_history_num":)" + std::to_string(round) + "}"));
        Preference::Update(kAlice,
                           ParseJson(R"({"max_history_num":)" + std::to_string(round) + "}"));
        bob_pending = alice_pending = true;
      }
      pollfd ready = {watcher.fd(), POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      usleep(50000);  // the loop's other work
      const std::vector<unsigned> changes = watcher.ReadChanges();
      ++calls;
      const auto has = [&](unsigned uid) {
        return std::find(changes.begin(), changes.end(), uid) != changes.end();
      };
      if (has(kCarol)) ++calls_with_carol;
      if (has(kBob)) bob_pending = false;
      if (has(kAlice)) alice_pending = false;
    }
    for (auto& flooder : flooders) {
      EXPECT_EQ(testing::DescribeStatus(flooder->Wait("flooder")), "exit 0");
    }
    EXPECT_FALSE(bob_pending);
    EXPECT_FALSE(alice_pending);
    EXPECT_GE(calls, 8);
    EXPECT_LE(calls_with_carol, 2) << "of " << calls << " calls";
    if (SyslogCapture::Available()) {
      int flood_lines = 0;
      for (const testing::LogLine& line : log.Lines()) {
        if (line.message.find("floods") != std::string::npos) {
          ++flood_lines;
          EXPECT_NE(line.message.find(directory), std::string::npos) << line.message;
        }
      }
      EXPECT_EQ(flood_lines, 1);
    }
    // Apart still, each change of hers alone is reported as it happens, once:
    // no change of anybody else's need wake the loop. (A directory watched
    // apart hears of the file's making only on the next call anybody wakes.)
    Pending(watcher);  // what the loop left
    const struct {
      const char* what;
      std::function<void()> change;
    } kChanges[] = {
        {"Update", [] { Preference::Update(kAlice, ParseJson(R"({"max_history_num":2})")); }},
        {"mode", [this] { ASSERT_EQ(chmod(alice_file_.c_str(), 0640), 0); }},
        {"removed", [this] { ASSERT_EQ(unlink(alice_file_.c_str()), 0); }},
        {"made", [this] { WriteFileBytes(alice_file_, R"({"max_history_num":3})"); }},
    };
    for (const auto& change : kChanges) {
      if (!kind.making_heard && std::string(change.what) == "made") continue;
      change.change();
      EXPECT_EQ(NextChanges(watcher), std::vector<unsigned>{kAlice}) << change.what;
      EXPECT_EQ(Pending(watcher), std::vector<unsigned>{}) << change.what;
    }
  }
}

// The policy's directory is missing, and the nearest one above is one that
// anybody may write (sticky, as /tmp is). A user makes and removes names
// there for a second: the watcher watches nothing there, so that fd() wakes
// for none of them (only for the look at the policy's path, once per
// kAccountRecheck) and nobody is reported; a policy installed later reports
// every watched user within kAccountRecheck, and, its directory being
// watched from then on, its next change as it happens.
TEST_F(WatcherTest, NamesMadeBesideThePolicyWakeNobody) {
  const std::string shared = dir_.Child("shared");
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string policy_dir = shared + "/orvex";
  const std::string policy = policy_dir + "/preference-policy.json";
  testing::ScopedEnv policy_path("ORVEX_PREFERENCE_POLICY", policy);
  WriteFileBytes(alice_file_, "{}");
  PreferenceWatcher watcher;
  watcher.Watch(kAlice);
  watcher.Watch(kBob);
  // What a watch of the shared directory would have heard.
  testing::InotifyEvents beside({shared}, IN_CREATE | IN_DELETE);
  ASSERT_TRUE(beside.ok()) << beside.why_not();

  testing::NameFlood flood(shared, std::chrono::seconds(2));
  ASSERT_TRUE(flood.started());
  const timespec began = [] {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
  }();
  int wakes = 0;
  std::vector<unsigned> reported;
  for (;;) {
    pollfd ready = {watcher.fd(), POLLIN, 0};
    if (poll(&ready, 1, 100) > 0) {
      ++wakes;
      for (const unsigned uid : watcher.ReadChanges()) reported.push_back(uid);
    }
    if (!flood.Running()) break;
  }
  timespec ended;
  clock_gettime(CLOCK_MONOTONIC, &ended);
  EXPECT_EQ(testing::DescribeStatus(flood.Wait()), "exit 0");
  const long seconds = ended.tv_sec - began.tv_sec + 1;
  EXPECT_EQ(reported, std::vector<unsigned>{});
  // The timer of the policy's look wakes fd() about once a recheck; a loaded
  // machine may see a wake come twice within one, never the flood's
  // thousands.
  EXPECT_LE(wakes, 2 * (seconds / PreferenceCache::kAccountRecheck.count() + 1))
      << "over " << seconds << " s";
  EXPECT_GT(beside.Count(), 1000) << "the names made beside the policy were events to hear";

  ASSERT_EQ(mkdir(policy_dir.c_str(), 0755), 0);
  WriteFileBytes(policy, R"({"defaults":{"max_fragment_num":50},"locked":["max_fragment_num"]})");
  ASSERT_EQ(chmod(policy.c_str(), 0644), 0);
  EXPECT_EQ(NextChanges(watcher), (std::vector<unsigned>{kAlice, kBob}));
  // An ordinary account's own directory that others may write leads to no
  // policy in force; root's sticky one may.
  if (testing::IsRoot()) {
    EXPECT_EQ(Preference(kAlice).Get<int>("max_fragment_num"), 50);
  }
  Pending(watcher);
  WriteFileBytes(policy, R"({"defaults":{"max_fragment_num":60},"locked":["max_fragment_num"]})");
  EXPECT_EQ(Pending(watcher), (std::vector<unsigned>{kAlice, kBob})) << "heard as it happens";
}

// The watch set's system calls, as the seam names them, for faults.
enum class Call {
  kInotifyInit,
  kAddWatch,
  kRemoveWatch,
  kEpollCreate,
  kEpollCtl,
  kEpollWait,
  kTimerCreate,
  kTimerSet,
  kRead,   // of an inotify instance or a timer: the file layer's reads go through
  kLstat,  // by path, as the watch set looks: the file layer's go by directory
  kStatfs,
};

// One fault: the `fail_at`th call of `call` (1-based) fails with `error`,
// and, with `from_then_on`, every one after it. The seam holds plain function
// pointers, so the state is global; one thread calls while it is armed.
struct WatchFault {
  Call call = Call::kRead;
  int error = 0;
  int fail_at = 0;
  bool from_then_on = false;
  bool armed = false;
  int calls = 0;
  int failed = 0;
  std::vector<int> queues;  // the inotify instances and timers the seam made
};
WatchFault fault;

bool Fails(Call call) {
  if (!fault.armed || call != fault.call) return false;
  ++fault.calls;
  const bool fail =
      fault.calls == fault.fail_at || (fault.from_then_on && fault.calls > fault.fail_at);
  if (fail) {
    ++fault.failed;
    errno = fault.error;
  }
  return fail;
}

// The seam's calls, failing as `fault` says while the object lives.
class WatchFaults {
 public:
  WatchFaults() {
    fault = WatchFault();
    internal::FileOps& ops = internal::CurrentFileOps();
    ops.inotify_init1 = [](int flags) {
      if (Fails(Call::kInotifyInit)) return -1;
      const int fd = internal::RealFileOps().inotify_init1(flags);
      fault.queues.push_back(fd);
      return fd;
    };
    ops.inotify_add_watch = [](int fd, const char* path, uint32_t mask) {
      return Fails(Call::kAddWatch) ? -1
                                    : internal::RealFileOps().inotify_add_watch(fd, path, mask);
    };
    ops.inotify_rm_watch = [](int fd, int watch) {
      return Fails(Call::kRemoveWatch) ? -1 : internal::RealFileOps().inotify_rm_watch(fd, watch);
    };
    ops.epoll_create1 = [](int flags) {
      return Fails(Call::kEpollCreate) ? -1 : internal::RealFileOps().epoll_create1(flags);
    };
    ops.epoll_ctl = [](int epoll_fd, int operation, int fd, epoll_event* event) {
      return Fails(Call::kEpollCtl)
                 ? -1
                 : internal::RealFileOps().epoll_ctl(epoll_fd, operation, fd, event);
    };
    ops.epoll_wait = [](int epoll_fd, epoll_event* events, int most, int timeout) {
      return Fails(Call::kEpollWait)
                 ? -1
                 : internal::RealFileOps().epoll_wait(epoll_fd, events, most, timeout);
    };
    ops.timerfd_create = [](int clock, int flags) {
      if (Fails(Call::kTimerCreate)) return -1;
      const int fd = internal::RealFileOps().timerfd_create(clock, flags);
      fault.queues.push_back(fd);
      return fd;
    };
    ops.timerfd_settime = [](int fd, int flags, const itimerspec* value, itimerspec* old_value) {
      return Fails(Call::kTimerSet)
                 ? -1
                 : internal::RealFileOps().timerfd_settime(fd, flags, value, old_value);
    };
    ops.read = [](int fd, void* buffer, size_t count) -> ssize_t {
      const bool queue =
          std::find(fault.queues.begin(), fault.queues.end(), fd) != fault.queues.end();
      return queue && Fails(Call::kRead) ? -1 : internal::RealFileOps().read(fd, buffer, count);
    };
    ops.fstatat = [](int dirfd, const char* path, struct stat* st, int flags) {
      return dirfd == AT_FDCWD && Fails(Call::kLstat)
                 ? -1
                 : internal::RealFileOps().fstatat(dirfd, path, st, flags);
    };
    ops.statfs = [](const char* path, struct statfs* about) {
      return Fails(Call::kStatfs) ? -1 : internal::RealFileOps().statfs(path, about);
    };
  }
  ~WatchFaults() { internal::CurrentFileOps() = internal::RealFileOps(); }
  WatchFaults(const WatchFaults&) = delete;
  WatchFaults& operator=(const WatchFaults&) = delete;

  // Calls `body` with the fault armed.
  template <typename Body>
  static auto Armed(Body&& body) {
    fault.armed = true;
    struct Disarm {
      ~Disarm() { fault.armed = false; }
    } disarm;
    return body();
  }
};

const struct {
  Call call;
  const char* name;
  std::vector<int> errors;
} kWatchCalls[] = {
    {Call::kInotifyInit, "inotify_init1", {EMFILE, ENOMEM}},
    {Call::kAddWatch, "inotify_add_watch", {ENOSPC, ENOMEM, EACCES, ENOENT}},
    {Call::kRemoveWatch, "inotify_rm_watch", {EINVAL}},
    {Call::kEpollCreate, "epoll_create1", {EMFILE, ENOMEM}},
    {Call::kEpollCtl, "epoll_ctl", {ENOMEM, ENOSPC}},
    {Call::kEpollWait, "epoll_wait", {EINTR}},
    {Call::kTimerCreate, "timerfd_create", {EMFILE, ENOMEM}},
    {Call::kTimerSet, "timerfd_settime", {ENOMEM}},
    {Call::kRead, "read of the queue", {EIO, EINTR, ENOMEM}},
    {Call::kLstat, "lstat", {EIO, EACCES, ENOMEM, ENOENT}},
    {Call::kStatfs, "statfs", {EIO, EACCES, ENOMEM}},
};

class WatchFaultTest : public WatcherTest {
 protected:
  // Sets alice's max_history_num: on the first round by a new file renamed
  // over hers, as a Save replaces it (without its syncs, which would only
  // slow the table down), and in place (the same inode) on the others.
  void Write(int round, int value) {
    const std::string bytes = "{\"max_history_num\":" + std::to_string(value) + "}";
    if (round == 0) {
      const std::string next = alice_file_ + ".next";
      WriteFileBytes(next, bytes);
      ASSERT_EQ(rename(next.c_str(), alice_file_.c_str()), 0);
    } else {
      WriteFileBytes(alice_file_, bytes);
    }
  }

  // Runs `scenario` with the Nth call failing, for N = 1, 2, ... until a run
  // that no fault reached, once failing that call alone and once every call
  // from it on, for each call of the table and each of its errors; the
  // policy watched, and looked at (its nearest directory one anybody may
  // write).
  template <typename Scenario>
  void ForEveryFault(Scenario scenario) {
    const std::string shared = dir_.Child("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    for (const bool polled : {false, true}) {
      testing::ScopedEnv policy("ORVEX_PREFERENCE_POLICY",
                                polled ? shared + "/orvex/preference-policy.json" : policy_);
      for (const auto& call : kWatchCalls) {
        for (const int error : call.errors) {
          for (const bool from_then_on : {false, true}) {
            for (int n = 1; n < 200; ++n) {
              const std::string where = std::string(polled ? "policy looked at, " : "") +
                                        call.name + " fails with " + strerror(error) +
                                        (from_then_on ? ", every call from " : ", only call ") +
                                        std::to_string(n);
              SCOPED_TRACE(where);
              const WatchFaults faults;
              fault.call = call.call;
              fault.error = error;
              fault.fail_at = n;
              fault.from_then_on = from_then_on;
              testing::SyslogCapture log;
              scenario(error, log);
              // Every line says what failed, with the fault's cause.
              for (const testing::LogLine& line : log.Lines()) {
                EXPECT_GT(fault.failed, 0) << "no fault, yet: " << line.message;
                EXPECT_NE(line.message.find(testing::ErrnoText(error)), std::string::npos)
                    << line.message;
              }
              if (fault.failed == 0) break;  // fewer than n calls
              if (HasFailure()) return;
            }
          }
        }
      }
    }
  }
};

// A cache whose watch set fails anywhere never answers a value older than
// the last write that returned, and answers exactly once the faults end.
TEST_F(WatchFaultTest, ACacheNeverReadsStaleWhateverTheWatchSetFails) {
  int value = 0;
  ForEveryFault([&](int, testing::SyslogCapture&) {
    std::unique_ptr<PreferenceCache> cache(WatchFaults::Armed([] { return new PreferenceCache; }));
    for (int round = 0; round < 4; ++round) {
      const bool armed = round < 3;
      value = value % 150 + 1;
      Write(round, value);
      const auto read = [&] { return cache->Get<int>(kAlice, "max_history_num"); };
      const int seen = armed ? WatchFaults::Armed(read) : read();
      // What lstat fails may also be what the policy's reader asks: its
      // answer is then the compiled default, never an older value.
      if (armed && fault.call == Call::kLstat && seen == 100) continue;
      EXPECT_EQ(seen, value) << "round " << round << (armed ? ", armed" : ", after the faults");
    }
  });
}

// A watcher whose watch set fails either says so (Error 1110, logged, with
// the cause) or reports every write of a watched user.
TEST_F(WatchFaultTest, AWatcherFailsAloudOrReportsEveryWrite) {
  int value = 0;
  ForEveryFault([&](int error, testing::SyslogCapture& log) {
    std::unique_ptr<PreferenceWatcher> watcher;
    try {
      WatchFaults::Armed([&] {
        // A directory whose file system cannot be asked is looked at rather
        // than watched: looks at a short interval keep the table quick.
        PreferenceWatcher::Options options;
        options.remote_poll_interval = std::chrono::milliseconds(20);
        watcher = std::make_unique<PreferenceWatcher>(options);
        watcher->Watch(kAlice);
      });
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), Error::kPreferenceWatchFailed);
      EXPECT_NE(e.reason(), "");
      if (!SyslogCapture::Available()) return;
      const std::vector<testing::LogLine> lines = log.Lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].message.find(e.reason() + " [err: " + testing::ErrnoText(error) + "]"),
                std::string::npos)
          << lines[0].message;
      return;
    }
    for (int round = 0; round < 3; ++round) {
      value = value % 150 + 1;
      Write(round, value);
      // The write's events are queued as it returns: a wait for fd() is for
      // what the watcher does on its own clock.
      std::vector<unsigned> changes;
      testing::Eventually([&] {
        changes = WatchFaults::Armed([&] { return watcher->ReadChanges(); });
        return !changes.empty();
      });
      EXPECT_NE(std::find(changes.begin(), changes.end(), kAlice), changes.end())
          << "round " << round;
    }
  });
}

// Directories that statfs says are on NFS, as a server farm mounts them; and
// the looks at users' files that the code under test made meanwhile.
class RemoteDirectories {
 public:
  explicit RemoteDirectories(std::vector<std::string> directories) {
    remote() = std::move(directories);
    looks() = 0;
    internal::FileOps& ops = internal::CurrentFileOps();
    ops.statfs = [](const char* path, struct statfs* about) {
      const int result = internal::RealFileOps().statfs(path, about);
      const auto& all = remote();
      if (result == 0 && std::find(all.begin(), all.end(), path) != all.end()) {
        about->f_type = 0x6969;  // NFS_SUPER_MAGIC
      }
      return result;
    };
    ops.fstatat = [](int dirfd, const char* path, struct stat* st, int flags) {
      const std::string name = path;
      if (name.size() > 6 && name.compare(name.size() - 6, 6, "/Orvex") == 0) {
        ++looks();
        std::this_thread::sleep_for(delay());
      }
      return internal::RealFileOps().fstatat(dirfd, path, st, flags);
    };
  }
  ~RemoteDirectories() {
    internal::CurrentFileOps() = internal::RealFileOps();
    delay() = std::chrono::microseconds(0);
  }
  RemoteDirectories(const RemoteDirectories&) = delete;
  RemoteDirectories& operator=(const RemoteDirectories&) = delete;

  // fstatat calls of a path that ends in a preference file's name.
  static int& looks() {
    static int count = 0;
    return count;
  }
  // What each of them takes besides, as over a slow network.
  static std::chrono::microseconds& delay() {
    static std::chrono::microseconds each{0};
    return each;
  }

 private:
  static std::vector<std::string>& remote() {
    static std::vector<std::string> directories;
    return directories;
  }
};

std::string DirectoryOfFile(const std::string& file) { return file.substr(0, file.rfind('/')); }

// Whether `watcher`'s fd() polls readable within `wait`.
bool Readable(PreferenceWatcher& watcher, std::chrono::milliseconds wait) {
  pollfd ready = {watcher.fd(), POLLIN, 0};
  return poll(&ready, 1, static_cast<int>(wait.count())) > 0;
}

constexpr std::chrono::milliseconds kRemoteInterval{100};

// alice's directory is on a file system whose changes may come from another
// machine, which inotify never hears of; bob's is local. Each change of
// alice's file is reported once, by the look that follows it, and nothing
// while it is unchanged; bob's are heard as before; the policy reports both.
TEST_F(WatcherTest, ARemoteUserIsLookedAtAndEachChangeReportedOnce) {
  const RemoteDirectories remote({DirectoryOfFile(alice_file_)});
  PreferenceWatcher::Options options;
  options.remote_poll_interval = kRemoteInterval;
  PreferenceWatcher watcher(options);
  watcher.Watch(kAlice);
  watcher.Watch(kAlice);  // twice is once
  watcher.Watch(kBob);
  EXPECT_EQ(watcher.size(), 2u);
  const auto quiet = [&] {  // three looks, and nothing reported
    std::vector<unsigned> reported;
    for (int look = 0; look < 3; ++look) {
      if (!Readable(watcher, 2 * kRemoteInterval)) continue;
      for (const unsigned uid : watcher.ReadChanges()) reported.push_back(uid);
    }
    return reported;
  };
  EXPECT_EQ(quiet(), std::vector<unsigned>{});

  for (const Change& c : ChangesOfAlice(true)) {
    c.change();
    EXPECT_EQ(NextChanges(watcher), std::vector<unsigned>{kAlice}) << c.what;
    EXPECT_EQ(quiet(), std::vector<unsigned>{}) << c.what;
  }
  Preference::Update(kBob, ParseJson(R"({"max_history_num":9})"));
  EXPECT_EQ(NextChanges(watcher), std::vector<unsigned>{kBob});

  ASSERT_EQ(mkdir(dir_.Child("etc").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(policy_dir_.c_str(), 0755), 0);
  WriteFileBytes(policy_, R"({"defaults":{"max_fragment_num":50}})");
  ASSERT_EQ(chmod(policy_.c_str(), 0644), 0);
  std::vector<unsigned> reported;
  testing::Eventually([&] {
    for (const unsigned uid : watcher.ReadChanges()) reported.push_back(uid);
    return std::find(reported.begin(), reported.end(), kAlice) != reported.end();
  });
  std::sort(reported.begin(), reported.end());
  reported.erase(std::unique(reported.begin(), reported.end()), reported.end());
  EXPECT_EQ(reported, (std::vector<unsigned>{kAlice, kBob}));

  watcher.Unwatch(kAlice);
  watcher.Unwatch(kAlice);
  EXPECT_EQ(watcher.size(), 1u);
  Preference::Update(kAlice, ParseJson(R"({"max_history_num":3})"));
  EXPECT_EQ(quiet(), std::vector<unsigned>{});
}

// What the looks cost: a watcher of local users looks at no file and wakes
// for nothing; one of N remote users makes N fstatat calls when a look is
// due, none on a call before that, and reports the users that changed and
// nobody else.
TEST_F(WatcherTest, RemoteUsersCostOneLookEachAPeriodAndLocalUsersNone) {
  constexpr unsigned kFirst = 3000, kUsers = 40;
  const std::vector<std::string> directories = MakeUsers(kFirst, kUsers);
  PreferenceWatcher::Options options;
  options.remote_poll_interval = kRemoteInterval;
  {
    const RemoteDirectories none({});
    PreferenceWatcher local(options);
    for (unsigned uid = kFirst; uid < kFirst + kUsers; ++uid) local.Watch(uid);
    RemoteDirectories::looks() = 0;  // what setting the watches looked at
    EXPECT_FALSE(Readable(local, 3 * kRemoteInterval));
    EXPECT_EQ(local.ReadChanges(), std::vector<unsigned>{});
    EXPECT_EQ(RemoteDirectories::looks(), 0);
  }

  const RemoteDirectories remote(directories);
  PreferenceWatcher watcher(options);
  for (unsigned uid = kFirst; uid < kFirst + kUsers; ++uid) watcher.Watch(uid);
  EXPECT_EQ(watcher.size(), kUsers);
  for (int period = 0; period < 3; ++period) {
    RemoteDirectories::looks() = 0;
    ASSERT_TRUE(Readable(watcher, 10 * kRemoteInterval));
    EXPECT_EQ(watcher.ReadChanges(), std::vector<unsigned>{});
    EXPECT_EQ(RemoteDirectories::looks(), static_cast<int>(kUsers)) << "one look of each";
    for (int call = 0; call < 5 && !Readable(watcher, std::chrono::milliseconds(0)); ++call) {
      watcher.ReadChanges();
    }
    EXPECT_EQ(RemoteDirectories::looks(), static_cast<int>(kUsers)) << "none before it is due";
  }

  const std::vector<unsigned> kChanged = {kFirst + 3, kFirst + 17, kFirst + 39};
  for (const unsigned uid : kChanged) {
    Preference::Update(uid, ParseJson(R"({"max_history_num":5})"));
  }
  std::vector<unsigned> reported;
  for (int period = 0; period < 4; ++period) {
    if (!Readable(watcher, 2 * kRemoteInterval)) continue;
    for (const unsigned uid : watcher.ReadChanges()) reported.push_back(uid);
  }
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, kChanged) << "each once, and nobody else";
}

// A look at more remote users than one call looks at within its slice, on a
// slow server: it goes on over the calls after, fd() readable at once for
// each of them; every user is looked at once a look, a change is reported
// once, and no call looks again before the next look is due, which is cut
// the same way. Users unwatched while a look is under way end it, and
// nothing wakes fd() for them afterwards.
TEST_F(WatcherTest, ALongLookGoesOnOverTheCallsAfter) {
  constexpr unsigned kFirst = 3000, kUsers = 100;
  const RemoteDirectories remote(MakeUsers(kFirst, kUsers));
  RemoteDirectories::delay() = std::chrono::milliseconds(2);
  PreferenceWatcher::Options options;
  options.remote_poll_interval = std::chrono::seconds(1);
  PreferenceWatcher watcher(options);
  for (unsigned uid = kFirst; uid < kFirst + kUsers; ++uid) watcher.Watch(uid);
  const unsigned last = kFirst + kUsers - 1;
  Preference::Update(last, ParseJson(R"({"max_history_num":5})"));
  for (int look = 0; look < 2; ++look) {
    SCOPED_TRACE(look);
    ASSERT_TRUE(Readable(watcher, 3 * options.remote_poll_interval));
    RemoteDirectories::looks() = 0;
    std::vector<unsigned> reported;
    int calls = 0;
    while (RemoteDirectories::looks() < static_cast<int>(kUsers)) {
      ASSERT_TRUE(Readable(watcher, std::chrono::milliseconds(0))) << "after " << calls << " calls";
      const int before = RemoteDirectories::looks();
      for (const unsigned uid : watcher.ReadChanges()) reported.push_back(uid);
      ++calls;
      EXPECT_LT(RemoteDirectories::looks() - before, static_cast<int>(kUsers));
    }
    EXPECT_GT(calls, 1);
    EXPECT_EQ(RemoteDirectories::looks(), static_cast<int>(kUsers)) << "each once";
    EXPECT_EQ(reported, look == 0 ? std::vector<unsigned>{last} : std::vector<unsigned>{});
    EXPECT_FALSE(Readable(watcher, std::chrono::milliseconds(0))) << "the next look is not due";
    EXPECT_EQ(watcher.ReadChanges(), std::vector<unsigned>{});
    EXPECT_EQ(RemoteDirectories::looks(), static_cast<int>(kUsers));
  }
  ASSERT_TRUE(Readable(watcher, 3 * options.remote_poll_interval));
  watcher.ReadChanges();
  ASSERT_TRUE(Readable(watcher, std::chrono::milliseconds(0))) << "a look under way";
  for (unsigned uid = kFirst; uid < kFirst + kUsers; ++uid) watcher.Unwatch(uid);
  RemoteDirectories::looks() = 0;
  EXPECT_EQ(watcher.ReadChanges(), std::vector<unsigned>{});
  EXPECT_FALSE(Readable(watcher, 2 * options.remote_poll_interval));
  EXPECT_EQ(RemoteDirectories::looks(), 0);
}

// A remote user whose looks the kernel gives no timer for is not watched,
// rather than watched without looks, and the watcher says so.
TEST_F(WatcherTest, ARemoteUserWithoutATimerForHerLooksFailsAloud) {
  const RemoteDirectories remote({DirectoryOfFile(alice_file_)});
  PreferenceWatcher watcher;
  watcher.Watch(kBob);
  internal::CurrentFileOps().timerfd_create = [](int, int) {
    errno = EMFILE;
    return -1;
  };
  const std::string reason =
      "No timer for the looks at a file whose changes may come from elsewhere: " + alice_file_;
  EXPECT_TRUE(testing::ThrowsError([&] { watcher.Watch(kAlice); },
                                   {Error::kPreferenceWatchFailed, reason,
                                    testing::LogExpectation::LineEndingWith(
                                        reason + " [err: " + testing::ErrnoText(EMFILE) + "]")}));
  EXPECT_EQ(watcher.size(), 1u);
  internal::CurrentFileOps().timerfd_create = internal::RealFileOps().timerfd_create;
  watcher.Watch(kAlice);
  EXPECT_EQ(watcher.size(), 2u);
  Preference::Update(kAlice, ParseJson(R"({"max_history_num":5})"));
  EXPECT_EQ(NextChanges(watcher), std::vector<unsigned>{kAlice});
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
