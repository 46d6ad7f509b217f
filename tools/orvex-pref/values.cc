#include "values.h"

#include <orvex/json_file.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace orvex {
namespace tool {

using pref::FieldKind;
using pref::FieldSpec;
using pref::Preference;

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

Json::Value CompiledDefault(const FieldSpec& field) {
  // A report of no policy file: the compiled defaults, as the store has them.
  return pref::PolicyDefault(pref::PolicyReport(), field.key);
}

std::string DefaultText(const FieldSpec& field) {
  const Json::Value value = CompiledDefault(field);
  return value.isNull() ? "none (reads as false)" : JsonToString(value);
}

std::string EffectiveDefaultText(const FieldSpec& field, const pref::PolicyReport& policy) {
  const bool given = policy.defaults.isMember(field.key);
  const bool locked = pref::PolicyLocks(policy, field.key);
  if (!given && !locked) return DefaultText(field);
  const std::string value = locked ? JsonToString(pref::LockedValue(policy, field.key))
                                   : JsonToString(pref::PolicyDefault(policy, field.key));
  return value + (given && locked ? " (policy, locked)" : given ? " (policy)" : " (locked)");
}

namespace {

// What `set` takes for a field: the library's words, and for a flag the
// words of the command line too.
std::string ExpectedOnTheCommandLine(const FieldSpec& field) {
  const std::string expected = "expected " + pref::ExpectedText(field);
  if (field.kind != FieldKind::kFlag) return expected;
  return expected + " (true/false, yes/no, on/off, 1/0)";
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<Json::Value> ParseValue(const FieldSpec& field, const std::string& text,
                                      std::string* why) {
  *why = "invalid value '" + text + "' for " + field.key + ": " + ExpectedOnTheCommandLine(field);
  Json::Value value;
  const std::string word = Lower(text);
  if (field.kind == FieldKind::kFlag && (word == "true" || word == "yes" || word == "on")) {
    value = true;
  } else if (field.kind == FieldKind::kFlag && (word == "false" || word == "no" || word == "off")) {
    value = false;
  } else if (text.empty() || IsSpace(text.front()) || IsSpace(text.back()) ||
             ParseJsonText(text, &value) != JsonFileStatus::kLoaded) {
    return std::nullopt;
  }
  // Whether the field takes it is the library's to say; what it takes is
  // stored as the store writes it, so that 1.0 is stored as 1.
  if (!Preference::IsValidValue(field.key, value)) return value;
  return pref::CanonicalValue(field, value);
}

std::string WhyInvalid(const FieldSpec& field, const Json::Value& value) {
  return JsonToString(value) + " is not valid: expected " + pref::ExpectedText(field);
}

}  // namespace tool
}  // namespace orvex
