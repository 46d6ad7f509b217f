// Type predicates and conversions, typed extraction, the merge and the
// string-array conversions, each as a table of cases.

#include "orvex/json_helpers.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/expect_error.h"
#include "support/test_env.h"

namespace orvex {
namespace {

using testing::LogExpectation;
using testing::ParseJson;
using testing::ThrowsError;

// One row a value: what the six predicates say, and what int conversion gives
// where the int predicate accepts.
TEST(JsonTypeTest, PredicatesAndConversions) {
  // The long long column is the strict one: it is true only for rows whose value is stored as an
  // integer, so null, the booleans and 5.0 fail there although the int column takes them.
  struct Case {
    const char* name;
    Json::Value value;
    bool is_string, is_bool, is_int, is_uint, is_int64, is_double;
  };
  // The limits sit in the last numeric rows: 2^31 is 2147483648, one above the largest int, so int
  // refuses it while unsigned int still takes it. 150.9 passes as int because a fraction is no
  // obstacle. Text is never parsed as a number, so "12" is accepted as a string alone. The shifts
  // start from 64-bit types because a plain int would overflow.
  const Case cases[] = {
      {"null", Json::Value(), true, true, true, true, false, true},
      {"true", Json::Value(true), true, true, true, true, false, true},
      {"false", Json::Value(false), true, true, true, true, false, true},
      {"-1", Json::Value(-1), true, true, true, false, true, true},
      {"5", Json::Value(5), true, true, true, true, true, true},
      {"5.0", Json::Value(5.0), true, true, true, true, false, true},
      {"150.9", Json::Value(150.9), true, true, true, true, false, true},
      {"2^31", Json::Value(Json::Int64(1) << 31), true, true, false, true, true, true},
      {"2^63 unsigned", Json::Value(Json::UInt64(1) << 63), true, true, false, false, true, true},
      {"\"12\"", Json::Value("12"), true, false, false, false, false, false},
      {"[]", Json::Value(Json::arrayValue), false, false, false, false, false, false},
      {"{}", Json::Value(Json::objectValue), false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isJsonType<std::string>(c.value), c.is_string);
    EXPECT_EQ(isJsonType<bool>(c.value), c.is_bool);
    EXPECT_EQ(isJsonType<int>(c.value), c.is_int);
    EXPECT_EQ(isJsonType<unsigned int>(c.value), c.is_uint);
    EXPECT_EQ(isJsonType<long long>(c.value), c.is_int64);
    EXPECT_EQ(isJsonType<double>(c.value), c.is_double);
  }
}

TEST(JsonTypeTest, ConversionsOfAcceptedValues) {
  // Null converts to the zero value of each type tried here. There is no long long line because
  // that predicate refuses null.
  const Json::Value null;
  EXPECT_EQ(asJsonType<std::string>(null), "");
  EXPECT_EQ(asJsonType<bool>(null), false);
  EXPECT_EQ(asJsonType<int>(null), 0);
  EXPECT_EQ(asJsonType<unsigned int>(null), 0u);
  EXPECT_EQ(asJsonType<double>(null), 0.0);
  EXPECT_EQ(asJsonType<int>(Json::Value(true)), 1);
  EXPECT_EQ(asJsonType<int>(Json::Value(150.9)), 150);
  // Together with the line above, this pins truncation toward zero; rounding down would give -151.
  EXPECT_EQ(asJsonType<int>(Json::Value(-150.9)), -150);
  EXPECT_EQ(asJsonType<long long>(Json::Value(Json::Int64(1) << 40)), 1LL << 40);
  EXPECT_EQ(asJsonType<std::string>(Json::Value("x")), "x");
  EXPECT_EQ(asJsonType<double>(Json::Value(2)), 2.0);
  EXPECT_EQ(asJsonType<unsigned int>(Json::Value(7.5)), 7u);
}

TEST(GetJsonValueTest, NotAnObjectThrowsWhateverRequiredSays) {
  // Null is in the list on purpose: it counts as a non-object and throws, and is not treated as an
  // empty object that merely lacks "a".
  for (const char* text : {"[1,2]", "\"s\"", "3", "null"}) {
    for (bool required : {false, true}) {
      SCOPED_TRACE(text);
      // The 7 is a sentinel; finding it again after the throw proves that a failed call leaves the
      // output alone.
      int out = 7;
      EXPECT_TRUE(
          ThrowsError([&] { GetJsonValue(out, ParseJson(text), "a", required); },
                      {Error::kJsonError, "Not an object, data=" + JsonToString(ParseJson(text)),
                       LogExpectation::Nothing()}));
      EXPECT_EQ(out, 7);
    }
  }
}

// Extraction of member "a" from each object, for every T: what lands in `out`
// (starting from a sentinel), or which reason is thrown with required true.
TEST(GetJsonValueTest, TypedExtraction) {
  // These two texts do double duty in the table: they mark a row as a failing one, and they are
  // the start of the message it must throw.
  const std::string kMissing = "Missing property: a, data=";
  // The wording is the same whatever type was asked for, so "x" read as int and -1 read as
  // unsigned int both expect it.
  const std::string kWrongType = "Not a string, data=";
  struct Case {
    const char* object;
    const char* type;
    std::string result;  // the stored value as text, or the error's lead
  };
  // A member holding null counts as present: read as int it stores 0 over the sentinel, and only
  // an absent key gives the missing-property reason. 5.0 is taken as int but refused as long long,
  // matching the predicates above.
  const Case cases[] = {
      {R"({"a":1})", "int", "1"},
      {R"({"a":true})", "int", "1"},
      {R"({"a":5.0})", "int", "5"},
      {R"({"a":5.0})", "long long", kWrongType},
      {R"({"a":5})", "long long", "5"},
      {R"({"a":null})", "int", "0"},
      {R"({"a":null})", "Json::Value", "null"},
      {R"({"a":[1,2]})", "Json::Value", "[1,2]"},
      {R"({"a":[1,2]})", "std::string", kWrongType},
      {R"({"a":"x"})", "int", kWrongType},
      {R"({"a":"x"})", "bool", kWrongType},
      {R"({"a":"x"})", "std::string", "x"},
      {R"({"a":-1})", "unsigned int", kWrongType},
      {R"({"a":2.5})", "double", "2.5"},
      {R"({"a":7})", "std::string", "7"},
      {R"({"b":1})", "int", kMissing},
      {R"({"b":1})", "Json::Value", kMissing},
      {R"({"b":1})", "double", kMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.object) + " as " + c.type);
    const Json::Value object = ParseJson(c.object);
    // Copied into a std::string so that the comparisons below compare text and not pointers.
    const std::string type = c.type;
    // Turns the type name of a row into a call with a variable of that type, then returns the
    // variable as text. Each branch is set up so that an untouched variable comes back as "42".
    auto extract = [&](bool required) -> std::string {
      if (type == "int") {
        int out = 42;
        GetJsonValue(out, object, "a", required);
        return std::to_string(out);
      }
      if (type == "unsigned int") {
        unsigned int out = 42;
        GetJsonValue(out, object, "a", required);
        return std::to_string(out);
      }
      if (type == "long long") {
        long long out = 42;
        GetJsonValue(out, object, "a", required);
        return std::to_string(out);
      }
      // A bool cannot hold 42, so false stands for untouched. A row that stores false could
      // therefore not be told apart from one that stores nothing.
      if (type == "bool") {
        bool out = false;
        GetJsonValue(out, object, "a", required);
        return out ? "1" : "42";
      }
      if (type == "double") {
        double out = 42;
        GetJsonValue(out, object, "a", required);
        // The sentinel is spelled out and other values go through JsonToString, since
        // std::to_string would give "42.000000" and "2.500000".
        return out == 42 ? "42" : JsonToString(Json::Value(out));
      }
      if (type == "std::string") {
        std::string out = "42";
        GetJsonValue(out, object, "a", required);
        return out;
      }
      // Every type name not matched above ends up here, so a misspelled one in the table would be
      // run as Json::Value.
      Json::Value out = 42;
      GetJsonValue(out, object, "a", required);
      return JsonToString(out);
    };
    const bool fails = c.result == kMissing || c.result == kWrongType;
    if (!fails) {
      // When the member converts, the required flag must make no difference.
      EXPECT_EQ(extract(true), c.result);
      EXPECT_EQ(extract(false), c.result);
      continue;
    }
    // Quiet when not required: the sentinel stays.
    EXPECT_EQ(extract(false), "42");
    EXPECT_TRUE(ThrowsError(
        [&] { extract(true); },
        {Error::kJsonError, c.result + JsonToString(object), LogExpectation::Nothing()}));
  }
}

TEST(GetJsonValueTest, KeysAreExact) {
  int out = 7;
  GetJsonValue(out, ParseJson(R"({"a":1})"), "", false);
  EXPECT_EQ(out, 7);
  GetJsonValue(out, ParseJson(R"({"":3})"), "", true);
  EXPECT_EQ(out, 3);
  // The variable still holds 3 from the step before; a lookup that ignored case would have stored
  // 4.
  GetJsonValue(out, ParseJson(R"({"A":4})"), "a", false);
  EXPECT_EQ(out, 3);
  EXPECT_EQ(AppendData(ParseJson(R"({"a":1})")), ", data={\"a\":1}");
}

TEST(JsonApplyChangesTest, Outcomes) {
  struct Case {
    const char* target;
    const char* changes;
    const char* result;
  };
  // Null in the changes removes a member, and removing an absent one does nothing. Objects merge
  // level by level, while arrays are replaced whole, so [2,3] changed by [1] becomes [1]. A null
  // target turns into an object only when something is set in it. An empty nested object sets
  // nothing: it leaves an existing 5 alone, but a key that was absent appears with the value null.
  const Case cases[] = {
      {R"({"a":1,"b":2})", R"({"a":null})", R"({"b":2})"},
      {R"({"a":1,"b":2})", R"({"c":null})", R"({"a":1,"b":2})"},
      {R"({"a":[2,3]})", R"({"a":[1]})", R"({"a":[1]})"},
      {R"({"a":{"y":2}})", R"({"a":{"x":1}})", R"({"a":{"x":1,"y":2}})"},
      {R"({"a":{"y":2}})", R"({"a":{"y":null}})", R"({"a":{}})"},
      {"null", R"({"a":1})", R"({"a":1})"},
      {"null", R"({"a":null})", "null"},
      {R"({"a":1})", "null", R"({"a":1})"},
      {R"({"a":1})", "5", R"({"a":1})"},
      {R"({"a":1})", "{}", R"({"a":1})"},
      {"{}", R"({"a":{}})", R"({"a":null})"},
      {R"({"a":5})", R"({"a":{}})", R"({"a":5})"},
      {"{}", R"({"a":{"b":null}})", R"({"a":null})"},
      {R"({"a":null})", R"({"a":{"b":1}})", R"({"a":{"b":1}})"},
      {R"({"a":1})", R"({"a":"s","b":true,"c":2.5})", R"({"a":"s","b":true,"c":2.5})"},
      {R"({"a":{"b":{"c":1,"d":2}}})", R"({"a":{"b":{"c":null,"e":3}}})",
       R"({"a":{"b":{"d":2,"e":3}}})"},
      // A key holding a NUL names its whole self, not its first part.
      {R"({"a":1,"a\u0000b":2})", R"({"a\u0000b":null})", R"({"a":1})"},
      {R"({"a":1})", R"({"a\u0000b":null})", R"({"a":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.changes) + " applied to " + c.target);
    Json::Value target = ParseJson(c.target);
    JsonApplyChanges(target, ParseJson(c.changes));
    // Both sides are compared as parsed values, so member order and spacing in the table do not
    // matter.
    EXPECT_EQ(target, ParseJson(c.result));
  }
}

TEST(JsonApplyChangesTest, RefusedShapesRaiseTheJsonLibrarysException) {
  struct Case {
    const char* target;
    const char* changes;
  };
  // A target that is neither null nor an object refuses both setting and removing a member, at the
  // top or nested. Changes given as a non-empty array also throw, whereas the bare 5 in the
  // previous test is ignored.
  const Case cases[] = {
      {"5", R"({"a":1})"},     {"[1]", R"({"a":1})"},
      {"5", R"({"a":null})"},  {R"({"a":5})", R"({"a":{"b":1}})"},
      {R"({"a":1})", "[1,2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.changes) + " applied to " + c.target);
    Json::Value target = ParseJson(c.target);
    EXPECT_THROW(JsonApplyChanges(target, ParseJson(c.changes)), Json::LogicError);
  }
}

TEST(StringArrayTest, BothWays) {
  // An empty vector must become an empty array and not null, which the library treats as a
  // different value.
  EXPECT_EQ(Vec2JsonArr<std::string>({}), Json::Value(Json::arrayValue));
  EXPECT_TRUE(Vec2JsonArr<std::string>({}).isArray());
  // The element type is written out because it cannot be deduced from a braced list.
  EXPECT_EQ(Vec2JsonArr<std::string>({"x", "y"}), ParseJson(R"(["x","y"])"));
  EXPECT_EQ(Vec2JsonArr<std::string>({"", "a\"b"}), ParseJson(R"(["","a\"b"])"));

  struct Case {
    const char* json;
    std::vector<std::string> strings;
  };
  // Nested arrays and objects are dropped while null becomes an empty string, so the five elements
  // of the first row give three strings. An object yields its member values without the keys, and
  // a lone scalar yields nothing, not a vector of one.
  const Case cases[] = {
      {R"(["a",["b"],{"c":"d"},null,"e"])", {"a", "", "e"}},
      {R"({"k":"v"})", {"v"}},
      {R"([true,5,"x"])", {"true", "5", "x"}},
      {R"("s")", {}},
      {"5", {}},
      {"null", {}},
      {"[]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(JsonArr2Vec<std::string>(ParseJson(c.json)), c.strings);
  }
  // The trailing empty string checks that empty entries survive the round trip.
  const std::vector<std::string> round = {"one", "two", ""};
  EXPECT_EQ(JsonArr2Vec<std::string>(Vec2JsonArr(round)), round);
}

}  // namespace
}  // namespace orvex
