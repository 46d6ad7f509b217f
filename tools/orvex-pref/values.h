// Turning the text an admin types into a field's JSON value, and a field's
// schema row into the words people read. Every verdict (which keys are
// fields, which values they accept, their defaults and locks under a policy)
// is the library's own rule, called rather than restated, so that the tool
// and the store cannot disagree.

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

// "enable_history, max_history_num, ..." in table order.
std::string KnownKeys();

// The word of `candidates` nearest to `word` by edits (an insertion, a
// deletion, a substitution or a swap of two neighbours each), when it is
// near enough to be what was meant: at most a third of its length, and at
// least 2. Empty when none is.
std::string Nearest(const std::string& word, const std::vector<std::string>& candidates);

// Nearest among the schema's fields: "max_fragment_num" for "max_fragmnet_num".
std::string NearestField(const std::string& word);

// The JSON value of `text` for `field`: for a flag, one of the words
// true/false, yes/no, on/off in any case; else the text as one JSON value
// with nothing around it (1, 0, 50, 1.0, null, "50"). A value the field
// accepts comes in the form the store writes (CanonicalValue); one it does
// not is returned as it is, for the library to refuse, with `*why` saying
// why: "invalid value 'TEXT' for KEY: expected ...". Returns nullopt, with
// `*why` the same sentence, for a text that is no value at all.
std::optional<Json::Value> ParseValue(const pref::FieldSpec& field, const std::string& text,
                                      std::string* why);

// The compiled default of a field, as the store writes it: null for a flag
// without one (which reads as false).
Json::Value CompiledDefault(const pref::FieldSpec& field);

// "boolean" or "integer"; "0..200" or "true/false"; the default as text, or
// "none (reads as false)".
std::string TypeName(const pref::FieldSpec& field);
std::string RangeText(const pref::FieldSpec& field);
std::string DefaultText(const pref::FieldSpec& field);

// DefaultText of the effective default, marked "(policy)" when the policy
// gives it and "(locked)" when the field is locked: "50 (policy, locked)".
// Without a policy it is DefaultText(field).
std::string EffectiveDefaultText(const pref::FieldSpec& field, const pref::PolicyReport& policy);

// Why `value` is not acceptable for `field`, as one clause:
// "500 is not valid: expected an integer from 0 to 200".
std::string WhyInvalid(const pref::FieldSpec& field, const Json::Value& value);

}  // namespace tool
}  // namespace orvex

#endif  // ORVEX_TOOLS_ORVEX_PREF_VALUES_H_
