// What the tool writes, and how: every verb writes standard output and
// standard error through here, so that a write that is lost (a full disk,
// /dev/full, a closed descriptor) is noticed whichever verb made it, and the
// run ends with exit 1 and one line that names the output and the cause.
//
// Standard output is kept in a buffer and written in large pieces (a line at
// a time on a terminal), and flushed before anything goes to standard error,
// so that the two keep their order on one terminal or file; standard error
// is written at once. Once a write of an output has failed, nothing more is
// written to it. The verbs print from the thread that runs them: one thread
// uses these functions.
//
// Text that comes from a user's file, from an account's name or from the
// system (keys, string values, names, paths, reasons that quote them) passes
// through Escaped before it reaches either output, so that no user can move
// root's cursor, erase a line or start a line of her own.

#ifndef ORVEX_TOOLS_ORVEX_PREF_OUTPUT_H_
#define ORVEX_TOOLS_ORVEX_PREF_OUTPUT_H_

#include <json/value.h>

#include <string>
#include <string_view>

namespace orvex {
namespace tool {

// `text` with every character that a terminal or a reader of lines would act
// on written as an escape: \t \n \r \b \f by name, any other C0 control, DEL,
// C1 control, and the invisible characters that reorder or hide text
// (bidirectional overrides, embeddings and isolates, zero-width characters,
// the line and paragraph separators, the byte order mark) as \uXXXX; a byte
// that is no part of a UTF-8 character as \xHH. Everything else, the
// backslash included, stays as it is, so that ordinary text is unchanged.
// The escapes are JSON's: JSON text (JsonToString's) stays the same JSON
// value, which is how every JSON document the tool writes is made safe; in
// JSON a byte that is no UTF-8, which JSON cannot hold, becomes \ufffd.
enum class EscapeFor { kText, kJson };
std::string Escaped(std::string_view text, EscapeFor form = EscapeFor::kText);

// JsonToString of `value`, escaped for JSON: one line, safe on a terminal.
std::string JsonLine(const Json::Value& value);

// Makes sure descriptors 0, 1 and 2 are open before anything else is: a
// closed one is taken by /dev/null opened for reading, so that no file the
// tool opens becomes its output, and a write to it fails (EBADF) as a write
// to a closed descriptor would. Call first thing in main().
void ReserveStandardDescriptors();

// Appends `text` to standard output.
void Out(std::string_view text);

// Writes what standard output holds: for a line that a reader waits for.
// Returns false once a write to standard output has failed.
bool FlushOut();

// Writes `text` to standard error at once, after flushing standard output.
void Err(std::string_view text);

// Says that standard output now goes into the file `name` (dump -o, which
// has put the file at descriptor 1): the line that reports a loss names it.
// REQUIRES: FlushOut() before descriptor 1 was replaced.
void NameOut(const std::string& name);

// Flushes standard output and closes it through a duplicate, which makes the
// file system report what a close would (NFS writes back on every close).
// Returns "" when every write to it arrived, else one clause for the line
// that says so: "cannot write to standard output: No space left on device".
std::string CloseOut();

// The same close for standard error; false when a write to it was lost. The
// descriptor itself stays open for the C library's and sanitizers' last words.
bool CloseErr();

}  // namespace tool
}  // namespace orvex

#endif  // ORVEX_TOOLS_ORVEX_PREF_OUTPUT_H_
