// The preference schema: validators per field, whole-document validation, the
// default document, and the field table against kValidFields.

#include <gtest/gtest.h>
#include <json/value.h>

#include <string>

#include "orvex/preference.h"
#include "support/fake_qelosdk.h"
#include "support/test_env.h"

namespace orvex {
namespace pref {
namespace {

using testing::ParseJson;

// IsValidField and ValidateData read only their arguments; one store, opened
// in a scratch directory through the SDK double, serves every case.
class SchemaTest : public ::testing::Test {
 protected:
  // The reset runs first so that the scratch directory set after it is in place when the
  // Preference is constructed.
  void SetUp() override {
    testing::ResetSdk();
    testing::Sdk().directory = dir_.path();
    prefs_ = std::make_unique<Preference>(testing::Sdk().uid);
  }

  // Wraps the value in an object whose one member is the field, so a refusal comes from the key or
  // its value, not from a missing member.
  bool Valid(const std::string& field, const Json::Value& value) const {
    Json::Value data;
    data[field] = value;
    return prefs_->IsValidField(data, field);
  }

  // Declared before prefs_ and so destroyed after it: the directory object outlives the store.
  testing::TempDir dir_;
  std::unique_ptr<Preference> prefs_;
};

TEST_F(SchemaTest, RangeValidators) {
  struct Case {
    int value;
    bool history, snippet;
  };
  // Values on both sides of each bound: history takes 0 to 200 and snippet 1 to 250, so 0 passes
  // only the first and 201 only the second.
  const Case cases[] = {{-1, false, false}, {0, true, false},   {1, true, true},
                        {200, true, true},  {201, false, true}, {250, false, true},
                        {251, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Preference::Validator::MaxHistoryNum<int>(Json::Value(c.value)), c.history);
    EXPECT_EQ(Preference::Validator::MaxSnippetNum<int>(Json::Value(c.value)), c.snippet);
  }
}

// Each value, as JSON text, against every field of the schema.
TEST_F(SchemaTest, FieldValidators) {
  struct Case {
    const char* value;
    bool flag, history, fragments;
  };
  // Strings, arrays and objects fail for every field. The integer fields drop a fraction before
  // the range check: for history 200.5 passes as 200, while 201.0 fails. true counts as 1, false
  // and null as 0, which is below the fragment minimum of 1. 4294967296 is 2^32: wrapped to a
  // 32-bit 0 it would pass as a history value, so the row pins its refusal.
  const Case cases[] = {
      {"true", true, true, true},        {"false", true, true, false},
      {"null", true, true, false},       {"0", true, true, false},
      {"1", true, true, true},           {"7", true, true, true},
      {"2.5", true, true, true},         {"100", true, true, true},
      {"150.9", true, true, true},       {"200", true, true, true},
      {"200.5", true, true, true},       {"201", true, false, true},
      {"201.0", true, false, true},      {"250", true, false, true},
      {"251", true, false, false},       {"-1", true, false, false},
      {"\"true\"", false, false, false}, {"\"100\"", false, false, false},
      {"[]", false, false, false},       {"{}", false, false, false},
      {"[true]", false, false, false},   {"4294967296", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Json::Value value = ParseJson(c.value);
    EXPECT_EQ(Valid("enable_history", value), c.flag);
    EXPECT_EQ(Valid("hide_orvex_index_prompt", value), c.flag);
    EXPECT_EQ(Valid("hide_searchnow_index_prompt", value), c.flag);
    EXPECT_EQ(Valid("max_history_num", value), c.history);
    EXPECT_EQ(Valid("max_fragment_num", value), c.fragments);
    // Valid stores a member under each of these names, so the refusal is for the name itself:
    // matching is case-sensitive, and the empty key is refused though kValidFields lists it.
    EXPECT_FALSE(Valid("", value));
    EXPECT_FALSE(Valid("ENABLE_HISTORY", value));
    EXPECT_FALSE(Valid("unknown", value));
  }
}

TEST_F(SchemaTest, IsValidFieldNeedsTheMember) {
  const Json::Value data = ParseJson(R"({"max_history_num":5,"":1})");
  // Through a pointer to const, these calls compile only while IsValidField is a const member.
  const Preference* any = prefs_.get();
  EXPECT_FALSE(any->IsValidField(data, "enable_history"));
  EXPECT_FALSE(any->IsValidField(data, ""));
  EXPECT_TRUE(any->IsValidField(data, "max_history_num"));
  // A value that is not an object has no named members.
  EXPECT_FALSE(any->IsValidField(ParseJson("[true]"), "enable_history"));
  EXPECT_FALSE(any->IsValidField(ParseJson("5"), "enable_history"));
}

TEST_F(SchemaTest, ValidateData) {
  struct Case {
    const char* document;
    bool valid;
  };
  // No field is required, so {} passes, and null and scalars pass as they have no members to
  // check. One unknown or empty key refuses the document even beside a sound field.
  const Case cases[] = {
      {"{}", true},
      {"null", true},
      {"5", true},
      {"\"text\"", true},
      {R"({"enable_history":false,"max_history_num":100,"max_fragment_num":100})", true},
      {R"({"enable_history":true,"max_history_num":0,"hide_orvex_index_prompt":false,
          "hide_searchnow_index_prompt":true,"max_fragment_num":250})",
       true},
      {R"({"enable_history":true,"other":1})", false},
      {R"({"enable_history":true,"":1})", false},
      {R"({"max_fragment_num":0})", false},
      {R"({"max_history_num":"50"})", false},
      {"[1]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const Json::Value data = ParseJson(c.document);
    EXPECT_EQ(prefs_->ValidateData(data), c.valid);
  }
}

TEST_F(SchemaTest, DefaultDocument) {
  const Json::Value defaults = Preference::DefaultPreference();
  EXPECT_EQ(defaults,
            ParseJson(R"({"enable_history":false,"max_history_num":100,"max_fragment_num":100})"));
  EXPECT_EQ(defaults["max_history_num"].type(), Json::intValue);
  EXPECT_EQ(defaults["max_fragment_num"].type(), Json::intValue);
  // defaults is const, so the lookups above cannot have added a member; operator[] on a non-const
  // Json::Value inserts a missing key.
  EXPECT_EQ(defaults.size(), 3u);

  struct Case {
    const char* key;
    int value;
  };
  // The default by key is read as an int, so the false of enable_history gives 0. Fields without a
  // default and keys outside the schema give 0 too, instead of throwing.
  const Case cases[] = {{"max_history_num", 100},
                        {"max_fragment_num", 100},
                        {"enable_history", 0},
                        {"hide_orvex_index_prompt", 0},
                        {"hide_searchnow_index_prompt", 0},
                        {"not_a_field", 0},
                        {"", 0}};
  for (const Case& c : cases)
    EXPECT_EQ(Preference::DefaultPreference<int>(c.key), c.value) << c.key;
}

TEST_F(SchemaTest, ValidFieldsMap) {
  // The five fields of the schema and the empty key, whose entry holds nothing.
  ASSERT_EQ(Preference::kValidFields.size(), 6u);
  const auto empty = Preference::kValidFields.find("");
  ASSERT_NE(empty, Preference::kValidFields.end());
  EXPECT_TRUE(empty->second.empty());
  EXPECT_EQ(Preference::kValidFields.at("enable_history").size(), 1u);
  EXPECT_EQ(Preference::kValidFields.at("max_history_num").size(), 2u);
  EXPECT_EQ(Preference::kValidFields.at("max_fragment_num").size(), 2u);
}

// The field table that the tool shows is the schema: every bound is accepted
// and every bound moved by one is refused, through kValidFields itself.
TEST_F(SchemaTest, FieldTableAgreesWithValidators) {
  ASSERT_EQ(Preference::Fields().size(), 5u);
  const Json::Value defaults = Preference::DefaultPreference();
  for (const FieldSpec& field : Preference::Fields()) {
    SCOPED_TRACE(field.key);
    ASSERT_EQ(Preference::kValidFields.count(field.key), 1u);
    auto accepts = [&](const Json::Value& value) { return Valid(field.key, value); };
    if (field.kind == FieldKind::kInteger) {
      // For max_history_num this accepts 0 and 200 and refuses -1 and 201; a table bound that
      // drifts from its validator fails one of the four.
      EXPECT_TRUE(accepts(field.min));
      EXPECT_TRUE(accepts(field.max));
      EXPECT_FALSE(accepts(field.min - 1));
      EXPECT_FALSE(accepts(field.max + 1));
    } else {
      EXPECT_TRUE(accepts(true));
      EXPECT_TRUE(accepts(false));
      EXPECT_FALSE(accepts("true"));
    }
    // The two index prompt fields are absent from the default document, yet their default_value
    // must still match the 0 given by key.
    EXPECT_EQ(defaults.isMember(field.key), field.has_default);
    EXPECT_EQ(Preference::DefaultPreference<int>(field.key), field.default_value);
    EXPECT_NE(std::string(field.summary), "");
  }
}

}  // namespace
}  // namespace pref
}  // namespace orvex
