// The administrator's policy on real files: what a valid one changes in the
// store (creation, repair, Get, GetAllData, ApplyData, Update, Reset), each
// way a file cannot be used and what that does (the last policy in force
// stays, or every field is locked at its compiled default), with one log
// line per version, the reuse of a parse while the file is unchanged and its
// re-read when it may have changed, and that without a policy file nothing
// changes at all.

#include "orvex/policy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "orvex/error.h"
#include "orvex/json_file.h"
#include "orvex/preference.h"
#include "orvex/preference_cache.h"
#include "orvex/preference_view.h"
#include "pref/policy.h"
#include "support/expect_error.h"
#include "support/fake_qelosdk.h"
#include "support/test_env.h"
#include "support/test_thread.h"

namespace orvex {
namespace pref {
namespace {

using testing::ParseJson;
using testing::ReadFileBytes;
using testing::Sdk;
using testing::SyslogCapture;
using testing::ThrowsError;
using testing::WriteFileBytes;

// Defaults for three fields, two of them locked, and a lock of a limit at
// its compiled default and of a flag that has no default at all.
const char kPolicy[] = R"({
  "defaults": {"enable_history": true, "max_fragment_num": 50, "hide_orvex_index_prompt": true},
  "locked": ["max_fragment_num", "max_history_num", "hide_searchnow_index_prompt"]
})";
// What a new user's file holds under it: the locked limit without a policy
// default gets its compiled one; the locked flag without any default is absent.
const char kPolicyDefaults[] =
    R"({"enable_history":true,"hide_orvex_index_prompt":true,"max_fragment_num":50,"max_history_num":100})";
const char kCompiledDefaults[] =
    R"({"enable_history":false,"max_history_num":100,"max_fragment_num":100})";

Json::Value Changes(const char* text) { return ParseJson(text); }

// The last fault of a file that cannot be used, in a process that had no
// policy of it in force.
const char kFailSafeFault[] =
    "every field keeps its compiled default and is locked until the file can be used";

std::vector<std::string> AllFields() {
  std::vector<std::string> keys;
  for (const FieldSpec& field : Preference::Fields()) keys.push_back(field.key);
  return keys;
}

// Whether `report` is the fail-safe one, its first fault `fault`.
void ExpectFailSafe(const PolicyReport& report, const std::string& fault) {
  EXPECT_EQ(report.state, PolicyReport::State::kFailSafe);
  EXPECT_EQ(report.faults, (std::vector<std::string>{fault, kFailSafeFault}));
  EXPECT_EQ(report.locked, AllFields());
  EXPECT_TRUE(report.defaults.empty());
}

// The start of the line the policy module logs for a file it ignores.
std::string IgnoredLine(const std::string& path) {
  return "src/pref/policy.cc:" +
         std::to_string(testing::SourceLineOf("src/pref/policy.cc", "LogFailure(0, __FILE__")) +
         " (" + std::to_string(getpid()) + ", " + std::to_string(geteuid()) +
         ") (CurrentPolicyAt) Failed [!policy.faults.empty()], reason: Preference policy "
         "ignored: " +
         path + "; ";
}

// The same line for a file that is used, some of whose entries are not.
std::string EntriesIgnoredLine(const std::string& path) {
  std::string line = IgnoredLine(path);
  const std::string ignored = "Preference policy ignored: ";
  return line.replace(line.find(ignored), ignored.size(), "Preference policy entries ignored: ");
}

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetSdk();
    mkdir(dir_.Child("prefs").c_str(), 0700);
    Sdk().directory = dir_.Child("prefs");
    setenv("ORVEX_PREFERENCE_POLICY", policy_.c_str(), 1);
  }

  // Installs `text` as the policy, as an admin would: a new file renamed
  // over the old one, with `mode`.
  void Install(const std::string& text, mode_t mode = 0644) {
    const std::string next = dir_.Child("policy.next");
    WriteFileBytes(next, text);
    chmod(next.c_str(), mode);
    ASSERT_EQ(rename(next.c_str(), policy_.c_str()), 0);
  }
  void Store(const std::string& text) { WriteFileBytes(UserFile(), text); }
  std::string UserFile() const { return dir_.Child("prefs/Orvex"); }
  Json::Value OnDisk() const {
    Json::Value value;
    EXPECT_EQ(ReadJsonFile(UserFile(), &value), JsonFileStatus::kLoaded);
    return value;
  }

  testing::TempDir dir_;
  const std::string policy_ = dir_.Child("policy.json");
};

TEST_F(PolicyTest, PathIsTheEnvironmentsOrTheSystemFile) {
  EXPECT_EQ(internal::PolicyPath(), policy_);
  unsetenv("ORVEX_PREFERENCE_POLICY");
  EXPECT_EQ(internal::PolicyPath(), "/etc/orvex/preference-policy.json");
  setenv("ORVEX_PREFERENCE_POLICY", "", 1);
  EXPECT_EQ(internal::PolicyPath(), kPolicyPath);
}

// Everything a caller can see, for one user starting without a file.
struct Observed {
  std::string created;
  Json::Value all;
  int fragments;
  bool history;
  std::string saved;
  Json::Value updated;
  Json::Value reset;
  std::string after_reset;
  std::vector<testing::LogLine> lines;
};

Observed Observe(const std::string& user_file) {
  Observed seen;
  SyslogCapture log;
  unlink(user_file.c_str());
  Preference prefs(1000);
  seen.created = ReadFileBytes(user_file);
  seen.all = prefs.GetAllData();
  seen.fragments = prefs.Get<int>("max_fragment_num");
  seen.history = prefs.Get<bool>("enable_history");
  errno = 0;  // the unlink's ENOENT would go into the line of the refusal below
  prefs.ApplyData(Changes(R"({"max_history_num": 7})")).Save();
  seen.saved = ReadFileBytes(user_file);
  try {
    prefs.ApplyData(Changes(R"({"max_history_num": 700})"));
  } catch (const Error&) {
  }
  seen.updated = Preference::Update(1000, Changes(R"({"max_fragment_num": 9})"));
  seen.reset = Preference::Reset(1000);
  seen.after_reset = ReadFileBytes(user_file);
  seen.lines = log.Lines();
  return seen;
}

void ExpectSame(const Observed& a, const Observed& b) {
  EXPECT_EQ(a.created, b.created);
  EXPECT_EQ(a.all, b.all);
  EXPECT_EQ(a.fragments, b.fragments);
  EXPECT_EQ(a.history, b.history);
  EXPECT_EQ(a.saved, b.saved);
  EXPECT_EQ(a.updated, b.updated);
  EXPECT_EQ(a.reset, b.reset);
  EXPECT_EQ(a.after_reset, b.after_reset);
  ASSERT_EQ(a.lines.size(), b.lines.size());
  for (size_t i = 0; i < a.lines.size(); ++i) EXPECT_EQ(a.lines[i].message, b.lines[i].message);
}

TEST_F(PolicyTest, NoPolicyFileChangesNothing) {
  // The system's path (covered, so that what this machine installed there
  // plays no part) and a missing file of the test's own give the same
  // answers, files and log lines as each other, and as the compiled defaults
  // say.
  const std::string system_path = kPolicyPath;
  const testing::CoveredDirectory no_system_policy(system_path.substr(0, system_path.rfind('/')));
  if (!no_system_policy.ok()) GTEST_SKIP() << no_system_policy.why_not();
  unsetenv("ORVEX_PREFERENCE_POLICY");
  const Observed system = Observe(UserFile());
  setenv("ORVEX_PREFERENCE_POLICY", policy_.c_str(), 1);
  const Observed missing = Observe(UserFile());
  ExpectSame(system, missing);
  EXPECT_EQ(ParseJson(missing.created), ParseJson(kCompiledDefaults));
  EXPECT_EQ(missing.reset, Preference::DefaultPreference());
  EXPECT_EQ(ParseJson(missing.after_reset), Preference::DefaultPreference());
  EXPECT_EQ(missing.fragments, 100);
  // One line: the refused ApplyData; nothing of a policy.
  if (SyslogCapture::Available()) {
    ASSERT_EQ(missing.lines.size(), 1u);
    EXPECT_EQ(missing.lines[0].message.find("policy"), std::string::npos);
  }
  const PolicyReport report = PolicyInForce();
  EXPECT_EQ(report.state, PolicyReport::State::kNone);
  EXPECT_EQ(report.path, policy_);
  EXPECT_TRUE(report.faults.empty());
  const Preference prefs(1000);
  EXPECT_EQ(prefs.Defaults(), Preference::DefaultPreference());
  for (const FieldSpec& field : Preference::Fields()) EXPECT_FALSE(prefs.IsLocked(field.key));
  EXPECT_TRUE(internal::CurrentPolicy()->compiled);
}

// A policy file that is there but cannot be used, each way it can be so.
struct Unusable {
  const char* name;
  std::string text;
  mode_t mode;
  std::string fault;  // the start of the first fault (the grammar's words are its own)
  bool content;       // a fault of the content, which CheckPolicyFile finds too
};

std::vector<Unusable> UnusableFiles() {
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const std::string not_array = "\"locked\" is not an array of field names";
  return {
      {"locked twice", R"({"locked":["max_fragment_num"],"locked":[]})", 0644,
       "line 1, column 32: \"locked\" is given twice in one object; a policy says each thing once",
       true},
      {"locked twice, escaped", R"({"locked":[],"\u006cocked":["max_fragment_num"]})", 0644,
       "line 1, column 14: \"locked\" is given twice in one object; a policy says each thing once",
       true},
      {"a default twice", R"({"defaults":{"max_history_num":7,
   "max_history_num":150}})",
       0644,
       "line 2, column 4: \"max_history_num\" is given twice in one object; a policy says each "
       "thing once",
       true},
      {"locked a string", R"({"locked":"max_fragment_num"})", 0644, not_array, true},
      {"locked null", R"({"locked":null,"defaults":{"max_history_num":7}})", 0644, not_array, true},
      {"locked a number", R"({"locked":5})", 0644, not_array, true},
      {"locked an object", R"({"locked":{"max_fragment_num":true}})", 0644, not_array, true},
      {"locked a number among names", R"({"locked":["max_fragment_num",5]})", 0644,
       "locked: 5 is not a field name", true},
      {"locked an array among names", R"({"locked":[["max_fragment_num"]]})", 0644,
       "locked: [\"max_fragment_num\"] is not a field name", true},
      {"defaults no object", R"({"defaults":[],"locked":["max_history_num"]})", 0644,
       "\"defaults\" is not an object of fields and values", true},
      {"not an object", R"(["max_fragment_num"])", 0644, "not a JSON object", true},
      {"empty", "", 0644, "not JSON: line 1, column 1: ", true},
      {"half written", R"({"defaults":{"max_fragment_num":5)", 0644, "not JSON: line 1, column 3",
       true},
      {"too deep", deep, 0644, "not JSON: line 1, column 2", true},
      {"group-writable", R"({"locked":["max_fragment_num"]})", 0664, "writable by its group",
       false},
      {"world-writable", R"({"locked":["max_fragment_num"]})", 0646, "writable by others", false},
  };
}

// A process that has no policy of the file in force (as one that starts
// now): every field reads as its compiled default, in the store, the read
// that never writes and the cache; every change to another value is refused
// and writes nothing; the file's faults come last with what they do, in one
// line; CheckPolicyFile finds the same faults of the content.
TEST_F(PolicyTest, AFileThatCannotBeUsedLocksEveryFieldAtItsCompiledDefault) {
  const char kUsers[] = R"({"enable_history":true,"max_fragment_num":7,"max_history_num":3})";
  std::vector<Unusable> cases = UnusableFiles();
  if (testing::IsRoot()) {
    cases.push_back({"owned by an account", R"({"locked":["max_fragment_num"]})", 0644,
                     "owned by uid 1000, not by root", false});
  }
  int round = 0;
  for (const Unusable& c : cases) {
    SCOPED_TRACE(c.name);
    // A path this process never had a policy from.
    const std::string path = dir_.Child("policy-" + std::to_string(++round) + ".json");
    setenv("ORVEX_PREFERENCE_POLICY", path.c_str(), 1);
    WriteFileBytes(path, c.text);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    if (std::string(c.name) == "owned by an account") {
      ASSERT_EQ(chown(path.c_str(), 1000, 0), 0);
    }
    Store(kUsers);
    SyslogCapture log;
    const PolicyReport report = PolicyInForce();
    ASSERT_FALSE(report.faults.empty());
    EXPECT_EQ(report.faults[0].rfind(c.fault, 0), 0u) << report.faults[0];
    ExpectFailSafe(report, report.faults[0]);
    // What a read answers.
    const Preference prefs(1000);
    const PreferenceView view(1000);
    PreferenceCache cache;
    for (const FieldSpec& field : Preference::Fields()) {
      SCOPED_TRACE(field.key);
      EXPECT_TRUE(prefs.IsLocked(field.key));
      EXPECT_TRUE(view.IsLocked(field.key));
      if (field.kind == FieldKind::kFlag) {
        const bool compiled = Preference::DefaultPreference<int>(field.key) != 0;
        EXPECT_EQ(prefs.Get<bool>(field.key), compiled);
        EXPECT_EQ(view.Get<bool>(field.key), compiled);
        EXPECT_EQ(cache.Get<bool>(1000, field.key), compiled);
      } else {
        const int compiled = Preference::DefaultPreference<int>(field.key);
        EXPECT_EQ(prefs.Get<int>(field.key), compiled);
        EXPECT_EQ(view.Get<int>(field.key), compiled);
        EXPECT_EQ(cache.Get<int>(1000, field.key), compiled);
      }
    }
    EXPECT_EQ(prefs.Defaults(), Preference::DefaultPreference());
    // What a write may change: nothing but to the value a field reads as.
    for (const char* change : {R"({"max_fragment_num":9})", R"({"enable_history":true})",
                               R"({"hide_orvex_index_prompt":true})"}) {
      SCOPED_TRACE(change);
      EXPECT_TRUE(ThrowsError([&] { Preference::Update(1000, Changes(change)); },
                              {Error::kPreferenceFieldLocked}))
          << "changed under a policy that cannot be used";
      EXPECT_EQ(ReadFileBytes(UserFile()), kUsers);
    }
    const Json::Value same = Preference::Update(1000, Changes(R"({"max_fragment_num":100})"));
    EXPECT_EQ(same["max_fragment_num"], 100);
    EXPECT_EQ(OnDisk(), ParseJson(kUsers));  // the user's own choices stay for later
    // What the check of the file says.
    const PolicyReport checked = CheckPolicyFile(path);
    if (c.content) {
      EXPECT_EQ(checked.state, PolicyReport::State::kIgnored);
      ASSERT_FALSE(checked.faults.empty());
      EXPECT_EQ(checked.faults[0], report.faults[0]);
      EXPECT_TRUE(checked.locked.empty());
    } else {
      EXPECT_EQ(checked.state, PolicyReport::State::kInForce);  // owner and mode are not its
    }
    // One line for the file, whatever read it.
    if (SyslogCapture::Available()) {
      int policy_lines = 0;
      for (const testing::LogLine& line : log.Lines()) {
        if (line.message.find("Preference policy") == std::string::npos) continue;
        ++policy_lines;
        EXPECT_EQ(line.message, IgnoredLine(path) + report.faults[0] + "; " + kFailSafeFault);
      }
      EXPECT_EQ(policy_lines, 1);
    }
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
}

// A process that had a policy in force keeps it, whatever makes the file
// unusable afterwards, and says so; a removed file is no policy.
TEST_F(PolicyTest, ARunningProcessKeepsItsLastPolicyWhateverMakesTheFileUnusable) {
  const char kGood[] = R"({"defaults":{"max_fragment_num":50},"locked":["max_fragment_num"]})";
  for (const Unusable& c : UnusableFiles()) {
    SCOPED_TRACE(c.name);
    Install(kGood);
    ASSERT_EQ(PolicyInForce().faults, std::vector<std::string>{});
    Install(c.text, c.mode);
    const PolicyReport report = PolicyInForce();
    EXPECT_EQ(report.state, PolicyReport::State::kInForce);
    EXPECT_EQ(report.locked, std::vector<std::string>{"max_fragment_num"});
    EXPECT_EQ(report.defaults, ParseJson(R"({"max_fragment_num":50})"));
    ASSERT_EQ(report.faults.size(), 2u);
    EXPECT_EQ(report.faults[0].rfind(c.fault, 0), 0u) << report.faults[0];
    EXPECT_EQ(report.faults[1], "the policy last in force stays");
    const Preference prefs(1000);
    EXPECT_EQ(prefs.Get<int>("max_fragment_num"), 50);
    EXPECT_TRUE(prefs.IsLocked("max_fragment_num"));
    EXPECT_FALSE(prefs.IsLocked("max_history_num"));
  }
  ASSERT_EQ(unlink(policy_.c_str()), 0);
  EXPECT_EQ(PolicyInForce().state, PolicyReport::State::kNone);
  EXPECT_FALSE(Preference(1000).IsLocked("max_fragment_num"));
}

TEST_F(PolicyTest, ANewFileHoldsThePolicysDefaults) {
  Install(kPolicy);
  Preference prefs(1000);
  EXPECT_EQ(OnDisk(), ParseJson(kPolicyDefaults));
  EXPECT_EQ(prefs.Defaults(), ParseJson(kPolicyDefaults));
  EXPECT_EQ(Preference::DefaultPreference(), ParseJson(kCompiledDefaults));  // the schema's own
  EXPECT_TRUE(prefs.IsLocked("max_fragment_num"));
  EXPECT_TRUE(prefs.IsLocked("hide_searchnow_index_prompt"));
  EXPECT_FALSE(prefs.IsLocked("enable_history"));
  EXPECT_FALSE(prefs.IsLocked("no_such_field"));
  const PolicyReport report = PolicyInForce();
  EXPECT_EQ(report.state, PolicyReport::State::kInForce);
  EXPECT_EQ(report.defaults, ParseJson(R"({"enable_history":true,"max_fragment_num":50,
                                           "hide_orvex_index_prompt":true})"));
  EXPECT_EQ(report.locked,
            (std::vector<std::string>{"max_history_num", "hide_searchnow_index_prompt",
                                      "max_fragment_num"}));
}

TEST_F(PolicyTest, DefaultsActWhereverDefaultsAct) {
  Install(kPolicy);
  // A repair takes the policy's default, and so does a read of what is absent.
  Store(R"({"enable_history":"x","hide_orvex_index_prompt":7.5,"other":1})");
  Preference prefs(1000);
  EXPECT_TRUE(prefs.Get<bool>("enable_history"));
  EXPECT_TRUE(prefs.Get<bool>("hide_orvex_index_prompt"));  // 7.5 is a valid flag
  Store("{}");
  Preference empty(1000);
  EXPECT_TRUE(empty.Get<bool>("enable_history"));
  EXPECT_TRUE(empty.Get<bool>("hide_orvex_index_prompt"));
  EXPECT_EQ(empty.Get<int>("max_fragment_num"), 50);
  // GetAllData fills in the unlocked defaults in memory, and shows the locked
  // fields without adding them: Save writes nothing the user did not choose.
  EXPECT_EQ(empty.GetAllData(), ParseJson(R"({"enable_history":true,"hide_orvex_index_prompt":true,
                          "max_fragment_num":50,"max_history_num":100,
                          "hide_searchnow_index_prompt":false})"));
  empty.Save();
  EXPECT_EQ(OnDisk(), ParseJson(R"({"enable_history":true,"hide_orvex_index_prompt":true})"));
  Store(R"({"enable_history":"x"})");
  Preference repaired(1000);
  repaired.Save();
  EXPECT_EQ(OnDisk(), ParseJson(R"({"enable_history":true})"));
}

TEST_F(PolicyTest, LockedFieldsReadAsLockedAndTheFileKeepsTheUsersValues) {
  Install(kPolicy);
  const char kUsers[] =
      R"({"max_fragment_num":7,"max_history_num":3,"hide_searchnow_index_prompt":true,"enable_history":false})";
  Store(kUsers);
  Preference prefs(1000);
  EXPECT_EQ(prefs.Get<int>("max_fragment_num"), 50);
  EXPECT_EQ(prefs.Get<int>("max_history_num"), 100);
  EXPECT_FALSE(prefs.Get<bool>("hide_searchnow_index_prompt"));
  EXPECT_FALSE(prefs.Get<bool>("enable_history"));  // the user's own: not locked
  const Json::Value all = prefs.GetAllData();
  EXPECT_EQ(all["max_fragment_num"], 50);
  EXPECT_EQ(all["max_history_num"], 100);
  EXPECT_EQ(all["hide_searchnow_index_prompt"], false);
  // Handing back the whole document read is accepted and changes no locked
  // value in the file.
  prefs.ApplyData(all).Save();
  Json::Value expected = ParseJson(kUsers);
  expected["hide_orvex_index_prompt"] = true;  // the fill-in of GetAllData
  EXPECT_EQ(OnDisk(), expected);
  // Lifting the lock gives the user's choices back.
  unlink(policy_.c_str());
  Preference lifted(1000);
  EXPECT_EQ(lifted.Get<int>("max_fragment_num"), 7);
  EXPECT_EQ(lifted.Get<int>("max_history_num"), 3);
  EXPECT_TRUE(lifted.Get<bool>("hide_searchnow_index_prompt"));
}

TEST_F(PolicyTest, ALockedFieldReadsAsLockedEvenInADocumentThatIsNoObject) {
  Install(kPolicy);
  Store("[1,2]");
  const Preference prefs(1000);
  EXPECT_EQ(prefs.Get<int>("max_fragment_num"), 50);
  EXPECT_THROW(prefs.Get<bool>("enable_history"), Error);  // 120, as without a policy
}

TEST_F(PolicyTest, ApplyDataOfALockedFieldThrows1108AndChangesNothing) {
  Install(kPolicy);
  Store(R"({"max_fragment_num":7})");
  struct Case {
    const char* changes;
    const char* key;  // the reason; nullptr: accepted
  };
  const Case cases[] = {
      {R"({"max_fragment_num": 60})", "max_fragment_num"},
      {R"({"max_history_num": 5, "enable_history": true})", "max_history_num"},
      {R"({"max_fragment_num": "50"})", "max_fragment_num"},  // no valid value
      {R"({"max_fragment_num": 0})", "max_fragment_num"},
      {R"({"hide_searchnow_index_prompt": true})", "hide_searchnow_index_prompt"},
      {R"({"max_fragment_num": 50, "enable_history": true})", nullptr},
      {R"({"max_fragment_num": 50.0, "max_history_num": 100})", nullptr},
      {R"({"hide_searchnow_index_prompt": false})", nullptr},
      {R"({"hide_searchnow_index_prompt": null})", nullptr},  // reads as false
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.changes);
    Preference prefs(1000);
    const Json::Value before = prefs.GetAllData();
    if (c.key == nullptr) {
      prefs.ApplyData(Changes(c.changes)).Save();
      EXPECT_EQ(OnDisk()["max_fragment_num"], 7);  // the user's own stays
      continue;
    }
    static_assert(Error::kPreferenceFieldLocked == 1108);
    const std::string reason = std::string(c.key) + " is locked by the administrator's policy";
    EXPECT_TRUE(
        ThrowsError([&] { prefs.ApplyData(Changes(c.changes)); },
                    {Error::kPreferenceFieldLocked, reason,
                     testing::LogExpectation::Line(
                         "src/pref/preference.cc:" +
                         std::to_string(testing::SourceLineOf(
                             "src/pref/preference.cc",
                             "ORVEX_FAIL_IF(!locked.empty(), Error::kPreferenceFieldLocked, "
                             "LockedReason(locked));")) +
                         " (" + std::to_string(getpid()) + ", " + std::to_string(geteuid()) +
                         ") (ApplyData) Failed [!locked.empty()], reason: " + reason)}));
    EXPECT_EQ(prefs.GetAllData(), before);  // nothing applied, not even the rest
  }
}

TEST_F(PolicyTest, UpdateOfALockedFieldThrows1108AndLeavesTheFile) {
  Install(kPolicy);
  Store(R"({"max_fragment_num":7,"max_history_num":3})");
  const std::string before = ReadFileBytes(UserFile());
  Json::Value seen;
  EXPECT_TRUE(ThrowsError(
      [&] {
        Preference::Update(1000, [&seen](const Json::Value& current) {
          seen = current;
          Json::Value changes;
          changes["max_fragment_num"] = current["max_fragment_num"].asInt() + 1;
          return changes;
        });
      },
      {Error::kPreferenceFieldLocked, "max_fragment_num is locked by the administrator's policy"}));
  EXPECT_EQ(seen["max_fragment_num"], 50);  // the function sees what reads see
  EXPECT_EQ(seen["max_history_num"], 100);
  EXPECT_EQ(ReadFileBytes(UserFile()), before);
  // The locked value itself is accepted, and the file keeps the user's.
  const Json::Value saved =
      Preference::Update(1000, Changes(R"({"max_fragment_num": 50, "enable_history": false})"));
  EXPECT_EQ(saved["max_fragment_num"], 50);
  EXPECT_EQ(saved["enable_history"], false);
  EXPECT_EQ(OnDisk(), ParseJson(R"({"max_fragment_num":7,"max_history_num":3,
                                    "enable_history":false})"));
}

TEST_F(PolicyTest, ResetWritesThePolicysDefaultsAndKeepsTheLockedValues) {
  Install(kPolicy);
  Store(R"({"max_fragment_num":7,"max_history_num":500,"enable_history":false,"other":1})");
  const Json::Value returned = Preference::Reset(1000);
  // The invalid 500 is no choice to keep; the valid 7 is.
  EXPECT_EQ(OnDisk(), ParseJson(R"({"enable_history":true,"hide_orvex_index_prompt":true,
                                    "max_fragment_num":7,"max_history_num":100})"));
  EXPECT_EQ(returned, ParseJson(R"({"enable_history":true,"hide_orvex_index_prompt":true,
                                    "max_fragment_num":50,"max_history_num":100,
                                    "hide_searchnow_index_prompt":false})"));
}

TEST_F(PolicyTest, ReplaceKeepsALockedFieldsStoredValueAsUpdateDoes) {
  Install(kPolicy);
  const std::string stored = R"({"max_fragment_num":7,"max_history_num":3})";
  Store(stored);
  // Another value of a locked field is refused, and nothing is written.
  EXPECT_TRUE(ThrowsError(
      [] { Preference::Replace(1000, Changes(R"({"max_fragment_num":9})")); },
      {Error::kPreferenceFieldLocked, "max_fragment_num is locked by the administrator's policy"}));
  EXPECT_EQ(ReadFileBytes(UserFile()), stored);
  // The locked value itself is accepted and leaves the user's own value; a
  // locked field the file did not hold stays out of it.
  const Json::Value replaced = Preference::Replace(
      1000, Changes(R"({"max_fragment_num":50,"hide_searchnow_index_prompt":false,
                        "enable_history":true})"));
  EXPECT_EQ(OnDisk(),
            ParseJson(R"({"max_fragment_num":7,"max_history_num":3,"enable_history":true})"));
  EXPECT_EQ(replaced, OnDisk());
}

TEST_F(PolicyTest, AnObjectAnswersFromThePolicyItWasConstructedWith) {
  Install(kPolicy);
  Store("{}");
  const Preference before(1000);
  Install(R"({"defaults": {"max_fragment_num": 80}})");
  const Preference after(1000);
  EXPECT_EQ(before.Get<int>("max_fragment_num"), 50);
  EXPECT_TRUE(before.IsLocked("max_fragment_num"));
  EXPECT_EQ(after.Get<int>("max_fragment_num"), 80);
  EXPECT_FALSE(after.IsLocked("max_fragment_num"));
  unlink(policy_.c_str());
  EXPECT_EQ(Preference(1000).Get<int>("max_fragment_num"), 100);
  EXPECT_EQ(before.Get<int>("max_fragment_num"), 50);
}

// Each way a file is refused: none of it is used, and with no policy in
// force before, every field is locked at its compiled default.
TEST_F(PolicyTest, AFaultOfTheFileUsesNoneOfIt) {
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    std::string fault;  // a part of the one fault expected
  };
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const Case cases[] = {
      {"group-writable", R"({"locked":["max_fragment_num"]})", 0664, "writable by its group"},
      {"world-writable", R"({"locked":["max_fragment_num"]})", 0606, "writable by others"},
      {"not JSON", R"({"locked":["max_fragment_num"],})", 0644, "not JSON: line 1, column"},
      {"not UTF-8", "{\"defaults\":{\"max_fragment_num\":5},\"x\xff\":1}", 0644, "not JSON"},
      {"too deep", deep, 0644, "not JSON"},
      {"not an object", R"(["max_fragment_num"])", 0644, "not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install(c.text, c.mode);
    const PolicyReport report = PolicyInForce();
    ASSERT_EQ(report.faults.size(), 2u) << report.faults[0];
    EXPECT_NE(report.faults[0].find(c.fault), std::string::npos) << report.faults[0];
    ExpectFailSafe(report, report.faults[0]);
    const Preference prefs(1000);
    EXPECT_TRUE(prefs.IsLocked("max_fragment_num"));
    EXPECT_TRUE(prefs.IsLocked("enable_history"));
    EXPECT_EQ(prefs.Defaults(), Preference::DefaultPreference());
  }
}

TEST_F(PolicyTest, AFaultyEntryIsIgnoredAloneAndTheRestStaysInForce) {
  struct Case {
    const char* name;
    std::string text;
    std::string fault;      // a part of the one fault expected
    bool default_in_force;  // max_history_num defaults to 7
    bool lock_in_force;     // max_history_num is locked
  };
  const std::string nested_value = R"({"defaults":{"max_history_num":7,"enable_history":)" +
                                   std::string(100, '[') + std::string(100, ']') +
                                   R"(},"locked":["max_history_num"]})";
  const Case cases[] = {
      {"a nested value", nested_value,
       "defaults: " + std::string(64, '[') + "... is not valid for enable_history", true, true},
      {"another member", R"({"defaults":{"max_history_num":7},"lock":[]})",
       "unknown member \"lock\"", true, false},
      {"unknown field", R"({"defaults":{"max_fragments":5,"max_history_num":7}})",
       "defaults: \"max_fragments\" is not a field of the schema", true, false},
      {"the empty key", R"({"defaults":{"":5},"locked":["max_history_num"]})",
       "defaults: \"\" is not a field", false, true},
      {"invalid flag", R"({"defaults":{"enable_history":"yes","max_history_num":7}})",
       "defaults: \"yes\" is not valid for enable_history: expected a boolean", true, false},
      {"invalid limit", R"({"defaults":{"max_history_num":201},"locked":["max_history_num"]})",
       "expected an integer from 0 to 200", false, true},
      {"locked unknown", R"({"locked":["max_fragment","max_history_num"]})",
       "locked: \"max_fragment\" is not a field of the schema", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install(c.text);
    const PolicyReport report = PolicyInForce();
    EXPECT_EQ(report.state, PolicyReport::State::kInForce);
    ASSERT_EQ(report.faults.size(), 1u);
    EXPECT_NE(report.faults[0].find(c.fault), std::string::npos) << report.faults[0];
    const Preference prefs(1000);
    EXPECT_EQ(prefs.Defaults()["max_history_num"], c.default_in_force ? 7 : 100);
    EXPECT_EQ(prefs.IsLocked("max_history_num"), c.lock_in_force);
    EXPECT_FALSE(prefs.IsLocked("max_fragment_num"));
  }
}

TEST_F(PolicyTest, AFileThatNoLongerParsesLeavesTheLastPolicyInForce) {
  Install(R"({"defaults":{"max_fragment_num":50},"locked":["max_fragment_num"]})");
  EXPECT_TRUE(Preference(1000).IsLocked("max_fragment_num"));
  SyslogCapture log;
  for (const char* broken : {R"({"locked":["max_fragment_num"],)", ""}) {
    SCOPED_TRACE(broken);
    Install(broken);
    const PolicyReport report = PolicyInForce();
    EXPECT_EQ(report.state, PolicyReport::State::kInForce);
    EXPECT_EQ(report.locked, std::vector<std::string>{"max_fragment_num"});
    ASSERT_EQ(report.faults.size(), 2u);
    EXPECT_EQ(report.faults[0].rfind("not JSON: ", 0), 0u) << report.faults[0];
    EXPECT_EQ(report.faults[1], "the policy last in force stays");
    const Preference prefs(1000);
    EXPECT_TRUE(prefs.IsLocked("max_fragment_num"));
    EXPECT_EQ(prefs.Get<int>("max_fragment_num"), 50);
  }
  if (SyslogCapture::Available()) {
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);  // one for each version that did not parse
    EXPECT_EQ(lines[0].message.rfind(IgnoredLine(policy_) + "not JSON: ", 0), 0u)
        << lines[0].message;
  }
  // A removed file leaves nothing behind.
  Install(R"({"locked":["max_fragment_num"]})");
  EXPECT_TRUE(Preference(1000).IsLocked("max_fragment_num"));
  ASSERT_EQ(unlink(policy_.c_str()), 0);
  EXPECT_EQ(PolicyInForce().state, PolicyReport::State::kNone);
  EXPECT_FALSE(Preference(1000).IsLocked("max_fragment_num"));
}

TEST_F(PolicyTest, ADirectoryOnThePathThatOthersCanWriteRefusesThePolicy) {
  const std::string shared = dir_.Child("shared");
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  const std::string file = shared + "/policy.json";
  WriteFileBytes(file, R"({"locked":["max_fragment_num"]})");
  chmod(file.c_str(), 0644);
  const std::string link = dir_.Child("link");
  ASSERT_EQ(symlink(shared.c_str(), link.c_str()), 0);
  struct Case {
    const char* name;
    mode_t mode;
    std::string path;
    std::string fault;  // empty: in force
  };
  // A sticky directory is excepted only when root owns it.
  const bool root = geteuid() == 0;
  const std::string group =
      "the directory " + shared + " is writable by its group (mend with chmod g-w " + shared + ")";
  const Case cases[] = {
      {"private", 0700, file, ""},
      {"readable", 0755, file, ""},
      {"group-writable", 0770, file, group},
      {"world-writable", 0707, file,
       "the directory " + shared + " is writable by others (mend with chmod o-w " + shared + ")"},
      {"through a link", 0770, link + "/policy.json", group},
      {"sticky", 01777, file, root ? "" : group},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chmod(shared.c_str(), c.mode), 0);
    // The path is judged whenever the file is read again: a file put in
    // place through a directory that others can write is a new file.
    WriteFileBytes(file + ".next", R"({"locked":["max_fragment_num"]})");
    chmod((file + ".next").c_str(), 0644);
    ASSERT_EQ(rename((file + ".next").c_str(), file.c_str()), 0);
    setenv("ORVEX_PREFERENCE_POLICY", c.path.c_str(), 1);
    const PolicyReport report = PolicyInForce();
    if (c.fault.empty()) {
      EXPECT_EQ(report.state, PolicyReport::State::kInForce);
      EXPECT_TRUE(report.faults.empty()) << report.faults[0];
    } else {
      // The policy read before from the same path stays, or, for a path
      // never read before, every field is locked: the lock holds either way.
      ASSERT_EQ(report.faults.size(), 2u);
      EXPECT_EQ(report.faults[0], c.fault);
      EXPECT_EQ(report.faults[1], report.state == PolicyReport::State::kInForce
                                      ? "the policy last in force stays"
                                      : kFailSafeFault);
    }
    EXPECT_TRUE(Preference(1000).IsLocked("max_fragment_num"));
    EXPECT_EQ(Preference(1000).IsLocked("max_history_num"),
              !c.fault.empty() && report.state != PolicyReport::State::kInForce);
  }
  chmod(shared.c_str(), 0700);
}

TEST_F(PolicyTest, EveryFaultOfAFileIsListed) {
  Install(R"({"z":1,"defaults":{"max_history_num":500,"x":1},"locked":["y",true]})");
  const PolicyReport report = PolicyInForce();
  EXPECT_EQ(report.faults,
            (std::vector<std::string>{
                "unknown member \"z\"; a policy holds only \"defaults\" and \"locked\"",
                "defaults: 500 is not valid for max_history_num: expected an integer from 0 to 200",
                "defaults: \"x\" is not a field of the schema",
                "locked: \"y\" is not a field of the schema", "locked: true is not a field name",
                kFailSafeFault}));
  // A file of many faults gives a bounded list.
  std::string many = "{";
  for (int i = 0; i < 1000; ++i) many += "\"m" + std::to_string(i) + "\":1,";
  many.back() = '}';
  Install(many);
  EXPECT_EQ(PolicyInForce().faults.size(), 21u);
  EXPECT_EQ(PolicyInForce().faults.back(), "and 980 more");
}

TEST_F(PolicyTest, AFileOwnedByAnAccountIsIgnored) {
  if (!testing::IsRoot()) GTEST_SKIP() << "handing a file to uid 1000 needs root";
  Install(R"({"locked":["max_fragment_num"]})");
  ASSERT_EQ(chown(policy_.c_str(), 1000, 1000), 0);
  ExpectFailSafe(PolicyInForce(), "owned by uid 1000, not by root");
  // Root's group does not make a group-writable file trusted either.
  ASSERT_EQ(chown(policy_.c_str(), 0, 0), 0);
  chmod(policy_.c_str(), 0664);
  ExpectFailSafe(PolicyInForce(), "writable by its group (mend with chmod g-w " + policy_ + ")");
  chmod(policy_.c_str(), 0600);  // root alone may read it: root's processes use it
  EXPECT_EQ(PolicyInForce().state, PolicyReport::State::kInForce);
}

// What is no small regular file is refused before it is opened: none of it
// blocks, and the huge file is not read.
TEST_F(PolicyTest, WhatIsNoSmallRegularFileIsRefusedUnread) {
  WriteFileBytes(dir_.Child("target.json"), R"({"locked":["max_fragment_num"]})");
  chmod(dir_.Child("target.json").c_str(), 0644);
  struct Case {
    const char* name;
    std::string fault;
  };
  const Case cases[] = {
      {"fifo", "a FIFO, not a file"},
      {"directory", "a directory, not a file"},
      {"symlink", "a symbolic link, which is not followed; install the file itself"},
      {"huge", "2147483648 bytes, past the limit of 1048576 bytes"},
      {"device", "a device, not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(policy_.c_str());
    rmdir(policy_.c_str());
    const std::string name = c.name;
    if (name == "fifo") {
      ASSERT_EQ(mkfifo(policy_.c_str(), 0644), 0);
    }
    if (name == "directory") {
      ASSERT_EQ(mkdir(policy_.c_str(), 0755), 0);
    }
    if (name == "symlink") {
      ASSERT_EQ(symlink(dir_.Child("target.json").c_str(), policy_.c_str()), 0);
    }
    if (name == "huge") {
      const int fd = open(policy_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, off_t{1} << 31), 0);  // sparse: costs no disk
      close(fd);
    }
    if (name == "device") {
      // A device node of the test's own where root may make one, else the
      // private /dev's null device, named directly.
      if (testing::IsRoot()) {
        ASSERT_EQ(mknod(policy_.c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
      } else {
        struct stat st;
        if (stat("/dev/null", &st) != 0 || !S_ISCHR(st.st_mode)) continue;
        setenv("ORVEX_PREFERENCE_POLICY", "/dev/null", 1);
      }
    }
    ExpectFailSafe(PolicyInForce(), c.fault);
    EXPECT_TRUE(Preference(1000).IsLocked("max_fragment_num"));
    EXPECT_EQ(CheckPolicyFile(internal::PolicyPath()).faults, std::vector<std::string>{c.fault});
    setenv("ORVEX_PREFERENCE_POLICY", policy_.c_str(), 1);
  }
}

TEST_F(PolicyTest, OneLineForEachVersionOfAnIgnoredFile) {
  if (!SyslogCapture::Available()) GTEST_SKIP() << SyslogCapture::WhyUnavailable();
  SyslogCapture log;
  Install(R"({"locked":["max_fragment_num"]})", 0666);
  for (int i = 0; i < 5; ++i) Preference prefs(1000);
  PolicyInForce();
  Install(R"({"locked":["nope"]})");  // a new version, faulty in another way
  for (int i = 0; i < 5; ++i) Preference prefs(1000);
  Install(R"({"locked":["max_fragment_num"]})");  // a valid one: no line
  for (int i = 0; i < 5; ++i) Preference prefs(1000);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, IgnoredLine(policy_) + "writable by its group (mend with chmod g-w " +
                                  policy_ + "); writable by others (mend with chmod o-w " +
                                  policy_ + "); " + kFailSafeFault);
  EXPECT_EQ(lines[1].message,
            EntriesIgnoredLine(policy_) + "locked: \"nope\" is not a field of the schema");
}

TEST_F(PolicyTest, CheckPolicyFileJudgesContentNotOwnerOrMode) {
  const std::string draft = dir_.Child("draft.json");
  WriteFileBytes(draft, R"({"defaults":{"max_history_num":20},"locked":["max_history_num"]})");
  chmod(draft.c_str(), 0666);
  PolicyReport report = CheckPolicyFile(draft);
  EXPECT_EQ(report.state, PolicyReport::State::kInForce);
  EXPECT_EQ(report.defaults, ParseJson(R"({"max_history_num":20})"));
  EXPECT_EQ(report.locked, std::vector<std::string>{"max_history_num"});
  EXPECT_EQ(PolicyInForce().state, PolicyReport::State::kNone);  // checking installs nothing
  report = CheckPolicyFile(dir_.Child("missing.json"));
  EXPECT_EQ(report.state, PolicyReport::State::kIgnored);
  EXPECT_EQ(report.faults, std::vector<std::string>{"no such file"});
}

// Syscalls of the read family this thread made so far.
long ReadCalls() {
  std::ifstream io("/proc/thread-self/io");
  std::string name;
  long value = 0;
  while (io >> name >> value) {
    if (name == "syscr:") return value;
  }
  return -1;
}

TEST_F(PolicyTest, AnUnchangedFileIsParsedOnceAndAChangedOneAgain) {
  if (ReadCalls() < 0) GTEST_SKIP() << "no /proc/thread-self/io to count reads with";
  Install(kPolicy);
  const struct stat st = testing::StatOf(policy_);
  const long probe = ReadCalls();
  const long cost_of_probe = ReadCalls() - probe;
  // Within the margin of the last change, every call reads the file again:
  // the clock reads the file's ctime.
  const long racy_before = ReadCalls();
  for (int i = 0; i < 10; ++i) internal::CurrentPolicyAt(st.st_ctim);
  EXPECT_GE(ReadCalls() - racy_before - cost_of_probe, 10);
  // Past the margin, one more read, and then none while the file is unchanged.
  struct timespec later = st.st_ctim;
  later.tv_sec += 60;
  const auto first = internal::CurrentPolicyAt(later);
  ASSERT_EQ(first->report.state, PolicyReport::State::kInForce);
  const long before = ReadCalls();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(internal::CurrentPolicyAt(later), first);
  EXPECT_EQ(ReadCalls() - before, cost_of_probe);  // nothing read
  // A rewrite in place, of the same size and with its old mtime put back, as
  // a coarse clock would leave it, is seen all the same.
  std::string text = ReadFileBytes(policy_);
  text.replace(text.find("50"), 2, "60");
  const int fd = open(policy_.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(futimens(fd, times), 0);
  close(fd);
  EXPECT_EQ(Preference(1000).Get<int>("max_fragment_num"), 60);
  EXPECT_EQ(internal::CurrentPolicyAt(later)->report.defaults["max_fragment_num"], 60);
}

TEST_F(PolicyTest, ARewriteJustAfterAReadIsSeenByTheNextObject) {
  // The sequence of the racy case on the real clock: read, rewrite in place
  // with the same size at once, construct again.
  Install(R"({"defaults":{"max_fragment_num":11}})");
  Store("{}");
  EXPECT_EQ(Preference(1000).Get<int>("max_fragment_num"), 11);
  for (int round = 12; round < 40; ++round) {
    const std::string text = "{\"defaults\":{\"max_fragment_num\":" + std::to_string(round) + "}}";
    const int fd = open(policy_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    close(fd);
    EXPECT_EQ(Preference(1000).Get<int>("max_fragment_num"), round);
  }
}

// Readers on threads of one object while the policy changes under other
// objects being built: each object answers from one policy, whole.
TEST_F(PolicyTest, ConcurrentReadsAnswerFromOnePolicy) {
  Install(R"({"defaults":{"max_fragment_num":20,"max_history_num":20}})");
  Store("{}");
  const Preference shared(1000);
  std::atomic<bool> stop{false};
  std::vector<testing::TestThread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        EXPECT_EQ(shared.Get<int>("max_fragment_num"), 20);
        EXPECT_EQ(shared.Get<int>("max_history_num"), 20);
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        const Preference prefs(1000);
        EXPECT_EQ(prefs.Get<int>("max_fragment_num"), prefs.Get<int>("max_history_num"));
      }
    });
  }
  for (int n = 21; n < 60; ++n) {
    const std::string v = std::to_string(n);
    Install("{\"defaults\":{\"max_fragment_num\":" + v + ",\"max_history_num\":" + v + "}}");
  }
  for (size_t t = 4; t < threads.size(); ++t) threads[t].Join();
  stop = true;
  for (size_t t = 0; t < 4; ++t) threads[t].Join();
}

// The model of the policy's freshness on threads: a thread that asks for the
// policy after an install returned gets that version or a newer one, also
// when the version it saw last is settled and answered without a lock. The
// clock is put past the margin of every change, so that each version
// settles at its first judgement and the threads mostly answer from what
// they saw last.
TEST_F(PolicyTest, EveryThreadTakesThePolicyInstalledBeforeItAsked) {
  constexpr int kVersions = 150;
  const auto install = [this](int n) {
    Install("{\"defaults\":{\"max_fragment_num\":" + std::to_string(n) + "}}");
  };
  install(1);
  struct timespec later;
  clock_gettime(CLOCK_REALTIME, &later);
  later.tv_sec += 3600;
  std::atomic<int> installed{1};
  std::atomic<bool> done{false};
  std::atomic<int> stale{0};
  std::atomic<long> asked{0};
  std::vector<testing::TestThread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!done.load()) {
        const int before = installed.load();
        const int got =
            internal::CurrentPolicyAt(later)->report.defaults["max_fragment_num"].asInt();
        if (got < before) ++stale;
        ++asked;
      }
    });
  }
  for (int n = 2; n <= kVersions; ++n) {
    install(n);
    installed.store(n);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  done = true;
  for (testing::TestThread& thread : threads) thread.Join();
  EXPECT_EQ(stale.load(), 0) << "of " << asked.load();
  EXPECT_GT(asked.load(), kVersions);
}

}  // namespace
}  // namespace pref
}  // namespace orvex
