#include "orvex/error.h"

#include <sstream>

namespace orvex {
namespace {

// "Orvex error, code=<code>", with ", reason=[<reason>]" when there is one: the
// message of the std::runtime_error base, reachable only through a qualified
// call of its what().
std::string ComposeMessage(Error::ErrorCode code, const std::string& reason) {
  std::ostringstream message;
  message << "Orvex error, code=" << static_cast<int>(code);
  if (!reason.empty()) message << ", reason=[" << reason << "]";
  return message.str();
}

}  // namespace

Error::Error(ErrorCode code)
    : std::runtime_error(ComposeMessage(code, std::string())), code_(code) {}

Error::Error(ErrorCode code, const std::string& reason)
    : std::runtime_error(ComposeMessage(code, reason)), code_(code), reason_(reason) {}

}  // namespace orvex
