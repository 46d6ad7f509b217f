// The verbs of orvex-pref, each a thin use of the library's public API.
//
// A verb prints its result to stdout (plain text, or one JSON document with
// --json) and reports failure by throwing ToolError, which main() prints to
// stderr and turns into the exit code.

#ifndef ORVEX_TOOLS_ORVEX_PREF_COMMANDS_H_
#define ORVEX_TOOLS_ORVEX_PREF_COMMANDS_H_

#include <json/value.h>
#include <orvex/error.h>
#include <orvex/preference.h>
#include <sys/types.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvex {
namespace tool {

// The exit codes, documented in --help and the README; never renumbered.
enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,       // runtime or I/O failure: save failed, directory unavailable
  kExitUsage = 2,         // the command line is wrong
  kExitUnknown = 3,       // unknown key, or no such user
  kExitInvalid = 4,       // invalid value, an invalid stored document (check),
                          // or a policy that is ignored (policy)
  kExitNotPermitted = 5,  // acting for another user without being root, or
                          // changing a field that the policy locks
};

class ToolError : public std::runtime_error {
 public:
  ToolError(ExitCode exit, const std::string& message) : std::runtime_error(message), exit_(exit) {}
  // A failure of the library: its code and reason go with the message.
  ToolError(ExitCode exit, const std::string& message, const Error& cause)
      : std::runtime_error(message), exit_(exit), code_(cause.code()), reason_(cause.reason()) {}

  ExitCode exit() const { return exit_; }
  int code() const { return code_; }  // the library's error code; 0 when none
  const std::string& reason() const { return reason_; }

 private:
  ExitCode exit_;
  int code_ = 0;
  std::string reason_;
};

struct Options {
  bool json = false;
  uid_t uid = 0;             // the account acted for
  double lock_seconds = 10;  // how long a change waits for another one
  bool changed = false;      // show: only the fields that differ from their default
  bool quiet = false;        // no progress line on a terminal
};

// Which account the tool acts for: --uid, --user (looked up in the system
// user database), or else the caller. Only root may name another account.
uid_t ResolveUser(const std::string& user_name, long long uid_option);

void Show(const Options& options);
void Get(const Options& options, const std::string& key);
void Set(const Options& options, const std::vector<std::string>& assignments);
void Reset(const Options& options, const std::vector<std::string>& keys, bool all);
void Apply(const Options& options, const std::string& source);
// Returns the exit code: kExitOk for a valid document, kExitInvalid otherwise.
int Check(const Options& options, const std::string& file);
void List(const Options& options);
void Describe(const Options& options, const std::string& key);
void Path(const Options& options);
// The policy in force, or the file `check_file` when `check` is set: what it
// sets and locks, or each of its faults. Returns kExitOk, or kExitInvalid for
// a policy that is ignored or a file that would be.
int Policy(const Options& options, bool check, const std::string& check_file);
// Prints one line (with --json, one JSON object) for each change of the
// account's effective values, until SIGINT or SIGTERM; a change that leaves
// every effective value as it was prints nothing. `account` names the
// account in the output; when empty, it is the user database's name of the
// uid, or the uid itself.
void Watch(const Options& options, const std::string& account);
// Prints `error` to stderr as the tool reports failures: one line, or with
// --json one JSON object; `account`, when given, names the account it befell
// (first in the line, "account" in the object).
void PrintError(bool json, const ToolError& error, const std::string& account = "");

// The pieces of the verbs above that the verbs over many accounts share
// (admin.h): each computes what the verb prints for one account, and throws
// ToolError as the verb does.

// The changes of `set KEY=VALUE ...` and of `reset KEY ...`; nothing is read.
Json::Value ParseAssignments(const std::vector<std::string>& assignments);
Json::Value ResetChanges(const std::vector<std::string>& keys);

// Update of user `uid` with `changes`; returns what `set` prints: each
// changed field as it now reads.
Json::Value UpdateFields(const Options& options, uid_t uid, const Json::Value& changes);

// The fields `show` prints, with their effective values; with
// `changed_only`, only those whose value differs from EffectiveDefault.
Json::Value EffectiveFields(const pref::Preference& prefs, bool changed_only);

// What `check` reports of the file at `path` (its "valid" member says
// whether it is valid). Throws ToolError kExitFailure when it is unreadable.
Json::Value CheckReport(const std::string& path);

// Throws the ToolError that a verb gives for the library's `error`.
[[noreturn]] void ThrowToolError(const Error& error);

// The --lock-timeout of `options`.
std::chrono::milliseconds LockTimeoutOf(const Options& options);

}  // namespace tool
}  // namespace orvex

#endif  // ORVEX_TOOLS_ORVEX_PREF_COMMANDS_H_
