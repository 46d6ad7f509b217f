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
// one).
//
// The policy fails safe: a file that is there never lifts a lock by being
// faulty. It is used only when it, and every directory on its path, is owned
// by root (or the process's own user) and writable by nobody else, a sticky
// directory of root's such as /tmp excepted; a symbolic link at its name is
// not followed. Inside a file that is used, a faulty entry is ignored alone.
// A file that cannot be used at all (not trusted, unreadable, not JSON or too
// large, no object, a name given twice, a "defaults" that is no object or a
// "locked" that is no array of strings) leaves a process on the policy it
// had in force from this path; a process that has none works as if every
// field were locked at its compiled default (Error 1108 for any change to
// another value) until the file can be used. Each writes one log line per
// version of the file, and PolicyInForce() says why. No file at the path is
// no policy: the compiled defaults, nothing locked. The rules in full are in
// docs/admin-guide.md.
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
    kNone = 0,      // no file at the path: the compiled defaults, no locks
    kInForce = 1,   // a valid, trusted policy
    kIgnored = 2,   // CheckPolicyFile: a file that cannot be used, for the reasons in
                    // `faults`
    kFailSafe = 3,  // a file that cannot be used, and no policy of it was in force
                    // before: every field locked at its compiled default
  };
  State state = State::kNone;
  std::string path;  // the file looked at
  // kInForce: field -> default, as the store writes it (true/false for a
  // flag, an integer for a limit); only the fields the policy gives. Empty
  // in every other state.
  Json::Value defaults = Json::Value(Json::objectValue);
  // kInForce: the locked fields, in the schema's order; kFailSafe: every
  // field. Empty in the other states.
  std::vector<std::string> locked;
  // Every fault found, one line each, for a person to act on. kIgnored and
  // kFailSafe: why the file cannot be used (kFailSafe: and what that does).
  // kInForce: the entries that were ignored, or why the file as it is now
  // cannot be used and the last policy in force stays.
  std::vector<std::string> faults;
};

// The policy that a Preference constructed now takes: the file at kPolicyPath
// (or ORVEX_PREFERENCE_POLICY), read once and reused while it is unchanged:
// kNone, kInForce or kFailSafe. Never throws for anything found in the file.
ORVEX_EXPORT PolicyReport PolicyInForce();

// What the file at `path` would give if it were installed: the same reader
// and the same checks of its content and kind (a FIFO, device, directory or
// symbolic link is refused unread, and so is a file over kMaxJsonFileSize),
// but not of its owner and mode, which are checked where it is installed:
// kInForce, or kIgnored for a file that could not be used. A missing file is
// a fault. Nothing is cached or logged. Never throws for anything found in
// the file.
ORVEX_EXPORT PolicyReport CheckPolicyFile(const std::string& path);

// What the store does with field `key` under `policy` (a report that the two
// functions above gave): the rules that every Preference, Update and Replace
// apply, so that a caller can say beforehand exactly what they will do. A
// report of no policy (kNone, kIgnored) gives the compiled defaults and no
// locks; one of kFailSafe locks every field at its compiled default.

// The default of `key`, the policy's over the compiled one, as the store
// writes it: true/false for a flag, an integer for a limit; null for a flag
// without one, and for a key outside the schema.
ORVEX_EXPORT Json::Value PolicyDefault(const PolicyReport& policy, const std::string& key);

// Whether `policy` locks `key`; false for a key outside the schema.
ORVEX_EXPORT bool PolicyLocks(const PolicyReport& policy, const std::string& key);

// The value a field reads as while `policy` locks it: its default, or false
// for a flag without one. Null for a key outside the schema.
ORVEX_EXPORT Json::Value LockedValue(const PolicyReport& policy, const std::string& key);

// The key of the first member of `changes` that `policy` forbids: one that
// gives a locked field a value its validators refuse, or one that reads as
// anything but the locked value (0 is false to a locked flag, so it is no
// change). Empty when there is none, and for a `changes` that is no object.
// It is the test behind Error 1108 of ApplyData, Update and Replace.
ORVEX_EXPORT std::string LockedConflict(const PolicyReport& policy, const Json::Value& changes);

}  // namespace pref
}  // namespace orvex

#endif  // ORVEX_POLICY_H_
