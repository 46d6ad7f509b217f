// The library over a file system whose changes come from another machine:
// the preference root is a FUSE view of a backing directory, and what is
// done in the backing directory is another server's doing. The watcher
// reports each such change once and nothing else, the cache reads it at
// once, Update waits for the user's lock, saves take a named temporary where
// there is no O_TMPFILE and leave the file whole, and the tool dumps and
// loads accounts there.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvex/error.h"
#include "orvex/json_file.h"
#include "orvex/preference.h"
#include "orvex/preference_cache.h"
#include "orvex/preference_snapshot.h"
#include "orvex/preference_watcher.h"
#include "support/eventually.h"
#include "support/expect_error.h"
#include "support/lock_holder.h"
#include "support/remote_view.h"
#include "support/test_env.h"
#include "support/test_thread.h"
#include "support/two_accounts.h"
#ifdef ORVEX_PREF_TOOL
#include "support/tool_run.h"
#endif

namespace orvex {
namespace pref {
namespace {

using testing::ParseJson;
using testing::ReadFileBytes;
using testing::WriteFileBytes;

constexpr std::chrono::milliseconds kInterval{100};

class RemoteFsTest : public testing::TwoAccountsTest {
 protected:
  void SetUp() override {
    TwoAccountsTest::SetUp();
    ASSERT_EQ(mkdir(backing_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(view_path_.c_str(), 0755), 0);
    view_ = std::make_unique<testing::RemoteView>(backing_, view_path_);
    if (!view_->ok()) GTEST_SKIP() << view_->why_not();
    ASSERT_EQ(mkdir((backing_ + "/preference").c_str(), 0755), 0);
    setenv("QELO_PREFERENCE_ROOT", (view_path_ + "/preference").c_str(), 1);
    alice_file_ = Preference::FilePath(kAlice);
    bob_file_ = Preference::FilePath(kBob);
    alice_behind_ = view_->Behind(alice_file_);
  }

  // Writes `bytes` to `path` as another server's Save does: a new file
  // renamed over the old one.
  static void SaveBehind(const std::string& path, const std::string& bytes) {
    const std::string next = path + ".next";
    WriteFileBytes(next, bytes);
    ASSERT_EQ(rename(next.c_str(), path.c_str()), 0);
  }

  static std::string HistoryOf(int value) {
    return "{\"max_history_num\":" + std::to_string(value) + "}";
  }

  // What `watcher` reports within `looks` of its looks, in the order reported.
  static std::vector<unsigned> Reported(PreferenceWatcher& watcher, int looks) {
    std::vector<unsigned> reported;
    pollfd ready = {watcher.fd(), POLLIN, 0};
    for (int look = 0; look < looks; ++look) {
      if (poll(&ready, 1, static_cast<int>(2 * kInterval.count())) <= 0) continue;
      for (const unsigned uid : watcher.ReadChanges()) reported.push_back(uid);
    }
    return reported;
  }

  // Waits, with a limit, for the watcher's next report.
  static std::vector<unsigned> NextReport(PreferenceWatcher& watcher) {
    std::vector<unsigned> reported;
    pollfd ready = {watcher.fd(), POLLIN, 0};
    testing::Eventually([&] {
      if (poll(&ready, 1, static_cast<int>(kInterval.count())) > 0)
        reported = watcher.ReadChanges();
      return !reported.empty();
    });
    return reported;
  }

  // With alice's lock held somewhere, an Update waits for its timeout and
  // fails as busy, her file's bytes as they were; once `release` has let
  // the lock go, the same Update goes through.
  void ExpectUpdateWaitsUntil(const std::function<void()>& release) {
    const std::string before = ReadFileBytes(alice_behind_);
    constexpr std::chrono::milliseconds kTimeout{300};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(testing::ThrowsError(
        [&] { Preference::Update(kAlice, "max_history_num", 5, kTimeout); },
        {Error::kPreferenceBusy, std::nullopt, testing::LogExpectation::Any()}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, kTimeout);
    EXPECT_EQ(ReadFileBytes(alice_behind_), before);
    release();
    Preference::Update(kAlice, "max_history_num", 5, kTimeout);
    EXPECT_EQ(Preference(kAlice).Get<int>("max_history_num"), 5);
  }

  const std::string backing_ = dir_.Child("backing");
  const std::string view_path_ = dir_.Child("view");
  std::unique_ptr<testing::RemoteView> view_;
  std::string alice_behind_;
};

// What makes the view stand for another server: a write behind it raises no
// inotify event on it and shows through it at once; a file's flock taken
// behind it holds through it; and it makes no unnamed file.
TEST_F(RemoteFsTest, TheViewBehavesAsAnotherServersFileSystem) {
  const std::string directory = alice_file_.substr(0, alice_file_.rfind('/'));
  WriteFileBytes(alice_behind_, "{}");
  const int queue = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(queue, 0);
  ASSERT_GE(inotify_add_watch(queue, directory.c_str(), IN_ALL_EVENTS), 0);
  ASSERT_GE(inotify_add_watch(queue, alice_file_.c_str(), IN_ALL_EVENTS), 0);
  SaveBehind(alice_behind_, HistoryOf(5));
  WriteFileBytes(alice_behind_, HistoryOf(6));
  chmod(alice_behind_.c_str(), 0640);
  char events[4096];
  EXPECT_EQ(read(queue, events, sizeof(events)), -1) << "inotify heard a change behind the view";
  EXPECT_EQ(errno, EAGAIN);
  close(queue);
  EXPECT_EQ(ReadFileBytes(alice_file_), HistoryOf(6));

  const int behind = open(alice_behind_.c_str(), O_RDONLY | O_CLOEXEC);
  const int through = open(alice_file_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(behind, 0);
  ASSERT_GE(through, 0);
  ASSERT_EQ(flock(behind, LOCK_EX), 0);
  EXPECT_NE(flock(through, LOCK_SH | LOCK_NB), 0) << "a file's lock is not forwarded";
  ASSERT_EQ(flock(behind, LOCK_UN), 0);
  EXPECT_EQ(flock(through, LOCK_SH | LOCK_NB), 0);
  close(through);
  close(behind);

  const int unnamed = open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  EXPECT_EQ(unnamed, -1) << "the view made an unnamed file";
  EXPECT_EQ(errno, EOPNOTSUPP);
  if (unnamed >= 0) close(unnamed);
}

// Each change of alice's file, by another server behind the view or by this
// one through it, is reported once, by the look after it, and nothing while
// it is unchanged; bob, unchanged, is never reported.
TEST_F(RemoteFsTest, TheWatcherReportsEachChangeOnceAndAnUnchangedUserNever) {
  WriteFileBytes(alice_behind_, "{}");
  WriteFileBytes(view_->Behind(bob_file_), "{}");
  PreferenceWatcher::Options options;
  options.remote_poll_interval = kInterval;
  PreferenceWatcher watcher(options);
  watcher.Watch(kAlice);
  watcher.Watch(kBob);
  EXPECT_EQ(Reported(watcher, 3), std::vector<unsigned>{});

  const struct {
    const char* what;
    std::function<void()> change;
  } kChanges[] = {
      {"saved behind", [this] { SaveBehind(alice_behind_, HistoryOf(5)); }},
      {"saved behind again, same size", [this] { SaveBehind(alice_behind_, HistoryOf(6)); }},
      {"in place behind", [this] { WriteFileBytes(alice_behind_, HistoryOf(70)); }},
      {"in place behind, same size", [this] { WriteFileBytes(alice_behind_, HistoryOf(71)); }},
      {"mode behind", [this] { chmod(alice_behind_.c_str(), 0640); }},
      {"removed behind", [this] { unlink(alice_behind_.c_str()); }},
      {"made behind", [this] { WriteFileBytes(alice_behind_, "{}"); }},
      {"Update through the view", [] { Preference::Update(kAlice, "max_history_num", 8); }},
  };
  for (const auto& c : kChanges) {
    c.change();
    EXPECT_EQ(NextReport(watcher), std::vector<unsigned>{kAlice}) << c.what;
    EXPECT_EQ(Reported(watcher, 3), std::vector<unsigned>{}) << c.what;
  }
}

// A change written behind the cache is what the next read answers, without
// a wait: the cache reads such a user from the file on every call.
TEST_F(RemoteFsTest, TheCacheReadsAChangeBehindItAtOnce) {
  WriteFileBytes(alice_behind_, HistoryOf(7));
  PreferenceCache cache;
  ASSERT_EQ(cache.Get<int>(kAlice, "max_history_num"), 7);
  for (int value = 8; value < 40; ++value) {
    if (value % 2 == 0) {
      SaveBehind(alice_behind_, HistoryOf(value));
    } else {
      WriteFileBytes(alice_behind_, HistoryOf(value));
    }
    EXPECT_EQ(cache.Get<int>(kAlice, "max_history_num"), value);
    EXPECT_EQ(cache.Snapshot(kAlice)->Get<int>("max_history_num"), value);
  }
}

// Another process holding alice's lock through the view makes Update wait
// for its timeout and fail as busy, changing nothing; once it lets go,
// Update goes through.
TEST_F(RemoteFsTest, UpdateWaitsForTheUsersLockAndTimesOut) {
  WriteFileBytes(alice_behind_, HistoryOf(7));
  const std::string directory = alice_file_.substr(0, alice_file_.rfind('/'));
  testing::LockHolder holder(directory);
  ASSERT_TRUE(holder.held()) << holder.why_not();
  ExpectUpdateWaitsUntil([&] { ASSERT_EQ(holder.Release(), 0); });
}

// An flock of a directory holds on this machine alone, so on a file system
// that other servers share the user's lock is also that of a file beside
// hers, made the first time, hers, mode 0600. Another server holding it
// (here: a lock of the file taken behind the view) makes Update wait for its
// timeout and fail as busy, changing nothing; once it lets go, Update goes
// through.
TEST_F(RemoteFsTest, TheUsersLockHoldsAcrossServers) {
  Preference::Update(kAlice, "max_history_num", 7);
  const std::string lock_behind = alice_behind_.substr(0, alice_behind_.rfind('/')) + "/Orvex.lock";
  struct stat st;
  ASSERT_EQ(lstat(lock_behind.c_str(), &st), 0) << "no lock file beside her file";
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, testing::IsRoot() ? kAlice : geteuid());

  const int held = open(lock_behind.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  ExpectUpdateWaitsUntil([&] { close(held); });
}

// The lock file is taken only when it is her directory's own: a regular file
// of one link. One linked there from another user's directory (here: bob's,
// linked behind the view) would make her writers and his wait for each
// other; her writers fail instead, at once, and his lock is left alone.
TEST_F(RemoteFsTest, ALockFileLinkedFromAnotherUsersDirectoryIsNotTaken) {
  Preference::Update(kAlice, "max_history_num", 7);
  Preference::Update(kBob, "max_history_num", 8);
  const auto lock_behind = [](const std::string& file) {
    return file.substr(0, file.rfind('/')) + "/Orvex.lock";
  };
  const std::string alice_lock = lock_behind(alice_behind_);
  const std::string bob_lock = lock_behind(view_->Behind(bob_file_));
  ASSERT_EQ(unlink(alice_lock.c_str()), 0);
  ASSERT_EQ(link(bob_lock.c_str(), alice_lock.c_str()), 0);
  const int held = open(bob_lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  const std::string before = ReadFileBytes(alice_behind_);
  EXPECT_TRUE(testing::ThrowsError(
      [&] { Preference::Update(kAlice, "max_history_num", 5, std::chrono::milliseconds(300)); },
      {Error::kPreferenceSaveFailed, std::nullopt, testing::LogExpectation::Any()}));
  EXPECT_EQ(ReadFileBytes(alice_behind_), before);
  close(held);
}

// Without O_TMPFILE every save takes a named temporary: another server
// reading the file behind the view all the while finds it whole every time,
// and after each save nothing but the file is left in the directory.
TEST_F(RemoteFsTest, SavesWithoutAnUnnamedFileLeaveItWholeAndNoTemporary) {
  const std::string directory_behind = alice_behind_.substr(0, alice_behind_.rfind('/'));
  Preference::Update(kAlice, "max_history_num", 1);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  testing::TestThread reader([&] {
    while (!done.load()) {
      const std::string bytes = ReadFileBytes(alice_behind_);
      Json::Value value;
      if (ParseJsonText(bytes, &value) != JsonFileStatus::kLoaded || !value.isObject()) ++torn;
      ++reads;
    }
  });
  for (int value = 2; value <= 30; ++value) {
    Preference::Update(kAlice, "max_history_num", value);
    EXPECT_EQ(testing::ListDir(directory_behind), (std::vector<std::string>{"Orvex", "Orvex.lock"}))
        << "after save " << value;
    EXPECT_EQ(ParseJson(ReadFileBytes(alice_behind_))["max_history_num"].asInt(), value);
  }
  done = true;
  reader.Join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads behind the view";
}

#ifdef ORVEX_PREF_TOOL
// The tool's dump and load over the view: a dump of what another server
// wrote, loaded back over changes made since, gives every account what the
// dump held. The tool acts for accounts of the system's user database, as
// the stand-in's passwd file names them: as root, three system accounts and
// root, whose platform account leads to the others; as another account, that
// account alone.
TEST_F(RemoteFsTest, TheToolDumpsAndLoadsAccountsOverTheView) {
  std::vector<uid_t> accounts;
  std::string passwd = testing::IsRoot() ? "root:x:0:0::/root:/bin/sh\n" : "";
  const auto add = [&](const struct passwd* pw) {
    if (pw == nullptr) return;
    accounts.push_back(pw->pw_uid);
    passwd += std::string(pw->pw_name) + ":x:" + std::to_string(pw->pw_uid) + ":" +
              std::to_string(pw->pw_uid) + "::/nonexistent:/bin/sh\n";
  };
  if (testing::IsRoot()) {
    for (const char* name : {"bin", "daemon", "sys"}) add(getpwnam(name));
  } else {
    add(getpwuid(geteuid()));
  }
  if (accounts.empty()) GTEST_SKIP() << "the system user database lacks the accounts to act for";
  WriteFileBytes(passwd_, passwd);
  const auto behind = [this](uid_t uid) { return view_->Behind(Preference::FilePath(uid)); };
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    WriteFileBytes(behind(accounts[i]), HistoryOf(static_cast<int>(10 + i)));
  }
  const testing::ChildResult dump = testing::RunTool({"dump"});
  ASSERT_EQ(dump.exit, 0) << dump.err;
  for (const uid_t uid : accounts) SaveBehind(behind(uid), HistoryOf(99));
  const testing::ChildResult load = testing::RunTool({"load", "-"}, dump.out);
  EXPECT_EQ(load.exit, 0) << load.err;
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    EXPECT_EQ(Preference(accounts[i]).Get<int>("max_history_num"), static_cast<int>(10 + i));
  }
  const testing::ChildResult again = testing::RunTool({"dump"});
  EXPECT_EQ(again.out, dump.out) << again.err;
}
#endif

}  // namespace
}  // namespace pref
}  // namespace orvex
