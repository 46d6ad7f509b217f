// The grammar of standard JSON (RFC 8259), both ways: the check that a text
// is JSON, byte by byte, before the JSON library builds a document from it,
// and the one rendering of documents as text, which writes only texts that
// the check accepts.
//
// The library's reader lets through more than the standard even in its
// strict mode (numbers such as 012, -, +1, 1. and .5, raw control characters
// inside strings, a NUL that ends the text early, comments, lone UTF-16
// surrogates, which it turns into bytes that are not UTF-8); every other
// program that reads a user's file must see the same document the library
// sees, so the check below decides what is JSON and the library only builds
// what passed it. The check is one pass over the text, without recursion; on
// a preference document, which the daemons read on every search, it costs a
// small fraction of what building the document does.
//
// A document in memory may hold what no text can carry back (bytes that are
// not UTF-8, NaN, nesting past the limit). The writers render through
// RenderJsonText, which refuses such a document by the same rules, so that a
// file never holds what its next read would refuse and replace.

#ifndef ORVEX_COMMON_JSON_SYNTAX_H_
#define ORVEX_COMMON_JSON_SYNTAX_H_

#include <json/value.h>

#include <cstddef>
#include <string>

namespace orvex {
namespace internal {

// Where a text first departs from the grammar, and how.
struct JsonSyntaxFault {
  size_t offset = 0;        // of the first byte that cannot stand where it is
  const char* what = "";    // what is wrong there, as a phrase
  bool names_found = true;  // whether a message should name the byte found
};

// Whether [begin, end) is exactly one JSON text: one value of any kind with
// nothing but whitespace around it; numbers as the grammar writes them and
// within the range of a double (1e400 is refused, 1e-400 reads as 0);
// strings of UTF-8 without raw control characters, whose \u escapes pair
// every UTF-16 surrogate; at most kMaxJsonDepth arrays and objects nested in
// one another. A byte order mark is no part of a JSON text: callers that
// accept one skip it first. On false `*fault` says where the fault is.
bool IsJsonText(const char* begin, const char* end, JsonSyntaxFault* fault);

// The fault as a person reads it: "line 3, column 14: a number has a leading
// zero", and ", found 'x'" (or "byte 0x09", or "the end of the text") where
// the byte found says more. Lines end at "\n", "\r\n" or a lone "\r"; lines
// and columns count from 1, columns in bytes from the start of the line.
std::string DescribeJsonFault(const char* begin, const char* end, const JsonSyntaxFault& fault);

// The shape of nearly every preference file, built without the JSON
// library's reader: one object whose member names are printable ASCII
// without escapes and whose values are true, false, null or an integer of at
// most nine digits, with whitespace wherever the grammar allows it. Such a
// text is standard JSON, of exactly the document the library's reader would
// build (an integer of the int kind; a repeated name keeps its last value),
// and the reader's tokens would cost nearly half of an open. Returns false
// for every other text, which may still be JSON, and leaves `*value` alone.
bool ParsePlainObject(const char* begin, const char* end, Json::Value* value);

// Appends to `*text` the compact text of `value`: no whitespace, members in
// the JSON library's key order, strings in UTF-8 with only the quote, the
// backslash and the control characters escaped, and each double in the
// fewest digits that read back as exactly it, placed as JavaScript places
// them (0.1, -0.0, 100.0, 1e-7, 1e+300: ".0" where the digits alone would
// read back as an integer). Returns true when IsJsonText accepts the text
// and the reader builds `value` from it again. Returns false at the first
// value that no text carries back, with `*fault` (when given) saying what
// and where, as "a string holds bytes that are not UTF-8 (byte 4 is 0xe9),
// at /note": a string or member name that is not UTF-8 (a surrogate or an
// overlong form included), a double that is not finite, or more than
// kMaxJsonDepth arrays and objects nested in one another. `*text` then holds
// no document.
bool RenderJsonText(const Json::Value& value, std::string* text, std::string* fault);

// The same text of a value that may hold anything, for messages and output
// that no reader takes back: bytes that are not UTF-8 stand as they are,
// NaN as null and the infinities as 1e+9999 and -1e+9999, at any depth.
void RenderAnyJsonText(const Json::Value& value, std::string* text);

}  // namespace internal
}  // namespace orvex

#endif  // ORVEX_COMMON_JSON_SYNTAX_H_
