// The schema of the preference document, inside the library: the field
// table, the validators that run on a value, and what a field accepts, said
// for people. The store and the policy both build on it; it knows neither.
// Everything here is built at load time or on first use and only read
// afterwards: any thread may call it.

#ifndef ORVEX_PREF_SCHEMA_H_
#define ORVEX_PREF_SCHEMA_H_

#include <json/value.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "orvex/schema.h"

namespace orvex {
namespace pref {
namespace internal {

// How many fields the document has. Code that keeps a bit per field checks
// its width against this.
inline constexpr std::size_t kFieldCount = 5;

// The fields in document order: enable_history, max_history_num,
// hide_orvex_index_prompt, hide_searchnow_index_prompt, max_fragment_num.
const std::vector<FieldSpec>& SchemaFields();

// The position of field `key` in SchemaFields(), or -1 for a key outside it
// (the empty key included).
int FieldIndex(std::string_view key);

// The row of field `key`, or nullptr.
const FieldSpec* FindField(std::string_view key);

// Whether `value` passes every validator of the field at `index`, in order.
bool Accepts(std::size_t index, const Json::Value& value);

// Whether `key` is a field of the schema and `value` passes its validators.
bool AcceptsValue(std::string_view key, const Json::Value& value);

// What a field accepts, for a person: "a boolean", or "an integer from 0 to
// 200".
std::string Expected(const FieldSpec& field);

// A field's value of `number` in the form the store writes it: true/false
// for a flag, the integer for a limit.
Json::Value TypedValue(const FieldSpec& field, int number);

// A value that the field accepts, in the form the store writes it.
Json::Value Canonical(const FieldSpec& field, const Json::Value& value);

// The compiled default of field `key`: 0 for a field without one and for a
// key outside the schema.
int CompiledDefault(std::string_view key);

}  // namespace internal
}  // namespace pref
}  // namespace orvex

#endif  // ORVEX_PREF_SCHEMA_H_
