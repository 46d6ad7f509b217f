#include "values.h"

#include <orvex/json_file.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

namespace orvex {
namespace tool {

using pref::FieldKind;
using pref::FieldSpec;
using pref::Preference;

const FieldSpec* FindField(const std::string& key) {
  for (const FieldSpec& field : Preference::Fields()) {
    if (key == field.key) return &field;
  }
  return nullptr;
}

std::string KnownKeys() {
  std::string keys;
  for (const FieldSpec& field : Preference::Fields()) {
    if (!keys.empty()) keys += ", ";
    keys += field.key;
  }
  return keys;
}

std::string TypeName(const FieldSpec& field) {
  return field.kind == FieldKind::kFlag ? "boolean" : "integer";
}

std::string RangeText(const FieldSpec& field) {
  if (field.kind == FieldKind::kFlag) return "true/false";
  return std::to_string(field.min) + ".." + std::to_string(field.max);
}

std::string DefaultText(const FieldSpec& field) {
  if (!field.has_default) return "none (reads as false)";
  if (field.kind == FieldKind::kFlag) return field.default_value != 0 ? "true" : "false";
  return std::to_string(field.default_value);
}

Json::Value ResetValue(const FieldSpec& field) {
  if (!field.has_default) return Json::Value();
  if (field.kind == FieldKind::kFlag) return Json::Value(field.default_value != 0);
  return Json::Value(field.default_value);
}

Json::Value EffectiveDefault(const FieldSpec& field, const pref::PolicyReport& policy) {
  const Json::Value* given =
      policy.defaults.find(field.key, field.key + std::char_traits<char>::length(field.key));
  return given != nullptr ? *given : ResetValue(field);
}

bool IsLockedBy(const pref::PolicyReport& policy, const std::string& key) {
  return std::find(policy.locked.begin(), policy.locked.end(), key) != policy.locked.end();
}

Json::Value LockedValue(const FieldSpec& field, const pref::PolicyReport& policy) {
  const Json::Value value = EffectiveDefault(field, policy);
  return value.isNull() ? Json::Value(false) : value;
}

std::string EffectiveDefaultText(const FieldSpec& field, const pref::PolicyReport& policy) {
  const bool given = policy.defaults.isMember(field.key);
  const bool locked = IsLockedBy(policy, field.key);
  if (!given && !locked) return DefaultText(field);
  const std::string value = locked ? JsonToString(LockedValue(field, policy))
                                   : JsonToString(EffectiveDefault(field, policy));
  return value + (given && locked ? " (policy, locked)" : given ? " (policy)" : " (locked)");
}

namespace {

std::string Expected(const FieldSpec& field) {
  if (field.kind == FieldKind::kFlag) {
    return "expected a boolean (true/false, yes/no, on/off, 1/0)";
  }
  return "expected an integer from " + std::to_string(field.min) + " to " +
         std::to_string(field.max);
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::optional<Json::Value> ParseValue(const FieldSpec& field, const std::string& text,
                                      std::string* why) {
  *why = "invalid value '" + text + "' for " + field.key + ": " + Expected(field);
  if (field.kind == FieldKind::kFlag) {
    const std::string word = Lower(text);
    if (word == "true" || word == "yes" || word == "on" || word == "1") return Json::Value(true);
    if (word == "false" || word == "no" || word == "off" || word == "0") return Json::Value(false);
    return std::nullopt;
  }
  long long number = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(begin, end, number);
  if (error != std::errc() || stop != end || text.empty()) return std::nullopt;
  if (number < field.min || number > field.max) return std::nullopt;
  return Json::Value(static_cast<int>(number));
}

std::string WhyInvalid(const FieldSpec& field, const Json::Value& value) {
  return JsonToString(value) + " is not valid: " + Expected(field);
}

}  // namespace tool
}  // namespace orvex
