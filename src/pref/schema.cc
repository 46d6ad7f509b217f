// The schema's rows and validators, and the members of Preference that
// apply them: they belong to the class for its callers, and to this module
// for the library, so that the store and the policy share one copy of every
// rule without including each other. The validators take their bounds from
// the constants the rows are made of, so that the table people read cannot
// disagree with what the store accepts.

#include "pref/schema.h"

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "orvex/json_helpers.h"
#include "orvex/preference.h"

namespace orvex {
namespace pref {
namespace {

const std::string kEnableHistory = "enable_history";
const std::string kMaxHistoryNum = "max_history_num";
const std::string kHideOrvexIndexPrompt = "hide_orvex_index_prompt";
const std::string kHideSearchnowIndexPrompt = "hide_searchnow_index_prompt";
const std::string kMaxFragmentNum = "max_fragment_num";

// The bounds and defaults of the two limits, shared by the validators and by
// the field table.
constexpr int kMaxHistoryNumLow = 0;
constexpr int kMaxHistoryNumHigh = 200;
constexpr int kMaxFragmentNumLow = 1;
constexpr int kMaxFragmentNumHigh = 250;
constexpr int kLimitDefault = 100;

bool Passes(const std::vector<Preference::FieldValidator>& validators, const Json::Value& value) {
  for (const Preference::FieldValidator& accepts : validators) {
    if (!accepts(value)) return false;
  }
  return true;
}

// The validator list of each field, by its position in the table: a look-up
// on every check would cost a walk of the map.
const std::vector<Preference::FieldValidator>& ValidatorsAt(std::size_t index) {
  static const std::array<const std::vector<Preference::FieldValidator>*, internal::kFieldCount>
      lists = [] {
        std::array<const std::vector<Preference::FieldValidator>*, internal::kFieldCount> table{};
        for (std::size_t i = 0; i < table.size(); ++i) {
          table[i] = &Preference::kValidFields.at(internal::SchemaFields()[i].key);
        }
        return table;
      }();
  return *lists[index];
}

}  // namespace

template <typename T>
bool Preference::Validator::MaxHistoryNum(const Json::Value& value) {
  const T n = asJsonType<T>(value);
  return kMaxHistoryNumLow <= n && n <= kMaxHistoryNumHigh;
}

template <typename T>
bool Preference::Validator::MaxSnippetNum(const Json::Value& value) {
  const T n = asJsonType<T>(value);
  return kMaxFragmentNumLow <= n && n <= kMaxFragmentNumHigh;
}

template bool Preference::Validator::MaxHistoryNum<int>(const Json::Value& value);
template bool Preference::Validator::MaxSnippetNum<int>(const Json::Value& value);

const std::map<std::string, std::vector<Preference::FieldValidator>> Preference::kValidFields = {
    {kEnableHistory, {isJsonType<bool>}},
    {kMaxHistoryNum, {isJsonType<int>, Validator::MaxHistoryNum<int>}},
    {kHideOrvexIndexPrompt, {isJsonType<bool>}},
    {kHideSearchnowIndexPrompt, {isJsonType<bool>}},
    {kMaxFragmentNum, {isJsonType<int>, Validator::MaxSnippetNum<int>}},
    {"", {}},
};

namespace internal {

const std::vector<FieldSpec>& SchemaFields() {
  static const std::vector<FieldSpec> fields = {
      {kEnableHistory.c_str(), FieldKind::kFlag, 0, 1, true, 0, "record the search history"},
      {kMaxHistoryNum.c_str(), FieldKind::kInteger, kMaxHistoryNumLow, kMaxHistoryNumHigh, true,
       kLimitDefault, "how many searches the history keeps"},
      {kHideOrvexIndexPrompt.c_str(), FieldKind::kFlag, 0, 1, false, 0,
       "do not offer to index folders for Orvex search"},
      {kHideSearchnowIndexPrompt.c_str(), FieldKind::kFlag, 0, 1, false, 0,
       "do not offer to index folders for Search Now"},
      {kMaxFragmentNum.c_str(), FieldKind::kInteger, kMaxFragmentNumLow, kMaxFragmentNumHigh, true,
       kLimitDefault, "how many matching text fragments a result shows"},
  };
  return fields;
}

int FieldIndex(std::string_view key) {
  // The keys with their lengths: most keys are told apart without comparing
  // bytes, and a read is on the hot path of every search.
  static const std::array<std::string_view, kFieldCount> keys = [] {
    std::array<std::string_view, kFieldCount> table;
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = SchemaFields()[i].key;
    return table;
  }();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  return -1;
}

const FieldSpec* FindField(std::string_view key) {
  const int index = FieldIndex(key);
  return index < 0 ? nullptr : &SchemaFields()[static_cast<std::size_t>(index)];
}

bool Accepts(std::size_t index, const Json::Value& value) {
  return Passes(ValidatorsAt(index), value);
}

bool AcceptsValue(std::string_view key, const Json::Value& value) {
  const int index = FieldIndex(key);
  return index >= 0 && Accepts(static_cast<std::size_t>(index), value);
}

std::string Expected(const FieldSpec& field) {
  if (field.kind == FieldKind::kFlag) return "a boolean";
  return "an integer from " + std::to_string(field.min) + " to " + std::to_string(field.max);
}

Json::Value TypedValue(const FieldSpec& field, int number) {
  return field.kind == FieldKind::kFlag ? Json::Value(number != 0) : Json::Value(number);
}

Json::Value Canonical(const FieldSpec& field, const Json::Value& value) {
  if (field.kind == FieldKind::kFlag) return Json::Value(asJsonType<bool>(value));
  return Json::Value(asJsonType<int>(value));
}

int CompiledDefault(std::string_view key) {
  const FieldSpec* field = FindField(key);
  return field == nullptr ? 0 : field->default_value;
}

}  // namespace internal

const FieldSpec* FindField(const std::string& key) { return internal::FindField(key); }

std::string ExpectedText(const FieldSpec& field) { return internal::Expected(field); }

Json::Value CanonicalValue(const FieldSpec& field, const Json::Value& value) {
  return internal::Canonical(field, value);
}

const std::vector<FieldSpec>& Preference::Fields() { return internal::SchemaFields(); }

Json::Value Preference::DefaultPreference() {
  Json::Value defaults;
  for (const FieldSpec& field : Fields()) {
    if (field.has_default) defaults[field.key] = internal::TypedValue(field, field.default_value);
  }
  return defaults;
}

template <typename T>
T Preference::DefaultPreference(const std::string& key) {
  Json::Value defaults = DefaultPreference();
  return asJsonType<T>(defaults[key]);
}

template int Preference::DefaultPreference<int>(const std::string& key);

bool Preference::IsValidField(const Json::Value& data, const std::string& field) const {
  if (field.empty()) return false;
  const auto entry = kValidFields.find(field);
  if (entry == kValidFields.end()) return false;
  // Only an object has named members; the JSON library's member test would
  // throw for an array or a scalar.
  const Json::Value* member =
      data.isObject() ? data.find(field.data(), field.data() + field.size()) : nullptr;
  return member != nullptr && Passes(entry->second, *member);
}

bool Preference::ValidateData(const Json::Value& data) const {
  // IsValidField of every member, with each member taken from the walk rather
  // than looked up again by its key. Positions of an array are no keys of the
  // schema.
  if (!data.isObject()) return !data.isArray() || data.empty();
  for (auto it = data.begin(); it != data.end(); ++it) {
    const char* end = nullptr;
    const char* key = it.memberName(&end);
    if (key == end) return false;  // the empty key is never a valid field
    const auto entry = kValidFields.find(std::string(key, end));
    if (entry == kValidFields.end() || !Passes(entry->second, *it)) return false;
  }
  return true;
}

bool Preference::IsValidValue(const std::string& key, const Json::Value& value) {
  return internal::AcceptsValue(key, value);
}

}  // namespace pref
}  // namespace orvex
