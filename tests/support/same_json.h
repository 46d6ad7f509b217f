// Whether two JSON values are one document, as a round trip through a text
// must keep it. The JSON library's own equality is both too strict and too
// loose for that: it tells 5 stored as unsigned from 5 stored as signed,
// which no text can tell apart (a reader builds either as signed), and it
// takes -0.0 for 0.0, which a text does tell apart. Header only, so that the
// fuzzers use it without the tests' runtime.

#ifndef ORVEX_TESTS_SUPPORT_SAME_JSON_H_
#define ORVEX_TESTS_SUPPORT_SAME_JSON_H_

#include <json/value.h>

#include <cstring>

namespace orvex {
namespace testing {

// The same kinds, but integers of either sign kind equal by value; doubles
// equal bit for bit; strings and member names equal byte for byte.
inline bool SameJson(const Json::Value& a, const Json::Value& b) {
  const auto integer = [](const Json::Value& v) {
    return v.type() == Json::intValue || v.type() == Json::uintValue;
  };
  if (integer(a) || integer(b)) {
    if (!integer(a) || !integer(b) || a.isInt64() != b.isInt64()) return false;
    return a.isInt64() ? a.asInt64() == b.asInt64() : a.asUInt64() == b.asUInt64();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::realValue: {
      const double x = a.asDouble();
      const double y = b.asDouble();
      return std::memcmp(&x, &y, sizeof(x)) == 0;
    }
    case Json::stringValue: {
      const char *a_begin, *a_end, *b_begin, *b_end;
      a.getString(&a_begin, &a_end);
      b.getString(&b_begin, &b_end);
      return a_end - a_begin == b_end - b_begin &&
             std::memcmp(a_begin, b_begin, static_cast<size_t>(a_end - a_begin)) == 0;
    }
    case Json::arrayValue:
    case Json::objectValue:
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        const Json::Value* other = nullptr;
        if (a.isArray()) {
          other = &b[it.index()];
        } else {
          const char* end = nullptr;
          const char* name = it.memberName(&end);
          other = b.find(name, end);
          if (other == nullptr) return false;
        }
        if (!SameJson(*it, *other)) return false;
      }
      return true;
    default:
      return a == b;  // null, or two booleans
  }
}

}  // namespace testing
}  // namespace orvex

#endif  // ORVEX_TESTS_SUPPORT_SAME_JSON_H_
