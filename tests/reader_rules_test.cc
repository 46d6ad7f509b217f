// The rules every reader of a user's preferences shares, in one table over
// the readers: for every kind of file a user can leave, under no policy and
// under one with defaults and locks, each reader gives the answers of a
// Preference constructed on that file, and the same errors (801, 802, 1107
// with its log line, 120). A new reader is one more row of Readers().

#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvex/error.h"
#include "orvex/json_file.h"
#include "orvex/preference.h"
#include "orvex/preference_cache.h"
#include "orvex/preference_snapshot.h"
#include "orvex/preference_view.h"
#include "support/expect_error.h"
#include "support/test_env.h"
#include "support/two_accounts.h"

namespace orvex {
namespace pref {
namespace {

using testing::ExpectedError;
using testing::LogExpectation;
using testing::Outcome;
using testing::ThrowsError;
using testing::WriteFileBytes;

// What the table asks of a reader of one user: its typed reads and the whole
// document. Each is asked as its callers ask it, errors included.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual int GetInt(const std::string& key) = 0;
  virtual bool GetBool(const std::string& key) = 0;
  virtual Json::Value GetAllData() = 0;
};

class PreferenceReader : public Reader {
 public:
  explicit PreferenceReader(unsigned uid) : prefs_(uid) {}
  int GetInt(const std::string& key) override { return prefs_.Get<int>(key); }
  bool GetBool(const std::string& key) override { return prefs_.Get<bool>(key); }
  Json::Value GetAllData() override { return prefs_.GetAllData(); }

 private:
  Preference prefs_;
};

class ViewReader : public Reader {
 public:
  explicit ViewReader(unsigned uid) : view_(uid) {}
  int GetInt(const std::string& key) override { return view_.Get<int>(key); }
  bool GetBool(const std::string& key) override { return view_.Get<bool>(key); }
  Json::Value GetAllData() override { return view_.GetAllData(); }

 private:
  PreferenceView view_;
};

// A cache of its own, so that the first read of a row is the load and the
// rest come from memory.
class CacheReader : public Reader {
 public:
  explicit CacheReader(unsigned uid) : uid_(uid) {}
  int GetInt(const std::string& key) override { return cache_.Get<int>(uid_, key); }
  bool GetBool(const std::string& key) override { return cache_.Get<bool>(uid_, key); }
  Json::Value GetAllData() override { return cache_.GetAllData(uid_); }

 private:
  const unsigned uid_;
  PreferenceCache cache_;
};

// The snapshot a cache of its own gives, taken once: every read of a row
// comes from that one value.
class SnapshotReader : public Reader {
 public:
  explicit SnapshotReader(unsigned uid) : snapshot_(PreferenceCache().Snapshot(uid)) {}
  int GetInt(const std::string& key) override { return snapshot_->Get<int>(key); }
  bool GetBool(const std::string& key) override { return snapshot_->Get<bool>(key); }
  Json::Value GetAllData() override { return snapshot_->GetAllData(); }

 private:
  const std::shared_ptr<const PreferenceSnapshot> snapshot_;
};

// The line a failure check logs, up to its reason.
std::string CheckLine(const std::string& file, const std::string& source, const std::string& check,
                      const std::string& condition) {
  return file + ":" + std::to_string(testing::SourceLineOf(source, check)) + " (" +
         std::to_string(getpid()) + ", " + std::to_string(geteuid()) + ") (Get) Failed [" +
         condition + "], reason: ";
}

std::string StoresNoSuchFieldLine() {
  return CheckLine("preference", "src/pref/preference.cc",
                   "ORVEX_FAIL_IF(kValidFields.find(__field)",
                   "kValidFields.find(__field) == kValidFields.end()");
}

struct ReaderRow {
  const char* name;
  // Opens the reader of user `uid`: where a Preference's constructor would
  // throw, a reader may throw here or at its first read.
  std::function<std::unique_ptr<Reader>(unsigned uid)> open;
  // The line its Error 1107 logs, up to the key.
  std::function<std::string()> no_such_field_line;
};

// The first row is the reference: the specified class.
const std::vector<ReaderRow>& Readers() {
  static const std::vector<ReaderRow> rows = {
      {"Preference", [](unsigned uid) { return std::make_unique<PreferenceReader>(uid); },
       StoresNoSuchFieldLine},
      // The view reads through a snapshot, whose key check is the store's.
      {"PreferenceView", [](unsigned uid) { return std::make_unique<ViewReader>(uid); },
       StoresNoSuchFieldLine},
      {"PreferenceCache", [](unsigned uid) { return std::make_unique<CacheReader>(uid); },
       StoresNoSuchFieldLine},
      {"PreferenceSnapshot", [](unsigned uid) { return std::make_unique<SnapshotReader>(uid); },
       StoresNoSuchFieldLine},
  };
  return rows;
}

// Every answer of one reader, each as its value or what it threw, asked
// twice (a cache answers the second from memory).
std::vector<std::string> AnswersOf(const ReaderRow& row, unsigned uid) {
  std::unique_ptr<Reader> reader;
  const std::string opened = Outcome([&] {
    reader = row.open(uid);
    return std::string();
  });
  std::vector<std::string> answers;
  const auto ask = [&](const std::function<std::string()>& read) {
    answers.push_back(reader != nullptr ? Outcome(read) : opened);
  };
  for (int round = 0; round < 2; ++round) {
    for (const FieldSpec& field : Preference::Fields()) {
      const std::string key = field.key;
      ask([&] { return "int " + std::to_string(reader->GetInt(key)); });
      ask([&] { return "bool " + std::to_string(reader->GetBool(key)); });
    }
    ask([&] { return JsonToString(reader->GetAllData()); });
  }
  return answers;
}

// `text` with spaces after it, `size` bytes in all.
std::string Padded(const std::string& text, off_t size) {
  return text + std::string(static_cast<size_t>(size) - text.size(), ' ');
}

const char kPolicy[] = R"({"defaults": {"enable_history": true, "max_history_num": 20},
                           "locked": ["max_history_num", "hide_searchnow_index_prompt"]})";

class ReaderRulesTest : public testing::TwoAccountsTest {
 protected:
  // Runs `body` without a policy file and again under kPolicy.
  void UnderEachPolicy(const std::function<void(bool policy)>& body) {
    for (const bool policy : {false, true}) {
      SCOPED_TRACE(policy ? "under a policy" : "without a policy");
      if (policy) {
        ASSERT_EQ(mkdir(dir_.Child("etc").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(policy_dir_.c_str(), 0755), 0);
        WriteFileBytes(policy_, kPolicy);
        ASSERT_EQ(chmod(policy_.c_str(), 0644), 0);
      }
      body(policy);
    }
  }

  // Gives alice's file `bytes` (none for nullopt) and `mode`.
  void Store(const std::optional<std::string>& bytes, mode_t mode = 0600) {
    unlink(alice_file_.c_str());
    if (!bytes) return;
    WriteFileBytes(alice_file_, *bytes);
    ASSERT_EQ(chmod(alice_file_.c_str(), mode), 0);
  }
};

TEST_F(ReaderRulesTest, EveryReaderAnswersEveryFileAsANewPreferenceDoes) {
  const std::string kDefaults =
      R"({"enable_history":false,"max_fragment_num":100,"max_history_num":100})";
  const struct {
    const char* what;
    std::optional<std::string> bytes;  // nullopt: no file
    mode_t mode;
    // GetAllData without a policy: the document, or nullptr for one that
    // throws Json::LogicError (the document is no object).
    const char* all;
  } kFiles[] = {
      {"missing", std::nullopt, 0600, kDefaults.c_str()},
      {"empty", "", 0600, kDefaults.c_str()},
      {"not JSON", "{\"max_history_num\": 5,", 0600, kDefaults.c_str()},
      {"cut short", "{\"enable_history\":", 0600, kDefaults.c_str()},
      // Past the limit it is not read, however valid its JSON.
      {"too large", Padded(R"({"max_history_num":5})", kMaxPreferenceFileSize + 1), 0600,
       kDefaults.c_str()},
      {"at the limit", Padded(R"({"max_history_num":5})", kMaxPreferenceFileSize), 0600,
       R"({"enable_history":false,"max_fragment_num":100,"max_history_num":5})"},
      // Root reads a file of mode 0000 whatever its mode says; only an
      // ordinary account's run has this row.
      {"unreadable", R"({"max_history_num":5})", 0000, kDefaults.c_str()},
      {"an array", "[1,2]", 0600, nullptr},
      {"a number", "7", 0600, nullptr},
      {"repaired: a limit out of range, a flag of text, a key outside the schema",
       R"({"max_history_num":500,"hide_orvex_index_prompt":"yes","other":1})", 0600,
       R"({"enable_history":false,"hide_orvex_index_prompt":null,"max_fragment_num":100,)"
       R"("max_history_num":100,"other":1})"},
      {"repaired: a limit beyond its range, a number for a flag",
       R"({"max_history_num":900,"hide_orvex_index_prompt":3})", 0600,
       R"({"enable_history":false,"hide_orvex_index_prompt":3,"max_fragment_num":100,)"
       R"("max_history_num":100})"},
      {"repaired: every kind of field, and the empty key",
       R"({"enable_history":{},"max_fragment_num":0,"max_history_num":"50",)"
       R"("hide_searchnow_index_prompt":[],"":5})",
       0600,
       R"({"":null,"enable_history":false,"hide_searchnow_index_prompt":null,)"
       R"("max_fragment_num":100,"max_history_num":100})"},
      {"sound", R"({"enable_history":true,"max_fragment_num":9})", 0600,
       R"({"enable_history":true,"max_fragment_num":9,"max_history_num":100})"},
      {"sound, with a key of a later version",
       R"({"enable_history":true,"max_history_num":7,"future":1})", 0600,
       R"({"enable_history":true,"future":1,"max_fragment_num":100,"max_history_num":7})"},
  };
  UnderEachPolicy([&](bool policy) {
    for (const auto& file : kFiles) {
      SCOPED_TRACE(file.what);
      if (file.mode == 0000 && testing::IsRoot()) continue;
      std::vector<std::string> reference;
      for (const ReaderRow& row : Readers()) {
        SCOPED_TRACE(row.name);
        Store(file.bytes, file.mode);
        const std::vector<std::string> answers = AnswersOf(row, kAlice);
        if (reference.empty()) {
          reference = answers;
          if (!policy) {
            const std::string all = answers.back();
            if (file.all != nullptr) {
              EXPECT_EQ(all, JsonToString(testing::ParseJson(file.all)));
            } else {
              EXPECT_EQ(all.rfind("Json::LogicError: ", 0), 0u) << all;
            }
          }
        } else {
          EXPECT_EQ(answers, reference) << "the second is what a new Preference answers";
        }
      }
    }
  });
}

TEST_F(ReaderRulesTest, EveryReaderGivesTheSameErrors) {
  UnderEachPolicy([&](bool policy) {
    for (const ReaderRow& row : Readers()) {
      SCOPED_TRACE(row.name);
      // 801: no account; nothing logged.
      EXPECT_TRUE(ThrowsError([&] { row.open(kNobody)->GetInt("max_history_num"); },
                              {Error::kUserNotFound, "", LogExpectation::Nothing()}));

      // 1107: a key outside the schema, with the line of its check; the key
      // is compared byte for byte.
      Store(R"({"max_history_num":7})");
      for (const std::string key : {"no_such_key", "Enable_History", "max_history_num "}) {
        const ExpectedError no_such_field = {Error::kPreferenceNoSuchField, key,
                                             LogExpectation::Line(row.no_such_field_line() + key)};
        std::unique_ptr<Reader> reader = row.open(kAlice);
        errno = 0;
        EXPECT_TRUE(ThrowsError([&] { reader->GetInt(key); }, no_such_field)) << "Get<int>";
        errno = 0;
        EXPECT_TRUE(ThrowsError([&] { reader->GetBool(key); }, no_such_field)) << "Get<bool>";
      }

      // 120: a document that is no object, for a field the policy does not
      // lock (a locked one reads as its locked value); nothing logged.
      Store("[1,2]");
      for (const char* key : {"max_fragment_num", "enable_history"}) {
        EXPECT_TRUE(ThrowsError(
            [&] { row.open(kAlice)->GetInt(key); },
            {Error::kJsonError, "Not an object, data=[1,2]", LogExpectation::Nothing()}))
            << key;
      }
      if (policy) {
        EXPECT_EQ(row.open(kAlice)->GetInt("max_history_num"), 20) << "locked";
      }

      // 802: a directory that its group may write, which the platform
      // refuses. The cache adds a line of its own, so only the error is
      // compared.
      const std::string alice_dir = dir_.Child("preference/alice");
      Store(R"({"max_history_num":7})");
      ASSERT_EQ(chmod(alice_dir.c_str(), 0770), 0);
      EXPECT_TRUE(ThrowsError([&] { row.open(kAlice)->GetInt("max_history_num"); },
                              {Error::kPreferenceDirFailed, ""}));
      ASSERT_EQ(chmod(alice_dir.c_str(), 0700), 0);
    }
  });
}

}  // namespace
}  // namespace pref
}  // namespace orvex
