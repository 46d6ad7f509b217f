// The fields of a user's preference document as people and tools read them:
// one row per field, in document order (see Preference::Fields()). The
// validators of Preference::kValidFields take their bounds from the same
// rows, so the table can never disagree with what the library accepts.

#ifndef ORVEX_SCHEMA_H_
#define ORVEX_SCHEMA_H_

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

}  // namespace pref
}  // namespace orvex

#endif  // ORVEX_SCHEMA_H_
