// The failure check's slow path, out of line so that a site costs one test
// of its condition. ReportFailure is exported: the check is the package's,
// and the account helper's inline check, compiled into a program of the
// package, calls it from there.

#include "common/failure_check.h"

#include <syslog.h>
#include <unistd.h>

#include <string>

namespace orvex {
namespace internal {
namespace {

// The reason as one line of the log: every C0 control character and DEL
// escaped (\n, \r and \t by name, the others as \xHH), everything else as it
// stands. A reason is often the caller's text (a key, a document): a line
// break in it must not start a line of its own that reads like another
// program's, and a terminal escape must not reach the reader's terminal.
// A backslash is left as it is, so that the line of a reason without control
// characters is exactly that reason; the price is that "\n" in a line may
// also be a backslash and an "n" of the reason, which forges nothing.
std::string LogText(const std::string& reason) {
  std::string text;
  text.reserve(reason.size());
  for (const char c : reason) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      text += c;
    } else if (c == '\n') {
      text += "\\n";
    } else if (c == '\r') {
      text += "\\r";
    } else if (c == '\t') {
      text += "\\t";
    } else {
      static const char kHex[] = "0123456789abcdef";
      text += "\\x";
      text += kHex[byte >> 4];
      text += kHex[byte & 0xf];
    }
  }
  return text;
}

}  // namespace

void LogFailure(int saved_errno, const char* file, int line, const char* function,
                const char* condition, const std::string& site_reason) {
  const pid_t pid = getpid();
  const uid_t euid = geteuid();
  const std::string reason = LogText(site_reason);
  if (saved_errno != 0) {
    // %m must name the failure's cause, not whatever building the reason did
    // to errno meanwhile.
    errno = saved_errno;
    // %m is glibc's, which ISO C++ does not know of; it is what the line needs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    syslog(LOG_ERR, "%s:%d (%d, %u) (%s) Failed [%s], reason: %s [err: %m]", file, line,
           static_cast<int>(pid), static_cast<unsigned>(euid), function, condition, reason.c_str());
#pragma GCC diagnostic pop
  } else {
    syslog(LOG_ERR, "%s:%d (%d, %u) (%s) Failed [%s], reason: %s", file, line,
           static_cast<int>(pid), static_cast<unsigned>(euid), function, condition, reason.c_str());
  }
  if (saved_errno != 0) errno = 0;
}

void ReportFailure(int saved_errno, const char* file, int line, const char* function,
                   const char* condition, FailureRef make_failure) {
  // The reason is escaped for the line only; the thrown Error keeps the
  // site's text unchanged, a NUL included.
  {
    const Failure logged = make_failure();
    LogFailure(saved_errno, logged.file != nullptr ? logged.file : file, line, function, condition,
               logged.reason);
  }
  if (saved_errno != 0) errno = 0;
  // The reason is computed a second time for the thrown error, so that the
  // line above is written before anything that the throw may allocate.
  Failure failure = make_failure();
  throw Error(failure.code, failure.reason);
}

}  // namespace internal
}  // namespace orvex
