/*
 * Reads a dump as a stream and gives out one account at a time. Next() steps through the outer
 * object byte by byte with Peek() and Take(), cuts out the raw text of each name and document, and
 * leaves the parsing of these pieces to ParseJsonText(). Faults inside a piece are moved to their
 * place in the whole input, which is why the start of each piece is noted before it is read. A
 * kChecking reader also refuses repeated keys, with SeenNames for the account names and a second,
 * strict parse for each document. Faults leave as ToolError.
 */
#include "dump_reader.h"

#include <json/reader.h>
#include <orvex/json_file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "commands.h"

namespace orvex {
namespace tool {

namespace {

// Account names are short; a longer one is no account's, and is refused
// before it costs anything.
constexpr size_t kMaxNameBytes = 4096;

// Takes an int so that the -1 of Peek() can be passed: it is no space, which ends SkipSpace() at
// the end of the input.
bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The position of the first key that an object of `bytes` holds twice, as
// "line 3, column 5: the key \"alice\" is given twice", or "" when there is
// none. REQUIRES: `bytes` is one document the library's reader accepted.
std::string FirstDuplicateKey(const std::string& bytes) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  // Set after strictMode(), which writes a stack limit of its own. The margin over kMaxJsonDepth
  // keeps a document of the allowed depth from hitting jsoncpp's limit, which throws.
  builder.settings_["stackLimit"] = kMaxJsonDepth + 8;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value ignored;
  std::string errors;
  if (reader->parse(bytes.data(), bytes.data() + bytes.size(), &ignored, &errors)) return "";
  // jsoncpp says "* Line 3, Column 5\n  Duplicate key: 'alice'\n".
  int line = 0, column = 0;
  char key[256] = "";
  // Only a duplicate key fits this pattern; whatever else strict mode refuses, such as a scalar at
  // the root, counts as no duplicate here. The 255 leaves room in `key` for the final NUL.
  if (std::sscanf(errors.c_str(), "* Line %d, Column %d\n  Duplicate key: '%255[^\n]", &line,
                  &column, key) != 3) {
    return "";
  }
  std::string name = key;
  // The pattern reads to the end of the line, so `key` holds "alice'" with the closing quote. A
  // key cut at 255 bytes may have lost that quote, hence the test.
  if (!name.empty() && name.back() == '\'') name.pop_back();
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": the key " +
         JsonToString(Json::Value(name)) + " is given twice";
}

}  // namespace

// A name's length takes two bytes of the arena.
static_assert(kMaxNameBytes <= 0xffff, "the longest name fits its length's two bytes");

bool DumpReader::SeenNames::Insert(std::string_view name) {
  // Growing comes before the search, so that there is always an empty slot to end the probing
  // below. It also makes the first table, without which `mask` would be taken from a size of 0.
  // With 64 slots, the 33rd name makes it grow, as 66 is more than 64.
  if (2 * (count_ + 1) > slots_.size()) Grow();
  const size_t mask = slots_.size() - 1;
  for (size_t slot = std::hash<std::string_view>()(name) & mask;; slot = (slot + 1) & mask) {
    if (slots_[slot] == 0) {
      const size_t offset = arena_.size();
      // Offsets past 32 bits would take gigabytes of names: such a dump is
      // no server's.
      if (offset + 2 + name.size() >= UINT32_MAX) throw std::bad_alloc();
      // The low byte goes first, as At() reads it: a name of 300 bytes is stored as 0x2c, 0x01.
      arena_ += static_cast<char>(name.size() & 0xff);
      arena_ += static_cast<char>(name.size() >> 8);
      arena_.append(name);
      slots_[slot] = static_cast<uint32_t>(offset) + 1;
      ++count_;
      return true;
    }
    if (At(slots_[slot] - 1) == name) return false;
  }
}

// The view points into arena_ and holds only until the next append. The casts to unsigned char
// keep a length byte of 0x80 or more from turning negative.
std::string_view DumpReader::SeenNames::At(uint32_t offset) const {
  const auto length = static_cast<size_t>(static_cast<unsigned char>(arena_[offset])) |
                      static_cast<size_t>(static_cast<unsigned char>(arena_[offset + 1])) << 8;
  return std::string_view(arena_).substr(offset + 2, length);
}

// The size stays a power of two, which `& mask` needs in place of a remainder. The names in the
// table are distinct already, so they are placed without comparing, and arena_ is not touched.
void DumpReader::SeenNames::Grow() {
  std::vector<uint32_t> larger(slots_.size() < 64 ? 64 : 2 * slots_.size(), 0);
  const size_t mask = larger.size() - 1;
  for (const uint32_t value : slots_) {
    if (value == 0) continue;
    size_t slot = std::hash<std::string_view>()(At(value - 1)) & mask;
    while (larger[slot] != 0) slot = (slot + 1) & mask;
    larger[slot] = value;
  }
  slots_.swap(larger);
}

DumpReader::DumpReader(int fd, std::string source, int copy_fd, Reading reading)
    : fd_(fd), copy_fd_(copy_fd), reading_(reading), source_(std::move(source)) {}

// Reads only when the buffer is used up. The end of the input is remembered in at_end_, so read()
// is not called again after it has returned 0.
int DumpReader::Peek() {
  while (begin_ == end_ && !at_end_) {
    const ssize_t n = read(fd_, buffer_, sizeof(buffer_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ToolError(kExitFailure, source_ + ": " + std::strerror(errno));
    // The copy is written before any byte of the block is handed out, and a short write goes on
    // from where it stopped.
    for (ssize_t done = 0; copy_fd_ >= 0 && done < n;) {
      const ssize_t written = write(copy_fd_, buffer_ + done, static_cast<size_t>(n - done));
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) {
        throw ToolError(kExitFailure,
                        "cannot keep a copy of " + source_ + ": " + std::strerror(errno));
      }
      done += written;
    }
    begin_ = 0;
    end_ = static_cast<size_t>(n);
    at_end_ = n == 0;
  }
  // Through unsigned char, a byte 0xFF comes out as 255 and is not mistaken for the end, -1.
  return begin_ == end_ ? -1 : static_cast<unsigned char>(buffer_[begin_]);
}

// Columns count bytes, not characters, and start at 1. At the end of the input nothing moves.
int DumpReader::Take() {
  const int c = Peek();
  if (c < 0) return c;
  ++begin_;
  if (c == '\n') {
    ++line_;
    column_ = 1;
  } else {
    ++column_;
  }
  return c;
}

void DumpReader::SkipSpace() {
  while (IsSpace(Peek())) Take();
}

void DumpReader::Fail(size_t line, size_t column, const std::string& what) const {
  throw ToolError(kExitInvalid, source_ + " is not a dump: line " + std::to_string(line) +
                                    ", column " + std::to_string(column) + ": " + what);
}

void DumpReader::FailInside(size_t line, size_t column, const std::string& fault) const {
  size_t at_line = 0, at_column = 0;
  int consumed = 0;
  // sscanf does not count %n in its result, so `consumed` tells whether the text matched up to the
  // message. A fault without a position is reported at the start of the piece.
  if (std::sscanf(fault.c_str(), "line %zu, column %zu: %n", &at_line, &at_column, &consumed) !=
          2 ||
      consumed == 0) {
    Fail(line, column, fault);
  }
  const std::string what = fault.substr(static_cast<size_t>(consumed));
  if (at_line == 1) Fail(line, column + at_column - 1, what);
  Fail(line + at_line - 1, at_column, what);
}

// The next byte must be the opening quote. `limit` counts raw bytes, with both quotes and escapes
// as they are written.
std::string DumpReader::RawString(size_t limit) {
  const size_t line = line_, column = column_;
  std::string raw(1, static_cast<char>(Take()));  // the opening quote
  for (;;) {
    const int c = Take();
    if (c < 0) Fail(line, column, "the input ends inside a string");
    raw += static_cast<char>(c);
    if (raw.size() > limit) Fail(line, column, "an account name longer than any account's");
    if (c == '"') return raw;
    if (c == '\\') {
      // The byte after a backslash is taken along unseen, so that an escaped quote does not end
      // the string.
      const int escaped = Take();
      if (escaped < 0) Fail(line, column, "the input ends inside a string");
      raw += static_cast<char>(escaped);
    }
  }
}

// Finds only where the value ends; whether it is valid JSON is left to ParseJsonText(). The limit
// is tested at each byte kept, so an endless document fails before it fills the memory.
std::string DumpReader::RawValue(const std::string& name) {
  const size_t line = line_, column = column_;
  const size_t limit = static_cast<size_t>(kMaxJsonFileSize);
  const std::string label = JsonToString(Json::Value(name));
  std::string raw;
  auto keep = [&](int c) {
    raw += static_cast<char>(c);
    if (raw.size() > limit) {
      Fail(line, column,
           "the document of " + label + " is past the limit of " + std::to_string(limit) +
               " bytes for one document");
    }
  };
  const int first = Peek();
  if (first != '{' && first != '[') {
    // A scalar; what it is, the library's reader says.
    while (Peek() >= 0 && Peek() != ',' && Peek() != '}' && !IsSpace(Peek())) keep(Take());
    return raw;
  }
  // Both kinds of bracket share one count, and those inside strings are passed over: in {"a":"}"}
  // only the last brace brings the depth back to 0.
  size_t depth = 0;
  bool in_string = false;
  for (;;) {
    const int c = Take();
    if (c < 0) Fail(line, column, "the input ends inside the document of " + label);
    keep(c);
    if (in_string) {
      if (c == '\\') {
        const int escaped = Take();
        if (escaped < 0) Fail(line, column, "the input ends inside the document of " + label);
        keep(escaped);
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return raw;
    }
  }
}

bool DumpReader::Next(std::string* name, Json::Value* document) {
  if (state_ == State::kDone) return false;
  if (state_ == State::kStart) {
    if (Peek() == 0xEF) {  // a byte order mark, not counted in columns
      const bool mark = Take() == 0xEF && Take() == 0xBB && Take() == 0xBF;
      if (!mark) Fail(1, 1, "not UTF-8 text");
      column_ = 1;
    }
    SkipSpace();
    if (Peek() != '{') Fail(line_, column_, "expected a JSON object of account name to document");
    Take();
    state_ = State::kFirst;
  }
  SkipSpace();
  if (Peek() < 0) Fail(line_, column_, "the input ends before the dump's object does");
  // A '}' ends the object here only before the first entry, as in "{}". After a comma it is not
  // taken as an end, so {"a":{},} fails below for want of a name.
  bool end = state_ == State::kFirst && Peek() == '}';
  if (state_ == State::kNext) {
    const size_t line = line_, column = column_;
    const int c = Take();
    if (c == '}') {
      end = true;
    } else if (c != ',') {
      Fail(line, column, "expected ',' or '}' after a document");
    }
    SkipSpace();
    if (!end && Peek() < 0) Fail(line_, column_, "the input ends before the dump's object does");
  }
  if (end) {
    // Before the first entry the brace was only peeked at; in state kNext it has been taken
    // already.
    if (state_ == State::kFirst) Take();
    state_ = State::kDone;
    SkipSpace();
    // This also reads the input to its very end, so once Next() returns false the copy is
    // complete.
    if (Peek() >= 0) Fail(line_, column_, "text after the end of the dump's object");
    return false;
  }

  const size_t key_line = line_, key_column = column_;
  if (Peek() != '"') Fail(key_line, key_column, "expected an account name in double quotes");
  Json::Value key;
  std::string fault;
  if (ParseJsonText(RawString(kMaxNameBytes), &key, &fault) != JsonFileStatus::kLoaded) {
    FailInside(key_line, key_column, fault);
  }
  *name = key.asString();
  if (reading_ == Reading::kChecking && !names_.Insert(*name)) {
    Fail(key_line, key_column, "the key " + JsonToString(key) + " is given twice");
  }
  SkipSpace();
  if (Peek() != ':') Fail(line_, column_, "expected ':' after the account name");
  Take();
  SkipSpace();
  const size_t line = line_, column = column_;
  const std::string raw = RawValue(*name);
  const JsonFileStatus status = ParseJsonText(raw, document, &fault);
  if (status == JsonFileStatus::kReadError) throw ToolError(kExitFailure, source_ + ": " + fault);
  if (status != JsonFileStatus::kLoaded) FailInside(line, column, fault);
  // Comes after ParseJsonText() has accepted `raw`, as FirstDuplicateKey() requires. Its answer
  // starts with "line N, column M: ", the form that FailInside() takes apart.
  if (reading_ == Reading::kChecking) {
    if (const std::string twice = FirstDuplicateKey(raw); !twice.empty()) {
      FailInside(line, column, twice);
    }
  }
  state_ = State::kNext;
  return true;
}

}  // namespace tool
}  // namespace orvex
