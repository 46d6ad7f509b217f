#include "common/failure_check.h"

#include <syslog.h>
#include <unistd.h>

namespace orvex {
namespace internal {

void ReportFailure(int saved_errno, const char* file, int line, const char* function,
                   const char* condition, FailureRef make_failure) {
  const pid_t pid = getpid();
  const uid_t euid = geteuid();
  {
    // The reason text is what() of an Error like the one about to be thrown.
    const Failure failure = make_failure();
    const Error error(failure.code, failure.reason);
    if (saved_errno != 0) {
      // %m must name the failure's cause, not whatever building the reason did
      // to errno meanwhile.
      errno = saved_errno;
      // %m is glibc's, which ISO C++ does not know of; it is what the line needs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
      syslog(LOG_ERR, "%s:%d (%d, %u) (%s) Failed [%s], reason: %s [err: %m]", file, line,
             static_cast<int>(pid), static_cast<unsigned>(euid), function, condition,
             error.what());
#pragma GCC diagnostic pop
    } else {
      syslog(LOG_ERR, "%s:%d (%d, %u) (%s) Failed [%s], reason: %s", file, line,
             static_cast<int>(pid), static_cast<unsigned>(euid), function, condition,
             error.what());
    }
  }
  if (saved_errno != 0) errno = 0;
  // The reason is computed a second time for the thrown error, so that the
  // line above is written before anything that the throw may allocate.
  Failure failure = make_failure();
  throw Error(failure.code, failure.reason);
}

}  // namespace internal
}  // namespace orvex
