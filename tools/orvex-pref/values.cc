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

namespace {

// The optimal string alignment distance: Levenshtein's, with the swap of
// two neighbouring characters as one edit, the commonest slip of a typist.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string Nearest(const std::string& word, const std::vector<std::string>& candidates) {
  // A word far longer than any candidate is nobody's slip, and would cost
  // its length squared to measure.
  if (word.size() > 256) return "";
  const size_t most = std::max<size_t>(2, word.size() / 3);
  std::string nearest;
  size_t best = most + 1;
  for (const std::string& candidate : candidates) {
    const size_t distance = EditDistance(word, candidate);
    if (distance < best) {
      best = distance;
      nearest = candidate;
    }
  }
  return nearest;
}

std::string NearestField(const std::string& word) {
  std::vector<std::string> keys;
  for (const FieldSpec& field : Preference::Fields()) keys.emplace_back(field.key);
  return Nearest(word, keys);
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
