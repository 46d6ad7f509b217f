// The JSON file layer on real files: what a read accepts and refuses, how a
// write replaces a file (atomically, keeping its owner and mode, never
// through a planted link, leaving no temporary), and that every writer, the
// store's included, refuses what the reader would refuse and writes nothing
// else that does not read back equal.

#include "orvex/json_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/file_ops.h"
#include "common/file_system.h"
#include "common/json_read.h"
#include "orvex/error.h"
#include "orvex/preference.h"
#include "support/child_process.h"
#include "support/expect_error.h"
#include "support/fake_qelosdk.h"
#include "support/same_json.h"
#include "support/test_env.h"

namespace orvex {
namespace {

using testing::Exists;
using testing::ReadFileBytes;
using testing::SameJson;
using testing::StatOf;
using testing::TempDir;
using testing::WriteFileBytes;

Json::Value Sample() {
  Json::Value value;
  value["enable_history"] = true;
  value["max_history_num"] = 42;
  value["text"] = "caf\xc3\xa9 \"quoted\" 100%";
  value["list"].append(1.5);
  return value;
}

TEST(JsonTextTest, CompactDeterministicOneLine) {
  EXPECT_EQ(
      JsonToString(Sample()),
      R"({"enable_history":true,"list":[1.5],"max_history_num":42,"text":"café \"quoted\" 100%"})");
  EXPECT_EQ(JsonToString(Json::Value()), "null");
  EXPECT_EQ(JsonToString(Json::Value(0.1)), "0.1");
  const JsonDocument document = Sample();
  EXPECT_EQ(document.toString(), JsonToString(Sample()));
}

// The significant digits of a number's text: "0.00120" and "1.2e+300" have two.
int SignificantDigits(const std::string& text) {
  std::string digits;
  for (const char c : text.substr(0, text.find('e'))) {
    if (c >= '0' && c <= '9') digits += c;
  }
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 1;
  return static_cast<int>(digits.find_last_not_of('0') - first + 1);
}

// Each double in the fewest digits that read back as exactly it, placed as
// JavaScript places them; ".0" keeps an integral double a double.
TEST(JsonTextTest, DoublesTakeTheFewestDigitsThatReadBackExactly) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {0.30000000000000004, "0.30000000000000004"},
      {0.000001, "0.000001"},
      {0.000123, "0.000123"},
      {1e-7, "1e-7"},
      {9007199254740993.0, "9007199254740992.0"},  // 2^53 + 1 is no double
      {123456789012345680000.0, "123456789012345680000.0"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {-1e-300, "-1e-300"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {DBL_MIN, "2.2250738585072014e-308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonToString(Json::Value(c.value)), c.text);

  // Any double: its text reads back as it, bit for bit and still a double,
  // and the nearest text of one digit fewer reads back as another double.
  std::vector<double> values;
  for (const auto& c : cases) values.push_back(c.value);
  std::mt19937_64 random(20261226);
  while (values.size() < 100000) {
    std::uint64_t bits = random();
    // Half of them near 1, where the digits stand without an exponent.
    if (values.size() % 2 == 0) {
      bits = (bits & 0x800FFFFFFFFFFFFFULL) | (std::uint64_t{1023 - 30 + random() % 110} << 52);
    }
    double value;
    std::memcpy(&value, &bits, sizeof(value));
    if (std::isfinite(value)) values.push_back(value);
  }
  for (const double value : values) {
    const std::string text = JsonToString(Json::Value(value));
    Json::Value back;
    ASSERT_EQ(ParseJsonText(text, &back), JsonFileStatus::kLoaded) << text;
    ASSERT_TRUE(SameJson(back, Json::Value(value)))
        << text << " reads back as " << JsonToString(back);
    const int digits = SignificantDigits(text);
    if (digits == 1) continue;
    char fewer[40];
    std::snprintf(fewer, sizeof(fewer), "%.*e", digits - 2, value);
    ASSERT_NE(std::strtod(fewer, nullptr), value) << text << " has a shorter text: " << fewer;
  }
}

TEST(JsonFileTest, WrittenDocumentReadsBackEqual) {
  TempDir dir;
  const std::string path = dir.Child("Orvex");
  ASSERT_TRUE(WriteJsonFile(path, Sample()));
  Json::Value read;
  ASSERT_EQ(ReadJsonFile(path, &read), JsonFileStatus::kLoaded);
  EXPECT_EQ(read, Sample());
  JsonDocument document;
  EXPECT_TRUE(document.fromFile(path));
  EXPECT_EQ(document, Sample());
  EXPECT_EQ(testing::ListDir(dir.path()), std::vector<std::string>{"Orvex"});
}

// Each file content and what a read makes of it.
TEST(JsonFileTest, ReadAcceptsOnlyOneStandardDocument) {
  struct Case {
    std::string bytes;
    JsonFileStatus status;
  };
  const Case cases[] = {
      {R"({"a":1})", JsonFileStatus::kLoaded},
      {"  {\"a\":1}\n\n", JsonFileStatus::kLoaded},
      {"\xEF\xBB\xBF{\"a\":1}", JsonFileStatus::kLoaded},
      {"[1,2]", JsonFileStatus::kLoaded},
      {"5", JsonFileStatus::kLoaded},
      {R"({"a":1,"a":2})", JsonFileStatus::kLoaded},
      {"", JsonFileStatus::kNotJson},
      {"   ", JsonFileStatus::kNotJson},
      {R"({"a":1} trailing)", JsonFileStatus::kNotJson},
      {R"({"a":1}{"b":2})", JsonFileStatus::kNotJson},
      {"{\"a\":1,}", JsonFileStatus::kNotJson},
      {"{'a':1}", JsonFileStatus::kNotJson},
      {"{\"a\":1 /* c */}", JsonFileStatus::kNotJson},
      {"{\"a\":NaN}", JsonFileStatus::kNotJson},
      {"{\"a\":", JsonFileStatus::kNotJson},
      {std::string("{\"a\":1}\0", 8), JsonFileStatus::kNotJson},
      {std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'), JsonFileStatus::kLoaded},
      {std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'),
       JsonFileStatus::kNotJson},
      {std::string(100000, '['), JsonFileStatus::kNotJson},
  };
  TempDir dir;
  const std::string path = dir.Child("Orvex");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    WriteFileBytes(path, c.bytes);
    Json::Value value = "untouched";
    EXPECT_EQ(ReadJsonFile(path, &value), c.status);
    if (c.status != JsonFileStatus::kLoaded) {
      EXPECT_EQ(value, Json::Value("untouched"));
    }
  }
}

// The input of a failed case, readable in the failure message whatever its
// bytes: controls and bytes past ASCII as \xHH.
std::string Printable(const std::string& bytes) {
  std::string text;
  for (const char c : bytes.substr(0, 60)) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      text += c;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof(hex), "\\x%02x", byte);
      text += hex;
    }
  }
  return bytes.size() > 60 ? text + "... (" + std::to_string(bytes.size()) + " bytes)" : text;
}

// Documents of every kind the standard allows: each loads from a file and
// from text alike, and what the library writes of it loads back equal.
TEST(JsonFileTest, StandardDocumentsLoad) {
  const std::string valid[] = {
      "{}",
      "[]",
      "0",
      "-0",
      "\"\"",
      "true",
      "false",
      "null",
      " \t\r\n[ ]\r\n",
      R"({"a" : 1 , "b" : [ ] , "c" : { } })",
      R"([1,[2,{"b":[null]}]])",
      R"({"":0})",
      // Numbers as the grammar writes them.
      "[-0.0e-0]",
      "[1E+2]",
      "[1e2]",
      "[0.1e1]",
      "[123.456e78]",
      "[-1]",
      "[1.5]",
      "[18446744073709551615]",
      "[-9223372036854775808]",
      "[1.7976931348623157e308]",
      "[1e-400]",
      "[" + std::string(308, '9') + "]",
      "[0E0]",
      // Strings: every escape, pairs of surrogates, UTF-8 of each length,
      // noncharacters and DEL, which need no escape.
      R"(["\" \\ \/ \b \f \n \r \t \u0000 \u00e9 \uFFFF"])",
      R"(["\ud83d\ude00 \uDBFF\uDFFF"])",
      "[\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"]",
      "[\"\xef\xbf\xbf \xf4\x8f\xbf\xbf\"]",
      "[\"\x7f\"]",
      R"({"a\u0000b":1})",
      // A byte order mark is skipped; a repeated key keeps its last value.
      "\xEF\xBB\xBF{\"a\":1}",
      R"({"a":1,"a":2})",
      // The limit counts arrays and objects, not the scalar inside them.
      std::string(kMaxJsonDepth, '[') + "1" + std::string(kMaxJsonDepth, ']'),
      std::string(kMaxJsonDepth - 1, '[') + "{\"a\":1}" + std::string(kMaxJsonDepth - 1, ']'),
  };
  TempDir dir;
  const std::string path = dir.Child("Orvex");
  for (const std::string& bytes : valid) {
    SCOPED_TRACE("input: " + Printable(bytes));
    WriteFileBytes(path, bytes);
    Json::Value value;
    EXPECT_EQ(ReadJsonFile(path, &value), JsonFileStatus::kLoaded);
    // The same bytes as text give the same document.
    Json::Value from_text;
    std::string error = "stale";
    EXPECT_EQ(ParseJsonText(bytes, &from_text, &error), JsonFileStatus::kLoaded) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(from_text, value);
    ASSERT_TRUE(WriteJsonFile(path, value));
    Json::Value rewritten;
    EXPECT_EQ(ReadJsonFile(path, &rewritten), JsonFileStatus::kLoaded);
    EXPECT_EQ(rewritten, value);
  }
  WriteFileBytes(path, "[1e-400]");
  Json::Value value;
  ASSERT_EQ(ReadJsonFile(path, &value), JsonFileStatus::kLoaded);
  EXPECT_EQ(value[0].asDouble(), 0.0);
  WriteFileBytes(path, R"(["\ud83d\ude00"])");
  ASSERT_EQ(ReadJsonFile(path, &value), JsonFileStatus::kLoaded);
  EXPECT_EQ(value[0].asString(), "\xf0\x9f\x98\x80");
}

// An object of flags, nulls and integers, the shape of a preference file,
// reads as exactly its values and their kinds, however it is spaced; so do
// the texts just outside that shape, each beside what it means.
TEST(JsonFileTest, ObjectsOfScalarsReadAsTheirValuesAndKinds) {
  const auto object = [](std::initializer_list<std::pair<const char*, Json::Value>> members) {
    Json::Value value(Json::objectValue);
    for (const auto& member : members) value[member.first] = member.second;
    return value;
  };
  Json::Value one_true(Json::arrayValue);
  one_true.append(true);
  const struct Case {
    std::string bytes;
    Json::Value document;
  } cases[] = {
      {R"({"enable_history":false,"max_fragment_num":100,"max_history_num":100})",
       object({{"enable_history", false}, {"max_fragment_num", 100}, {"max_history_num", 100}})},
      {" \t{ \"a\" :\r\n-0 ,\"b\":null,\"c\":true , \"\":999999999}\n",
       object({{"a", 0}, {"b", Json::Value()}, {"c", true}, {"", 999999999}})},
      {R"({"a":-999999999,"a":7})", object({{"a", 7}})},
      {"{ }", Json::Value(Json::objectValue)},
      // Beyond the shape: longer integers, fractions, escapes, UTF-8, nesting.
      {R"({"a":1234567890,"b":-2147483649})",
       object({{"a", Json::Int64{1234567890}}, {"b", Json::Int64{-2147483649LL}}})},
      {R"({"a":18446744073709551615})", object({{"a", Json::UInt64{18446744073709551615ULL}}})},
      {R"({"a":1.0,"b":1e2})", object({{"a", 1.0}, {"b", 100.0}})},
      {"{\"a\\u0041\":1,\"caf\xc3\xa9\":\"x\"}", object({{"aA", 1}, {"caf\xc3\xa9", "x"}})},
      {R"({"a":[true],"b":{}})", object({{"a", one_true}, {"b", Json::objectValue}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("input: " + c.bytes);
    Json::Value value;
    ASSERT_EQ(ParseJsonText(c.bytes, &value), JsonFileStatus::kLoaded);
    // Equality of JSON values compares their kinds too: 100 is no 100u.
    EXPECT_EQ(value, c.document);
  }
  // Near misses of the shape that are no JSON at all.
  for (const std::string bytes : {R"({"a":01})", R"({"a":1,})", R"({"a":tru})", R"({"a":-})",
                                  R"({"a":1}x)", R"({"a" 1})", "{\"a\":1"}) {
    SCOPED_TRACE("input: " + bytes);
    Json::Value value(7);
    EXPECT_EQ(ParseJsonText(bytes, &value), JsonFileStatus::kNotJson);
    EXPECT_EQ(value, Json::Value(7));
  }
}

// Texts that are not JSON, though the JSON library alone takes many of them,
// each with the fault a reader reports: the position of the first byte that
// cannot stand where it is, and why.
TEST(JsonFileTest, WhatTheStandardRefusesIsNotJson) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  const std::string too_deep = " arrays and objects nested in one another";
  const std::string limit = std::to_string(kMaxJsonDepth);
  const Case cases[] = {
      // Numbers.
      {"-01", "line 1, column 2: a number has a leading zero"},
      {"[012]", "line 1, column 2: a number has a leading zero"},
      {"[-012]", "line 1, column 3: a number has a leading zero"},
      {"[00]", "line 1, column 2: a number has a leading zero"},
      {"[-]", "line 1, column 3: a digit was expected after '-', found ']'"},
      {"-", "line 1, column 2: a digit was expected after '-', found the end of the text"},
      {"[- 1]", "line 1, column 3: a digit was expected after '-', found ' '"},
      {"[+1]", "line 1, column 2: a value was expected, found '+'"},
      {"[2.e3]", "line 1, column 4: a digit was expected after the decimal point, found 'e'"},
      {"[0.e1]", "line 1, column 4: a digit was expected after the decimal point, found 'e'"},
      {"[-.123]", "line 1, column 3: a digit was expected after '-', found '.'"},
      {"[1.]", "line 1, column 4: a digit was expected after the decimal point, found ']'"},
      {"[.5]", "line 1, column 2: a value was expected, found '.'"},
      {"[1e]", "line 1, column 4: a digit was expected in the exponent, found ']'"},
      {"[1E+]", "line 1, column 5: a digit was expected in the exponent, found ']'"},
      {"[1.5e3.2]", "line 1, column 7: ',' or ']' was expected, found '.'"},
      {"[0x1F]", "line 1, column 3: ',' or ']' was expected, found 'x'"},
      {"[NaN]", "line 1, column 2: a value was expected, found 'N'"},
      {"[-Infinity]", "line 1, column 3: a digit was expected after '-', found 'I'"},
      {"[1e400]", "line 1, column 2: a number too large for a double"},
      {"[-1e400]", "line 1, column 2: a number too large for a double"},
      {"[1" + std::string(309, '0') + "]", "line 1, column 2: a number too large for a double"},
      // Strings.
      {"[\"a\tb\"]",
       "line 1, column 4: a control character inside a string must be escaped, found byte 0x09"},
      {"[\"a\nb\"]",
       "line 1, column 4: a control character inside a string must be escaped, found byte 0x0a"},
      {std::string("[\"\0\"]", 5),
       "line 1, column 3: a control character inside a string must be escaped, found byte 0x00"},
      {"[\"\x1f\"]",
       "line 1, column 3: a control character inside a string must be escaped, found byte 0x1f"},
      {R"(["\x"])",
       R"(line 1, column 4: an escape is one of \" \\ \/ \b \f \n \r \t \u, found 'x')"},
      {R"(["\u12"])",
       R"(line 1, column 7: four hexadecimal digits were expected after \u, found '"')"},
      {R"(["\uD800"])", "line 1, column 3: a high surrogate escape without a low one after it"},
      {R"(["\uD800\u0041"])",
       "line 1, column 3: a high surrogate escape without a low one after it"},
      {R"(["\uD800\uD800"])",
       "line 1, column 3: a high surrogate escape without a low one after it"},
      {R"(["\uDFAA"])", "line 1, column 3: a low surrogate escape without a high one before it"},
      {"[\"\xff\"]", "line 1, column 3: a string holds bytes that are not UTF-8, found byte 0xff"},
      {"[\"\xc0\xaf\"]",
       "line 1, column 3: a string holds bytes that are not UTF-8, found byte 0xc0"},
      {"[\"\xe0\x80\xaf\"]",
       "line 1, column 3: a string holds bytes that are not UTF-8, found byte 0xe0"},
      {"[\"\xed\xa0\x80\"]",
       "line 1, column 3: a string holds bytes that are not UTF-8, found byte 0xed"},
      {"[\"\xf4\x90\x80\x80\"]",
       "line 1, column 3: a string holds bytes that are not UTF-8, found byte 0xf4"},
      {"[\"\xe2\x82\"]",
       "line 1, column 3: a string holds bytes that are not UTF-8, found byte 0xe2"},
      {"[\"\x80\"]", "line 1, column 3: a string holds bytes that are not UTF-8, found byte 0x80"},
      {"[\"abc", "line 1, column 6: the text ends inside a string"},
      {"['a']", "line 1, column 2: a value was expected, found '''"},
      // Literals.
      {"tru", "line 1, column 4: 'true' was expected, found the end of the text"},
      {"nulL", "line 1, column 4: 'null' was expected, found 'L'"},
      {"[True]", "line 1, column 2: a value was expected, found 'T'"},
      {"[falsey]", "line 1, column 7: ',' or ']' was expected, found 'y'"},
      // Structure.
      {"", "line 1, column 1: a value was expected, found the end of the text"},
      {"   ", "line 1, column 4: a value was expected, found the end of the text"},
      {"\xEF\xBB\xBF", "line 1, column 1: a value was expected, found the end of the text"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF[]", "line 1, column 1: a value was expected, found byte 0xef"},
      {"[1,]", "line 1, column 4: a value was expected, found ']'"},
      {"[,1]", "line 1, column 2: a value was expected, found ','"},
      {"[1 2]", "line 1, column 4: ',' or ']' was expected, found '2'"},
      {"[1", "line 1, column 3: ',' or ']' was expected, found the end of the text"},
      {"[", "line 1, column 2: a value was expected, found the end of the text"},
      {"[1}", "line 1, column 3: ',' or ']' was expected, found '}'"},
      {"[\f]", "line 1, column 2: a value was expected, found byte 0x0c"},
      {"[\xc3\xa9]", "line 1, column 2: a value was expected, found byte 0xc3"},
      {R"({"a":1,})", "line 1, column 8: a member name (a string) was expected, found '}'"},
      {"{'a':1}", "line 1, column 2: a member name (a string) was expected, found '''"},
      {"{a:1}", "line 1, column 2: a member name (a string) was expected, found 'a'"},
      {R"({"a" 1})", "line 1, column 6: ':' was expected, found '1'"},
      {R"({"a":})", "line 1, column 6: a value was expected, found '}'"},
      {R"({"a":1])", "line 1, column 7: ',' or '}' was expected, found ']'"},
      {R"({"a":1)", "line 1, column 7: ',' or '}' was expected, found the end of the text"},
      {R"(["a":1])", "line 1, column 5: ',' or ']' was expected, found ':'"},
      // Comments, text after the document, a NUL.
      {R"({"a":1 /* c */})", "line 1, column 8: ',' or '}' was expected, found '/'"},
      {"// c\n[]", "line 1, column 1: a value was expected, found '/'"},
      {"[1]x", "line 1, column 4: the text goes on after the document, found 'x'"},
      {R"({"a":1}{"b":2})", "line 1, column 8: the text goes on after the document, found '{'"},
      {std::string("{\"max_history_num\":5}\0junk", 26),
       "line 1, column 22: the text goes on after the document, found byte 0x00"},
      {std::string("\0[]", 3), "line 1, column 1: a value was expected, found byte 0x00"},
      // Lines end at \n, \r\n and a lone \r.
      {"{\n  \"a\": 01\n}", "line 2, column 8: a number has a leading zero"},
      {"[\r\n1,\r\n]", "line 3, column 1: a value was expected, found ']'"},
      {"[\r\r01]", "line 3, column 1: a number has a leading zero"},
      // Nesting past the limit, however deep.
      {std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'),
       "line 1, column " + std::to_string(kMaxJsonDepth + 1) + ": more than " + limit + too_deep},
      {std::string(100000, '['),
       "line 1, column " + std::to_string(kMaxJsonDepth + 1) + ": more than " + limit + too_deep},
      {"{\"a\":" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "}",
       "line 1, column " + std::to_string(kMaxJsonDepth + 5) + ": more than " + limit + too_deep},
  };
  TempDir dir;
  const std::string path = dir.Child("Orvex");
  for (const Case& c : cases) {
    SCOPED_TRACE("input: " + Printable(c.bytes));
    Json::Value value = "untouched";
    std::string error;
    EXPECT_EQ(ParseJsonText(c.bytes, &value, &error), JsonFileStatus::kNotJson);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(value, Json::Value("untouched"));
    // A file of the same bytes gives the same answer.
    WriteFileBytes(path, c.bytes);
    error.clear();
    EXPECT_EQ(ReadJsonFile(path, &value, &error), JsonFileStatus::kNotJson);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(value, Json::Value("untouched"));
  }
}

// Offers `bytes` on a pipe, from a thread of its own so that more than the
// pipe holds can be offered, and reads them with ReadJsonDescriptor. What the
// reader left unread is drained and counted in `*unread`.
JsonFileStatus ReadThroughPipe(const std::string& bytes, Json::Value* value, std::string* error,
                               size_t* unread = nullptr) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  std::thread writer([&bytes, fd = fds[1]] {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
  });
  const JsonFileStatus status = ReadJsonDescriptor(fds[0], value, error);
  size_t rest = 0;
  char buffer[65536];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;) rest += static_cast<size_t>(n);
  writer.join();
  close(fds[0]);
  if (unread != nullptr) *unread = rest;
  return status;
}

// A JSON text of exactly `size` bytes: an array padded with spaces.
std::string DocumentOfSize(size_t size) { return "[" + std::string(size - 2, ' ') + "]"; }

// Standard input is read like a file: the same rules, the same limit, the
// same faults, and never more than one byte past the limit.
TEST(JsonDescriptorTest, APipeIsReadLikeAFile) {
  const size_t limit = static_cast<size_t>(kMaxJsonFileSize);
  const std::string too_large = "byte " + std::to_string(limit + 1) + " is past the limit of " +
                                std::to_string(limit) + " bytes";
  struct Case {
    std::string bytes;
    JsonFileStatus status;
    std::string error;
    size_t unread;
  };
  const Case cases[] = {
      {R"({"max_history_num":5})", JsonFileStatus::kLoaded, "", 0},
      {R"({"max_history_num":5,"max_history_num":7})", JsonFileStatus::kLoaded, "", 0},
      {"\xEF\xBB\xBF[1]\n", JsonFileStatus::kLoaded, "", 0},
      {std::string("{\"max_history_num\":5}\0junk", 26), JsonFileStatus::kNotJson,
       "line 1, column 22: the text goes on after the document, found byte 0x00", 0},
      {"", JsonFileStatus::kNotJson,
       "line 1, column 1: a value was expected, found the end of the text", 0},
      {"[1e400]", JsonFileStatus::kNotJson, "line 1, column 2: a number too large for a double", 0},
      {DocumentOfSize(limit), JsonFileStatus::kLoaded, "", 0},
      {DocumentOfSize(limit + 1), JsonFileStatus::kTooLarge, too_large, 0},
      {DocumentOfSize(3 * limit), JsonFileStatus::kTooLarge, too_large, 2 * limit - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("input: " + Printable(c.bytes));
    Json::Value from_pipe = "untouched";
    std::string error = "stale";
    size_t unread = 0;
    EXPECT_EQ(ReadThroughPipe(c.bytes, &from_pipe, &error, &unread), c.status);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(unread, c.unread);
    // The text itself gives the same answer and the same document.
    Json::Value from_text = "untouched";
    EXPECT_EQ(ParseJsonText(c.bytes, &from_text, &error), c.status);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(from_pipe, from_text);
  }
  Json::Value value;
  ASSERT_EQ(ReadThroughPipe(R"({"max_history_num":5,"max_history_num":7})", &value, nullptr),
            JsonFileStatus::kLoaded);
  EXPECT_EQ(value["max_history_num"], 7);
}

TEST(JsonDescriptorTest, ReadsNoMoreThanOneBytePastTheLimit) {
  const off_t limit = kMaxJsonFileSize;
  Json::Value value = "untouched";
  std::string error;
  {
    // An endless input ends the read all the same.
    const int fd = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ReadJsonDescriptor(fd, &value, &error), JsonFileStatus::kTooLarge);
    close(fd);
  }
  TempDir dir;
  const std::string path = dir.Child("sparse");
  const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, off_t(2) << 30), 0);  // 2 GiB, no blocks
  EXPECT_EQ(ReadJsonDescriptor(fd, &value, &error), JsonFileStatus::kTooLarge);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), limit + 1);
  // A descriptor is read from where it stands.
  ASSERT_EQ(ftruncate(fd, 0), 0);
  ASSERT_EQ(pwrite(fd, "junk[1]", 7, 0), 7);
  ASSERT_EQ(lseek(fd, 4, SEEK_SET), 4);
  EXPECT_EQ(ReadJsonDescriptor(fd, &value, &error), JsonFileStatus::kLoaded) << error;
  EXPECT_EQ(value, testing::ParseJson("[1]"));
  close(fd);
}

TEST(JsonDescriptorTest, AFailedReadIsAReadErrorWithItsCause) {
  TempDir dir;
  Json::Value value = "untouched";
  std::string error;
  {
    const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(ReadJsonDescriptor(fd, &value, &error), JsonFileStatus::kReadError);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(error, testing::ErrnoText(EISDIR));
    close(fd);
  }
  {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    errno = 0;
    EXPECT_EQ(ReadJsonDescriptor(fds[0], &value, &error), JsonFileStatus::kReadError);
    EXPECT_EQ(errno, EAGAIN);
    close(fds[0]);
    close(fds[1]);
  }
  EXPECT_EQ(value, Json::Value("untouched"));
  // An interrupted read is asked again.
  auto& ops = internal::CurrentFileOps();
  static int interruptions;
  interruptions = 0;
  ops.read = [](int fd, void* buffer, size_t size) -> ssize_t {
    if (interruptions++ == 0) {
      errno = EINTR;
      return -1;
    }
    return internal::RealFileOps().read(fd, buffer, size);
  };
  EXPECT_EQ(ReadThroughPipe("[2]", &value, &error), JsonFileStatus::kLoaded) << error;
  ops = internal::RealFileOps();
  EXPECT_EQ(value, testing::ParseJson("[2]"));
  EXPECT_GE(interruptions, 2);
}

// The text ParseJsonText and ReadJsonFile give besides the status.
TEST(JsonFileTest, ReadSaysWhatWasWrong) {
  TempDir dir;
  WriteFileBytes(dir.Child("target"), R"({"a":1})");
  ASSERT_EQ(symlink(dir.Child("target").c_str(), dir.Child("link").c_str()), 0);
  ASSERT_EQ(mkdir(dir.Child("dir").c_str(), 0700), 0);
  WriteFileBytes(dir.Child("just_over"), DocumentOfSize(kMaxJsonFileSize + 1));
  WriteFileBytes(dir.Child("at_limit"), DocumentOfSize(kMaxJsonFileSize));
  WriteFileBytes(dir.Child("leading_zero"), "{\"a\":\n01}");
  const std::string too_large = "byte " + std::to_string(kMaxJsonFileSize + 1) +
                                " is past the limit of " + std::to_string(kMaxJsonFileSize) +
                                " bytes";
  struct Case {
    const char* name;
    JsonFileStatus status;
    std::string error;
  };
  const Case cases[] = {
      {"target", JsonFileStatus::kLoaded, ""},
      {"at_limit", JsonFileStatus::kLoaded, ""},
      {"missing", JsonFileStatus::kMissing, "no such file"},
      {"nodir/Orvex", JsonFileStatus::kMissing, "no such file"},
      {"link", JsonFileStatus::kNotRegular, "not a regular file with a single link"},
      {"dir", JsonFileStatus::kNotRegular, "not a regular file with a single link"},
      {"just_over", JsonFileStatus::kTooLarge, too_large},
      {"leading_zero", JsonFileStatus::kNotJson, "line 2, column 1: a number has a leading zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value value;
    std::string error = "stale";
    EXPECT_EQ(ReadJsonFile(dir.Child(c.name), &value, &error), c.status);
    EXPECT_EQ(error, c.error);
  }
  Json::Value value = "untouched";
  std::string error;
  EXPECT_EQ(ParseJsonText(DocumentOfSize(kMaxJsonFileSize + 1), &value, &error),
            JsonFileStatus::kTooLarge);
  EXPECT_EQ(error, too_large);
  EXPECT_EQ(value, Json::Value("untouched"));
}

TEST(JsonFileTest, ReadRefusesWhatIsNotASmallRegularFile) {
  TempDir dir;
  WriteFileBytes(dir.Child("target"), R"({"a":1})");
  ASSERT_EQ(symlink(dir.Child("target").c_str(), dir.Child("link").c_str()), 0);
  ASSERT_EQ(symlink(dir.Child("nowhere").c_str(), dir.Child("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.Child("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.Child("dir").c_str(), 0700), 0);
  {
    const int fd = open(dir.Child("sparse").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(2) << 30), 0);  // 2 GiB, no blocks
    close(fd);
  }
  WriteFileBytes(dir.Child("just_over"), std::string(kMaxJsonFileSize + 1, ' '));
  struct Case {
    std::string path;
    JsonFileStatus status;
  };
  const Case cases[] = {
      {dir.Child("missing"), JsonFileStatus::kMissing},
      {dir.Child("link"), JsonFileStatus::kNotRegular},
      {dir.Child("dangling"), JsonFileStatus::kNotRegular},
      {dir.Child("fifo"), JsonFileStatus::kNotRegular},
      {dir.Child("dir"), JsonFileStatus::kNotRegular},
      // A device node of the system's: making one needs root, reading one not.
      {"/dev/zero", JsonFileStatus::kNotRegular},
      {dir.Child("sparse"), JsonFileStatus::kTooLarge},
      {dir.Child("just_over"), JsonFileStatus::kTooLarge},
      {dir.Child("target"), JsonFileStatus::kLoaded},
      {dir.Child("nodir/Orvex"), JsonFileStatus::kMissing},
      {dir.Child("target/Orvex"), JsonFileStatus::kMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Json::Value value;
    EXPECT_EQ(ReadJsonFile(c.path, &value), c.status);
  }
}

// Root reads a file whatever its mode, so as root a child that is no longer
// root tries; an ordinary account tries its own file of mode 0000 itself.
TEST(JsonFileTest, UnreadableFileIsAReadErrorNotMissing) {
  TempDir dir;
  const std::string path = dir.Child("Orvex");
  WriteFileBytes(path, R"({"a":1})");
  if (!testing::IsRoot()) {
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    Json::Value value;
    EXPECT_EQ(ReadJsonFile(path, &value), JsonFileStatus::kReadError);
    EXPECT_EQ(errno, EACCES);
    return;
  }
  chmod(dir.path().c_str(), 0755);
  chmod(path.c_str(), 0600);
  testing::ChildGuard child(fork());
  ASSERT_GE(child.pid(), 0);
  if (child.pid() == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    Json::Value value;
    _exit(ReadJsonFile(path, &value) == JsonFileStatus::kReadError && errno == EACCES ? 0 : 1);
  }
  const int status = child.Wait("a reader as uid 65534");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testing::DescribeStatus(status);
}

TEST(JsonFileTest, NewFileGetsItsModeWhateverTheUmask) {
  TempDir dir;
  for (const mode_t mask : {0000, 0027, 0777}) {
    const std::string path = dir.Child("plain-" + std::to_string(mask));
    const mode_t old_umask = umask(mask);
    const bool written = WriteJsonFile(path, Sample());
    umask(old_umask);
    ASSERT_TRUE(written) << "umask " << mask;
    EXPECT_EQ(StatOf(path).st_mode & 07777, kNewFileMode) << "umask " << mask;
  }
}

TEST(JsonFileTest, NewFileIsHandedToTheGivenOwner) {
  if (!testing::IsRoot()) GTEST_SKIP() << "handing a file to uid 1234 needs root";
  TempDir dir;
  const FileOwner owner = {1234, 100};
  ASSERT_TRUE(WriteJsonFile(dir.Child("owned"), Sample(), &owner));
  EXPECT_EQ(StatOf(dir.Child("owned")).st_uid, 1234u);
  EXPECT_EQ(StatOf(dir.Child("owned")).st_gid, 100u);
}

TEST(JsonFileTest, ReplacedFileKeepsItsMode) {
  TempDir dir;
  const std::string path = dir.Child("Orvex");
  WriteFileBytes(path, "old");
  ASSERT_EQ(chmod(path.c_str(), 0604), 0);
  const ino_t old_inode = StatOf(path).st_ino;
  ASSERT_TRUE(WriteJsonFile(path, Sample()));
  const struct stat st = StatOf(path);
  EXPECT_NE(st.st_ino, old_inode);  // replaced, not written in place
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

TEST(JsonFileTest, ReplacedFileKeepsItsOwnerAndGroup) {
  if (!testing::IsRoot()) GTEST_SKIP() << "a file of uid 4321 to replace needs root to make";
  TempDir dir;
  const std::string path = dir.Child("Orvex");
  WriteFileBytes(path, "old");
  ASSERT_EQ(chmod(path.c_str(), 0604), 0);
  ASSERT_EQ(chown(path.c_str(), 4321, 100), 0);
  ASSERT_TRUE(WriteJsonFile(path, Sample()));
  const struct stat st = StatOf(path);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 100u);
  EXPECT_EQ(st.st_mode & 07777, 0604u);  // the change of owner cleared no bit
}

TEST(JsonFileTest, PlantedLinksAreReplacedNotFollowed) {
  TempDir dir;
  const std::string outside = dir.Child("outside");
  WriteFileBytes(outside, "secret");
  ASSERT_EQ(chmod(outside.c_str(), 0640), 0);
  for (const char* kind : {"symlink", "dangling", "hardlink"}) {
    SCOPED_TRACE(kind);
    const std::string path = dir.Child(std::string("Orvex-") + kind);
    const std::string kind_name = kind;
    const int planted = kind_name == "symlink" ? symlink(outside.c_str(), path.c_str())
                        : kind_name == "dangling"
                            ? symlink(dir.Child("created").c_str(), path.c_str())
                            : link(outside.c_str(), path.c_str());
    ASSERT_EQ(planted, 0);
    ASSERT_TRUE(WriteJsonFile(path, Sample()));
    const struct stat st = StatOf(path);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, kNewFileMode) << "took the mode of a linked file";
    EXPECT_EQ(ReadFileBytes(outside), "secret");
    EXPECT_EQ(StatOf(outside).st_nlink, 1u);
    EXPECT_FALSE(Exists(dir.Child("created")));
  }
}

TEST(JsonFileTest, WriteOverADirectoryFailsAndLeavesNothing) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.Child("Orvex").c_str(), 0700), 0);
  errno = 0;
  EXPECT_FALSE(WriteJsonFile(dir.Child("Orvex"), Sample()));
  EXPECT_NE(errno, 0);
  EXPECT_EQ(testing::ListDir(dir.path()), std::vector<std::string>{"Orvex"});
  EXPECT_FALSE(WriteJsonFile(dir.Child("missing/Orvex"), Sample()));
  EXPECT_EQ(errno, ENOENT);
}

// A failure after the temporary was made removes it, and keeps the cause.
TEST(JsonFileTest, FailedWriteLeavesNothingBehind) {
  auto& ops = internal::CurrentFileOps();
  TempDir dir;
  const std::string path = dir.Child("Orvex");
  EXPECT_TRUE(WriteJsonFile(path, Sample()));
  ops.renameat = [](int, const char*, int, const char*) {
    errno = EXDEV;
    return -1;
  };
  EXPECT_FALSE(WriteJsonFile(path, Json::Value(1)));
  EXPECT_EQ(errno, EXDEV);
  ops = internal::RealFileOps();
  Json::Value value;
  EXPECT_EQ(ReadJsonFile(path, &value), JsonFileStatus::kLoaded);
  EXPECT_EQ(value, Sample());
  EXPECT_EQ(testing::ListDir(dir.path()), std::vector<std::string>{"Orvex"});
}

TEST(JsonFileTest, StaleTemporariesOfAKilledWriterAreSwept) {
  TempDir dir;
  const std::string stale = dir.Child(".Orvex.0123456789abcdef.tmp");
  const std::string fresh = dir.Child(".Orvex.fedcba9876543210.tmp");
  const std::string other = dir.Child(".Other.0123456789abcdef.tmp");
  for (const std::string& name : {stale, fresh, other}) WriteFileBytes(name, "partial");
  // ctime cannot be set back directly; a clock step is out of reach, so the
  // test reads the age the sweep sees through a file made "old" by the seam.
  auto& ops = internal::CurrentFileOps();
  ops.fstatat = [](int dirfd, const char* path, struct stat* st, int flags) {
    const int rc = internal::RealFileOps().fstatat(dirfd, path, st, flags);
    if (rc == 0 && std::string(path) == ".Orvex.0123456789abcdef.tmp") st->st_ctim.tv_sec -= 3600;
    return rc;
  };
  EXPECT_TRUE(WriteJsonFile(dir.Child("Orvex"), Sample()));
  ops = internal::RealFileOps();
  EXPECT_FALSE(Exists(stale));
  EXPECT_TRUE(Exists(fresh));  // may be a live writer's
  EXPECT_TRUE(Exists(other));  // another file's
}

TEST(JsonFileTest, FullAndReadOnlyFileSystems) {
  if (!testing::HasPrivateMounts()) GTEST_SKIP() << testing::WhyNoPrivateMounts();
  TempDir dir;
  ASSERT_EQ(testing::MountTmpfs(dir.path(), "size=64k"), 0);
  const std::string path = dir.Child("Orvex");
  ASSERT_TRUE(WriteJsonFile(path, Sample()));
  const std::string before = ReadFileBytes(path);
  // Fill the file system to the last block.
  WriteFileBytes(dir.Child("filler"), "");
  {
    const int fd = open(dir.Child("filler").c_str(), O_WRONLY);
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, "x", 1) > 0) {
    }
    close(fd);
  }
  Json::Value big;
  big["text"] = std::string(8192, 'y');
  errno = 0;
  EXPECT_FALSE(WriteJsonFile(path, big));
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(ReadFileBytes(path), before);
  unlink(dir.Child("filler").c_str());
  EXPECT_EQ(testing::ListDir(dir.path()), std::vector<std::string>{"Orvex"});

  ASSERT_EQ(testing::RemountReadOnly(dir.path()), 0);
  EXPECT_FALSE(WriteJsonFile(path, Sample()));
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(ReadFileBytes(path), before);
  ASSERT_EQ(testing::Unmount(dir.path()), 0);
}

// `levels` arrays (or objects, each under "x") nested in one another, the
// innermost empty.
Json::Value Nested(int levels, Json::ValueType kind) {
  Json::Value value(kind);
  for (int i = 1; i < levels; ++i) {
    Json::Value outer(kind);
    if (kind == Json::arrayValue) {
      outer.append(std::move(value));
    } else {
      outer["x"] = std::move(value);
    }
    value = std::move(outer);
  }
  return value;
}

// What a user's file holds before each writer runs: a refused write leaves
// it so, and a new Preference then still reads her 50, not the default 100.
constexpr char kStored[] = "{\"max_history_num\":50}\n";
constexpr unsigned kUser = 1000;

// Her document with one more member, as a writer is handed it.
Json::Value WithMember(const std::string& key, const Json::Value& value) {
  Json::Value document(Json::objectValue);
  document["max_history_num"] = 50;
  document[key] = value;
  return document;
}

Json::Value Array(std::initializer_list<Json::Value> elements) {
  Json::Value array(Json::arrayValue);
  for (const Json::Value& element : elements) array.append(element);
  return array;
}

// A document whose file takes exactly `bytes`: {"max_history_num":50,"x":""}
// and its newline are 30 bytes, the rest is the string's.
Json::Value OfFileSize(size_t bytes) { return WithMember("x", std::string(bytes - 30, 'p')); }

// Every class of document a writer could be handed, with what the store's
// writers say of it (their limit is kMaxPreferenceFileSize) and the errno of
// the file layer's own write (its limit is kMaxJsonFileSize).
struct WriterCase {
  std::string name;
  Json::Value document;
  std::string fault;  // the store's reason; empty: every writer takes it
  int file_errno;     // WriteJsonFile's; 0: it takes it
};

std::vector<WriterCase> WriterCases() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string bad = " holds bytes that are not UTF-8 (byte ";
  const std::string too_deep =
      "more than " + std::to_string(kMaxJsonDepth) + " arrays and objects nested in one another";
  const auto too_large = [](size_t bytes) {
    return "the document's text is " + std::to_string(bytes) + " bytes, past the limit of " +
           std::to_string(pref::kMaxPreferenceFileSize) + " bytes";
  };
  const size_t file_limit = static_cast<size_t>(kMaxJsonFileSize);
  const size_t store_limit = static_cast<size_t>(pref::kMaxPreferenceFileSize);
  return {
      // Bytes that are not UTF-8, in values and in names, wherever they stand.
      {"Latin-1 value", WithMember("note", "caf\xe9"), "a string" + bad + "4 is 0xe9), at /note",
       EINVAL},
      {"Latin-1 name", WithMember("caf\xe9", 1), "a member name" + bad + "4 is 0xe9), at /caf\\xe9",
       EINVAL},
      {"name with / and ~", WithMember("a/b~\xff", 1),
       "a member name" + bad + "5 is 0xff), at /a~1b~0\\xff", EINVAL},
      {"high surrogate as UTF-8", WithMember("x", "\xed\xa0\x80"),
       "a string" + bad + "1 is 0xed), at /x", EINVAL},
      {"low surrogate as UTF-8", WithMember("x", "a\xed\xbf\xbf"),
       "a string" + bad + "2 is 0xed), at /x", EINVAL},
      {"overlong of two bytes", WithMember("x", "\xc0\xaf"), "a string" + bad + "1 is 0xc0), at /x",
       EINVAL},
      {"overlong of three bytes", WithMember("x", "\xe0\x80\xaf"),
       "a string" + bad + "1 is 0xe0), at /x", EINVAL},
      {"overlong of four bytes", WithMember("x", "\xf0\x80\x80\xaf"),
       "a string" + bad + "1 is 0xf0), at /x", EINVAL},
      {"past U+10FFFF", WithMember("x", "\xf4\x90\x80\x80"), "a string" + bad + "1 is 0xf4), at /x",
       EINVAL},
      {"cut short", WithMember("x", "ok\xe2\x82"), "a string" + bad + "3 is 0xe2), at /x", EINVAL},
      {"lone continuation byte", WithMember("x", "\x80"), "a string" + bad + "1 is 0x80), at /x",
       EINVAL},
      {"deep inside", WithMember("list", Array({"ok", WithMember("deep", "caf\xe9")})),
       "a string" + bad + "4 is 0xe9), at /list/1/deep", EINVAL},
      // Numbers that are not finite.
      {"NaN", WithMember("x", nan), "a number that is not finite (nan) has no JSON text, at /x",
       EINVAL},
      {"+inf", WithMember("x", inf), "a number that is not finite (inf) has no JSON text, at /x",
       EINVAL},
      {"-inf", WithMember("x", -inf), "a number that is not finite (-inf) has no JSON text, at /x",
       EINVAL},
      {"NaN in an array", WithMember("x", Array({1, nan})),
       "a number that is not finite (nan) has no JSON text, at /x/1", EINVAL},
      // Nesting: the document is the first level.
      {"nesting at the limit", WithMember("deep", Nested(kMaxJsonDepth - 1, Json::arrayValue)), "",
       0},
      {"arrays nested past the limit", WithMember("deep", Nested(kMaxJsonDepth, Json::arrayValue)),
       too_deep, EINVAL},
      {"objects nested past the limit",
       WithMember("deep", Nested(kMaxJsonDepth, Json::objectValue)), too_deep, EINVAL},
      // Sizes: a 17 KB string, and files just at and past each limit.
      {"a 17 KB string", WithMember("x", std::string(17000, 's')), too_large(17030), 0},
      {"a file at the store's limit", OfFileSize(store_limit), "", 0},
      {"a file past the store's limit", OfFileSize(store_limit + 1), too_large(store_limit + 1), 0},
      {"a file at the file layer's limit", OfFileSize(file_limit), too_large(file_limit), 0},
      {"a file past the file layer's limit", OfFileSize(file_limit + 1), too_large(file_limit + 1),
       EFBIG},
      // Every kind, and what must come back exactly.
      {"null", WithMember("x", Json::Value()), "", 0},
      {"true", WithMember("x", true), "", 0},
      {"false", WithMember("x", false), "", 0},
      {"int", WithMember("x", -7), "", 0},
      {"int64 min", WithMember("x", std::numeric_limits<Json::Int64>::min()), "", 0},
      {"int64 max", WithMember("x", std::numeric_limits<Json::Int64>::max()), "", 0},
      {"uint64 max", WithMember("x", std::numeric_limits<Json::UInt64>::max()), "", 0},
      {"small unsigned", WithMember("x", 5u), "", 0},
      {"2^53 + 1", WithMember("x", Json::Int64{9007199254740993LL}), "", 0},
      {"-0.0", WithMember("x", -0.0), "", 0},
      {"an integral double", WithMember("x", 1.0), "", 0},
      {"0.1", WithMember("x", 0.1), "", 0},
      {"0.1 + 0.2", WithMember("x", 0.1 + 0.2), "", 0},
      {"1e21", WithMember("x", 1e21), "", 0},
      {"largest double", WithMember("x", DBL_MAX), "", 0},
      {"smallest normal", WithMember("x", DBL_MIN), "", 0},
      {"smallest subnormal", WithMember("x", std::numeric_limits<double>::denorm_min()), "", 0},
      {"empty string", WithMember("x", ""), "", 0},
      {"UTF-8 of each length", WithMember("x", "a \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"), "", 0},
      {"U+FFFF and U+10FFFF", WithMember("x", "\xef\xbf\xbf\xf4\x8f\xbf\xbf"), "", 0},
      {"controls, quote, backslash, slash, DEL",
       WithMember("x", std::string("\0\x01\x1f\t\n\r\b\f\"\\/\x7f", 12)), "", 0},
      {"NUL in a name", WithMember(std::string("a\0b", 3), 1), "", 0},
      {"UTF-8 name", WithMember("caf\xc3\xa9", 1), "", 0},
      {"empty array and object",
       WithMember("x", Array({Json::Value(Json::arrayValue), Json::Value(Json::objectValue)})), "",
       0},
      {"mixed", WithMember("x", Array({1, "a", Json::Value(), 2.5, WithMember("y", false)})), "",
       0},
  };
}

// The store's writers and the file layer's, each handed every case, on a
// user's real file through the SDK double.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetSdk();
    testing::Sdk().uid = kUser;
    testing::Sdk().directory = dir_.path();
    internal::CurrentFileOps() = internal::RealFileOps();
  }

  std::string FilePath() const { return dir_.Child("Orvex"); }

  // After a writer: a document it took reads back equal, from the file and
  // by a new Preference, which leaves the file as it is; a document it
  // refused left the file's bytes, and nothing beside them.
  void ExpectFile(const WriterCase& c, bool written) {
    EXPECT_EQ(written, c.fault.empty());
    if (written) {
      Json::Value read;
      ASSERT_EQ(ReadJsonFile(FilePath(), &read), JsonFileStatus::kLoaded);
      EXPECT_TRUE(SameJson(read, c.document)) << JsonToString(read).substr(0, 200);
    } else {
      EXPECT_EQ(ReadFileBytes(FilePath()), kStored);
    }
    const std::string bytes = ReadFileBytes(FilePath());
    const pref::Preference prefs(kUser);
    EXPECT_EQ(prefs.Get<int>("max_history_num"), 50);
    EXPECT_EQ(ReadFileBytes(FilePath()), bytes);
    EXPECT_EQ(testing::ListDir(dir_.path()), std::vector<std::string>{"Orvex"});
  }

  testing::TempDir dir_;
};

TEST_F(WriterTest, WriteJsonFileRefusesWhatItsReaderWouldAndTheRestReadsBackEqual) {
  // Every writer's case, and documents that are no object, at the top.
  struct Case {
    std::string name;
    Json::Value document;
    int error;  // 0: it writes it
  };
  std::vector<Case> cases;
  for (const WriterCase& c : WriterCases()) cases.push_back({c.name, c.document, c.file_errno});
  const Case tops[] = {
      {"null at the top", Json::Value(), 0},
      {"-0.0 at the top", Json::Value(-0.0), 0},
      {"a UTF-8 string at the top", Json::Value("caf\xc3\xa9"), 0},
      {"a Latin-1 string at the top", Json::Value("caf\xe9"), EINVAL},
      {"NaN at the top", Json::Value(std::numeric_limits<double>::quiet_NaN()), EINVAL},
      {"arrays nested to the limit", Nested(kMaxJsonDepth, Json::arrayValue), 0},
      {"arrays nested past the limit", Nested(kMaxJsonDepth + 1, Json::arrayValue), EINVAL},
  };
  cases.insert(cases.end(), std::begin(tops), std::end(tops));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Child("plain");
    WriteFileBytes(path, kStored);
    errno = 0;
    const bool written = WriteJsonFile(path, c.document);
    EXPECT_EQ(written ? 0 : errno, c.error);
    Json::Value read;
    ASSERT_EQ(ReadJsonFile(path, &read), JsonFileStatus::kLoaded);
    EXPECT_TRUE(SameJson(read, written ? c.document : testing::ParseJson(kStored)));
    EXPECT_EQ(testing::ListDir(dir_.path()), std::vector<std::string>{"plain"});
  }
}

// ApplyData takes any member (a key outside the schema fails its validation
// but stays applied); Save then refuses, through its own check, to write
// what the next open would replace with defaults.
TEST_F(WriterTest, SaveRefusesWhatItsReaderWouldAndTheRestReadsBackEqual) {
  for (const WriterCase& c : WriterCases()) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(FilePath(), kStored);
    pref::Preference prefs(kUser);
    try {
      prefs.ApplyData(c.document);
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), Error::kPreferenceInvalidData);
    }
    if (c.fault.empty()) {
      prefs.Save();
    } else {
      // The one log line of the refusal: its check and reason, whatever the
      // file label.
      const int error = c.fault.rfind("the document's", 0) == 0 ? EFBIG : EINVAL;
      EXPECT_TRUE(testing::ThrowsError(
          [&] { prefs.Save(); },
          {Error::kPreferenceSaveFailed, "Save preference error",
           testing::LogExpectation::LineEndingWith(
               ") (Save) Failed [!data_.toFile(pref_path_)], reason: Save preference error "
               "[err: " +
               testing::ErrnoText(error) + "]")}));
      EXPECT_EQ(errno, 0);
    }
    ExpectFile(c, c.fault.empty());
  }
}

TEST_F(WriterTest, ReplaceRefusesWhatItsReaderWouldAndTheRestReadsBackEqual) {
  for (const WriterCase& c : WriterCases()) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(FilePath(), kStored);
    if (c.fault.empty()) {
      // What Replace returns is what reading the file back gives.
      EXPECT_TRUE(SameJson(pref::Preference::Replace(kUser, c.document), c.document));
    } else {
      EXPECT_TRUE(testing::ThrowsError([&] { pref::Preference::Replace(kUser, c.document); },
                                       {Error::kPreferenceInvalidData, c.fault,
                                        testing::LogExpectation::LineEndingWith(
                                            "Failed [!refusal.empty()], reason: " + c.fault)}));
    }
    ExpectFile(c, c.fault.empty());
  }
}

// Update and Reset are handed fields of the schema alone, so only the size
// can make their document one the reader refuses: a file at the limit whose
// 5 becomes 100 would grow past it.
TEST_F(WriterTest, UpdateRefusesToGrowAFilePastTheLimitAndResetShrinksIt) {
  const size_t limit = static_cast<size_t>(pref::kMaxPreferenceFileSize);
  // {"max_history_num":5,"x":""} and its newline are 29 bytes.
  Json::Value at_limit(Json::objectValue);
  at_limit["max_history_num"] = 5;
  at_limit["x"] = std::string(limit - 29, 'p');
  ASSERT_TRUE(WriteJsonFile(FilePath(), at_limit));
  ASSERT_EQ(static_cast<size_t>(StatOf(FilePath()).st_size), limit);
  const std::string stored = ReadFileBytes(FilePath());

  const std::string fault = "the document's text is " + std::to_string(limit + 2) +
                            " bytes, past the limit of " + std::to_string(limit) + " bytes";
  EXPECT_TRUE(testing::ThrowsError(
      [] { pref::Preference::Update(kUser, "max_history_num", 100); },
      {Error::kPreferenceInvalidData, fault,
       testing::LogExpectation::LineEndingWith("Failed [!refusal.empty()], reason: " + fault)}))
      << "Update made a file of " << StatOf(FilePath()).st_size << " bytes";
  EXPECT_EQ(ReadFileBytes(FilePath()), stored);
  EXPECT_EQ(pref::Preference(kUser).Get<int>("max_history_num"), 5);

  // A change that keeps the size is taken, and reads back.
  const Json::Value updated = pref::Preference::Update(kUser, "max_history_num", 7);
  EXPECT_EQ(updated["max_history_num"], 7);
  Json::Value read;
  ASSERT_EQ(ReadJsonFile(FilePath(), &read), JsonFileStatus::kLoaded);
  EXPECT_EQ(read["max_history_num"], 7);
  EXPECT_EQ(read["x"], at_limit["x"]);

  // Reset writes the default document, which always fits.
  const Json::Value defaults = pref::Preference::Reset(kUser);
  ASSERT_EQ(ReadJsonFile(FilePath(), &read), JsonFileStatus::kLoaded);
  EXPECT_TRUE(SameJson(read, defaults));
  EXPECT_TRUE(SameJson(read, pref::Preference::DefaultPreference()));
}

// Whether a file system is local is asked once per device for the whole
// process, and again once the answer is kFileSystemRecheck old; a failure to
// ask is never remembered. The answer is the file system's own.
TEST(FileSystemTest, WhetherChangesAreLocalIsAskedOncePerDeviceForAWhile) {
  static int asked;
  static int failure;
  asked = 0;
  failure = EIO;
  auto& ops = internal::CurrentFileOps();
  ops.fstatfs = [](int fd, struct statfs* about) {
    ++asked;
    if (failure != 0) {
      errno = failure;
      return -1;
    }
    return internal::RealFileOps().fstatfs(fd, about);
  };
  TempDir dir;
  const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct statfs about;
  ASSERT_EQ(fstatfs(fd, &about), 0);
  const bool local = internal::ChangesAreLocal(about);
  // Device numbers of no file system here, so that no other answer is kept.
  const dev_t device = makedev(4093, 1);
  const dev_t other = makedev(4093, 2);
  const auto start = std::chrono::steady_clock::now() + std::chrono::hours(1);
  const auto at = [&](std::chrono::milliseconds later) { return start + later; };
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const milliseconds recheck = duration_cast<milliseconds>(internal::kFileSystemRecheck);

  errno = 0;
  EXPECT_FALSE(internal::ChangesAreLocalOn(device, fd, nullptr, at(milliseconds(0))));
  EXPECT_EQ(errno, EIO);
  failure = 0;
  struct Ask {
    dev_t device;
    milliseconds when;
    int asked;  // how many asks of the file system, in all, after it
  };
  const Ask kAsks[] = {
      {device, milliseconds(0), 2},            // the failure was not kept
      {device, milliseconds(1), 2},            // kept
      {device, recheck - milliseconds(1), 2},  // still
      {other, recheck - milliseconds(1), 3},   // another file system
      {device, recheck, 4},                    // old: asked again
      {other, recheck + milliseconds(1), 4},   // the other's is younger
      {device, recheck + recheck - milliseconds(1), 4},
  };
  for (const Ask& ask : kAsks) {
    SCOPED_TRACE(std::to_string(ask.when.count()) + " ms");
    errno = ENOTTY;
    EXPECT_EQ(internal::ChangesAreLocalOn(ask.device, fd, nullptr, at(ask.when)), local);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(asked, ask.asked);
  }
  // Asked by the path of a file where no descriptor is given.
  ops.fstatfs = internal::RealFileOps().fstatfs;
  EXPECT_EQ(internal::ChangesAreLocalOn(makedev(4093, 3), -1, dir.Child("Orvex").c_str(),
                                        at(milliseconds(0))),
            local);
  close(fd);
  ops = internal::RealFileOps();
}

// Asked by a path, the answer is that of the file system the path's file is
// on, never of one a symlink at the name leads to: the name is the user's,
// and what she puts there must not decide, for everyone on her file system,
// whether its changes are heard of.
TEST(FileSystemTest, ASymlinkAtTheNameDoesNotDecideWhetherChangesAreLocal) {
  TempDir dir;
  struct statfs here;
  struct statfs proc;
  ASSERT_EQ(statfs(dir.path().c_str(), &here), 0);
  if (statfs("/proc/self", &proc) != 0) GTEST_SKIP() << "no /proc to point a symlink at";
  const bool local = internal::ChangesAreLocal(here);
  if (internal::ChangesAreLocal(proc) == local) {
    GTEST_SKIP() << "the test's directory is judged as /proc is";
  }
  const struct {
    const char* name;
    const char* target;
  } kLinks[] = {{"Orvex", "/proc/self/status"}, {"dir", "/proc/self"}};
  unsigned minor = 10;
  for (const auto& link : kLinks) {
    SCOPED_TRACE(link.target);
    const std::string path = dir.Child(link.name);
    ASSERT_EQ(symlink(link.target, path.c_str()), 0);
    // A device number of no file system here, so that no other answer is kept.
    const dev_t device = makedev(4093, minor++);
    errno = ENOTTY;
    EXPECT_EQ(internal::ChangesAreLocalOn(device, -1, path.c_str()), local);
    EXPECT_EQ(errno, ENOTTY);
  }
}

// A writer hands the write what fstat said of the file it read at the name
// under the lock: the owner and mode kept are that file's. Only the
// directory's own file stands for the name; for any other stat the name is
// looked at again.
TEST(JsonFileTest, AWriteTakesTheStatItIsHandedOnlyForTheDirectorysOwnFile) {
  TempDir dir;
  const std::string path = dir.Child("Orvex");
  WriteFileBytes(path, "{}");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  const struct stat read = StatOf(path);
  struct Case {
    const char* what;
    nlink_t links;
    mode_t kind;
    mode_t kept;  // the new file's mode
  };
  const Case kCases[] = {
      {"the file read", 1, S_IFREG, 0640},     {"a file of two links", 2, S_IFREG, 0604},
      {"a file of no link", 0, S_IFREG, 0604}, {"a directory", 1, S_IFDIR, 0604},
      {"a symlink", 1, S_IFLNK, 0604},
  };
  const uid_t self = geteuid();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // What is at the name by the time of the write.
    WriteFileBytes(path, "{}");
    ASSERT_EQ(chmod(path.c_str(), 0604), 0);
    struct stat handed = read;
    handed.st_nlink = c.links;
    handed.st_mode = c.kind | 0640;
    internal::KnownBeforeWrite known;
    known.at_name = &handed;
    const Directory directory(dir.path());
    ASSERT_TRUE(directory.ok());
    ASSERT_TRUE(internal::WriteJsonIn(directory, "Orvex", Json::Value(1), {self, getegid()}, false,
                                      kMaxJsonFileSize, known));
    EXPECT_EQ(StatOf(path).st_mode & 07777, c.kept);
    EXPECT_EQ(ReadFileBytes(path), "1\n");
  }
}

}  // namespace
}  // namespace orvex
