// orvex::Error is the one exception type of the library.
//
// Every failure the library reports reaches the caller as an Error thrown by
// value: a numeric code from Error::ErrorCode and a reason text, which what()
// returns. An Error is a plain value; it may be built, copied and thrown on any
// thread without a lock.

#ifndef ORVEX_ERROR_H_
#define ORVEX_ERROR_H_

#include <cstdint>
#include <stdexcept>
#include <string>

#include "orvex/export.h"

namespace orvex {

class ORVEX_EXPORT Error : public std::runtime_error {
 public:
  // The codes appear in log lines and in the tool's output: a value is never
  // renumbered or reused.
  enum ErrorCode : std::int32_t {
    kJsonError = 120,               // typed member extraction failed
    kUserNotFound = 801,            // the platform has no account for the id
    kPreferenceDirFailed = 802,     // the platform gave no preference directory
    kPreferenceSaveFailed = 1105,   // the preference file could not be written
    kPreferenceInvalidData = 1106,  // the document is invalid after changes
    kPreferenceNoSuchField = 1107,  // the key is not a field of the schema
    kPreferenceFieldLocked = 1108,  // the administrator's policy locks the field
                                    // at another value; nothing was changed
    kPreferenceBusy = 1109,         // another writer held the user's preference
                                    // lock past the timeout; nothing was written
    kPreferenceWatchFailed = 1110,  // the kernel refused to watch a preference
                                    // directory (its watch or instance limit)
  };

  // An error without a reason: what() and reason() are empty.
  explicit Error(ErrorCode code);

  // An error with a reason, copied unchanged. An empty reason gives the same
  // error as the one-argument constructor.
  Error(ErrorCode code, const std::string& reason);

  ~Error() override {}

  // The reason alone, never the composed "Orvex error, code=..." message that
  // only std::runtime_error::what() returns.
  const char* what() const noexcept override { return reason_.c_str(); }

  ErrorCode code() const noexcept { return code_; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  ErrorCode code_;
  std::string reason_;
};

}  // namespace orvex

#endif  // ORVEX_ERROR_H_
