// The fields of a user's preference document as people and tools read them:
// one row per field, in document order (see Preference::Fields()), whose
// bounds are those that the validators of Preference::kValidFields apply.
// The functions below are the library's own rules, for callers that must
// say exactly what the store does; any thread may call them.

#ifndef ORVEX_SCHEMA_H_
#define ORVEX_SCHEMA_H_

#include <json/value.h>

#include <string>

#include "orvex/export.h"

namespace orvex {
namespace pref {

// How the values of a field are read.
enum class FieldKind {
  kFlag = 0,     // a boolean: true/false, or anything the JSON library reads as one
  kInteger = 1,  // a whole number in [min, max]
};

// One field of the preference document.
struct FieldSpec {
  const char* key;
  FieldKind kind;
  int min;              // kInteger: the smallest accepted value; kFlag: 0
  int max;              // kInteger: the largest accepted value; kFlag: 1
  bool has_default;     // false: absent from the default document (reads as false)
  int default_value;    // the default; 0 or 1 for a flag; 0 when there is none
  const char* summary;  // one line for people
};

// The row of field `key`, compared byte by byte; nullptr for a key outside
// the schema, the empty key included.
ORVEX_EXPORT const FieldSpec* FindField(const std::string& key);

// What `field` accepts, in the words of the library's own messages: "a
// boolean", or "an integer from 0 to 200".
ORVEX_EXPORT std::string ExpectedText(const FieldSpec& field);

// `value` in the form the store writes a value of `field`, and reads it as:
// true/false for a flag (0 is false, 7 is true), the integer for a limit
// (true is 1, 150.9 is 150). Two values that give the same form are the same value to
// every rule of the library, a lock's included.
// REQUIRES: Preference::IsValidValue(field.key, value).
ORVEX_EXPORT Json::Value CanonicalValue(const FieldSpec& field, const Json::Value& value);

}  // namespace pref
}  // namespace orvex

#endif  // ORVEX_SCHEMA_H_
