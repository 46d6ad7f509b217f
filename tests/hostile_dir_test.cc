// The store, through the SDK stand-in, for an account of a passwd file whose
// preference directory holds whatever a hostile user planted there: the
// constructor must neither hang nor touch anything outside the directory, and
// Save must never write through what it finds at the name.
//
// As root the store runs over the directory of uid 1000, as in the daemons;
// an ordinary account runs it over a directory of its own, which it may fill
// with everything but a device node.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/file_ops.h"
#include "orvex/json_file.h"
#include "orvex/preference.h"
#include "orvex/preference_cache.h"
#include "orvex/preference_watcher.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/expect_error.h"
#include "support/lock_holder.h"
#include "support/test_env.h"

namespace orvex {
namespace pref {
namespace {

using testing::Exists;
using testing::ReadFileBytes;
using testing::StatOf;
using testing::SyslogCapture;
using testing::ThrowsError;
using testing::WriteFileBytes;

// Runs `body` with the process's umask at 000, as a careless daemon's.
template <typename Body>
void WithOpenUmask(Body body) {
  const mode_t old = umask(0);
  body();
  umask(old);
}

class HostileDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two entries with one name: the second account must never be handed the
    // first one's directory to write into.
    const std::string id = std::to_string(uid_);
    WriteFileBytes(dir_.Child("passwd"), "alice:x:" + id + ":" + id +
                                             "::/home/alice:/bin/bash\n"
                                             "alice:x:3001:3001::/home/alice2:/bin/bash\n");
    setenv("QELO_PASSWD_FILE", dir_.Child("passwd").c_str(), 1);
    setenv("QELO_PREFERENCE_ROOT", dir_.Child("preference").c_str(), 1);
    user_dir_ = dir_.Child("preference/alice");
    file_ = user_dir_ + "/Orvex";
    // A file outside the user's directory (root's, when run as root) that
    // must never change.
    outside_ = dir_.Child("outside");
    WriteFileBytes(outside_, R"({"enable_history":true})");
    chmod(outside_.c_str(), 0600);
    outside_stat_ = StatOf(outside_);
    Preference::FilePath(uid_);  // the stand-in makes the user's directory
  }
  void TearDown() override { internal::CurrentFileOps() = internal::RealFileOps(); }

  // Puts a thing of `kind` at the preference file's name.
  void Plant(const std::string& kind) {
    unlink(file_.c_str());
    rmdir(file_.c_str());
    int rc = 0;
    if (kind == "symlink") rc = symlink(outside_.c_str(), file_.c_str());
    if (kind == "dangling symlink") rc = symlink(dir_.Child("created").c_str(), file_.c_str());
    if (kind == "hardlink") rc = link(outside_.c_str(), file_.c_str());
    if (kind == "fifo") rc = mkfifo(file_.c_str(), 0666);
    if (kind == "device") rc = mknod(file_.c_str(), S_IFCHR | 0666, makedev(1, 5));
    if (kind == "directory") rc = mkdir(file_.c_str(), 0755);
    // "nothing": the user deleted the file.
    if (kind == "sparse 2 GiB") {
      const int fd = open(file_.c_str(), O_CREAT | O_WRONLY, 0644);
      rc = fd >= 0 && ftruncate(fd, off_t(2) << 30) == 0 ? 0 : -1;
      close(fd);
    }
    ASSERT_EQ(rc, 0) << kind << ": " << testing::ErrnoText(errno);
  }

  void ExpectOutsideUntouched() {
    EXPECT_EQ(ReadFileBytes(outside_), R"({"enable_history":true})");
    const struct stat st = StatOf(outside_);
    EXPECT_EQ(st.st_uid, outside_stat_.st_uid);
    EXPECT_EQ(st.st_gid, outside_stat_.st_gid);
    EXPECT_EQ(st.st_mode, outside_stat_.st_mode);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_FALSE(Exists(dir_.Child("created")));
  }

  // The name is the user's own file: a regular file with one link, owned by
  // the account and the store's group, mode 0600 whatever the writer's
  // umask, unless it replaced a regular file, whose owner and mode it keeps.
  void ExpectOwnRegularFile(bool replaced_a_regular_file = false) {
    const struct stat st = StatOf(file_);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    if (!replaced_a_regular_file) {
      EXPECT_EQ(st.st_uid, uid_);
      EXPECT_EQ(st.st_gid, group_);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    Json::Value on_disk;
    EXPECT_EQ(ReadJsonFile(file_, &on_disk), JsonFileStatus::kLoaded);
  }

  void PlantBeforeTheConstructor(const std::string& kind) {
    SCOPED_TRACE(kind);
    Plant(kind);
    std::optional<Preference> opened;
    // Returns at once: nothing blocks, nothing is read unbounded.
    WithOpenUmask([&] { opened.emplace(uid_); });
    Preference& prefs = *opened;
    EXPECT_EQ(prefs.GetAllData(), Preference::DefaultPreference());
    ExpectOutsideUntouched();
    if (kind == "directory") {
      EXPECT_TRUE(S_ISDIR(StatOf(file_).st_mode));
      EXPECT_THROW(prefs.Save(), Error);
      EXPECT_EQ(testing::ListDir(user_dir_), std::vector<std::string>{"Orvex"});
      return;
    }
    if (kind == "sparse 2 GiB") {
      // Over the size limit: left as it is, unread, and never written over.
      EXPECT_THROW(prefs.Save(), Error);
      EXPECT_EQ(StatOf(file_).st_size, off_t(2) << 30);
      EXPECT_EQ(testing::ListDir(user_dir_), std::vector<std::string>{"Orvex"});
      return;
    }
    ExpectOwnRegularFile();
    EXPECT_EQ(testing::ListDir(user_dir_), std::vector<std::string>{"Orvex"});
  }

  // The user swaps the file while a daemon holds the object.
  void PlantBetweenTheConstructorAndSave(const std::string& kind) {
    SCOPED_TRACE(kind);
    unlink(file_.c_str());
    rmdir(file_.c_str());
    Preference prefs(uid_);
    Plant(kind);
    Json::Value changes;
    changes["max_history_num"] = 7;
    prefs.ApplyData(changes);
    if (kind == "directory") {
      EXPECT_TRUE(ThrowsError([&] { prefs.Save(); }, {Error::kPreferenceSaveFailed}));
      ExpectOutsideUntouched();
      return;
    }
    WithOpenUmask([&] { prefs.Save(); });
    ExpectOutsideUntouched();
    // A Save that has to create the file hands it over.
    ExpectOwnRegularFile(kind == "sparse 2 GiB");
    EXPECT_EQ(Preference(uid_).Get<int>("max_history_num"), 7);
    EXPECT_EQ(testing::ListDir(user_dir_), std::vector<std::string>{"Orvex"});
  }

  // A daemon's cache and watcher hold the user when the plant appears: the
  // cache's next read answers at once as a new Preference would, the watcher
  // reports the user and nobody else, and neither follows or opens it.
  void PlantUnderTheCacheAndTheWatcher(const std::string& kind) {
    SCOPED_TRACE(kind);
    unlink(file_.c_str());
    rmdir(file_.c_str());
    Preference made(uid_);
    PreferenceCache cache;
    PreferenceWatcher watcher;
    watcher.Watch(uid_);
    EXPECT_EQ(cache.Get<int>(uid_, "max_history_num"), 100);
    Plant(kind);
    pollfd ready = {watcher.fd(), POLLIN, 0};
    EXPECT_EQ(poll(&ready, 1, 10000), 1);
    EXPECT_EQ(watcher.ReadChanges(), std::vector<unsigned>{uid_});
    EXPECT_EQ(cache.GetAllData(uid_), Preference::DefaultPreference());
    ExpectOutsideUntouched();
    if (kind == "sparse 2 GiB") {
      EXPECT_EQ(StatOf(file_).st_size, off_t(2) << 30);  // left as it is, unread
    } else if (kind != "directory") {
      ExpectOwnRegularFile();
    }
  }

  const unsigned uid_ = testing::IsRoot() ? 1000 : getuid();
  // The store hands a file it creates to group 100; an ordinary account
  // cannot, and the file keeps the account's own group.
  const unsigned group_ = testing::IsRoot() ? 100 : getegid();
  testing::TempDir dir_;
  std::string user_dir_, file_, outside_;
  struct stat outside_stat_ = {};
};

// What any account can plant in a directory of its own.
const char* const kHostileKinds[] = {"symlink",   "fifo",         "dangling symlink", "hardlink",
                                     "directory", "sparse 2 GiB", "nothing"};

TEST_F(HostileDirTest, PlantedBeforeTheConstructor) {
  for (const std::string kind : kHostileKinds) PlantBeforeTheConstructor(kind);
}

TEST_F(HostileDirTest, PlantedBetweenTheConstructorAndSave) {
  for (const std::string kind : kHostileKinds) PlantBetweenTheConstructorAndSave(kind);
}

TEST_F(HostileDirTest, PlantedUnderTheCacheAndTheWatcher) {
  for (const std::string kind : kHostileKinds) PlantUnderTheCacheAndTheWatcher(kind);
}

TEST_F(HostileDirTest, DeviceNodePlantedBeforeTheConstructorAndBeforeSave) {
  if (!testing::IsRoot()) GTEST_SKIP() << "making a device node needs root";
  PlantBeforeTheConstructor("device");
  PlantBetweenTheConstructorAndSave("device");
  PlantUnderTheCacheAndTheWatcher("device");
}

// A directory that another account owns, or that group or others may write,
// may hold anything anybody put there: nothing is ever written into it.
TEST_F(HostileDirTest, AnUntrustedDirectoryIsNeverWrittenInto) {
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
  };
  const Case kCases[] = {
      {"owned by another account", 2002, 0700},
      {"writable by others", uid_, 0777},
      {"writable by its group", uid_, 0770},
  };
  Json::Value changes;
  changes["max_history_num"] = 7;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.owner != uid_ && !testing::IsRoot()) continue;  // giving it away needs root
    unlink(file_.c_str());
    ASSERT_EQ(chown(user_dir_.c_str(), uid_, -1), 0);
    ASSERT_EQ(chmod(user_dir_.c_str(), 0700), 0);
    Preference before(uid_);  // made while the directory was sound
    const std::string stored = ReadFileBytes(file_);
    ASSERT_EQ(chown(user_dir_.c_str(), c.owner, -1), 0);
    ASSERT_EQ(chmod(user_dir_.c_str(), c.mode), 0);

    before.ApplyData(changes);
    EXPECT_TRUE(ThrowsError([&] { before.Save(); }, {Error::kPreferenceSaveFailed}))
        << "saved into it";
    EXPECT_THROW(Preference::Update(uid_, changes), Error);
    EXPECT_EQ(ReadFileBytes(file_), stored);
    unlink(file_.c_str());
    EXPECT_TRUE(ThrowsError([&] { Preference prefs(uid_); },
                            {Error::kPreferenceDirFailed, std::nullopt,
                             testing::LogExpectation::LineHolding(") Failed [")}))
        << "opened it";
    EXPECT_TRUE(testing::ListDir(user_dir_).empty());
  }
  ASSERT_EQ(chown(user_dir_.c_str(), uid_, -1), 0);
  ASSERT_EQ(chmod(user_dir_.c_str(), 0700), 0);
  if (!testing::IsRoot()) GTEST_SKIP() << "a directory of another account's needs root to make";
}

// The second "alice" of the passwd file gets the first one's directory from
// the platform; it must not be written into for the second account.
TEST_F(HostileDirTest, AnAccountIsNeverGivenAnotherAccountsDirectory) {
  // An ordinary account's directories are its own, which it may write anyway.
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root: the borrowed directory is the caller's own";
  unlink(file_.c_str());
  EXPECT_TRUE(ThrowsError([] { Preference prefs(3001); }, {Error::kPreferenceDirFailed}))
      << "the other account's directory was taken";
  Json::Value changes;
  changes["max_history_num"] = 7;
  EXPECT_THROW(Preference::Update(3001, changes), Error);
  EXPECT_TRUE(testing::ListDir(user_dir_).empty());
}

// The directory swapped for a symlink while a daemon holds the object: the
// write opens the directory without following the link and fails.
TEST_F(HostileDirTest, ADirectorySwappedForASymlinkIsNotFollowed) {
  Preference prefs(uid_);
  PreferenceCache cache;
  PreferenceWatcher watcher;
  watcher.Watch(uid_);
  cache.Get<int>(uid_, "max_history_num");
  const std::string elsewhere = dir_.Child("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(rename(user_dir_.c_str(), (user_dir_ + ".moved").c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), user_dir_.c_str()), 0);
  Json::Value changes;
  changes["max_history_num"] = 7;
  prefs.ApplyData(changes);
  EXPECT_THROW(prefs.Save(), Error);
  EXPECT_TRUE(testing::ListDir(elsewhere).empty());
  // The cache answers as a new Preference would (802), the watcher reports
  // the user once and then hears nothing from the link's target, nor from
  // the moved directory its watch was on.
  EXPECT_THROW(Preference{uid_}, Error);
  EXPECT_THROW(cache.Get<int>(uid_, "max_history_num"), Error);
  pollfd ready = {watcher.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&ready, 1, 10000), 1);
  EXPECT_EQ(watcher.ReadChanges(), std::vector<unsigned>{uid_});
  WriteFileBytes(elsewhere + "/Orvex", "{}");
  WriteFileBytes(user_dir_ + ".moved/Orvex", "{}");
  EXPECT_EQ(watcher.ReadChanges(), std::vector<unsigned>{});
  unlink((elsewhere + "/Orvex").c_str());
  unlink(user_dir_.c_str());
  ASSERT_EQ(rename((user_dir_ + ".moved").c_str(), user_dir_.c_str()), 0);
}

// What the file layer asked of the disk, counted through its seam.
struct DiskCalls {
  int fsyncs = 0;
  int directory_reads = 0;
};
DiskCalls disk_calls;

void CountDiskCalls() {
  disk_calls = DiskCalls();
  internal::FileOps& ops = internal::CurrentFileOps();
  ops.fsync = [](int fd) {
    ++disk_calls.fsyncs;
    return internal::RealFileOps().fsync(fd);
  };
  ops.getdents64 = [](int fd, void* buffer, size_t size) {
    ++disk_calls.directory_reads;
    return internal::RealFileOps().getdents64(fd, buffer, size);
  };
}

// A directory planted at the file's name: each open starts from the defaults
// without trying, again and again, a durable creation that cannot succeed.
TEST_F(HostileDirTest, ADirectoryAtTheNameCostsNoWriteOnEachOpen) {
  Plant("directory");
  CountDiskCalls();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Preference(uid_).Get<int>("max_history_num"), 100);
  internal::CurrentFileOps() = internal::RealFileOps();
  EXPECT_EQ(disk_calls.fsyncs, 0);
  EXPECT_EQ(testing::ListDir(user_dir_), std::vector<std::string>{"Orvex"});
}

// A directory its user filled with names costs a save a few reads of it, not
// a read of every name.
TEST_F(HostileDirTest, AFullDirectoryCostsASaveAFewReads) {
  Preference prefs(uid_);
  for (int i = 0; i < 20000; ++i) {
    const int fd = open((user_dir_ + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  CountDiskCalls();
  prefs.Save();
  internal::CurrentFileOps() = internal::RealFileOps();
  EXPECT_GE(disk_calls.directory_reads, 1);
  EXPECT_LE(disk_calls.directory_reads, 4);
}

TEST_F(HostileDirTest, SaveOnAFullAndOnAReadOnlyFileSystem) {
  if (!testing::HasPrivateMounts()) GTEST_SKIP() << testing::WhyNoPrivateMounts();
  ASSERT_EQ(testing::MountTmpfs(user_dir_, "size=64k,mode=0700"), 0);
  Preference prefs(uid_);
  const std::string before = ReadFileBytes(file_);
  ASSERT_FALSE(before.empty());
  {
    const int fd = open((user_dir_ + "/filler").c_str(), O_CREAT | O_WRONLY, 0600);
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, "x", 1) > 0) {
    }
    close(fd);
  }
  Json::Value changes;
  changes["enable_history"] = true;
  prefs.ApplyData(changes);
  struct Case {
    const char* name;
    int error;
  };
  for (const Case& c : {Case{"full", ENOSPC}, Case{"read-only", EROFS}}) {
    SCOPED_TRACE(c.name);
    if (c.error == EROFS) {
      unlink((user_dir_ + "/filler").c_str());
      ASSERT_EQ(testing::RemountReadOnly(user_dir_), 0);
    }
    EXPECT_TRUE(
        ThrowsError([&] { prefs.Save(); },
                    {Error::kPreferenceSaveFailed, std::nullopt,
                     testing::LogExpectation::LineEndingWith(
                         "Save preference error [err: " + testing::ErrnoText(c.error) + "]")}));
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(ReadFileBytes(file_), before);
    std::vector<std::string> expected = {"Orvex"};
    if (c.error == ENOSPC) expected.push_back("filler");
    auto names = testing::ListDir(user_dir_);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
  }
  EXPECT_EQ(testing::Unmount(user_dir_), 0);
  if (!SyslogCapture::Available()) GTEST_SKIP() << SyslogCapture::WhyUnavailable();
}

// What a user does to her own directory and file, while a daemon's cache
// and its watcher also serve another user: she reads as a new Preference
// would (a flooder at worst from the file), and he keeps his entry, reads
// right all along, updates his file meanwhile, is reported for that alone,
// once, and is named in no line of the cache or the watcher.
TEST_F(HostileDirTest, WhatAUserDoesInHerOwnDirectoryCostsAnotherCachedUserNothing) {
  constexpr unsigned kBob = 3002;
  const std::string id = std::to_string(uid_);
  WriteFileBytes(dir_.Child("passwd"), "alice:x:" + id + ":" + id +
                                           "::/home/alice:/bin/bash\n"
                                           "bob:x:3002:3002::/home/bob:/bin/bash\n");
  const std::string bob_file = Preference::FilePath(kBob);
  const std::string bob_dir = dir_.Child("preference/bob");
  WriteFileBytes(bob_file, R"({"max_history_num":42})");
  // Her act: it runs while his reads go on, and ends by itself.
  const auto flood = [&] {
    std::vector<std::unique_ptr<testing::ChildGuard>> flooders;
    for (int k = 0; k < 4; ++k) {
      // Every name is made before the fork: the reading threads run on, and
      // a child of a process with threads may take no lock another thread
      // held, an allocator's among them (the sanitizers' allocators hold
      // theirs across the fork).
      const std::string scratch = user_dir_ + "/scratch" + std::to_string(k);
      const std::string moved = scratch + ".moved";
      std::vector<std::string> made;
      for (int n = 0; n < 8; ++n) made.push_back(scratch + std::to_string(n));
      flooders.push_back(std::make_unique<testing::ChildGuard>(fork()));
      if (flooders.back()->pid() != 0) continue;
      const int fd = open(scratch.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
      for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < until; ++i) {
        if (k == 0 && pwrite(fd, "x", 1, i % 64) != 1) _exit(1);
        if (k == 1)
          close(open(made[static_cast<size_t>(i % 8)].c_str(), O_CREAT | O_CLOEXEC, 0600));
        if (k == 2) chmod(file_.c_str(), i % 2 ? 0644 : 0600);
        if (k == 3) rename(scratch.c_str(), moved.c_str());
        if (k == 3) rename(moved.c_str(), scratch.c_str());
      }
      _exit(0);
    }
    for (const auto& flooder : flooders) EXPECT_EQ(flooder->Wait("flooder"), 0);
  };
  void* mapped = MAP_FAILED;
  std::unique_ptr<testing::LockHolder> holder;  // of her lock, for its row
  const auto hold_her_lock = [&] {
    holder = std::make_unique<testing::LockHolder>(user_dir_, uid_);
    ASSERT_TRUE(holder->held()) << holder->why_not();
    Json::Value changes;
    changes["max_history_num"] = 7;
    EXPECT_TRUE(
        ThrowsError([&] { Preference::Update(uid_, changes, std::chrono::milliseconds(200)); },
                    {Error::kPreferenceBusy}))
        << "updated through her held lock";
  };
  struct Row {
    const char* what;
    std::function<void()> act;
  };
  const Row kRows[] = {
      {"flooder", flood},
      {"lock holder", hold_her_lock},
      {"chmod", [&] { ASSERT_EQ(chmod(user_dir_.c_str(), 0770), 0); }},
      {"huge file",
       [&] {
         std::string huge = "[0";
         while (huge.size() < (1u << 20) - 2) huge += ",0";
         WriteFileBytes(file_, huge + "]");
       }},
      {"shared mapping",
       [&] {
         WriteFileBytes(file_, R"({"max_history_num":10})");
         const int fd = open(file_.c_str(), O_RDWR | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         mapped = mmap(nullptr, 22, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         close(fd);
         ASSERT_NE(mapped, MAP_FAILED);
         static_cast<char*>(mapped)[19] = '2';
       }},
  };
  const auto as_new = [&](auto&& read) {
    return testing::Outcome([&] { return std::to_string(read()); });
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(chmod(user_dir_.c_str(), 0700), 0);
    WriteFileBytes(file_, "{}");
    PreferenceCache cache;
    ASSERT_EQ(cache.Get<int>(kBob, "max_history_num"), 42);
    cache.Get<int>(uid_, "max_history_num");
    PreferenceWatcher watcher;
    watcher.Watch(uid_);
    watcher.Watch(kBob);
    SyslogCapture log;
    std::atomic<bool> acting{true};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
      do {
        if (cache.Get<int>(kBob, "max_history_num") != 42) ++wrong;
      } while (acting);
    });
    // An event loop that reads whenever the watcher is readable and, once
    // the act is over, until nothing more is queued.
    int calls_with_bob = 0;
    std::thread loop([&] {
      for (bool over = false; !over;) {
        over = !acting;
        pollfd ready = {watcher.fd(), POLLIN, 0};
        while (poll(&ready, 1, over ? 0 : 20) > 0) {
          const std::vector<unsigned> changes = watcher.ReadChanges();
          if (std::count(changes.begin(), changes.end(), kBob) != 0) ++calls_with_bob;
          if (!over) break;
        }
      }
    });
    row.act();
    // His entry stayed through her act. (His own Update below drops it, as
    // it must, until his next read.)
    cache.Invalidate(uid_);
    EXPECT_EQ(cache.size(), 1u) << "his entry stayed";
    Json::Value his;
    his["max_history_num"] = 42;
    Preference::Update(kBob, his);
    acting = false;
    reader.join();
    loop.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(calls_with_bob, 1) << "his Update, once, and nothing of hers";
    // Hers, as a new Preference reads it; within the recheck for the mapping.
    std::string hers;
    std::string expected;
    EXPECT_TRUE(testing::Eventually(
        [&] {
          expected = as_new([&] { return Preference(uid_).Get<bool>("enable_history"); }) + " " +
                     as_new([&] { return Preference(uid_).Get<int>("max_history_num"); });
          hers = as_new([&] { return cache.Get<bool>(uid_, "enable_history"); }) + " " +
                 as_new([&] { return cache.Get<int>(uid_, "max_history_num"); });
          return hers == expected;
        },
        PreferenceCache::kAccountRecheck + testing::kEventuallyLimit))
        << hers << " instead of " << expected;
    if (mapped != MAP_FAILED) munmap(mapped, 22);
    mapped = MAP_FAILED;
    holder.reset();
    EXPECT_EQ(cache.Get<int>(kBob, "max_history_num"), 42);
    if (!SyslogCapture::Available()) continue;
    for (const testing::LogLine& line : log.Lines()) {
      EXPECT_EQ(line.message.find(bob_dir), std::string::npos) << line.message;
      EXPECT_EQ(line.message.find("uid 3002"), std::string::npos) << line.message;
    }
  }
  ASSERT_EQ(chmod(user_dir_.c_str(), 0700), 0);
}

}  // namespace
}  // namespace pref
}  // namespace orvex
