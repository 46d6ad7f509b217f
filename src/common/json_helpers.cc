#include "orvex/json_helpers.h"

#include <json/value.h>

namespace orvex {

template <>
bool isJsonType<std::string>(const Json::Value& value) {
  return value.isConvertibleTo(Json::stringValue);
}
template <>
bool isJsonType<bool>(const Json::Value& value) {
  return value.isConvertibleTo(Json::booleanValue);
}
template <>
bool isJsonType<int>(const Json::Value& value) {
  return value.isConvertibleTo(Json::intValue);
}
template <>
bool isJsonType<unsigned int>(const Json::Value& value) {
  return value.isConvertibleTo(Json::uintValue);
}
template <>
bool isJsonType<long long>(const Json::Value& value) {
  // A kind test, not convertibility: only values stored as integers.
  return value.type() == Json::intValue || value.type() == Json::uintValue;
}
template <>
bool isJsonType<double>(const Json::Value& value) {
  return value.isConvertibleTo(Json::realValue);
}

template <>
std::string asJsonType<std::string>(const Json::Value& value) {
  return value.asString();
}
template <>
bool asJsonType<bool>(const Json::Value& value) {
  return value.asBool();
}
template <>
int asJsonType<int>(const Json::Value& value) {
  return value.asInt();
}
template <>
unsigned int asJsonType<unsigned int>(const Json::Value& value) {
  return value.asUInt();
}
template <>
long long asJsonType<long long>(const Json::Value& value) {
  return value.asInt64();
}
template <>
double asJsonType<double>(const Json::Value& value) {
  return value.asDouble();
}

void JsonApplyChanges(Json::Value& target, const Json::Value& changes) {
  // An array's members are keyed by position; applied by name they would turn
  // into members "0", "1", ... of the target, which nobody means.
  if (changes.isArray()) {
    throw Json::LogicError("JsonApplyChanges: the changes are an array, not an object");
  }
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    const std::string key = it.name();
    const Json::Value& change = *it;
    if (change.isNull()) {
      // The form of removeMember that takes the key's length, so that a key
      // holding a NUL removes that member and not the one named by its first
      // part. Like the plain form, it refuses a target that is neither an
      // object nor null, and leaves a null target alone.
      if (!target.isNull() && !target.isObject()) {
        throw Json::LogicError("in Json::Value::removeMember(): requires objectValue");
      }
      target.removeMember(key, nullptr);
    } else if (change.isObject()) {
      JsonApplyChanges(target[key], change);
    } else {
      target[key] = change;
    }
  }
}

template <>
Json::Value Vec2JsonArr<std::string>(const std::vector<std::string>& values) {
  Json::Value array(Json::arrayValue);
  for (const std::string& value : values) array.append(Json::Value(value));
  return array;
}

template <>
std::vector<std::string> JsonArr2Vec<std::string>(const Json::Value& values) {
  std::vector<std::string> strings;
  for (const Json::Value& value : values) {
    if (isJsonType<std::string>(value)) strings.push_back(asJsonType<std::string>(value));
  }
  return strings;
}

}  // namespace orvex
