// Two arbitrary JSON documents, split at the first NUL byte, through the
// exported helpers: JsonApplyChanges of the second onto the first,
// ValidateData, GetJsonValue of every type for every key the changes name,
// JsonArr2Vec of every member, and the schema's IsValidField and
// ValidateData. Besides crashes and sanitizer reports it
// traps on a broken promise: a merge that returned has applied each change
// (a null removed the member, an object merged into it, anything else
// replaced it), and GetJsonValue only ever throws Error 120.

#include <json/reader.h>
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "fuzz_env.h"
#include "orvex/error.h"
#include "orvex/json_file.h"
#include "orvex/json_helpers.h"
#include "orvex/preference.h"

namespace {

using orvex::Error;

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

bool Parse(const char* begin, const char* end, Json::Value* value) {
  static const std::unique_ptr<Json::CharReader> reader([] {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder.settings_["strictRoot"] = false;
    builder.settings_["stackLimit"] = orvex::kMaxJsonDepth;
    return builder.newCharReader();
  }());
  try {
    return reader->parse(begin, end, value, nullptr);
  } catch (const Json::Exception&) {
    return false;  // past the nesting limit
  }
}

// Whether `target` shows every change of the object `changes`.
bool Applied(const Json::Value& target, const Json::Value& changes) {
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    const std::string key = it.name();
    const Json::Value* member = target.find(key.data(), key.data() + key.size());
    if (it->isNull()) {
      if (member != nullptr) return false;
    } else if (it->isObject()) {
      // Merged into the member, which the merge added as null when absent (and
      // which stays null when the change only removes).
      if (member == nullptr || !Applied(*member, *it)) return false;
    } else if (member == nullptr || *member != *it) {
      return false;
    }
  }
  return true;
}

template <typename T>
void Extract(const Json::Value& obj, const std::string& key) {
  for (const bool required : {false, true}) {
    T out{};
    try {
      orvex::GetJsonValue<T>(out, obj, key, required);
    } catch (const Error& e) {
      Require(e.code() == Error::kJsonError);
    } catch (const Json::LogicError&) {
      // The one conversion the type test lets fail: an unsigned value past
      // the largest long long.
      Require(std::is_same<T, long long>::value && obj[key].isUInt64() && !obj[key].isInt64());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const char* split = static_cast<const char*>(std::memchr(text, '\0', size));
  if (split == nullptr) return 0;
  Json::Value target, changes;
  if (!Parse(text, split, &target) || !Parse(split + 1, text + size, &changes)) return 0;

  Json::Value merged = target;
  try {
    orvex::JsonApplyChanges(merged, changes);
    if (changes.isObject()) Require(Applied(merged, changes));
  } catch (const Json::LogicError&) {
    // a change inside a scalar or an array, or changes that are an array
  }

  static const FuzzAccount account;
  static const orvex::pref::Preference schema(FuzzAccount::kUid);
  for (const Json::Value* document : {&target, &changes, &merged}) {
    if (document->isObject()) {
      bool all_valid = true;
      for (const std::string& key : document->getMemberNames()) {
        all_valid = schema.IsValidField(*document, key) && all_valid;
        Extract<std::string>(*document, key);
        Extract<bool>(*document, key);
        Extract<int>(*document, key);
        Extract<unsigned int>(*document, key);
        Extract<long long>(*document, key);
        Extract<double>(*document, key);
        Extract<Json::Value>(*document, key);
        orvex::JsonArr2Vec<std::string>((*document)[key]);
      }
      Require(schema.ValidateData(*document) == all_valid);
    } else {
      schema.ValidateData(*document);
      Extract<int>(*document, "max_history_num");
    }
    const std::vector<std::string> strings = orvex::JsonArr2Vec<std::string>(*document);
    Require(orvex::JsonArr2Vec<std::string>(orvex::Vec2JsonArr(strings)) == strings);
  }
  return 0;
}
