// Small generic operations on jsoncpp values, shared by the package: type
// predicates and conversions, typed extraction of object members, a recursive
// merge of objects, and conversions between string vectors and JSON arrays.
//
// None of them keeps state; any thread may call them on values that no other
// thread modifies meanwhile. Only GetJsonValue reports failures as an Error
// (code 120, never logged); the rest answer through their results, and
// failures of the JSON library itself reach the caller as it raised them.

#ifndef ORVEX_JSON_HELPERS_H_
#define ORVEX_JSON_HELPERS_H_

#include <json/value.h>

#include <string>
#include <vector>

#include "orvex/error.h"
#include "orvex/export.h"
#include "orvex/json_file.h"

namespace orvex {

// isJsonType<T>(value): whether `value` may be read as T. Provided for
// std::string, bool, int, unsigned int, long long and double.
//
// All but long long follow the JSON library's convertibility rule: null and
// booleans pass all five; numbers pass double, bool and std::string, and int
// or unsigned int when in range (a fractional part counts, a negative never
// passes unsigned int); strings pass only std::string; arrays and objects
// none. long long is a kind test: only values stored as integers pass, of any
// magnitude, so 5.0 and null fail it.
template <typename T>
bool isJsonType(const Json::Value& value);

// asJsonType<T>(value): `value` converted by the JSON library. It checks
// nothing: test with isJsonType<T> first. Null gives "", false, 0 or 0.0;
// reals are truncated toward zero; booleans give 0 or 1. A value the JSON
// library cannot convert makes it throw Json::LogicError: for long long, that
// is also an unsigned value above the largest long long, which the kind test
// lets through.
template <typename T>
T asJsonType(const Json::Value& value);

template <>
ORVEX_EXPORT bool isJsonType<std::string>(const Json::Value& value);
template <>
ORVEX_EXPORT bool isJsonType<bool>(const Json::Value& value);
template <>
ORVEX_EXPORT bool isJsonType<int>(const Json::Value& value);
template <>
ORVEX_EXPORT bool isJsonType<unsigned int>(const Json::Value& value);
template <>
ORVEX_EXPORT bool isJsonType<long long>(const Json::Value& value);
template <>
ORVEX_EXPORT bool isJsonType<double>(const Json::Value& value);

template <>
ORVEX_EXPORT std::string asJsonType<std::string>(const Json::Value& value);
template <>
ORVEX_EXPORT bool asJsonType<bool>(const Json::Value& value);
template <>
ORVEX_EXPORT int asJsonType<int>(const Json::Value& value);
template <>
ORVEX_EXPORT unsigned int asJsonType<unsigned int>(const Json::Value& value);
template <>
ORVEX_EXPORT long long asJsonType<long long>(const Json::Value& value);
template <>
ORVEX_EXPORT double asJsonType<double>(const Json::Value& value);

// ", data=" followed by the text of `value`: the tail of every code-120 reason.
inline std::string AppendData(const Json::Value& value) { return ", data=" + JsonToString(value); }

namespace json_internal {

// The member `key` of the object `obj`; nullptr when it is absent and not
// required. The checks and reasons that every GetJsonValue shares.
inline const Json::Value* FindMember(const Json::Value& obj, const std::string& key,
                                     bool required) {
  if (!obj.isObject()) throw Error(Error::kJsonError, "Not an object" + AppendData(obj));
  const Json::Value* member = obj.find(key.data(), key.data() + key.size());
  if (member == nullptr && required) {
    throw Error(Error::kJsonError, "Missing property: " + key + AppendData(obj));
  }
  return member;
}

}  // namespace json_internal

// Reads member `key` of the object `obj` into `out`, which is written only
// when everything succeeded. T is one of the six types of isJsonType, or
// Json::Value, which takes a copy of any member value.
//
// Throws Error 120 when `obj` is not an object ("Not an object"), whatever
// `required` says. When the member is absent ("Missing property: " and the
// key) or fails isJsonType<T> ("Not a string", for every T), throws if
// `required` is true and otherwise returns with `out` unchanged. Each reason
// ends with AppendData(obj). For T = long long, an unsigned member above the
// largest long long passes the kind test and its conversion then throws the
// JSON library's Json::LogicError.
template <typename T>
void GetJsonValue(T& out, const Json::Value& obj, const std::string& key, bool required) {
  const Json::Value* member = json_internal::FindMember(obj, key, required);
  if (member == nullptr) return;
  if (!isJsonType<T>(*member)) {
    if (!required) return;
    throw Error(Error::kJsonError, "Not a string" + AppendData(obj));
  }
  out = asJsonType<T>(*member);
}

template <>
inline void GetJsonValue<Json::Value>(Json::Value& out, const Json::Value& obj,
                                      const std::string& key, bool required) {
  const Json::Value* member = json_internal::FindMember(obj, key, required);
  if (member != nullptr) out = *member;
}

// Applies the object `changes` to `target` in place, member by member: a null
// removes the member, an object is applied to the member recursively (an
// absent member is added as null first), and any other value replaces the
// member whole (arrays are not merged). A `changes` without members changes
// nothing. Not transactional: on a failure, members already visited stay
// changed.
//
// Throws Json::LogicError, the JSON library's own exception, when a change
// must be applied inside a value that is neither an object nor null (a scalar
// or array target, or such a member receiving a nested object), and when
// `changes` is an array, whose positions are no member names.
ORVEX_EXPORT void JsonApplyChanges(Json::Value& target, const Json::Value& changes);

// A JSON array holding a copy of each string, in order; [] for no strings.
template <typename T>
Json::Value Vec2JsonArr(const std::vector<T>& values);
template <>
ORVEX_EXPORT Json::Value Vec2JsonArr<std::string>(const std::vector<std::string>& values);

// The elements of an array (or the member values of an object) that pass
// isJsonType<std::string>, converted, in order; others are skipped without a
// report. Null gives "", numbers and booleans their text; any other kind of
// value has no elements and gives an empty vector.
template <typename T>
std::vector<T> JsonArr2Vec(const Json::Value& values);
template <>
ORVEX_EXPORT std::vector<std::string> JsonArr2Vec<std::string>(const Json::Value& values);

}  // namespace orvex

#endif  // ORVEX_JSON_HELPERS_H_
