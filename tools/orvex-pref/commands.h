// The verbs of orvex-pref, each a thin use of the library's public API.
//
// A verb prints its result to stdout (plain text, or one JSON document with
// --json) and reports failure by throwing ToolError, which main() prints to
// stderr and turns into the exit code.

#ifndef ORVEX_TOOLS_ORVEX_PREF_COMMANDS_H_
#define ORVEX_TOOLS_ORVEX_PREF_COMMANDS_H_

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <orvex/error.h>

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
  uid_t uid = 0;              // the account acted for
  double lock_seconds = 10;   // how long a change waits for another one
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
// --json one JSON object.
void PrintError(bool json, const ToolError& error);
// A bash completion script for the verbs and the schema's keys.
void PrintBashCompletion();

}  // namespace tool
}  // namespace orvex

#endif  // ORVEX_TOOLS_ORVEX_PREF_COMMANDS_H_
