// Turning the text an admin types into a field's JSON value, and a field's
// schema row into the words people read. Everything comes from the library's
// field table, so the tool, its help and the validators agree.

#ifndef ORVEX_TOOLS_ORVEX_PREF_VALUES_H_
#define ORVEX_TOOLS_ORVEX_PREF_VALUES_H_

#include <json/value.h>
#include <orvex/policy.h>
#include <orvex/preference.h>

#include <optional>
#include <string>
#include <vector>

namespace orvex {
namespace tool {

// The schema row of `key`, or null when the key is not a field.
const pref::FieldSpec* FindField(const std::string& key);

// "enable_history, max_history_num, ..." in table order.
std::string KnownKeys();

// The word of `candidates` nearest to `word` by edits (an insertion, a
// deletion, a substitution or a swap of two neighbours each), when it is
// near enough to be what was meant: at most a third of its length, and at
// least 2. Empty when none is.
std::string Nearest(const std::string& word, const std::vector<std::string>& candidates);

// Nearest among the schema's fields: "max_fragment_num" for "max_fragmnet_num".
std::string NearestField(const std::string& word);

// The JSON value of `text` for `field`: a boolean (true/false, yes/no, on/off,
// 1/0, in any case) for a flag; a decimal integer within the field's range,
// without overflow or trailing text, for an integer. Returns nullopt and sets
// `*why` to a sentence naming the field, its type and its range otherwise.
std::optional<Json::Value> ParseValue(const pref::FieldSpec& field, const std::string& text,
                                      std::string* why);

// What a field's value is after a reset: its default, or null for a flag
// without one (which reads as false).
Json::Value ResetValue(const pref::FieldSpec& field);

// "boolean" or "integer"; "0..200" or "true/false"; the default as text, or
// "none (reads as false)".
std::string TypeName(const pref::FieldSpec& field);
std::string RangeText(const pref::FieldSpec& field);
std::string DefaultText(const pref::FieldSpec& field);

// The default of a field under `policy`, what a reset gives it: the policy's
// own where it gives one, else ResetValue(field).
Json::Value EffectiveDefault(const pref::FieldSpec& field, const pref::PolicyReport& policy);

// Whether `policy` locks the field `key`.
bool IsLockedBy(const pref::PolicyReport& policy, const std::string& key);

// What a locked field reads as: its effective default, or false without one.
Json::Value LockedValue(const pref::FieldSpec& field, const pref::PolicyReport& policy);

// DefaultText of the effective default, marked "(policy)" when the policy
// gives it and "(locked)" when the field is locked: "50 (policy, locked)".
// Without a policy it is DefaultText(field).
std::string EffectiveDefaultText(const pref::FieldSpec& field, const pref::PolicyReport& policy);

// Why `value` is not acceptable for `field`, as one clause.
std::string WhyInvalid(const pref::FieldSpec& field, const Json::Value& value);

}  // namespace tool
}  // namespace orvex

#endif  // ORVEX_TOOLS_ORVEX_PREF_VALUES_H_
