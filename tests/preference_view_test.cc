// The read that never writes, on real files: for every kind of file a user
// can leave, a view leaves the directory exactly as it was and says what a
// Preference would do to it, under the policy too. That its answers are a
// new Preference's is a rule of every reader (reader_rules_test.cc).

#include "orvex/preference_view.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "orvex/error.h"
#include "orvex/json_file.h"
#include "orvex/preference.h"
#include "support/expect_error.h"
#include "support/fake_qelosdk.h"
#include "support/test_env.h"

namespace orvex {
namespace pref {
namespace {

using testing::ListDir;
using testing::ParseJson;
using testing::ReadFileBytes;
using testing::Sdk;
using testing::WriteFileBytes;
using FileAction = PreferenceView::FileAction;

// `text` with spaces after it, `size` bytes in all.
std::string Padded(const std::string& text, off_t size) {
  return text + std::string(static_cast<size_t>(size) - text.size(), ' ');
}

class PreferenceViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetSdk();
    mkdir(dir_.Child("prefs").c_str(), 0700);
    Sdk().directory = dir_.Child("prefs");
    setenv("ORVEX_PREFERENCE_POLICY", dir_.Child("policy.json").c_str(), 1);
  }

  std::string UserFile() const { return dir_.Child("prefs/Orvex"); }

  testing::TempDir dir_;
};

TEST_F(PreferenceViewTest, ReadsWhatAPreferenceReadsAndWritesNothing) {
  const struct {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    JsonFileStatus status;
    FileAction action;
    std::vector<std::string> repaired;
  } kCases[] = {
      {"missing", std::nullopt, JsonFileStatus::kMissing, FileAction::kCreate, {}},
      {"not JSON",
       std::string("{\"max_history_num\": 5,"),
       JsonFileStatus::kNotJson,
       FileAction::kReplace,
       {}},
      {"empty", std::string(""), JsonFileStatus::kNotJson, FileAction::kReplace, {}},
      // A document past the store's limit is not read, however valid its
      // JSON, and left as it is.
      {"too large",
       Padded(R"({"max_history_num":5})", kMaxPreferenceFileSize + 1),
       JsonFileStatus::kTooLarge,
       FileAction::kLeave,
       {}},
      {"at the limit",
       Padded(R"({"max_history_num":5})", kMaxPreferenceFileSize),
       JsonFileStatus::kLoaded,
       FileAction::kNone,
       {}},
      {"invalid fields",
       std::string(R"({"max_history_num":500,"hide_orvex_index_prompt":"yes","other":1})"),
       JsonFileStatus::kLoaded,
       FileAction::kNone,
       {"max_history_num", "hide_orvex_index_prompt"}},
      {"no object", std::string("[1,2]"), JsonFileStatus::kLoaded, FileAction::kNone, {}},
      {"sound",
       std::string(R"({"enable_history":true,"max_fragment_num":9})"),
       JsonFileStatus::kLoaded,
       FileAction::kNone,
       {}},
  };
  const char* const kPolicies[] = {
      nullptr,
      R"({"defaults": {"enable_history": true, "max_history_num": 20},
          "locked": ["max_history_num", "hide_searchnow_index_prompt"]})",
  };
  for (const char* policy : kPolicies) {
    if (policy != nullptr) WriteFileBytes(dir_.Child("policy.json"), policy);
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (policy != nullptr ? ", under a policy" : ""));
      unlink(UserFile().c_str());
      if (c.file) WriteFileBytes(UserFile(), *c.file);

      const PreferenceView view(1000);
      EXPECT_EQ(view.path(), UserFile());
      EXPECT_EQ(view.status(), c.status);
      EXPECT_EQ(view.action(), c.action);
      EXPECT_EQ(view.repaired_fields(), c.repaired);
      EXPECT_EQ(view.problem().empty(), c.status == JsonFileStatus::kLoaded) << view.problem();
      // The view left the directory as it was. (Its answers are those of a
      // new Preference: see the readers' table.)
      if (c.file) {
        EXPECT_EQ(ReadFileBytes(UserFile()), *c.file);
        EXPECT_EQ(ListDir(dir_.Child("prefs")), std::vector<std::string>{"Orvex"});
      } else {
        EXPECT_TRUE(ListDir(dir_.Child("prefs")).empty());
      }

      Preference prefs(1000);
      EXPECT_EQ(view.Defaults(), prefs.Defaults());
      for (const FieldSpec& field : Preference::Fields()) {
        EXPECT_EQ(view.IsLocked(field.key), prefs.IsLocked(field.key)) << field.key;
      }
    }
  }
}

TEST_F(PreferenceViewTest, AFileIsReadAsAUsersWithoutAnAccount) {
  const std::string path = dir_.Child("backup.json");
  WriteFileBytes(path, R"({"max_fragment_num":0,"unknown":true})");
  const PreferenceView view = PreferenceView::OfFile(path);
  EXPECT_EQ(view.stored(), ParseJson(R"({"max_fragment_num":0,"unknown":true})"));
  EXPECT_EQ(view.document(), ParseJson(R"({"max_fragment_num":100,"unknown":true})"));
  EXPECT_EQ(view.repaired_fields(), std::vector<std::string>{"max_fragment_num"});
  EXPECT_FALSE(Preference(1000).ValidateData(view.document()));  // the unknown key stays
  EXPECT_EQ(ReadFileBytes(path), R"({"max_fragment_num":0,"unknown":true})");

  const PreferenceView missing = PreferenceView::OfFile(dir_.Child("none.json"));
  EXPECT_EQ(missing.action(), FileAction::kCreate);
  EXPECT_EQ(missing.document(), Preference::DefaultPreference());
  std::vector<std::string> names = ListDir(dir_.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"backup.json", "prefs"}));
}

TEST_F(PreferenceViewTest, AccountErrorsAreThoseOfTheConstructor) {
  // The double knows uid 1000 alone.
  EXPECT_TRUE(testing::ThrowsError([] { PreferenceView view(4242); }, {Error::kUserNotFound}));
  Sdk().dir_errno = EACCES;
  EXPECT_TRUE(
      testing::ThrowsError([] { PreferenceView view(1000); }, {Error::kPreferenceDirFailed}));
}

}  // namespace
}  // namespace pref
}  // namespace orvex
