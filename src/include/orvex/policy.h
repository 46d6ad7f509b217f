// The administrator's policy over every user's preferences: defaults that
// replace the compiled ones, and locked fields whose value no user's file can
// change. It is one file, kPolicyPath, that root owns:
//
//   {"defaults": {"enable_history": false, "max_fragment_num": 50},
//    "locked": ["max_fragment_num"]}
//
// Both members are optional. Each default must be valid for its field by the
// schema's own validators; a locked field reads as its policy default, or as
// its compiled default when the policy gives none (false for a flag without
// one). The file is used only when it is a regular file (a symbolic link at
// its name is not followed), owned by root or by the process's own user, and
// writable by neither its group nor others. Anything else, and any fault in
// it, makes the library ignore the whole policy and behave as without one; it
// writes one log line for each version of the file it ignores.
//
// A Preference takes the policy in force when it is constructed and answers
// from it for its whole life (see <orvex/preference.h>). The functions below
// keep no state the caller sees and may be called from any thread.

#ifndef ORVEX_POLICY_H_
#define ORVEX_POLICY_H_

#include <json/value.h>

#include <string>
#include <vector>

#include "orvex/export.h"

namespace orvex {
namespace pref {

// Where the policy lives. The environment variable ORVEX_PREFERENCE_POLICY
// names another file instead (read with secure_getenv, so a set-id program
// ignores it).
inline constexpr char kPolicyPath[] = "/etc/orvex/preference-policy.json";

// What one policy file says, or why it is not used.
struct PolicyReport {
  enum class State {
    kNone = 0,     // no file at the path: the compiled defaults, no locks
    kInForce = 1,  // a valid, trusted policy
    kIgnored = 2,  // a file that is not used, for the reasons in `faults`
  };
  State state = State::kNone;
  std::string path;  // the file looked at
  // kInForce: field -> default, as the store writes it (true/false for a
  // flag, an integer for a limit); only the fields the policy gives.
  Json::Value defaults = Json::Value(Json::objectValue);
  // kInForce: the locked fields, in the schema's order.
  std::vector<std::string> locked;
  // kIgnored: every fault found, one line each, for a person to act on.
  std::vector<std::string> faults;
};

// The policy that a Preference constructed now takes: the file at kPolicyPath
// (or ORVEX_PREFERENCE_POLICY), read once and reused while it is unchanged.
// Never throws for anything found in the file.
ORVEX_EXPORT PolicyReport PolicyInForce();

// What the file at `path` would give if it were installed: the same reader
// and the same checks of its content and kind (a FIFO, device, directory or
// symbolic link is refused unread, and so is a file over kMaxJsonFileSize),
// but not of its owner and mode, which are checked where it is installed. A
// missing file is a fault. Nothing is cached or logged. Never throws for
// anything found in the file.
ORVEX_EXPORT PolicyReport CheckPolicyFile(const std::string& path);

}  // namespace pref
}  // namespace orvex

#endif  // ORVEX_POLICY_H_
