// The verbs over many accounts: `--all-users VERB`, `dump` and `load`. They
// find the accounts, work on --jobs of them at once, print the results
// in the order of the account names and report each account's failure on
// stderr with its name, while the other accounts go on; the exit code is the
// highest one seen. Every change goes through Preference::Update, Reset or
// Replace, under the user's lock, all or nothing per account. A lock that
// another process holds is not waited for at once: every account is tried
// without waiting, and the busy ones are tried again together at the end,
// for at most one --lock-timeout in all, so that users who hold their own
// locks delay the run by one timeout at most, whatever their number; those
// that stayed busy are named, and exit 1.
//
// Which accounts "all" means: every account that has a preference file, as
// <orvex/accounts.h> finds them (PreferenceRoot): the platform alone says
// whose a directory is. An entry of the root that is no account's is
// skipped with a note on stderr (the exit code stays); a directory that
// holds a preference file but fails the checks is reported as that entry's
// failure (exit 1) and never read or written.
//
// The names in a file that `load` reads are accounts of the platform, found
// as for --user (pref::AccountUid). Only root acts for other accounts: for
// any other caller "all" is its own account, and dump and load refuse
// another (exit 5). The read verbs (show, get, check, dump) read through
// PreferenceView and write nothing.

#ifndef ORVEX_TOOLS_ORVEX_PREF_ADMIN_H_
#define ORVEX_TOOLS_ORVEX_PREF_ADMIN_H_

#include <string>
#include <vector>

#include "commands.h"

namespace orvex {
namespace tool {

// The verbs that --all-users takes, with their arguments.
struct AllUsersRequest {
  enum class Verb { kShow, kGet, kSet, kReset, kCheck };
  Verb verb = Verb::kShow;
  std::string key;                // get
  std::vector<std::string> args;  // set: KEY=VALUE ...; reset: KEY ...
  bool reset_all = false;         // reset --all
};

// `--all-users VERB`: the verb for every account. Plain output is one line
// per account, its name first, then tab-separated fields; --json gives one
// object keyed by account name, each value what the verb alone prints for
// that account with --json. Returns the exit code.
int AllUsers(const Options& options, const AllUsersRequest& request);

// `dump`: one JSON object, account name to the stored document: the fields
// of the schema that the file holds after the library's repairs, without
// filled-in defaults, a locked one at its locked value, and no key outside
// the schema (a file that is no JSON object shows as the default document
// that the next write puts in its place). With `one_account`, only
// options.uid; an account without a preference file is left out. With
// `output`, the dump goes to that file instead of stdout, made mode 0600
// and renamed over it once whole. Returns the exit code.
int Dump(const Options& options, bool one_account, const std::string& output);

// `load FILE|-`: the format of dump, read as a stream (its size is limited
// per document, not for the input; what it holds in memory grows with the
// accounts' names, never with their documents, and a private copy of the
// input is kept in /tmp). Every entry is checked first: the input is JSON
// within the reader's limits and without a key given twice, each
// name is exactly an account's, each value a JSON object of fields of the
// schema (a key outside it is refused with the nearest field), each valid,
// and no locked field at another value than the lock's. When any fails,
// each is named on stderr and nothing is written. Otherwise each account's
// stored document becomes the one given (Replace), under the policy that
// the checks took, even if the policy changes meanwhile: the locks are tried
// without waiting first, and the busy ones waited for together at the end
// for at most --lock-timeout. A summary on stdout says how many were
// written, and when some were not, which. Returns the highest exit code of
// the replacements.
int Load(const Options& options, const std::string& source);

}  // namespace tool
}  // namespace orvex

#endif  // ORVEX_TOOLS_ORVEX_PREF_ADMIN_H_
