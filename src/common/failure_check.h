// The failure check as the library's own sources use it: the package's check
// (<orvex/failure_check.h>), and the same line for a failure that the library
// works around rather than throws.
//
//   ORVEX_FAIL_IF(!ValidateData(data_), Error::kPreferenceInvalidData,
//                 JsonToString(changes), kStoreLabel);  // a FileLabel

#ifndef ORVEX_COMMON_FAILURE_CHECK_H_
#define ORVEX_COMMON_FAILURE_CHECK_H_

#include <string>

#include "orvex/failure_check.h"

namespace orvex {
namespace internal {

// The line of a failed check, for a failure that the library works around
// (a policy it ignores, a cache that must read instead): written in the
// check's format, errno reset when it was set, nothing thrown.
void LogFailure(int saved_errno, const char* file, int line, const char* function,
                const char* condition, const std::string& reason);

}  // namespace internal
}  // namespace orvex

#endif  // ORVEX_COMMON_FAILURE_CHECK_H_
