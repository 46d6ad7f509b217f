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
#include <orvex/preference_view.h>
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
  // The same, for a message that already says all the reason says: the
  // plain line then gives only the code (--json keeps the reason).
  static ToolError Restating(ExitCode exit, const std::string& message, const Error& cause) {
    ToolError error(exit, message, cause);
    error.restates_reason_ = true;
    return error;
  }

  ExitCode exit() const { return exit_; }
  int code() const { return code_; }  // the library's error code; 0 when none
  const std::string& reason() const { return reason_; }
  bool restates_reason() const { return restates_reason_; }

 private:
  ExitCode exit_;
  int code_ = 0;
  std::string reason_;
  bool restates_reason_ = false;
};

struct Options {
  bool json = false;
  uid_t uid = 0;             // the account acted for
  std::string account;       // its name in messages: as --user gave it, else
                             // the platform's, else "uid N"
  double lock_seconds = 10;  // how long a change waits for another one
  bool changed = false;      // show: only the fields that differ from their default
  bool quiet = false;        // no progress line on a terminal
  size_t jobs = 0;           // --jobs: accounts worked on at once (0: the default)
};

// Sets options->uid and options->account to the account the tool acts for:
// --uid (`uid_option` when not -1), --user (`user_name` when `named`: an
// account the platform knows, see pref::AccountUid), or else the caller.
// Only root may name another account; an account the platform does not have
// is kExitUnknown, said with the uid or the name that was typed.
void ResolveUser(const std::string& user_name, bool named, long long uid_option, Options* options);

// What names the account `uid` in the tool's output: the platform's name for
// it, else "uid N".
std::string AccountLabel(uid_t uid);

void Show(const Options& options);
void Get(const Options& options, const std::string& key);
void Set(const Options& options, const std::vector<std::string>& assignments);
// REQUIRES: `keys` empty when `all` is set, and not otherwise.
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
// account in the output; when empty, it is AccountLabel of the uid.
void Watch(const Options& options, const std::string& account);
// Prints `error` to stderr as the tool reports failures: one line, or with
// --json one JSON object; `account`, when given, names the account it befell
// (first in the line, "account" in the object).
void PrintError(bool json, const ToolError& error, const std::string& account = "");

// Prints one warning to stderr, as PrintError prints an error: one line, or
// with --json one JSON object {"warning": TEXT}.
void PrintWarning(bool json, const std::string& text);

// The one warning of a policy that is ignored, or in force but for some of
// its entries, for the verbs that read under it; nothing for a policy
// without faults.
void WarnOfPolicyFaults(const Options& options);

// `error` as a run that acted for options.account ends with it: the
// library's 802, which names no directory, said as DirectoryUnavailable says.
ToolError InWords(const ToolError& error, const Options& options);

// "the preference directory ... is unavailable", said for the account `uid`
// as a person can act on it: which directory, when it is known, and who
// makes it. `cause` is the library's 802.
ToolError DirectoryUnavailable(uid_t uid, const Error& cause);

// "max_fragment_num is locked by the policy in FILE at 50": what a verb
// says of a change of a locked field.
std::string LockedText(const std::string& key);

// The ToolError for the library's 1108 from a change of `changes`: which of
// them the policy locks, at what value, and in which file.
ToolError LockedError(const Json::Value& changes, const Error& cause);

// The pieces of the verbs above that the verbs over many accounts share
// (admin.h): each computes what the verb prints for one account, and throws
// ToolError as the verb does.

// The value field `field` reads as in `view`, typed by the schema.
Json::Value ReadsAs(const pref::PreferenceView& view, const pref::FieldSpec& field);

// A value as a line of plain output shows it: a string without its quotes,
// anything else as JSON; escaped (Escaped).
std::string PlainValue(const Json::Value& value);

// One problem of CheckReport as a line shows it, escaped: "KEY: WHY; would be
// repaired to VALUE".
std::string ProblemText(const Json::Value& problem);

// The schema's row of `key`; throws ToolError kExitUnknown for a key outside
// the schema, with the nearest field and the known ones.
const pref::FieldSpec& KnownField(const std::string& key);

// The changes of `set KEY=VALUE ...` and of `reset KEY ...`; nothing is read.
// Those of set are judged as Update judges them, in its order (a locked
// field, then an invalid value), by the policy in force.
Json::Value ParseAssignments(const std::vector<std::string>& assignments);
Json::Value ResetChanges(const std::vector<std::string>& keys);

// Update of user `uid` with `changes`; returns what `set` prints: each
// changed field as it now reads.
Json::Value UpdateFields(const Options& options, uid_t uid, const Json::Value& changes);

// The fields `show` prints, with the values that `view` reads; with
// `changed_only`, only those whose value differs from its default there.
Json::Value EffectiveFields(const pref::PreferenceView& view, bool changed_only);

// What `check` reports of the file that `view` read (its "valid" member
// says whether it is valid). Throws ToolError kExitFailure when it could
// not be read.
Json::Value CheckReport(const pref::PreferenceView& view);

// What a verb says of a stored document that is JSON but no object.
inline constexpr char kNotAnObjectText[] =
    "the stored document is JSON but not an object, so it has no fields; 'orvex-pref reset "
    "--all' replaces it with the default document";

// Throws the ToolError that a verb gives for the library's `error`.
[[noreturn]] void ThrowToolError(const Error& error);

// Runs `body`, and throws what the library throws as the ToolError that a
// verb gives for it: an Error as ThrowToolError says, a JSON exception (a
// stored document that is no object) as kExitInvalid.
template <typename F>
auto Guard(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const Error& error) {
    ThrowToolError(error);
  } catch (const Json::Exception&) {
    // The JSON library's words name its own functions, not the file.
    throw ToolError(kExitInvalid, kNotAnObjectText);
  }
}

// The --lock-timeout of `options`.
std::chrono::milliseconds LockTimeout(const Options& options);

// The input that FILE names, or standard input for "-", as "standard input"
// or FILE in messages.
std::string InputName(const std::string& source);

// The JSON document of FILE or "-", read by the library's bounded reader
// (the same bytes get the same answer either way). FILE is the caller's to
// name (a link, a FIFO, /dev/stdin), read with the caller's own rights.
// Throws ToolError kExitFailure when it cannot be read, kExitInvalid when it
// is no JSON document.
Json::Value ReadJsonInput(const std::string& source);

}  // namespace tool
}  // namespace orvex

#endif  // ORVEX_TOOLS_ORVEX_PREF_COMMANDS_H_
