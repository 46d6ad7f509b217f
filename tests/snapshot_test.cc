// PreferenceSnapshot on real files, accounts of the SDK stand-in and real
// threads: a snapshot answers what a Preference constructed on the same file
// answers, from the cache and from a view alike; two fields read through one
// snapshot are a pair that one write left, whatever a writer does meanwhile;
// and one snapshot may be shared by any number of threads.

#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvex/error.h"
#include "orvex/json_file.h"
#include "orvex/preference.h"
#include "orvex/preference_cache.h"
#include "orvex/preference_snapshot.h"
#include "orvex/preference_view.h"
#include "support/test_env.h"
#include "support/test_thread.h"
#include "support/two_accounts.h"

namespace orvex {
namespace pref {
namespace {

using testing::ParseJson;
using testing::ReadFileBytes;
using testing::SyslogCapture;
using testing::TestThread;
using testing::WriteFileBytes;

// Every answer of a reader of one user's preferences: each field's Get<int>
// and Get<bool>, the empty key's, GetAllData, Defaults and IsLocked, each as
// its value or the code of what it threw.
template <typename Reader>
std::vector<std::string> AnswersOf(const Reader& reader) {
  std::vector<std::string> answers;
  const auto answer = [&answers](const auto& read) {
    try {
      answers.push_back(read());
    } catch (const Error& e) {
      answers.push_back("Error " + std::to_string(e.code()) + ": " + e.reason());
    } catch (const Json::LogicError&) {
      answers.push_back("Json::LogicError");
    }
  };
  std::vector<std::string> keys = {""};
  for (const FieldSpec& field : Preference::Fields()) keys.push_back(field.key);
  for (const std::string& key : keys) {
    answer([&] { return key + " int " + std::to_string(reader.template Get<int>(key)); });
    answer([&] { return key + " bool " + std::to_string(reader.template Get<bool>(key)); });
    answer([&] { return key + (reader.IsLocked(key) ? " locked" : " free"); });
  }
  answer([&] { return "all " + JsonToString(reader.GetAllData()); });
  answer([&] { return "defaults " + JsonToString(reader.Defaults()); });
  return answers;
}

// A Preference's answers, through the const face that AnswersOf reads:
// GetAllData is no const member of it (it adds the defaults).
class NewPreference {
 public:
  explicit NewPreference(unsigned int uid) : prefs_(uid) {}
  template <typename T>
  T Get(const std::string& key) const {
    return prefs_.Get<T>(key);
  }
  bool IsLocked(const std::string& key) const { return prefs_.IsLocked(key); }
  Json::Value GetAllData() const { return prefs_.GetAllData(); }
  Json::Value Defaults() const { return prefs_.Defaults(); }

 private:
  mutable Preference prefs_;
};

std::vector<std::string> AnswersOfNew(unsigned int uid) { return AnswersOf(NewPreference(uid)); }

class SnapshotTest : public testing::TwoAccountsTest {
 protected:
  void InstallPolicy(const std::string& text) {
    mkdir(dir_.Child("etc").c_str(), 0755);
    mkdir(policy_dir_.c_str(), 0755);
    WriteFileBytes(policy_, text);
    ASSERT_EQ(chmod(policy_.c_str(), 0644), 0);
  }

  // Puts back what the user's file held at the start of a case: nullptr for
  // no file; `mode` for the file's mode.
  void Restore(const char* file, mode_t mode) {
    unlink(alice_file_.c_str());
    if (file == nullptr) return;
    WriteFileBytes(alice_file_, file);
    ASSERT_EQ(chmod(alice_file_.c_str(), mode), 0);
  }
};

TEST_F(SnapshotTest, AnswersAsAPreferenceAndAViewOfTheSameFile) {
  using Action = PreferenceSnapshot::FileAction;
  using Status = JsonFileStatus;
  const std::string large = R"({"max_history_num":5})" + std::string(kMaxPreferenceFileSize, ' ');
  const std::vector<std::string> none;
  const std::vector<std::string> two = {"max_history_num", "hide_orvex_index_prompt"};
  const struct {
    const char* name;
    const char* file;  // nullptr: no file
    mode_t mode;
    Status status;  // as an ordinary account sees it
    Action action;
    std::vector<std::string> repaired;
  } kCases[] = {
      {"missing", nullptr, 0600, Status::kMissing, Action::kCreate, none},
      {"not JSON", R"({"max_history_num": 5,)", 0600, Status::kNotJson, Action::kReplace, none},
      {"too large", large.c_str(), 0600, Status::kTooLarge, Action::kLeave, none},
      // Root reads a file of mode 0000 anyway: the row then reads as sound.
      {"unreadable", R"({"max_history_num":7})", 0000, Status::kReadError, Action::kLeave, none},
      {"repaired fields", R"({"max_history_num":500,"hide_orvex_index_prompt":"yes","":1,"x":2})",
       0600, Status::kLoaded, Action::kNone, two},
      {"values of either type",
       R"({"enable_history":2.5,"max_history_num":150.9,"max_fragment_num":true})", 0600,
       Status::kLoaded, Action::kNone, none},
      {"no object", "[1,2]", 0600, Status::kLoaded, Action::kNone, none},
      {"null", "null", 0600, Status::kLoaded, Action::kNone, none},
      {"sound", R"({"enable_history":true,"max_fragment_num":9})", 0600, Status::kLoaded,
       Action::kNone, none},
  };
  const char* const kPolicies[] = {
      nullptr,
      R"({"defaults": {"enable_history": true, "max_history_num": 20},
          "locked": ["max_history_num", "hide_searchnow_index_prompt"]})",
  };
  for (const char* policy : kPolicies) {
    if (policy != nullptr) InstallPolicy(policy);
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (policy != nullptr ? ", under a policy" : ""));
      const bool unread_by_root = c.status == Status::kReadError && geteuid() == 0;
      const Status status = unread_by_root ? Status::kLoaded : c.status;
      const Action action = unread_by_root ? Action::kNone : c.action;

      Restore(c.file, c.mode);
      const std::vector<std::string> expected = AnswersOfNew(kAlice);

      Restore(c.file, c.mode);
      const PreferenceView view(kAlice);
      const std::shared_ptr<const PreferenceSnapshot> of_view = view.snapshot();
      EXPECT_EQ(AnswersOf(view), expected);
      EXPECT_EQ(AnswersOf(*of_view), expected);
      EXPECT_EQ(of_view->status(), status);
      EXPECT_EQ(of_view->action(), action);
      EXPECT_EQ(of_view->repaired_fields(), c.repaired);
      EXPECT_EQ(of_view->problem(), view.problem());
      EXPECT_EQ(of_view->stored(), view.stored());
      EXPECT_EQ(of_view->document(), view.document());
      EXPECT_EQ(of_view->path(), alice_file_);

      Restore(c.file, c.mode);
      std::shared_ptr<const PreferenceSnapshot> of_cache;
      {
        PreferenceCache cache;
        of_cache = cache.Snapshot(kAlice);
        EXPECT_EQ(AnswersOf(*cache.Snapshot(kAlice)), expected);
      }
      // Held past its cache, it answers all the same.
      EXPECT_EQ(AnswersOf(*of_cache), expected);
      EXPECT_EQ(of_cache->status(), status);
      EXPECT_EQ(of_cache->action(), action);
      EXPECT_EQ(of_cache->repaired_fields(), c.repaired);
      EXPECT_EQ(of_cache->document(), view.document());
      // The cache's open is the constructor's: a file that it would create
      // or replace is the default document now, and the others are left.
      if (action == Action::kCreate || action == Action::kReplace) {
        EXPECT_EQ(ParseJson(ReadFileBytes(alice_file_)), Preference(kAlice).Defaults());
      } else if (c.file != nullptr && c.mode != 0) {
        EXPECT_EQ(ReadFileBytes(alice_file_), c.file);
      }
      chmod(alice_file_.c_str(), 0600);
    }
  }
}

// The rule of a key outside the schema is the store's one check, whoever
// reads: its line names the store "preference" and the function Get.
TEST_F(SnapshotTest, AKeyOutsideTheSchemaIsTheStoresLoggedError) {
  PreferenceCache cache;
  const std::shared_ptr<const PreferenceSnapshot> snapshot = cache.Snapshot(kAlice);
  const auto line_of = [](Error* thrown, const std::function<void()>& read) {
    SyslogCapture log;
    errno = 0;
    try {
      read();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      *thrown = e;
    }
    const auto lines = log.Lines();
    return lines.size() == 1 ? lines[0].message : std::to_string(lines.size()) + " lines";
  };
  Error by_store(Error::kPreferenceDirFailed);
  Error by_snapshot(Error::kPreferenceDirFailed);
  Error by_view(Error::kPreferenceDirFailed);
  const Preference prefs(kAlice);
  const PreferenceView view(kAlice);
  const std::string store_line = line_of(&by_store, [&] { prefs.Get<int>("nokey"); });
  const std::string snapshot_line = line_of(&by_snapshot, [&] { snapshot->Get<bool>("nokey"); });
  const std::string view_line = line_of(&by_view, [&] { view.Get<int>("nokey"); });
  for (const Error* e : {&by_store, &by_snapshot, &by_view}) {
    EXPECT_EQ(e->code(), Error::kPreferenceNoSuchField);
    EXPECT_STREQ(e->what(), "nokey");
  }
  if (!SyslogCapture::Available()) GTEST_SKIP() << SyslogCapture::WhyUnavailable();
  EXPECT_EQ(snapshot_line, store_line);
  EXPECT_EQ(view_line, store_line);
  EXPECT_EQ(store_line.rfind("preference:", 0), 0u) << store_line;
  EXPECT_NE(store_line.find(") (Get) Failed [kValidFields.find(__field) == kValidFields.end()], "
                            "reason: nokey"),
            std::string::npos)
      << store_line;
}

// One writer sets two fields together, (1,1), (2,2), ..., through Update;
// eight threads read both through one snapshot at a time. A pair that no
// write left would be a read that straddled a change. Each thread's pairs
// never go back either, and the last write is what every thread reads at
// the end.
TEST_F(SnapshotTest, TwoFieldsReadThroughOneSnapshotAreAPairOneWriteLeft) {
  constexpr int kReaders = 8;
  constexpr int kWrites = 200;  // within both fields' ranges, from 1 on
  Preference::Update(kAlice, ParseJson(R"({"max_history_num":1,"max_fragment_num":1})"));
  PreferenceCache cache;
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::atomic<int> backwards{0};
  std::atomic<long> pairs{0};
  std::vector<TestThread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      int last = 0;
      // One read after the writer is done, so that the last write is seen.
      for (bool finished = false; !finished;) {
        finished = done.load();
        const std::shared_ptr<const PreferenceSnapshot> prefs = cache.Snapshot(kAlice);
        const int history = prefs->Get<int>("max_history_num");
        const int fragments = prefs->Get<int>("max_fragment_num");
        if (history != fragments) ++mixed;
        if (history < last) ++backwards;
        last = history;
        ++pairs;
      }
      EXPECT_EQ(last, kWrites);
    });
  }
  for (int i = 2; i <= kWrites; ++i) {
    Json::Value changes;
    changes["max_history_num"] = i;
    changes["max_fragment_num"] = i;
    Preference::Update(kAlice, changes);
  }
  done = true;
  for (TestThread& reader : readers) reader.Join();
  EXPECT_EQ(mixed.load(), 0) << "of " << pairs.load() << " pairs";
  EXPECT_EQ(backwards.load(), 0);
}

// One snapshot shared by many threads, every member at once (ThreadSanitizer
// checks the sharing): each thread's answers are the snapshot's own.
TEST_F(SnapshotTest, OneSnapshotSharedByManyThreadsAnswersTheSameOnEach) {
  InstallPolicy(R"({"defaults": {"max_fragment_num": 40}, "locked": ["enable_history"]})");
  WriteFileBytes(alice_file_, R"({"max_history_num":12,"hide_orvex_index_prompt":true})");
  std::shared_ptr<const PreferenceSnapshot> shared;
  {
    PreferenceCache cache;
    shared = cache.Snapshot(kAlice);
  }
  const std::vector<std::string> expected = AnswersOf(*shared);
  EXPECT_EQ(expected, AnswersOfNew(kAlice));
  std::vector<TestThread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([shared, &expected] {
      for (int i = 0; i < 200; ++i) ASSERT_EQ(AnswersOf(*shared), expected);
    });
  }
  for (TestThread& thread : threads) thread.Join();
}

// A Preference keeps what its open took beside the object: the policy of its
// construction answers all its reads for its whole life, on any thread,
// while other threads construct and destroy objects and the policy changes
// under them; its Save still knows whose file it writes.
TEST_F(SnapshotTest, EachPreferenceKeepsThePolicyItWasOpenedUnder) {
  constexpr int kThreads = 8;
  constexpr int kObjects = 200;  // a thread's, one after another
  WriteFileBytes(alice_file_, R"({"max_fragment_num":7})");
  InstallPolicy(R"({"defaults": {"max_fragment_num": 50}, "locked": ["max_fragment_num"]})");
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::atomic<int> made{0};
  std::atomic<int> made_locked{0};
  std::vector<TestThread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kObjects; ++i) {
        Preference prefs(kAlice);
        ++made;
        const bool locked = prefs.IsLocked("max_fragment_num");
        if (locked) ++made_locked;
        const int first = prefs.Get<int>("max_fragment_num");
        const int expected = locked ? prefs.Defaults()["max_fragment_num"].asInt() : 7;
        if (first != expected) ++wrong;
        if (i % 16 == 0) prefs.Save();
        for (int read = 0; read < 8; ++read) {
          if (prefs.Get<int>("max_fragment_num") != first) ++wrong;
          if (prefs.IsLocked("max_fragment_num") != locked) ++wrong;
        }
      }
    });
  }
  TestThread swapper([&] {
    const std::string next = policy_ + ".next";
    // A change every 50 objects, so that both policies open objects.
    for (int round = 0, at = 0; !done; ++round, at += 50) {
      while (!done && made < at) std::this_thread::yield();
      if (round % 2 == 0) {
        unlink(policy_.c_str());
      } else {
        WriteFileBytes(next,
                       R"({"defaults": {"max_fragment_num": 50}, "locked": ["max_fragment_num"]})");
        chmod(next.c_str(), 0644);
        rename(next.c_str(), policy_.c_str());
      }
    }
  });
  for (TestThread& thread : threads) thread.Join();
  done = true;
  swapper.Join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(made_locked.load(), 0);
  EXPECT_LT(made_locked.load(), made.load());
  // Every Save wrote what the file held: the locked field keeps its value.
  EXPECT_EQ(ParseJson(ReadFileBytes(alice_file_)), ParseJson(R"({"max_fragment_num":7})"));
}

}  // namespace
}  // namespace pref
}  // namespace orvex
