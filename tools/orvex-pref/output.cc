#include "output.h"

#include <fcntl.h>
#include <orvex/json_file.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvex {
namespace tool {
namespace {

// Standard output is written in pieces of at least this much, but on a
// terminal, where a person waits for each line.
constexpr size_t kOutBuffer = 64 << 10;

// One of the two outputs, and the first failure of a write to it.
struct Output {
  int fd;
  std::string name;
  std::string buffer;  // standard output's bytes not written yet
  int error = 0;       // the errno of the first write that failed; 0 while none did
  bool terminal = false;

  // Writes `size` bytes at `data`, all of them, or records why not.
  bool Write(const char* data, size_t size) {
    while (size > 0 && error == 0) {
      const ssize_t n = write(fd, data, size);
      if (n > 0) {
        data += n;
        size -= static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A descriptor another program made non-blocking: wait until it
        // takes more, rather than lose what it could not take yet.
        pollfd ready = {fd, POLLOUT, 0};
        poll(&ready, 1, -1);
      } else {
        error = n < 0 ? errno : EIO;
      }
    }
    return error == 0;
  }

  bool Flush() {
    const bool written = Write(buffer.data(), buffer.size());
    buffer.clear();
    return written;
  }

  // A close of a duplicate, so that what only a close reports is seen.
  bool Close() {
    if (!Flush()) return false;
    const int copy = dup(fd);
    if (copy >= 0 && close(copy) != 0 && errno != EINTR) error = errno;
    return error == 0;
  }
};

Output& StandardOutput() {
  static Output output{STDOUT_FILENO, "standard output", {}, 0, isatty(STDOUT_FILENO) == 1};
  return output;
}

Output& StandardError() {
  static Output output{STDERR_FILENO, "standard error", {}, 0, false};
  return output;
}

// Writes the escape of the code point or byte `c` (below 0x10000).
void AppendEscape(unsigned c, std::string* text) {
  switch (c) {
    case '\t':
      *text += "\\t";
      return;
    case '\n':
      *text += "\\n";
      return;
    case '\r':
      *text += "\\r";
      return;
    case '\b':
      *text += "\\b";
      return;
    case '\f':
      *text += "\\f";
      return;
    default:
      break;
  }
  static const char kHex[] = "0123456789abcdef";
  *text += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) *text += kHex[(c >> shift) & 0xf];
}

// Whether the character `c` moves, hides or reorders text on a terminal or
// splits a line for a reader of lines.
bool Acts(unsigned c) {
  return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f) || c == 0x061c ||
         (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) ||
         (c >= 0x2060 && c <= 0x206f) || c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb);
}

// The length of the UTF-8 character that starts at `p`, and its code point
// in `*c`; 0 for a byte that starts none (a stray continuation, an overlong
// form, a surrogate, past U+10FFFF, or a character cut short).
size_t Decode(const unsigned char* p, const unsigned char* end, unsigned* c) {
  const unsigned lead = p[0];
  size_t length = 0;
  unsigned low = 0x80, high = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < length || p[1] < low || p[1] > high) return 0;
  unsigned code = lead & (0xff >> (length + 1));
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    code = (code << 6) | (p[i] & 0x3f);
  }
  *c = code;
  return length;
}

}  // namespace

std::string Escaped(std::string_view text, EscapeFor form) {
  std::string escaped;
  escaped.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      if (Acts(*p)) {
        AppendEscape(*p, &escaped);
      } else {
        escaped += static_cast<char>(*p);
      }
      ++p;
      continue;
    }
    unsigned c = 0;
    const size_t length = Decode(p, end, &c);
    if (length == 0) {
      static const char kHex[] = "0123456789abcdef";
      if (form == EscapeFor::kJson) {
        escaped += "\\ufffd";
      } else {
        escaped += "\\x";
        escaped += kHex[*p >> 4];
        escaped += kHex[*p & 0xf];
      }
      ++p;
    } else if (Acts(c)) {
      AppendEscape(c, &escaped);
      p += length;
    } else {
      escaped.append(reinterpret_cast<const char*>(p), length);
      p += length;
    }
  }
  return escaped;
}

std::string JsonLine(const Json::Value& value) {
  return Escaped(JsonToString(value), EscapeFor::kJson);
}

void ReserveStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) open("/dev/null", O_RDONLY);
  }
}

void Out(std::string_view text) {
  Output& out = StandardOutput();
  if (out.error != 0) return;
  out.buffer.append(text.data(), text.size());
  if (out.buffer.size() >= kOutBuffer ||
      (out.terminal && text.find('\n') != std::string_view::npos)) {
    out.Flush();
  }
}

bool FlushOut() { return StandardOutput().Flush(); }

void Err(std::string_view text) {
  FlushOut();
  StandardError().Write(text.data(), text.size());
}

void NameOut(const std::string& name) {
  Output& out = StandardOutput();
  out.name = name;
  out.terminal = isatty(out.fd) == 1;
}

std::string CloseOut() {
  Output& out = StandardOutput();
  if (out.Close()) return "";
  return "cannot write to " + out.name + ": " + std::strerror(out.error);
}

bool CloseErr() { return StandardError().Close(); }

}  // namespace tool
}  // namespace orvex
