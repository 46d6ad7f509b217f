// The failure check: one syslog line that names the place and the condition
// that failed, then an Error thrown by value.
//
//   ORVEX_FAIL_IF(!data_.toFile(pref_path_), Error::kPreferenceSaveFailed,
//                 "Save preference error");
//
//   ORVEX_FAIL_IF(!ValidateData(data_), Error::kPreferenceInvalidData,
//                 JsonToString(changes), kStoreLabel);  // a FileLabel
//
// The condition is evaluated exactly once; when it is false nothing else
// happens and errno is not touched. When it is true, errno is read at once and
// decides the format of the line:
//   "<file>:<line> (<pid>, <euid>) (<function>) Failed [<condition>], reason: <reason> [err: %m]"
// when errno is not zero (errno is then reset to 0 after the line), and the
// same without the " [err: ...]" part when it is zero. The reason, optional, is
// an expression yielding a std::string; it is an argument of the format, so a
// "%" in it is printed as it stands. In the line, and only there, its control
// characters are escaped: \n, \r and \t, and \xHH for the other bytes below
// 0x20 and for 0x7f; a backslash and every other byte stay as they are. The
// thrown Error carries the reason unchanged. The line goes to syslog at
// LOG_ERR with the host program's identity and facility: the library never
// opens the log. <file> is the source file as the compiler names it
// (__FILE__, relative to the repository), unless the site ends its arguments
// with a FileLabel: a site whose line admins' log rules match keeps the name
// they match, wherever its source moves.

#ifndef ORVEX_COMMON_FAILURE_CHECK_H_
#define ORVEX_COMMON_FAILURE_CHECK_H_

#include <cerrno>
#include <string>
#include <utility>

#include "orvex/error.h"

namespace orvex {
namespace internal {

// The name a site's line gives its file in place of __FILE__.
struct FileLabel {
  const char* text;
};

// What a failed check throws: its code and its reason (empty when the site
// gives none); and the file label of its line, when the site gives one.
struct Failure {
  Failure(Error::ErrorCode failure_code) : code(failure_code) {}  // NOLINT
  Failure(Error::ErrorCode failure_code, std::string failure_reason)
      : code(failure_code), reason(std::move(failure_reason)) {}
  Failure(Error::ErrorCode failure_code, FileLabel label) : code(failure_code), file(label.text) {}
  Failure(Error::ErrorCode failure_code, std::string failure_reason, FileLabel label)
      : code(failure_code), reason(std::move(failure_reason)), file(label.text) {}
  Error::ErrorCode code;
  std::string reason;
  const char* file = nullptr;  // null: the line names __FILE__
};

// A borrowed reference to the site's callable that builds its Failure, so that
// the reason is computed only on the slow path, after errno has been read.
class FailureRef {
 public:
  template <typename F>
  FailureRef(const F& make_failure)  // NOLINT: built only by ORVEX_FAIL_IF
      : callable_(&make_failure), call_([](const void* callable) -> Failure {
          return (*static_cast<const F*>(callable))();
        }) {}

  Failure operator()() const { return call_(callable_); }

 private:
  const void* callable_;
  Failure (*call_)(const void*);
};

// The slow path of ORVEX_FAIL_IF: writes the line (naming `file` unless the
// Failure gives a label), resets errno when it was set, and throws the site's
// Error.
[[noreturn]] void ReportFailure(int saved_errno, const char* file, int line, const char* function,
                                const char* condition, FailureRef make_failure);

// The same line for a failure that the library works around rather than
// throws (a policy it ignores, a cache that must read instead): written in the format above, errno
// reset when it was set, nothing thrown.
void LogFailure(int saved_errno, const char* file, int line, const char* function,
                const char* condition, const std::string& reason);

}  // namespace internal
}  // namespace orvex

// ORVEX_FAIL_IF(condition, code) or ORVEX_FAIL_IF(condition, code, reason),
// each with an optional FileLabel last.
#define ORVEX_FAIL_IF(condition, ...)                                                              \
  do {                                                                                             \
    if (__builtin_expect(static_cast<bool>(condition), 0)) {                                       \
      ::orvex::internal::ReportFailure(errno, __FILE__, __LINE__, __func__, #condition,            \
                                       [&]() { return ::orvex::internal::Failure(__VA_ARGS__); }); \
    }                                                                                              \
  } while (false)

#endif  // ORVEX_COMMON_FAILURE_CHECK_H_
