// PreferenceCache through the SDK stand-in: it answers as a new Preference
// would, and never stale, against writers in other processes, on every
// thread, under the policy in force when a read began.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/file_ops.h"
#include "common/file_system.h"
#include "orvex/error.h"
#include "orvex/json_file.h"
#include "orvex/preference.h"
#include "orvex/preference_cache.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/expect_error.h"
#include "support/inotify_count.h"
#include "support/name_flood.h"
#include "support/test_env.h"
#include "support/test_thread.h"
#include "support/two_accounts.h"

namespace orvex {
namespace pref {
namespace {

using testing::Outcome;
using testing::ParseJson;
using testing::ReadFileBytes;
using testing::SyslogCapture;
using testing::WriteFileBytes;

// How long a change that the cache sees within kAccountRecheck may take to
// show.
constexpr auto kRecheckLimit = PreferenceCache::kAccountRecheck + testing::kEventuallyLimit;

// A passwd file of `count` accounts from uid `first` on, named u<uid>.
std::string Accounts(unsigned first, unsigned count) {
  std::string text;
  for (unsigned uid = first; uid < first + count; ++uid) {
    const std::string id = std::to_string(uid);
    text += "u" + id + ":x:" + id + ":" + id + "::/home/u" + id + ":/bin/sh\n";
  }
  return text;
}

// The lines of `lines` that the cache wrote, and how many of them hold `text`.
int CacheLinesHolding(const std::vector<testing::LogLine>& lines, const std::string& text) {
  int count = 0;
  for (const testing::LogLine& line : lines) {
    if (line.message.find("(PreferenceCache)") != std::string::npos &&
        line.message.find(text) != std::string::npos) {
      ++count;
    }
  }
  return count;
}

class CacheTest : public testing::TwoAccountsTest {
 protected:
  // Writes `bytes` over the file in place: same inode, no rename.
  static void RewriteInPlace(const std::string& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
    close(fd);
  }
};

// The cache's answers are those of a new Preference for every file (see the
// readers' table); what is the cache's own: its first read of a user makes
// the file as the constructor does, a bad key or an unknown account leaves
// no entry, and a hit leaves errno as the caller had it.
TEST_F(CacheTest, TheFirstReadMakesTheFileAndOnlyAnAccountsReadsAreKept) {
  const char* const kFiles[] = {
      R"({"enable_history":true,"max_history_num":7,"future":1})",
      R"({"max_history_num":900,"hide_orvex_index_prompt":3})",
      "{\"enable_history\":",
      "[1,2]",
      nullptr,  // no file, which the first read creates
  };
  PreferenceCache cache;
  for (const char* bytes : kFiles) {
    SCOPED_TRACE(bytes != nullptr ? bytes : "no file");
    unlink(alice_file_.c_str());
    if (bytes != nullptr) WriteFileBytes(alice_file_, bytes);
    cache.Invalidate(kAlice);
    Outcome([&] { return std::to_string(cache.Get<int>(kAlice, "max_history_num")); });
    EXPECT_NE(ReadFileBytes(alice_file_), "") << "the first read makes the file";
  }
  EXPECT_EQ(Outcome([&] { return std::to_string(cache.Get<int>(kAlice, "no_such_key")); }),
            "Error 1107: no_such_key");
  EXPECT_EQ(Outcome([&] { return std::to_string(cache.Get<int>(kNobody, "max_history_num")); }),
            "Error 801: ");
  EXPECT_EQ(cache.size(), 1u) << "neither a bad key nor an unknown account is kept";
  errno = EDOM;
  cache.Get<int>(kAlice, "max_history_num");
  EXPECT_EQ(errno, EDOM) << "a hit leaves errno as the caller had it, as a new Preference does";
}

// A thread that runs what it is given, one job at a time: readers that keep
// their inotify instance from round to round, as a daemon's threads do.
class Reader {
 public:
  Reader() : thread_([this] { Run(); }) {}
  ~Reader() {
    Do([this] { stop_ = true; });
    thread_.join();
  }
  // Runs `job` on the thread and waits for it.
  void Do(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = std::move(job);
    changed_.notify_all();
    changed_.wait(lock, [this] { return !job_; });
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      changed_.wait(lock, [this] { return static_cast<bool>(job_); });
      job_();
      job_ = nullptr;
      changed_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  bool stop_ = false;
  std::thread thread_;
};

// Another process changes alice's file and says so on a pipe after each
// change has completed; every read that begins after that must see it. Each
// document has the same size as the last, and the changes come back to back,
// well inside one tick of the file system's clock, so that neither size nor
// time nor inode number can tell them apart.
TEST_F(CacheTest, NeverStaleAgainstAnotherProcessSavingOrRewritingInPlace) {
  constexpr int kRounds = 400;
  enum Writer { kUpdate, kSave, kInPlace };
  for (const Writer writer : {kUpdate, kSave, kInPlace}) {
    WriteFileBytes(alice_file_, R"({"max_history_num":10})");
    PreferenceCache cache;
    Reader readers[2];
    for (Reader& reader : readers) reader.Do([&] { cache.Get<int>(kAlice, "max_history_num"); });

    int done[2];
    int go[2];
    ASSERT_EQ(pipe(done), 0);
    ASSERT_EQ(pipe(go), 0);
    testing::ChildGuard child(fork());
    ASSERT_GE(child.pid(), 0);
    if (child.pid() == 0) {
      close(done[0]);
      close(go[1]);
      for (int round = 0; round < kRounds; ++round) {
        char token;
        if (read(go[0], &token, 1) != 1) _exit(2);
        const int value = 10 + (round + 1) % 90;  // always two digits
        try {
          if (writer == kUpdate) {
            Json::Value changes;
            changes["max_history_num"] = value;
            Preference::Update(kAlice, changes);
          } else if (writer == kSave) {
            Json::Value changes;
            changes["max_history_num"] = value;
            Preference prefs(kAlice);
            prefs.ApplyData(changes).Save();
          } else {
            const std::string bytes = "{\"max_history_num\":" + std::to_string(value) + "}";
            const int fd = open(alice_file_.c_str(), O_WRONLY | O_NOFOLLOW);
            if (fd < 0 || pwrite(fd, bytes.data(), bytes.size(), 0) != 22) _exit(3);
            close(fd);
          }
        } catch (...) {
          _exit(4);
        }
        if (write(done[1], "x", 1) != 1) _exit(5);
      }
      _exit(0);
    }
    close(done[1]);
    close(go[0]);
    int stale = 0;
    std::string first_stale;
    for (int round = 0; round < kRounds; ++round) {
      // Read before the change too, so that the entry is fresh in memory and
      // the change has to be noticed rather than missed by a reload.
      Reader& reader = readers[round % 2];
      reader.Do([&] { cache.Get<int>(kAlice, "max_history_num"); });
      ASSERT_EQ(write(go[1], "x", 1), 1);
      char token;
      ASSERT_EQ(read(done[0], &token, 1), 1) << "the writer stopped at round " << round;
      const int expected = 10 + (round + 1) % 90;
      // Alternate threads: one loaded the entry, the other must not trust it
      // blindly either.
      int seen = 0;
      readers[(round + round / 2) % 2].Do(
          [&] { seen = cache.Get<int>(kAlice, "max_history_num"); });
      if (seen != expected && stale++ == 0) {
        first_stale = "round " + std::to_string(round) + ": " + std::to_string(seen) +
                      " instead of " + std::to_string(expected);
      }
    }
    close(go[1]);
    close(done[0]);
    EXPECT_EQ(child.Wait("writer"), 0);
    EXPECT_EQ(stale, 0) << "writer " << writer << ", first stale read at " << first_stale;
  }
}

// The model of the cache's promise: every read reflects every write that
// returned before the read began. Two writers count up, each its own field:
// a thread of this process and another process, each publishing the value it
// wrote once its Update has returned. A reader notes both published values
// before it reads; the values it then reads must be no lower.
TEST_F(CacheTest, EveryReadSeesEveryWriteThatReturnedBeforeItBegan) {
  constexpr int kWrites = 60;                   // within the fields' ranges, from 1 on
  const auto limit = std::chrono::seconds(20);  // a bound for slow builds, no goal
  struct Published {
    std::atomic<int> here{0};   // the thread's last max_history_num that returned
    std::atomic<int> there{0};  // the other process's last max_fragment_num
  };
  for (const int threads : {2, 4, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " reading threads");
    Preference::Update(kAlice, ParseJson(R"({"max_history_num":0,"max_fragment_num":1})"));
    void* shared =
        mmap(nullptr, sizeof(Published), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    Published* published = new (shared) Published;
    int go[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    testing::ChildGuard child(fork());
    ASSERT_GE(child.pid(), 0);
    if (child.pid() == 0) {
      close(go[1]);
      char token;
      if (read(go[0], &token, 1) != 1) _exit(2);
      const auto until = std::chrono::steady_clock::now() + limit;
      for (int value = 2; value <= kWrites && std::chrono::steady_clock::now() < until; ++value) {
        try {
          Preference::Update(kAlice, "max_fragment_num", value);
        } catch (...) {
          _exit(3);
        }
        published->there.store(value);
      }
      _exit(0);
    }
    close(go[0]);
    PreferenceCache cache;
    std::atomic<bool> writing{true};
    std::atomic<int> reads{0};
    std::atomic<int> stale{0};
    std::mutex first_mutex;
    std::string first_stale;
    std::vector<std::unique_ptr<testing::TestThread>> readers;
    for (int t = 0; t < threads; ++t) {
      readers.push_back(std::make_unique<testing::TestThread>([&, t] {
        for (int i = 0; writing.load(); ++i) {
          const int here = published->here.load();
          const int there = published->there.load();
          int history = 0;
          int fragments = 0;
          if ((i + t) % 8 == 0) {
            const Json::Value all = cache.GetAllData(kAlice);
            history = all["max_history_num"].asInt();
            fragments = all["max_fragment_num"].asInt();
          } else {
            history = cache.Get<int>(kAlice, "max_history_num");
            fragments = cache.Get<int>(kAlice, "max_fragment_num");
          }
          ++reads;
          if (history >= here && fragments >= there) continue;
          if (stale++ == 0) {
            std::lock_guard<std::mutex> lock(first_mutex);
            first_stale = "read " + std::to_string(history) + "/" + std::to_string(fragments) +
                          " after " + std::to_string(here) + "/" + std::to_string(there) +
                          " had returned";
          }
        }
      }));
    }
    ASSERT_EQ(write(go[1], "x", 1), 1);
    close(go[1]);
    const auto until = std::chrono::steady_clock::now() + limit;
    for (int value = 1; value <= kWrites && std::chrono::steady_clock::now() < until; ++value) {
      Preference::Update(kAlice, "max_history_num", value);
      published->here.store(value);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(testing::DescribeStatus(child.Wait("writer")), "exit 0");
    writing = false;
    for (auto& reader : readers) reader->Join();
    EXPECT_EQ(stale.load(), 0) << "of " << reads.load() << " reads; first: " << first_stale;
    EXPECT_GT(reads.load(), threads);
    EXPECT_EQ(cache.Get<int>(kAlice, "max_history_num"), published->here.load());
    EXPECT_EQ(cache.Get<int>(kAlice, "max_fragment_num"), published->there.load());
    published->~Published();
    munmap(shared, sizeof(Published));
  }
}

TEST_F(CacheTest, SeesTheAccountRenamedOrRemovedWithinTheRecheck) {
  PreferenceCache cache;
  WriteFileBytes(alice_file_, R"({"max_history_num":11})");
  ASSERT_EQ(cache.Get<int>(kAlice, "max_history_num"), 11);

  // uid 2001 is now "alicia", whose directory holds another document.
  WriteFileBytes(passwd_,
                 "alicia:x:2001:2001::/home/alicia:/bin/bash\n"
                 "bob:x:2002:2002::/home/bob:/bin/bash\n");
  WriteFileBytes(Preference::FilePath(kAlice), R"({"max_history_num":22})");
  int seen = 11;
  EXPECT_TRUE(testing::Eventually(
      [&] { return (seen = cache.Get<int>(kAlice, "max_history_num")) != 11; }, kRecheckLimit));
  EXPECT_EQ(seen, 22);

  WriteFileBytes(passwd_, "bob:x:2002:2002::/home/bob:/bin/bash\n");
  std::string outcome;
  EXPECT_TRUE(testing::Eventually(
      [&] {
        outcome =
            Outcome([&] { return std::to_string(cache.Get<int>(kAlice, "max_history_num")); });
        return outcome.rfind("Error 801", 0) == 0;
      },
      kRecheckLimit));
  EXPECT_EQ(outcome, "Error 801: ");
}

TEST_F(CacheTest, KeepsAtMostItsCapacityLeastRecentlyUsedOut) {
  WriteFileBytes(passwd_,
                 "alice:x:2001:2001::/a:/bin/sh\nbob:x:2002:2002::/b:/bin/sh\n"
                 "carol:x:2003:2003::/c:/bin/sh\n");
  for (const unsigned uid : {kAlice, kBob, 2003u}) WriteFileBytes(Preference::FilePath(uid), "{}");
  PreferenceCache cache(2);
  cache.Get<int>(kAlice, "max_history_num");
  cache.Get<int>(kBob, "max_history_num");
  ASSERT_EQ(cache.size(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a tick of the coarse clock
  cache.Get<int>(kAlice, "max_history_num");
  cache.Get<int>(2003, "max_history_num");
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.Get<int>(kBob, "max_fragment_num"), 100);  // bob, loaded again
  EXPECT_EQ(cache.size(), 2u);
}

// Loads of preference files, counted at the seam: each opens "…/Orvex".
std::atomic<long> files_opened{0};

// Installs the counting openat while the object lives. REQUIRES: no other
// thread uses the library meanwhile.
class CountedOpens {
 public:
  CountedOpens() {
    files_opened = 0;
    internal::CurrentFileOps().openat = [](int dirfd, const char* path, int flags, mode_t mode) {
      const std::string name = path;
      if (name.size() >= 6 && name.compare(name.size() - 6, 6, "/Orvex") == 0) ++files_opened;
      return internal::RealFileOps().openat(dirfd, path, flags, mode);
    };
  }
  ~CountedOpens() { internal::CurrentFileOps() = internal::RealFileOps(); }
  CountedOpens(const CountedOpens&) = delete;
  CountedOpens& operator=(const CountedOpens&) = delete;
};

// A cache far smaller than the users it reads, against a model: a table of
// what each user's file holds, changed by Update between reads. Every answer
// is the table's; the cache never holds more than its capacity, nor watches
// more than its bound, however many users pass through it. Then which users
// it keeps, in rounds a tick of the coarse clock apart: a few read every
// round stay while users read once pass through (a hot user is never loaded
// again), and when other users become the ones read every round, they take
// the place of those no longer read.
TEST_F(CacheTest, ASmallCacheOverManyUsersAnswersAsTheirFilesAndKeepsItsBounds) {
  constexpr unsigned kFirst = 5000;
  constexpr unsigned kUsers = 200;
  constexpr std::size_t kCapacity = 8;
  constexpr std::size_t kHot = kCapacity / 2;
  const std::string key = "max_history_num";
  WriteFileBytes(passwd_, Accounts(kFirst, kUsers));
  std::vector<int> model(kUsers);
  for (unsigned i = 0; i < kUsers; ++i) {
    model[i] = static_cast<int>(i % 150);
    WriteFileBytes(Preference::FilePath(kFirst + i),
                   "{\"max_history_num\":" + std::to_string(model[i]) + "}");
  }
  const testing::InotifyUse before = testing::InotifyOfThisProcess();
  PreferenceCache cache(kCapacity);
  std::mt19937 random(25);
  for (int op = 0; op < 4000; ++op) {
    // A quarter of the reads go to any user, the rest to the hot few.
    const unsigned i = random() % 4 == 0 ? random() % kUsers : random() % kHot;
    if (random() % 8 == 0) {
      model[i] = (model[i] + 1 + static_cast<int>(random() % 100)) % 201;
      Preference::Update(kFirst + i, key, model[i]);
    } else {
      ASSERT_EQ(cache.Get<int>(kFirst + i, key), model[i]) << "user " << i << ", step " << op;
    }
    ASSERT_LE(cache.size(), kCapacity) << "step " << op;
  }
  // Two watches a user it keeps or kept among the last 64, and the policy's.
  EXPECT_LE((testing::InotifyOfThisProcess() - before).watches,
            static_cast<int>(2 * (kCapacity + 64) + 1));

  const CountedOpens opens;
  unsigned cold = kHot;
  for (int round = 0; round < 6; ++round) {
    const long opened = files_opened.load();
    for (unsigned i = 0; i < kHot; ++i) ASSERT_EQ(cache.Get<int>(kFirst + i, key), model[i]);
    if (round >= 2) {
      EXPECT_EQ(files_opened.load() - opened, 0) << "round " << round << ": a hot user was loaded";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a tick of the coarse clock
    // Fewer than the room the hot users leave: least recently used keeps them.
    for (std::size_t n = 0; n + 1 < kCapacity - kHot; ++n, ++cold) {
      ASSERT_EQ(cache.Get<int>(kFirst + cold, key), model[cold]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  // Other users read over and over, the hot ones no longer: they take their
  // place within a few rounds, and are then never loaded again.
  const unsigned first_new = cold;
  long last_rounds = 0;
  for (int round = 0; round < 10; ++round) {
    const long opened = files_opened.load();
    for (unsigned i = first_new; i < first_new + kHot; ++i) {
      ASSERT_EQ(cache.Get<int>(kFirst + i, key), model[i]);
    }
    if (round >= 8) last_rounds += files_opened.load() - opened;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  EXPECT_EQ(last_rounds, 0) << "users read every round were still loaded";
  EXPECT_LE(cache.size(), kCapacity);
}

TEST_F(CacheTest, AFileOfTwoNamesReadsAsANewPreferenceReadsIt) {
  // The reader refuses a file with another name (it could be anybody's), and
  // the load replaces it; the other name keeps the old bytes.
  WriteFileBytes(alice_file_, R"({"max_history_num":31})");
  const std::string other_name = dir_.Child("preference/alice/other");
  ASSERT_EQ(link(alice_file_.c_str(), other_name.c_str()), 0);
  PreferenceCache cache;
  EXPECT_EQ(cache.Get<int>(kAlice, "max_history_num"), 100);
  RewriteInPlace(other_name, R"({"max_history_num":32})");
  EXPECT_EQ(cache.Get<int>(kAlice, "max_history_num"),
            Preference(kAlice).Get<int>("max_history_num"));
  EXPECT_EQ(ReadFileBytes(other_name), R"({"max_history_num":32})");
}

// A link made to a cached file, from another directory, and a write through
// it: neither is an event of the user's directory, both are of the file.
TEST_F(CacheTest, ALinkMadeLaterAndAWriteThroughItAreSeen) {
  WriteFileBytes(alice_file_, R"({"max_history_num":31})");
  PreferenceCache cache;
  Reader other_thread;
  const auto read_on_both = [&] {
    int there = 0;
    other_thread.Do([&] { there = cache.Get<int>(kAlice, "max_history_num"); });
    const int here = cache.Get<int>(kAlice, "max_history_num");
    return here == there ? here : -here;
  };
  for (int round = 0; round < 3; ++round) EXPECT_EQ(read_on_both(), 31);
  const std::string elsewhere = dir_.Child("elsewhere");
  ASSERT_EQ(link(alice_file_.c_str(), elsewhere.c_str()), 0);
  // A new Preference refuses the file of two names and reads the defaults
  // (and then replaces the file): the cache is asked first.
  const int cached = read_on_both();
  EXPECT_EQ(cached, Preference(kAlice).Get<int>("max_history_num"));
  WriteFileBytes(alice_file_, R"({"max_history_num":33})");
  for (int round = 0; round < 3; ++round) EXPECT_EQ(read_on_both(), 33);
  ASSERT_EQ(link(alice_file_.c_str(), (elsewhere + "2").c_str()), 0);
  RewriteInPlace(elsewhere + "2", R"({"max_history_num":34})");
  const int cached_after_write = read_on_both();
  EXPECT_EQ(cached_after_write, Preference(kAlice).Get<int>("max_history_num"));
}

// Each kind of change of a user's file, of her directory and of the root
// that holds the directories, made in a random order: a read that begins
// after it returned answers as a new Preference made then, whether the root
// is one only its owner may write (one watch serves every directory in it)
// or one that others may (each directory has a watch of its own). The cache
// reads first, so that what a stale answer would hide is still on disk for
// the Preference to find.
TEST_F(CacheTest, EveryKindOfChangeIsSeenByTheReadThatBeginsAfterIt) {
  const std::string root = dir_.Child("preference");
  const std::string moved = dir_.Child("moved");
  const std::string links = dir_.Child("links");
  ASSERT_EQ(mkdir(moved.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(links.c_str(), 0700), 0);
  const std::vector<unsigned> users = {kAlice, kBob};
  int value = 1;  // every change writes a value not written before
  int made = 0;   // names of moved directories and links
  const auto document = [&] {
    return "{\"max_history_num\":" + std::to_string(++value % 1000 + 1) + "}";
  };
  const auto file_of = [&](unsigned uid) { return uid == kAlice ? alice_file_ : bob_file_; };
  const auto directory_of = [&](unsigned uid) {
    return dir_.Child(uid == kAlice ? "preference/alice" : "preference/bob");
  };
  struct Change {
    const char* what;
    std::function<void(unsigned uid)> make;
    bool of_the_root = false;  // heard at once only where one watch serves the root
  };
  const std::vector<Change> changes = {
      {"a rename over the file",
       [&](unsigned uid) {
         const std::string temporary = directory_of(uid) + "/new";
         WriteFileBytes(temporary, document());
         ASSERT_EQ(rename(temporary.c_str(), file_of(uid).c_str()), 0);
       }},
      {"a write in place", [&](unsigned uid) { RewriteInPlace(file_of(uid), document()); }},
      {"a chmod of the file",
       [&](unsigned uid) {
         const bool open_to_all = (testing::StatOf(file_of(uid)).st_mode & 0044) != 0;
         ASSERT_EQ(chmod(file_of(uid).c_str(), open_to_all ? 0600 : 0644), 0);
       }},
      {"the file removed", [&](unsigned uid) { ASSERT_EQ(unlink(file_of(uid).c_str()), 0); }},
      {"a new link, and a write through it",
       [&](unsigned uid) {
         const std::string link_name = links + "/" + std::to_string(++made);
         ASSERT_EQ(link(file_of(uid).c_str(), link_name.c_str()), 0);
         RewriteInPlace(link_name, document());
       }},
      {"the directory renamed away and another in its place",
       [&](unsigned uid) {
         const std::string away = moved + "/" + std::to_string(++made);
         ASSERT_EQ(rename(directory_of(uid).c_str(), away.c_str()), 0);
         ASSERT_EQ(mkdir(directory_of(uid).c_str(), 0700), 0);
         WriteFileBytes(file_of(uid), document());
       }},
      {"the root renamed away and another in its place",
       [&](unsigned) {
         const std::string away = moved + "/" + std::to_string(++made);
         ASSERT_EQ(rename(root.c_str(), away.c_str()), 0);
         ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
         for (const unsigned uid : users) {
           ASSERT_EQ(mkdir(directory_of(uid).c_str(), 0700), 0);
           WriteFileBytes(file_of(uid), document());
         }
       },
       true},
  };
  // Where others may write the root, each directory's own watch hears of
  // the directory alone: the root's own change is seen within the recheck.
  struct Layout {
    const char* what;
    mode_t root_mode;
    bool root_heard;
  };
  for (const Layout& layout : {Layout{"a root only its owner may write", 0755, true},
                               Layout{"a root anybody may write", 01777, false}}) {
    SCOPED_TRACE(layout.what);
    ASSERT_EQ(chmod(root.c_str(), layout.root_mode), 0);
    for (const unsigned uid : users) WriteFileBytes(file_of(uid), document());
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    PreferenceCache cache;
    for (const unsigned uid : users) cache.Get<int>(uid, "max_history_num");
    for (int step = 0; step < 120; ++step) {
      const Change& change = changes[random() % changes.size()];
      if (change.of_the_root && !layout.root_heard) continue;
      const unsigned uid = users[random() % users.size()];
      SCOPED_TRACE(std::string(change.what) + " of " + std::to_string(uid) + ", step " +
                   std::to_string(step));
      ASSERT_NO_FATAL_FAILURE(change.make(uid));
      if (change.of_the_root) {
        ASSERT_EQ(chmod(root.c_str(), layout.root_mode), 0);
      }
      for (const unsigned reader : users) {
        const std::string cached = cache.GetAllData(reader).toStyledString();
        EXPECT_EQ(cached, Preference(reader).GetAllData().toStyledString()) << reader;
      }
    }
  }
}

TEST_F(CacheTest, ManyThreadsReadingWhileAnotherProcessWritesSeeOnlyWholeNewerValues) {
  WriteFileBytes(alice_file_, R"({"max_history_num":100})");
  PreferenceCache cache;
  testing::ChildGuard child(fork());
  ASSERT_GE(child.pid(), 0);
  if (child.pid() == 0) {
    for (int value = 101; value <= 200; ++value) {
      Json::Value changes;
      changes["max_history_num"] = value;
      try {
        Preference::Update(kAlice, changes);
      } catch (...) {
        _exit(1);
      }
    }
    _exit(0);
  }
  std::atomic<bool> went_back{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      int last = 100;
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (last < 200 && std::chrono::steady_clock::now() < limit) {
        const int seen = cache.Get<int>(kAlice, "max_history_num");
        if (seen < last) went_back = true;
        last = std::max(last, seen);
      }
    });
  }
  EXPECT_EQ(child.Wait("writer"), 0);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(cache.Get<int>(kAlice, "max_history_num"), 200);
  EXPECT_FALSE(went_back) << "a reader saw an older value after a newer one";
}

// The administrator's policy changes every user's effective values: a read
// after its change answers under the new policy, on every thread, also when
// the policy's directory is made only after the cache started.
TEST_F(CacheTest, AReadAnswersUnderThePolicyInForceWhenItBegan) {
  const std::string policy_dir = dir_.Child("etc/orvex");
  const std::string& policy = policy_;
  WriteFileBytes(alice_file_, R"({"max_fragment_num":7})");
  PreferenceCache cache;
  Reader other;
  const auto read_on_both = [&] {
    int on_other = 0;
    other.Do([&] { on_other = cache.Get<int>(kAlice, "max_fragment_num"); });
    const int here = cache.Get<int>(kAlice, "max_fragment_num");
    return here == on_other ? here : -1;
  };
  EXPECT_EQ(read_on_both(), 7);

  ASSERT_EQ(mkdir(dir_.Child("etc").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(policy_dir.c_str(), 0755), 0);
  const std::string locked_50 =
      R"({"defaults":{"max_fragment_num":50},"locked":["max_fragment_num"]})";
  WriteFileBytes(policy, locked_50);
  ASSERT_EQ(chmod(policy.c_str(), 0644), 0);
  EXPECT_EQ(read_on_both(), 50);
  EXPECT_EQ(JsonToString(cache.GetAllData(kAlice)), JsonToString(Preference(kAlice).GetAllData()));

  // Rewritten in place, same size, within the same tick of the clock.
  RewriteInPlace(policy, R"({"defaults":{"max_fragment_num":60},"locked":["max_fragment_num"]})");
  EXPECT_EQ(read_on_both(), 60);

  ASSERT_EQ(unlink(policy.c_str()), 0);
  EXPECT_EQ(read_on_both(), 7);
}

// One user floods her own directory from 12 processes with everything she
// can do there: writes, creations, renames, mode changes of other entries and
// of the directory, and mode changes of her own file, which the cache must
// hear. The others keep their entries and read right all along; she is moved
// to reading from the file, with one line naming her directory.
TEST_F(CacheTest, AUserFloodingHerDirectoryCostsTheOthersNothing) {
  constexpr unsigned kFirstOther = 3000;
  constexpr unsigned kOthers = 32;
  WriteFileBytes(passwd_,
                 "alice:x:2001:2001::/home/alice:/bin/bash\n" + Accounts(kFirstOther, kOthers));
  const auto value_of = [](unsigned uid) { return static_cast<int>(10 + uid % 90); };
  for (unsigned uid = kFirstOther; uid < kFirstOther + kOthers; ++uid) {
    WriteFileBytes(Preference::FilePath(uid),
                   "{\"max_history_num\":" + std::to_string(value_of(uid)) + "}");
  }
  const std::string alice_dir = dir_.Child("preference/alice");
  WriteFileBytes(alice_file_, R"({"max_history_num":12})");
  const testing::InotifyUse before = testing::InotifyOfThisProcess();  // the platform's own
  PreferenceCache cache;
  const auto read_others = [&] {
    int wrong = 0;
    for (unsigned uid = kFirstOther; uid < kFirstOther + kOthers; ++uid) {
      if (cache.Get<int>(uid, "max_history_num") != value_of(uid)) ++wrong;
    }
    return wrong;
  };
  ASSERT_EQ(read_others(), 0);
  ASSERT_EQ(cache.Get<int>(kAlice, "max_history_num"), 12);
  SyslogCapture log;

  // Each flooder stops by itself, after its count or its time.
  constexpr int kFlooders = 12;
  std::vector<std::unique_ptr<testing::ChildGuard>> flooders;
  for (int k = 0; k < kFlooders; ++k) {
    // Every name is made before the fork: a child of a process with threads
    // (the log's collector) may take no lock another thread held, an
    // allocator's among them.
    const std::string scratch = alice_dir + "/scratch" + std::to_string(k);
    const std::string moved = scratch + ".moved";
    std::vector<std::string> made;
    for (int n = 0; n < 8; ++n) made.push_back(scratch + "." + std::to_string(n));
    flooders.push_back(std::make_unique<testing::ChildGuard>(fork()));
    ASSERT_GE(flooders.back()->pid(), 0);
    if (flooders.back()->pid() != 0) continue;
    const int fd = open(scratch.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) _exit(2);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    for (int i = 0; i < 50000 && std::chrono::steady_clock::now() < until; ++i) {
      switch (k % 4) {
        case 0:
          if (pwrite(fd, "x", 1, i % 64) != 1) _exit(3);
          break;
        case 1:
          close(open(made[static_cast<size_t>(i % 8)].c_str(), O_CREAT | O_CLOEXEC, 0600));
          unlink(made[static_cast<size_t>((i + 4) % 8)].c_str());
          chmod(alice_dir.c_str(), i % 2 ? 0750 : 0700);
          break;
        case 2:
          chmod(alice_file_.c_str(), i % 2 ? 0644 : 0600);
          chmod(scratch.c_str(), i % 2 ? 0644 : 0600);
          break;
        default:
          rename(scratch.c_str(), moved.c_str());
          rename(moved.c_str(), scratch.c_str());
          break;
      }
    }
    _exit(0);
  }
  std::atomic<bool> flooding{true};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (flooding) wrong += read_others();
    });
  }
  for (const auto& flooder : flooders) EXPECT_EQ(flooder->Wait("flooder"), 0);
  flooding = false;
  for (std::thread& reader : readers) reader.join();
  chmod(alice_dir.c_str(), 0700);

  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(cache.size(), kOthers) << "the others kept their entries, she reads from the file";
  EXPECT_LE((testing::InotifyOfThisProcess() - before).watches, static_cast<int>(1 + 2 * kOthers))
      << "her watches went";
  WriteFileBytes(alice_file_, R"({"max_history_num":13})");
  EXPECT_EQ(cache.Get<int>(kAlice, "max_history_num"), 13);
  EXPECT_EQ(read_others(), 0);
  if (!SyslogCapture::Available()) GTEST_SKIP() << SyslogCapture::WhyUnavailable();
  const std::vector<testing::LogLine> lines = log.Lines();
  EXPECT_EQ(CacheLinesHolding(lines, "floods"), 1);
  EXPECT_EQ(CacheLinesHolding(lines, alice_dir), 1);
  EXPECT_EQ(CacheLinesHolding(lines, "PreferenceCache"), 1) << "and no other line of the cache";
}

// What the cache's readers found queued, counted at the seam: a hit asks
// its epoll instance, and an answer above zero sends it to drain the queue.
std::atomic<long> polls_asked{0};
std::atomic<long> polls_ready{0};

// Installs the counting epoll_wait while the object lives. REQUIRES: no
// other thread uses the cache meanwhile.
class CountedPolls {
 public:
  CountedPolls() {
    polls_asked = 0;
    polls_ready = 0;
    internal::CurrentFileOps().epoll_wait = [](int fd, epoll_event* events, int most, int timeout) {
      const int ready = internal::RealFileOps().epoll_wait(fd, events, most, timeout);
      ++polls_asked;
      if (ready > 0) ++polls_ready;
      return ready;
    };
  }
  ~CountedPolls() { internal::CurrentFileOps() = internal::RealFileOps(); }
  CountedPolls(const CountedPolls&) = delete;
  CountedPolls& operator=(const CountedPolls&) = delete;
};

// Whatever a user does to her own directory (its mode and times, names made,
// moved and removed in it) while her file is there queues nothing that the
// cache's readers find: the watch shared by every directory of the root
// hears only names that the root's owner changes. Her file's changes are
// still seen at once, and so is her directory renamed by the root's owner.
TEST_F(CacheTest, WhatAUserDoesToHerOwnDirectoryWakesNoReader) {
  const std::string alice_dir = dir_.Child("preference/alice");
  WriteFileBytes(alice_file_, R"({"max_fragment_num":7})");
  WriteFileBytes(bob_file_, R"({"max_fragment_num":8})");
  const CountedPolls counted;
  const testing::InotifyUse before = testing::InotifyOfThisProcess();
  PreferenceCache cache;
  ASSERT_EQ(cache.Get<int>(kAlice, "max_fragment_num"), 7);
  ASSERT_EQ(cache.Get<int>(kBob, "max_fragment_num"), 8);
  EXPECT_LE((testing::InotifyOfThisProcess() - before).watches, 4)
      << "the policy's, the root's and one a user";
  // What a watch of her directory, or of the root with her directory's mode,
  // would have heard.
  testing::InotifyEvents heard({alice_dir, dir_.Child("preference")}, IN_ALL_EVENTS);
  ASSERT_TRUE(heard.ok()) << heard.why_not();
  const long ready_before = polls_ready;
  const std::string scratch = alice_dir + "/scratch";
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(chmod(alice_dir.c_str(), i % 2 ? 0750 : 0700), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, alice_dir.c_str(), nullptr, 0), 0);
    WriteFileBytes(scratch, "x");
    ASSERT_EQ(rename(scratch.c_str(), (scratch + ".moved").c_str()), 0);
    ASSERT_EQ(unlink((scratch + ".moved").c_str()), 0);
    ASSERT_EQ(cache.Get<int>(kBob, "max_fragment_num"), 8);
    ASSERT_EQ(cache.Get<int>(kAlice, "max_fragment_num"), 7);
  }
  EXPECT_EQ(polls_ready - ready_before, 0) << "the readers found nothing queued";
  EXPECT_GT(heard.Count(), 200) << "what she did was events to hear";
  RewriteInPlace(alice_file_, R"({"max_fragment_num":9})");
  EXPECT_EQ(cache.Get<int>(kAlice, "max_fragment_num"), 9);
  const std::string away = dir_.Child("alice-away");
  ASSERT_EQ(rename(alice_dir.c_str(), away.c_str()), 0);
  ASSERT_EQ(mkdir(alice_dir.c_str(), 0700), 0);
  WriteFileBytes(alice_file_, R"({"max_fragment_num":10})");
  EXPECT_EQ(cache.Get<int>(kAlice, "max_fragment_num"), 10);
  EXPECT_EQ(cache.Get<int>(kBob, "max_fragment_num"), 8);
}

// The policy's directory is missing, and the nearest one above it is one
// that anybody may write (sticky, as /tmp is). A user makes and removes
// names there as fast as she can: the cache watches nothing there, so its
// readers find nothing queued all along; a policy installed later is still
// in force within kAccountRecheck, and once its directory is made (root's,
// or this process's), a change of it is heard as it happens again.
TEST_F(CacheTest, NamesMadeBesideThePolicyCostTheReadersNothing) {
  const std::string shared = dir_.Child("shared");
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string policy_dir = shared + "/orvex";
  const std::string policy = policy_dir + "/preference-policy.json";
  testing::ScopedEnv policy_path("ORVEX_PREFERENCE_POLICY", policy);
  WriteFileBytes(alice_file_, R"({"max_fragment_num":7})");
  WriteFileBytes(bob_file_, R"({"max_fragment_num":8})");

  const CountedPolls counted;
  PreferenceCache cache;
  ASSERT_EQ(cache.Get<int>(kAlice, "max_fragment_num"), 7);
  ASSERT_EQ(cache.Get<int>(kBob, "max_fragment_num"), 8);
  // What a watch of the shared directory would have heard.
  testing::InotifyEvents beside({shared}, IN_CREATE | IN_DELETE);
  ASSERT_TRUE(beside.ok()) << beside.why_not();
  testing::NameFlood flood(shared, std::chrono::seconds(1));
  ASSERT_TRUE(flood.started());
  const long asked_before = polls_asked;
  const long ready_before = polls_ready;
  const auto flood_began = std::chrono::steady_clock::now();
  std::atomic<bool> flooding{true};
  std::atomic<int> wrong{0};
  std::vector<std::unique_ptr<testing::TestThread>> readers;
  for (int t = 0; t < 4; ++t) {
    readers.push_back(std::make_unique<testing::TestThread>([&] {
      while (flooding) {
        if (cache.Get<int>(kAlice, "max_fragment_num") != 7) ++wrong;
        if (cache.Get<int>(kBob, "max_fragment_num") != 8) ++wrong;
      }
    }));
  }
  EXPECT_EQ(testing::DescribeStatus(flood.Wait()), "exit 0");
  flooding = false;
  for (auto& reader : readers) reader->Join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(polls_asked - asked_before, 1000) << "the readers read from memory";
  // The cache's own looks, once a recheck (an account's, the policy's), may
  // find a few events of their own queued; the names beside the policy, one
  // each, never.
  const long rechecks =
      (std::chrono::steady_clock::now() - flood_began) / PreferenceCache::kAccountRecheck;
  EXPECT_LE(polls_ready - ready_before, 2 * (rechecks + 1))
      << "of " << polls_asked - asked_before << " reads";
  EXPECT_GT(beside.Count(), 1000) << "the names made beside the policy were events to hear";

  ASSERT_EQ(mkdir(policy_dir.c_str(), 0755), 0);
  WriteFileBytes(policy, R"({"defaults":{"max_fragment_num":50},"locked":["max_fragment_num"]})");
  ASSERT_EQ(chmod(policy.c_str(), 0644), 0);
  // Root's sticky directory may lead to the policy; an ordinary account's
  // own, which others may write, may not: the policy then cannot be used,
  // and every field fails safe to its compiled default. The cache answers as
  // a new Preference does either way.
  const int in_force = Preference(kAlice).Get<int>("max_fragment_num");
  if (testing::IsRoot()) {
    EXPECT_EQ(in_force, 50);
  }
  int seen = 7;
  EXPECT_TRUE(testing::Eventually(
      [&] { return (seen = cache.Get<int>(kAlice, "max_fragment_num")) == in_force; },
      kRecheckLimit));
  EXPECT_EQ(seen, in_force);
  EXPECT_EQ(cache.Get<int>(kBob, "max_fragment_num"),
            Preference(kBob).Get<int>("max_fragment_num"));
  // Watched now: a change is in force for the next read.
  RewriteInPlace(policy, R"({"defaults":{"max_fragment_num":60},"locked":["max_fragment_num"]})");
  EXPECT_EQ(cache.Get<int>(kAlice, "max_fragment_num"),
            Preference(kAlice).Get<int>("max_fragment_num"));
}

// One cache over 64 threads that each read 2,048 users holds one inotify
// instance and at most two watches a user and one for the policy: another
// program can still watch.
TEST_F(CacheTest, ItsKernelBudgetGrowsWithUsersNotWithThreads) {
  constexpr unsigned kFirst = 10000;
  constexpr unsigned kUsers = 2048;
  constexpr int kThreads = 64;
  std::ifstream limit_file("/proc/sys/fs/inotify/max_user_watches");
  long limit = 0;
  limit_file >> limit;
  if (limit / 4 < static_cast<long>(2 * kUsers + 1)) {
    GTEST_SKIP() << "a quarter of fs.inotify.max_user_watches (" << limit
                 << ") holds no 2,048 users here";
  }
  WriteFileBytes(passwd_, Accounts(kFirst, kUsers));
  for (unsigned uid = kFirst; uid < kFirst + kUsers; ++uid) {
    WriteFileBytes(Preference::FilePath(uid), "{}");
  }
  const testing::InotifyUse before = testing::InotifyOfThisProcess();
  PreferenceCache cache;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (unsigned i = 0; i < kUsers; ++i) {
        const unsigned uid = kFirst + (i + static_cast<unsigned>(t) * 32) % kUsers;
        if (cache.Get<int>(uid, "max_history_num") != 100) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(cache.size(), kUsers);
  const testing::InotifyUse held = testing::InotifyOfThisProcess() - before;
  EXPECT_EQ(held.instances, 1);
  EXPECT_LE(held.watches, static_cast<int>(2 * kUsers + 1));

  testing::ChildGuard other(fork());
  ASSERT_GE(other.pid(), 0);
  if (other.pid() == 0) {
    const int fd = inotify_init1(IN_CLOEXEC);
    _exit(fd >= 0 && inotify_add_watch(fd, dir_.path().c_str(), IN_ATTRIB) >= 0 ? 0 : 1);
  }
  const int status = other.Wait("another program's watch");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testing::DescribeStatus(status);
}

// What statfs was asked, counted at the seam, which also says that every
// file system is a network one.
std::atomic<int> file_systems_asked{0};

// A file system whose changes may come from another machine, as the seam
// tells it: a user's file there is read on every call, never kept; the
// question is asked once for the file system, not once per user; one line
// says so; and no watch of hers is left.
TEST_F(CacheTest, AFileSystemWhoseChangesMayComeFromElsewhereIsAskedOnceAndReadEveryCall) {
  constexpr unsigned kFirst = 6000;
  constexpr unsigned kUsers = 6;
  WriteFileBytes(passwd_, Accounts(kFirst, kUsers));
  for (unsigned uid = kFirst; uid < kFirst + kUsers; ++uid) {
    WriteFileBytes(Preference::FilePath(uid), R"({"max_history_num":10})");
  }
  SyslogCapture log;
  const testing::InotifyUse before = testing::InotifyOfThisProcess();
  file_systems_asked = 0;
  internal::CurrentFileOps().statfs = [](const char* path, struct statfs* about) {
    ++file_systems_asked;
    const int result = internal::RealFileOps().statfs(path, about);
    about->f_type = 0x6969;  // NFS
    return result;
  };
  // The process keeps what it learnt of each file system for a while.
  internal::ForgetFileSystems();
  {
    PreferenceCache cache;
    for (int round = 0; round < 20; ++round) {
      for (unsigned uid = kFirst; uid < kFirst + kUsers; ++uid) {
        const int value = 30 + round + static_cast<int>(uid % 10);
        RewriteInPlace(Preference::FilePath(uid),
                       "{\"max_history_num\":" + std::to_string(value) + "}");
        EXPECT_EQ(cache.Get<int>(uid, "max_history_num"), value) << uid;
      }
    }
    EXPECT_EQ(cache.size(), 0u);
    // Once, and again at most once or twice should a recheck fall within.
    EXPECT_GE(file_systems_asked.load(), 1);
    EXPECT_LE(file_systems_asked.load(), 3) << "of " << kUsers << " users";
    EXPECT_LE((testing::InotifyOfThisProcess() - before).watches, 1) << "the policy's alone";
  }
  internal::CurrentFileOps() = internal::RealFileOps();
  internal::ForgetFileSystems();
  if (!SyslogCapture::Available()) GTEST_SKIP() << SyslogCapture::WhyUnavailable();
  EXPECT_EQ(CacheLinesHolding(log.Lines(), "may come from elsewhere"), 1);
}

// Past its share of the kernel's watches the cache reads the file: never
// stale, one line, and never a watch beyond the share.
TEST_F(CacheTest, BeyondItsWatchShareItReadsTheFile) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_user_watches");
  double limit = 0;
  limit_file >> limit;
  ASSERT_GT(limit, 0);
  WriteFileBytes(passwd_, Accounts(3000, 4));
  for (unsigned uid = 3000; uid < 3004; ++uid) WriteFileBytes(Preference::FilePath(uid), "{}");
  SyslogCapture log;
  const testing::InotifyUse before = testing::InotifyOfThisProcess();
  PreferenceCache::Options options;
  options.watch_share = 5.5 / limit;  // the policy's watch and two users'
  PreferenceCache cache(options);
  for (int round = 0; round < 3; ++round) {
    for (unsigned uid = 3000; uid < 3004; ++uid) {
      const int value = 10 + round * 10 + static_cast<int>(uid % 10);
      WriteFileBytes(Preference::FilePath(uid),
                     "{\"max_history_num\":" + std::to_string(value) + "}");
      EXPECT_EQ(cache.Get<int>(uid, "max_history_num"), value) << uid;
      EXPECT_EQ(cache.Get<int>(uid, "max_history_num"), value) << uid;
    }
  }
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_LE((testing::InotifyOfThisProcess() - before).watches, 5);
  if (!SyslogCapture::Available()) GTEST_SKIP() << SyslogCapture::WhyUnavailable();
  EXPECT_EQ(CacheLinesHolding(log.Lines(), "Watch share reached"), 1);
}

TEST_F(CacheTest, InvalidatingUsersNeverCachedLeavesNothingBehind) {
  PreferenceCache cache;
  WriteFileBytes(alice_file_, "{}");
  cache.Get<int>(kAlice, "max_history_num");
  const std::size_t before = mallinfo2().uordblks;
  for (unsigned uid = 100000; uid < 1100000; ++uid) cache.Invalidate(uid);
  const std::size_t after = mallinfo2().uordblks;
  EXPECT_LT(after, before + (64u << 10)) << "bytes in use grew from " << before << " to " << after;
  EXPECT_EQ(cache.size(), 1u);
}

// A directory that group or others may write is a lasting condition of its
// user, which the platform refuses: while it lasts the cache answers the
// error from what it knows, and the log hears of it once from the cache,
// naming the account, and from the platform once per recheck, rather than
// once per read.
TEST_F(CacheTest, ALastingConditionIsLoggedOnceNotOncePerRead) {
  const std::string alice_dir = dir_.Child("preference/alice");
  struct Case {
    const char* what;
    mode_t mode;
    bool file;  // whether her file is there
  };
  const Case kCases[] = {
      {"group-writable, the file there", 0770, true},
      {"writable by others, no file", 0777, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(chmod(alice_dir.c_str(), 0700), 0);
    unlink(alice_file_.c_str());
    if (c.file) WriteFileBytes(alice_file_, "{}");
    ASSERT_EQ(chmod(alice_dir.c_str(), c.mode), 0);
    const std::string expected =
        Outcome([&] { return std::to_string(Preference(kAlice).Get<int>("max_history_num")); });
    PreferenceCache cache;
    SyslogCapture log;
    const auto start = std::chrono::steady_clock::now();
    int other = 0;
    std::string first_other;
    for (int read = 0; read < 1000; ++read) {
      const std::string outcome =
          Outcome([&] { return std::to_string(cache.Get<int>(kAlice, "max_history_num")); });
      if (outcome != expected && other++ == 0) first_other = outcome;
    }
    const auto rechecks =
        (std::chrono::steady_clock::now() - start) / PreferenceCache::kAccountRecheck;
    EXPECT_EQ(other, 0) << first_other;
    ASSERT_EQ(chmod(alice_dir.c_str(), 0700), 0);
    std::string after = expected;
    EXPECT_TRUE(testing::Eventually(
        [&] {
          after =
              Outcome([&] { return std::to_string(cache.Get<int>(kAlice, "max_history_num")); });
          return after != expected;
        },
        kRecheckLimit));
    EXPECT_EQ(after, "100") << "the condition's end is seen within the recheck";
    if (!SyslogCapture::Available()) continue;
    const std::vector<testing::LogLine> lines = log.Lines();
    // The cache's line, and the platform's at the first read and at each
    // recheck of the 1,000 reads and of the wait for the end.
    EXPECT_LE(static_cast<int>(lines.size()), 3 + 2 * static_cast<int>(rechecks));
    EXPECT_EQ(CacheLinesHolding(lines, "uid " + std::to_string(kAlice)), 1);
  }
}

// The same condition met by eight threads at once, from their first read on,
// for a few rechecks: one line of the cache's, and one of the platform's or
// the store's when the condition is first met and at each recheck, as for
// one thread. Each thread's reads are counted, so that none of them was idle.
TEST_F(CacheTest, ALastingConditionIsLoggedOncePerCacheNotOncePerThread) {
  if (!SyslogCapture::Available()) GTEST_SKIP() << SyslogCapture::WhyUnavailable();
  constexpr int kThreads = 8;
  const std::string alice_dir = dir_.Child("preference/alice");
  WriteFileBytes(alice_file_, "{}");
  ASSERT_EQ(chmod(alice_dir.c_str(), 0770), 0);
  const std::string expected =
      Outcome([&] { return std::to_string(Preference(kAlice).Get<int>("max_history_num")); });
  ASSERT_EQ(expected.rfind("Error 802", 0), 0u) << expected;
  PreferenceCache cache;
  SyslogCapture log;
  std::atomic<bool> start{false};
  std::atomic<bool> reading{true};
  std::atomic<int> other{0};
  std::vector<int> reads(kThreads, 0);
  std::vector<std::unique_ptr<testing::TestThread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::make_unique<testing::TestThread>([&, t] {
      while (!start) std::this_thread::yield();
      for (; reading; ++reads[t]) {
        const std::string outcome =
            Outcome([&] { return std::to_string(cache.Get<int>(kAlice, "max_history_num")); });
        if (outcome != expected) ++other;
      }
    }));
  }
  const auto began = std::chrono::steady_clock::now();
  start = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  reading = false;
  for (auto& thread : threads) thread->Join();
  const auto rechecks =
      (std::chrono::steady_clock::now() - began) / PreferenceCache::kAccountRecheck;
  ASSERT_EQ(chmod(alice_dir.c_str(), 0700), 0);
  EXPECT_EQ(other, 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_GT(reads[t], 0) << "thread " << t;
  const std::vector<testing::LogLine> lines = log.Lines();
  std::string text;
  for (const testing::LogLine& line : lines) text += line.message + "\n";
  EXPECT_EQ(CacheLinesHolding(lines, "uid " + std::to_string(kAlice)), 1) << text;
  // The cache's line, the first 802 line, one a recheck; and two more, since
  // threads slowed at the start (a sanitizer's build on a loaded machine) may
  // miss the first load being shared. Once a thread would be eight a recheck.
  EXPECT_LE(static_cast<int>(lines.size()), 4 + static_cast<int>(rechecks)) << text;
}

// A write through a shared mapping raises no event: the entry is checked by
// its file's look with the account, and the write is seen within the recheck.
TEST_F(CacheTest, AWriteThroughASharedMappingIsSeenWithinTheRecheck) {
  WriteFileBytes(alice_file_, R"({"max_history_num":10})");
  PreferenceCache cache;
  ASSERT_EQ(cache.Get<int>(kAlice, "max_history_num"), 10);
  const int fd = open(alice_file_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* mapped = mmap(nullptr, 22, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(mapped, MAP_FAILED);
  static_cast<char*>(mapped)[19] = '2';  // 10 becomes 20
  int seen = 10;
  EXPECT_TRUE(testing::Eventually(
      [&] { return (seen = cache.Get<int>(kAlice, "max_history_num")) != 10; }, kRecheckLimit));
  munmap(mapped, 22);
  EXPECT_EQ(seen, 20);
}

// A child of fork() shares the parent's inotify instance: what one of them
// reads of it, the other never sees. Each, its cache warmed before the fork,
// sees a change that the other made and read.
TEST_F(CacheTest, AChangeIsSeenBothSidesOfAFork) {
  for (const bool child_changes : {true, false}) {
    SCOPED_TRACE(child_changes ? "the child changes and reads" : "the parent changes and reads");
    WriteFileBytes(alice_file_, R"({"max_history_num":10})");
    PreferenceCache cache;
    ASSERT_EQ(cache.Get<int>(kAlice, "max_history_num"), 10);
    ASSERT_EQ(cache.Get<int>(kAlice, "max_history_num"), 10);  // from memory
    int go[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    testing::ChildGuard child(fork());
    ASSERT_GE(child.pid(), 0);
    if (child.pid() == 0) {
      char byte = 0;
      if (child_changes) {
        WriteFileBytes(alice_file_, R"({"max_history_num":20})");
      } else if (read(go[0], &byte, 1) != 1) {
        _exit(2);
      }
      try {
        _exit(cache.Get<int>(kAlice, "max_history_num") == 20 ? 0 : 1);
      } catch (...) {
        _exit(3);
      }
    }
    close(go[0]);
    if (!child_changes) {
      WriteFileBytes(alice_file_, R"({"max_history_num":20})");
      EXPECT_EQ(cache.Get<int>(kAlice, "max_history_num"), 20);
      EXPECT_EQ(write(go[1], "x", 1), 1);
    }
    close(go[1]);
    const int status = child.Wait("the child that read through the cache");
    ASSERT_TRUE(WIFEXITED(status)) << testing::DescribeStatus(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's read";
    EXPECT_EQ(cache.Get<int>(kAlice, "max_history_num"), 20) << "the parent's read";
  }
}

}  // namespace
}  // namespace pref
}  // namespace orvex
