// The read that never writes, on real files: for every kind of file a user
// can leave, a view leaves the directory exactly as it was, says what a
// Preference would do to it, and gives the answers that a Preference
// constructed on the same file gives, under the policy too.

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

// What a reader sees of one user's preferences: every field's Get, and
// GetAllData, each as its value or the code of what it threw.
struct Answers {
  std::vector<std::string> gets;
  std::string all;

  bool operator==(const Answers& other) const { return gets == other.gets && all == other.all; }
};

template <typename Reader>
Answers AnswersOf(Reader& reader) {
  Answers answers;
  for (const FieldSpec& field : Preference::Fields()) {
    try {
      answers.gets.push_back(field.kind == FieldKind::kFlag
                                 ? std::to_string(reader.template Get<bool>(field.key))
                                 : std::to_string(reader.template Get<int>(field.key)));
    } catch (const Error& e) {
      answers.gets.push_back("Error " + std::to_string(e.code()));
    }
  }
  try {
    answers.all = JsonToString(reader.GetAllData());
  } catch (const Json::LogicError&) {
    answers.all = "Json::LogicError";
  }
  return answers;
}

void PrintTo(const Answers& answers, std::ostream* out) {
  for (const std::string& get : answers.gets) *out << get << " ";
  *out << answers.all;
}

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
      const Answers seen = AnswersOf(view);
      // The view left the directory as it was.
      if (c.file) {
        EXPECT_EQ(ReadFileBytes(UserFile()), *c.file);
        EXPECT_EQ(ListDir(dir_.Child("prefs")), std::vector<std::string>{"Orvex"});
      } else {
        EXPECT_TRUE(ListDir(dir_.Child("prefs")).empty());
      }

      Preference prefs(1000);
      EXPECT_EQ(seen, AnswersOf(prefs));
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
  try {
    PreferenceView view(4242);  // the double knows uid 1000 alone
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Error::kUserNotFound);
  }
  Sdk().dir_errno = EACCES;
  try {
    PreferenceView view(1000);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Error::kPreferenceDirFailed);
  }
}

}  // namespace
}  // namespace pref
}  // namespace orvex
