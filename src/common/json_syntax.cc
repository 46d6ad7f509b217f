#include "common/json_syntax.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "orvex/json_file.h"

namespace orvex {
namespace internal {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The bytes a string holds as they are, one table lookup each: printable
// ASCII but the quote and the backslash. Everything else takes the slow way.
struct PlainStringBytes {
  bool plain[256] = {};
  constexpr PlainStringBytes() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PlainStringBytes kPlainStringBytes;

bool IsPlainStringByte(char c) { return kPlainStringBytes.plain[static_cast<unsigned char>(c)]; }

// The value of one hexadecimal digit, or -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The largest double has 309 digits before the point: a number with fewer
// and no exponent is always in range, which spares the typical document any
// conversion.
constexpr size_t kDigitsThatMayOverflow = 309;

// Whether the number [begin, end), which the grammar accepted, is too large
// for a double. The conversion is the C locale's, whatever the host program
// set: a JSON number always has a point, never a comma.
// An underflow sets errno (ERANGE) and is no fault: errno is kept.
bool OverflowsDouble(const char* begin, const char* end) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  const int saved = errno;
  const std::string token(begin, end);
  const double value = c_locale != nullptr ? strtod_l(token.c_str(), nullptr, c_locale)
                                           : strtod(token.c_str(), nullptr);
  errno = saved;
  return std::isinf(value);
}

// The length of the character of two to four bytes at `at`, well-formed as
// UTF-8 defines it (no overlong form, no surrogate, nothing past U+10FFFF),
// or 0 when the bytes there are no such character. The reader and the writer
// both ask here, so that they cannot disagree about a string.
size_t Utf8Length(const char* at, const char* end) {
  const unsigned char lead = static_cast<unsigned char>(*at);
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - at) < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(at[i]);
    if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

const std::string& TooDeep() {
  static const std::string* const text = new std::string(
      "more than " + std::to_string(kMaxJsonDepth) + " arrays and objects nested in one another");
  return *text;
}

// One pass over the text. Containers are tracked on a fixed stack of
// kMaxJsonDepth entries, so that no input can make the scan recurse or
// allocate.
class Scanner {
 public:
  Scanner(const char* begin, const char* end) : begin_(begin), p_(begin), end_(end) {}

  bool Scan(JsonSyntaxFault* fault) {
    if (Document()) return true;
    *fault = fault_;
    return false;
  }

 private:
  bool Document() {
    bool in_object[kMaxJsonDepth];
    int depth = 0;
    SkipWhitespace();
    for (;;) {
      // A value starts here: a scalar, scanned whole, or the opening of a
      // container, whose first member or element is the next value.
      if (p_ != end_ && (*p_ == '[' || *p_ == '{')) {
        const bool object = *p_ == '{';
        if (depth == kMaxJsonDepth) return Fail(p_, TooDeep().c_str(), false);
        in_object[depth++] = object;
        ++p_;
        SkipWhitespace();
        if (p_ == end_ || *p_ != (object ? '}' : ']')) {
          if (object && !MemberName()) return false;
          continue;
        }
        ++p_;  // empty: a whole value
        --depth;
      } else if (!Scalar()) {
        return false;
      }
      // A whole value lies behind: what follows it is up to its container.
      for (;;) {
        SkipWhitespace();
        if (depth == 0) return p_ == end_ || Fail(p_, "the text goes on after the document");
        const bool object = in_object[depth - 1];
        if (p_ != end_ && *p_ == ',') {
          ++p_;
          SkipWhitespace();
          if (object && !MemberName()) return false;
          break;
        }
        if (p_ == end_ || *p_ != (object ? '}' : ']')) {
          return Fail(p_, object ? "',' or '}' was expected" : "',' or ']' was expected");
        }
        ++p_;
        --depth;
      }
    }
  }

  void SkipWhitespace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // A member's name and its colon, then the whitespace before its value.
  bool MemberName() {
    if (p_ == end_ || *p_ != '"') return Fail(p_, "a member name (a string) was expected");
    if (!String()) return false;
    SkipWhitespace();
    if (p_ == end_ || *p_ != ':') return Fail(p_, "':' was expected");
    ++p_;
    SkipWhitespace();
    return true;
  }

  bool Scalar() {
    if (p_ == end_) return Fail(p_, "a value was expected");
    switch (*p_) {
      case '"':
        return String();
      case 't':
        return Literal("true", "'true' was expected");
      case 'f':
        return Literal("false", "'false' was expected");
      case 'n':
        return Literal("null", "'null' was expected");
      default:
        if (*p_ == '-' || IsDigit(*p_)) return Number();
        return Fail(p_, "a value was expected");
    }
  }

  bool Literal(const char* word, const char* expected) {
    for (const char* w = word; *w != '\0'; ++w, ++p_) {
      if (p_ == end_ || *p_ != *w) return Fail(p_, expected);
    }
    return true;
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  bool Number() {
    const char* const start = p_;
    const char* p = p_;
    if (*p == '-') {
      ++p;
      if (p == end_ || !IsDigit(*p)) return Fail(p, "a digit was expected after '-'");
    }
    const char* const integer = p;
    if (*p == '0') {
      ++p;
      if (p != end_ && IsDigit(*p)) return Fail(p - 1, "a number has a leading zero", false);
    } else {
      while (p != end_ && IsDigit(*p)) ++p;
    }
    const size_t integer_digits = static_cast<size_t>(p - integer);
    if (p != end_ && *p == '.') {
      ++p;
      if (p == end_ || !IsDigit(*p)) return Fail(p, "a digit was expected after the decimal point");
      while (p != end_ && IsDigit(*p)) ++p;
    }
    bool exponent = false;
    if (p != end_ && (*p == 'e' || *p == 'E')) {
      exponent = true;
      ++p;
      if (p != end_ && (*p == '+' || *p == '-')) ++p;
      if (p == end_ || !IsDigit(*p)) return Fail(p, "a digit was expected in the exponent");
      while (p != end_ && IsDigit(*p)) ++p;
    }
    if ((exponent || integer_digits >= kDigitsThatMayOverflow) && OverflowsDouble(start, p)) {
      return Fail(start, "a number too large for a double", false);
    }
    p_ = p;
    return true;
  }

  bool String() {
    const char* p = p_ + 1;  // past the opening quote
    for (;;) {
      while (p != end_ && IsPlainStringByte(*p)) ++p;
      if (p == end_) return Fail(p, "the text ends inside a string", false);
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        p_ = p + 1;
        return true;
      }
      if (c == '\\') {
        if (!Escape(&p)) return false;
      } else if (c < 0x20) {
        return Fail(p, "a control character inside a string must be escaped");
      } else if (!Utf8Sequence(&p)) {
        return false;
      }
    }
  }

  // One escape at *p, its backslash; a high surrogate takes its low one with
  // it, since one without the other is no character at all.
  bool Escape(const char** p) {
    const char* const backslash = *p;
    const char* q = backslash + 1;
    if (q == end_) return Fail(q, "the text ends inside a string", false);
    switch (*q) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        *p = q + 1;
        return true;
      case 'u':
        break;
      default:
        return Fail(q, "an escape is one of \\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u");
    }
    unsigned unit = 0;
    if (!CodeUnit(q + 1, &unit)) return false;
    q += 5;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return Fail(backslash, "a low surrogate escape without a high one before it", false);
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      unsigned low = 0;
      if (end_ - q < 6 || q[0] != '\\' || q[1] != 'u' || !HexDigits(q + 2, &low) || low < 0xDC00 ||
          low > 0xDFFF) {
        return Fail(backslash, "a high surrogate escape without a low one after it", false);
      }
      q += 6;
    }
    *p = q;
    return true;
  }

  // The four hexadecimal digits at `q`, without failing.
  bool HexDigits(const char* q, unsigned* unit) const {
    if (end_ - q < 4) return false;
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = HexValue(q[i]);
      if (digit < 0) return false;
      value = value << 4 | static_cast<unsigned>(digit);
    }
    *unit = value;
    return true;
  }

  // The four hexadecimal digits of a \u escape at `q`; a fault names the
  // first that is missing.
  bool CodeUnit(const char* q, unsigned* unit) {
    if (HexDigits(q, unit)) return true;
    while (q != end_ && HexValue(*q) >= 0) ++q;
    return Fail(q, "four hexadecimal digits were expected after \\u");
  }

  // One character of two to four bytes at *p.
  bool Utf8Sequence(const char** p) {
    const size_t length = Utf8Length(*p, end_);
    if (length == 0) return Fail(*p, "a string holds bytes that are not UTF-8");
    *p += length;
    return true;
  }

  bool Fail(const char* at, const char* what, bool names_found = true) {
    fault_.offset = static_cast<size_t>(at - begin_);
    fault_.what = what;
    fault_.names_found = names_found;
    return false;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  JsonSyntaxFault fault_;
};

// A byte as a message writes it: "0xe9".
std::string HexByte(unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  return std::string("0x") + kHex[c >> 4] + kHex[c & 0xf];
}

// What stands at `at`, for a message.
std::string Found(const char* at, const char* end) {
  if (at >= end) return "the end of the text";
  const unsigned char c = static_cast<unsigned char>(*at);
  if (c >= 0x20 && c < 0x7f) return std::string("'") + *at + "'";
  return "byte " + HexByte(c);
}

// The reader of ParsePlainObject: each step takes one token of its shape
// and fails on anything else.
class PlainObjectReader {
 public:
  PlainObjectReader(const char* begin, const char* end) : p_(begin), end_(end) {}

  bool Read(Json::Value* object) {
    SkipWhitespace();
    if (!Take('{')) return false;
    SkipWhitespace();
    if (!Take('}')) {
      do {
        SkipWhitespace();
        const char* name = nullptr;
        const char* name_end = nullptr;
        if (!Name(&name, &name_end)) return false;
        SkipWhitespace();
        if (!Take(':')) return false;
        SkipWhitespace();
        Json::Value member;
        if (!Scalar(&member)) return false;
        object->demand(name, name_end)->swapPayload(member);
        SkipWhitespace();
      } while (Take(','));
      if (!Take('}')) return false;
    }
    SkipWhitespace();
    return p_ == end_;
  }

 private:
  void SkipWhitespace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool Take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool Name(const char** begin, const char** end) {
    if (!Take('"')) return false;
    *begin = p_;
    while (p_ != end_ && IsPlainStringByte(*p_)) ++p_;
    *end = p_;
    return Take('"');
  }

  bool Word(const char* word) {
    for (; *word != '\0'; ++word) {
      if (!Take(*word)) return false;
    }
    return true;
  }

  // Ends where a value may end inside an object.
  bool AtValueEnd() const {
    return p_ == end_ || *p_ == ',' || *p_ == '}' || *p_ == ' ' || *p_ == '\n' || *p_ == '\r' ||
           *p_ == '\t';
  }

  bool Scalar(Json::Value* value) {
    if (p_ == end_) return false;
    switch (*p_) {
      case 't':
        *value = true;
        return Word("true") && AtValueEnd();
      case 'f':
        *value = false;
        return Word("false") && AtValueEnd();
      case 'n':
        return Word("null") && AtValueEnd();
      default:
        return Integer(value);
    }
  }

  // -?(0|[1-9][0-9]{0,8}): what an int always holds.
  bool Integer(Json::Value* value) {
    const bool negative = Take('-');
    const char* const digits = p_;
    int n = 0;
    while (p_ != end_ && IsDigit(*p_) && p_ - digits < 9) n = n * 10 + (*p_++ - '0');
    const std::ptrdiff_t count = p_ - digits;
    if (count == 0 || (*digits == '0' && count > 1) || !AtValueEnd()) return false;
    *value = Json::Value(negative ? -n : n);
    return true;
  }

  const char* p_;
  const char* const end_;
};

// One step of a JSON pointer (RFC 6901) to a member, for a message: its
// bytes other than printable ASCII (and the backslash) written \xHH, so that
// what a user put in a name stays one line of plain text.
std::string PointerStep(const char* begin, const char* end) {
  std::string step = "/";
  for (const char* p = begin; p != end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '~') {
      step += "~0";
    } else if (c == '/') {
      step += "~1";
    } else if (c < 0x20 || c >= 0x7f || c == '\\') {
      step += "\\x" + HexByte(c).substr(2);
    } else {
      step += *p;
    }
  }
  return step;
}

// The text of one document. A strict rendering stops at the first value that
// no text carries back, and says which; a lenient one renders it as best it
// can and goes on.
class Renderer {
 public:
  Renderer(std::string* text, bool strict) : text_(text), strict_(strict) {}

  bool Render(const Json::Value& value) { return Value(value, 0); }

  // What stopped a strict rendering, and where.
  std::string Fault() const { return where_.empty() ? what_ : what_ + ", at " + where_; }

 private:
  // `depth`: how many arrays and objects hold `value`.
  bool Value(const Json::Value& value, int depth) {
    switch (value.type()) {
      case Json::nullValue:
        text_->append("null");
        return true;
      case Json::booleanValue:
        text_->append(value.asBool() ? "true" : "false");
        return true;
      case Json::intValue:
        return Integer(value.asLargestInt());
      case Json::uintValue:
        return Integer(value.asLargestUInt());
      case Json::realValue:
        return Double(value.asDouble());
      case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        value.getString(&begin, &end);
        return String(begin, end, "a string");
      }
      case Json::arrayValue:
      case Json::objectValue:
        return Container(value, depth + 1);
    }
    return true;
  }

  // The reader counts the arrays and objects around a value as the scan
  // does: `level` is this container's, 1 for the outermost.
  bool Container(const Json::Value& value, int level) {
    if (strict_ && level > kMaxJsonDepth) {
      what_ = TooDeep();
      located_ = false;  // a pointer hundreds of steps long would say nothing more
      return false;
    }
    const bool object = value.type() == Json::objectValue;
    text_->push_back(object ? '{' : '[');
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it != value.begin()) text_->push_back(',');
      const char* name = nullptr;
      const char* name_end = nullptr;
      if (object) {
        name = it.memberName(&name_end);
        if (!String(name, name_end, "a member name")) return Within(PointerStep(name, name_end));
        text_->push_back(':');
      }
      if (!Value(*it, level)) {
        return Within(object ? PointerStep(name, name_end) : "/" + std::to_string(it.index()));
      }
    }
    text_->push_back(object ? '}' : ']');
    return true;
  }

  // A fault inside the member or element `step`; false, to go on unwinding.
  bool Within(const std::string& step) {
    if (located_) where_ = step + where_;
    return false;
  }

  template <typename T>
  bool Integer(T n) {
    char digits[24];
    const std::to_chars_result result = std::to_chars(digits, digits + sizeof(digits), n);
    text_->append(digits, result.ptr);
    return true;
  }

  // The fewest digits that read back as `d` (the reader rounds correctly),
  // placed as JavaScript places them, the form every JSON reader's authors
  // know: 0.1, 100.0, 0.000001, 1e-7, 1.5e+300. An integer's digits get ".0",
  // without which they would read back as an integer, of another kind.
  bool Double(double d) {
    if (!std::isfinite(d)) {
      const char* name = std::isnan(d) ? "nan" : d < 0 ? "-inf" : "inf";
      if (strict_) {
        what_ = std::string("a number that is not finite (") + name + ") has no JSON text";
        return false;
      }
      text_->append(std::isnan(d) ? "null" : d < 0 ? "-1e+9999" : "1e+9999");
      return true;
    }
    // d.ddde±x: the digits and where the point goes.
    char buffer[32];
    const char* const end =
        std::to_chars(buffer, buffer + sizeof(buffer), d, std::chars_format::scientific).ptr;
    const char* p = buffer;
    if (*p == '-') text_->push_back(*p++);
    const char* const e = std::find(p, end, 'e');
    std::string digits(p, e);
    if (digits.size() > 1) digits.erase(1, 1);  // the point
    int exponent = 0;
    std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exponent);
    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1;  // the value is 0.digits times 10^n
    if (k <= n && n <= 21) {
      text_->append(digits).append(static_cast<size_t>(n - k), '0').append(".0");
    } else if (0 < n && n <= 21) {
      text_->append(digits, 0, static_cast<size_t>(n)).append(".").append(digits, n);
    } else if (-6 < n && n <= 0) {
      text_->append("0.").append(static_cast<size_t>(-n), '0').append(digits);
    } else {
      text_->push_back(digits[0]);
      if (k > 1) text_->append(".").append(digits, 1);
      text_->append(exponent < 0 ? "e-" : "e+")
          .append(std::to_string(exponent < 0 ? -exponent : exponent));
    }
    return true;
  }

  // `kind` names the string in a fault: "a string" or "a member name".
  bool String(const char* begin, const char* end, const char* kind) {
    text_->push_back('"');
    const char* run = begin;  // bytes that go into the text as they are
    for (const char* p = begin; p != end;) {
      if (IsPlainStringByte(*p)) {
        ++p;
        continue;
      }
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c >= 0x80) {
        size_t length = Utf8Length(p, end);
        if (length == 0) {
          if (strict_) {
            what_ = std::string(kind) + " holds bytes that are not UTF-8 (byte " +
                    std::to_string(p - begin + 1) + " is " + HexByte(c) + ")";
            return false;
          }
          length = 1;
        }
        p += length;
        continue;
      }
      text_->append(run, p);
      Escape(c);
      run = ++p;
    }
    text_->append(run, end);
    text_->push_back('"');
    return true;
  }

  void Escape(unsigned char c) {
    switch (c) {
      case '"':
        text_->append("\\\"");
        break;
      case '\\':
        text_->append("\\\\");
        break;
      case '\b':
        text_->append("\\b");
        break;
      case '\f':
        text_->append("\\f");
        break;
      case '\n':
        text_->append("\\n");
        break;
      case '\r':
        text_->append("\\r");
        break;
      case '\t':
        text_->append("\\t");
        break;
      default:
        text_->append("\\u00");
        text_->append(HexByte(c).substr(2));
    }
  }

  std::string* const text_;
  const bool strict_;
  std::string what_;
  std::string where_;  // a JSON pointer, built as the rendering unwinds
  bool located_ = true;
};

}  // namespace

bool ParsePlainObject(const char* begin, const char* end, Json::Value* value) {
  Json::Value object(Json::objectValue);
  if (!PlainObjectReader(begin, end).Read(&object)) return false;
  value->swap(object);
  return true;
}

bool IsJsonText(const char* begin, const char* end, JsonSyntaxFault* fault) {
  return Scanner(begin, end).Scan(fault);
}

std::string DescribeJsonFault(const char* begin, const char* end, const JsonSyntaxFault& fault) {
  const char* const at = begin + fault.offset;
  size_t line = 1;
  const char* line_start = begin;
  for (const char* p = begin; p < at && p != end;) {
    const char c = *p++;
    if (c == '\r' && p < at && *p == '\n') ++p;
    if (c == '\r' || c == '\n') {
      ++line;
      line_start = p;
    }
  }
  std::string text = "line " + std::to_string(line) + ", column " +
                     std::to_string(at - line_start + 1) + ": " + fault.what;
  if (fault.names_found) text += ", found " + Found(at, end);
  return text;
}

bool RenderJsonText(const Json::Value& value, std::string* text, std::string* fault) {
  Renderer renderer(text, true);
  if (renderer.Render(value)) return true;
  if (fault != nullptr) *fault = renderer.Fault();
  return false;
}

void RenderAnyJsonText(const Json::Value& value, std::string* text) {
  Renderer(text, false).Render(value);
}

}  // namespace internal
}  // namespace orvex
