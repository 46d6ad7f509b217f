// orvex-pref: read and change a user's Orvex preferences from a shell.

#include <json/value.h>
#include <orvex/json_file.h>
#include <orvex/version.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <sstream>
#include <string>
#include <vector>

#include "admin.h"
#include "commands.h"
#include "completion.h"
#include "output.h"
#include "values.h"

namespace {

using orvex::tool::ToolError;

constexpr char kFooter[] =
    "Exit codes:\n"
    "  0  ok\n"
    "  1  runtime or I/O failure (save failed, directory unavailable, output lost)\n"
    "  2  usage\n"
    "  3  unknown key, or no such user\n"
    "  4  invalid value, invalid stored document (check), or a policy that is ignored (policy)\n"
    "  5  not permitted (only root may act for another user; a field locked by the policy)\n";

// The verbs, in the order --help lists them; a command line names one.
const std::vector<std::string>& Verbs() {
  static const std::vector<std::string> verbs = {"show",  "get",  "set",      "reset", "apply",
                                                 "check", "list", "describe", "path",  "policy",
                                                 "watch", "dump", "load"};
  return verbs;
}

std::string VerbList() {
  std::string list;
  for (const std::string& verb : Verbs()) list += (list.empty() ? "" : ", ") + verb;
  return list;
}

// The first word of the command line that is no option and no option's
// value: where the verb stands. Empty when there is none.
std::string FirstWord(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") return i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--user" || arg == "--uid" || arg == "--lock-timeout") {
      ++i;
      continue;
    }
    if (!arg.empty() && arg[0] == '-') continue;
    return arg;
  }
  return "";
}

// What to say of a command line without a verb CLI11 knows: which word is
// not one, and what the verbs are.
std::string NoVerbText(const std::string& word) {
  if (word.empty()) return "no verb given; the verbs: " + VerbList() + "; see orvex-pref --help";
  std::string text = "'" + word + "' is not a verb";
  const std::string near = orvex::tool::Nearest(word, Verbs());
  if (!near.empty()) text += " (did you mean " + near + "?)";
  return text + "; the verbs: " + VerbList() + "; see orvex-pref --help";
}

// --lock-timeout's seconds: a plain decimal number, 0 or more.
double ParseSeconds(const std::string& text) {
  double seconds = -1;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !(seconds >= 0)) {
    throw ToolError(orvex::tool::kExitUsage,
                    "--lock-timeout takes seconds, a number from 0 up "
                    "(such as 0.5 or 30), not '" +
                        text + "'");
  }
  return seconds;
}

long long ParseUid(const std::string& text) {
  long long uid = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || uid < 0) {
    throw ToolError(orvex::tool::kExitUsage, "--uid takes a user id, not '" + text + "'");
  }
  return uid;
}

// The end of every run: both outputs flushed and closed, and a write that was
// lost said and made exit 1, whatever the verb had answered.
int Finish(int exit, bool json) {
  const std::string lost = orvex::tool::CloseOut();
  if (!lost.empty()) orvex::tool::PrintError(json, ToolError(orvex::tool::kExitFailure, lost));
  const bool said = orvex::tool::CloseErr();
  return lost.empty() && said ? exit : orvex::tool::kExitFailure;
}

// Runs the verb that the command line names; returns its exit code.
int Run(int argc, char** argv, orvex::tool::Options& options);

}  // namespace

int main(int argc, char** argv) {
  orvex::tool::ReserveStandardDescriptors();
  orvex::tool::Options options;
  const int exit = Run(argc, argv, options);
  return Finish(exit, options.json);
}

namespace {

int Run(int argc, char** argv, orvex::tool::Options& options) {
  CLI::App app{"Read and change the Orvex file-search preferences of a user.", "orvex-pref"};
  app.footer(kFooter);
  app.set_version_flag("--version", std::string("orvex-pref ") + orvex::kVersion);
  app.require_subcommand(1, 1);
  app.fallthrough();

  std::string user_name;
  std::string uid_text;
  options.uid = getuid();  // until --user or --uid names another
  auto* user_option =
      app.add_option("--user", user_name, "act for the account NAME (root only, for another user)")
          ->type_name("NAME");
  auto* uid_option = app.add_option("--uid", uid_text,
                                    "act for the account with id N (root only, for another user)")
                         ->type_name("N");
  user_option->excludes(uid_option);
  app.add_flag("--json", options.json, "machine-readable output; errors as JSON on stderr");
  std::string lock_timeout_text;
  auto* lock_timeout_option =
      app.add_option("--lock-timeout", lock_timeout_text,
                     "seconds a change waits for another change of the same user (default 10)")
          ->type_name("SECONDS");
  bool all_users = false;
  app.add_flag("--all-users", all_users,
               "show, get, set, reset or check for every account that has a preference file "
               "(root; another account: its own)");
  app.add_flag("--quiet", options.quiet, "no progress line on a terminal");

  auto* show = app.add_subcommand("show", "every field with its effective value");
  show->add_flag("--changed", options.changed,
                 "only the fields whose value differs from the default");
  auto* get = app.add_subcommand("get", "one field, typed by the schema");
  std::string get_key;
  get->add_option("KEY", get_key, "the field")->required();
  auto* set = app.add_subcommand("set", "change fields; all valid, or nothing is saved");
  std::vector<std::string> assignments;
  set->add_option("KEY=VALUE", assignments,
                  "a JSON value (50, true, 0, 1.0); booleans also yes/no, on/off")
      ->required();
  auto* reset = app.add_subcommand("reset", "fields back to their defaults");
  std::vector<std::string> reset_keys;
  bool reset_all = false;
  reset->add_option("KEY", reset_keys, "the fields");
  reset->add_flag("--all", reset_all, "the whole document back to the default document");
  auto* apply =
      app.add_subcommand("apply", "a JSON object of changes; all valid, or nothing is saved");
  std::string apply_source;
  apply->add_option("FILE", apply_source, "a file, or - for standard input")->required();
  auto* check = app.add_subcommand("check", "validate the stored file, or FILE");
  std::string check_file;
  check->add_option("FILE", check_file, "a preference document to check instead");
  auto* list = app.add_subcommand("list", "the schema: key, type, range, default, summary");
  auto* describe = app.add_subcommand("describe", "the schema of one field");
  std::string describe_key;
  describe->add_option("KEY", describe_key, "the field")->required();
  auto* path = app.add_subcommand("path", "the preference file's path");
  auto* policy = app.add_subcommand(
      "policy", "the administrator's policy: its defaults and locks, or its faults");
  std::string policy_file;
  auto* policy_check =
      policy->add_option("--check", policy_file, "check FILE as a policy before installing it")
          ->type_name("FILE");
  auto* watch = app.add_subcommand(
      "watch", "print each change of the effective values, one line each, until interrupted");
  watch->footer(
      "Each change of the account's preferences, by anyone, and each change of the\n"
      "administrator's policy, prints one line: the account, a tab, then for each field\n"
      "whose effective value changed \"KEY: OLD → NEW\", tab-separated, in schema order.\n"
      "With --json, one object a line:\n"
      "{\"changes\":{KEY:{\"new\":NEW,\"old\":OLD}},\"uid\":N,\"user\":NAME}.\n"
      "A change that leaves every effective value as it was prints nothing. Each line is\n"
      "flushed at once. SIGINT (Ctrl-C) or SIGTERM ends it with exit 0.\n");
  auto* dump = app.add_subcommand(
      "dump",
      "the stored documents as one JSON object of account name to document (root: all "
      "accounts, unless --user or --uid names one)");
  std::string dump_output;
  dump->add_option("-o,--output", dump_output,
                   "write to FILE, made mode 0600 whatever the umask, instead of stdout")
      ->type_name("FILE");
  auto* load = app.add_subcommand("load", "store the documents of a dump; all checked first");
  std::string load_source;
  load->add_option("FILE", load_source, "a dump, or - for standard input")->required();
  auto* completion = app.add_subcommand("completion", "print a bash completion script");
  completion->group("");  // for packaging; not listed

  // Installed set-id or with file capabilities, the tool would act with
  // rights its caller does not have: read a root-only FILE, change another
  // account's preferences. It decides by the real ids, and refuses to run
  // with any other rights (the kernel marks such a start AT_SECURE).
  if (getauxval(AT_SECURE) != 0 || getuid() != geteuid() || getgid() != getegid()) {
    orvex::tool::PrintError(false, ToolError(orvex::tool::kExitNotPermitted,
                                             "refusing to run set-user-ID or set-group-ID"));
    return orvex::tool::kExitNotPermitted;
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) {  // --help, --version
      std::ostringstream out, err;
      const int exit = app.exit(error, out, err);
      orvex::tool::Out(out.str());
      orvex::tool::Err(err.str());
      return exit;
    }
    // CLI11's words for a missing or unknown verb are "A subcommand is
    // required", which names neither the word it met nor the verbs.
    const bool no_verb = app.get_subcommands().empty();
    orvex::tool::PrintError(
        options.json, ToolError(orvex::tool::kExitUsage,
                                no_verb ? NoVerbText(FirstWord(argc, argv))
                                        : std::string(error.what()) + "; see orvex-pref --help"));
    return orvex::tool::kExitUsage;
  }

  try {
    if (*lock_timeout_option) options.lock_seconds = ParseSeconds(lock_timeout_text);
    const bool takes_all_users = *show || *get || *set || *reset || (*check && check_file.empty());
    if (all_users && !takes_all_users) {
      throw ToolError(orvex::tool::kExitUsage,
                      "--all-users goes with show, get, set, reset or check (without FILE); "
                      "give the other verbs --user or --uid instead");
    }
    // Every verb that reads preferences reads them under the policy, and a
    // policy that is ignored, or in force but for some entries, is the
    // administrator's to mend: the verbs say so, since a server may run no
    // syslog daemon to show the library's line.
    if (!*completion && !*policy && !*path) orvex::tool::WarnOfPolicyFaults(options);
    if (*completion) {
      orvex::tool::PrintBashCompletion();
      return 0;
    }
    if (*list) {
      orvex::tool::List(options);
      return 0;
    }
    if (*describe) {
      orvex::tool::Describe(options, describe_key);
      return 0;
    }
    if (*policy) return orvex::tool::Policy(options, policy_check->count() > 0, policy_file);
    if (all_users) {
      using Verb = orvex::tool::AllUsersRequest::Verb;
      orvex::tool::AllUsersRequest request;
      if (*show) request.verb = Verb::kShow;
      if (*get) request = {Verb::kGet, get_key, {}, false};
      if (*set) request = {Verb::kSet, "", assignments, false};
      if (*reset) request = {Verb::kReset, "", reset_keys, reset_all};
      if (*check) request.verb = Verb::kCheck;
      if (*user_option || *uid_option) {
        throw ToolError(orvex::tool::kExitUsage, "--all-users excludes --user and --uid");
      }
      return orvex::tool::AllUsers(options, request);
    }
    if (*load && (*user_option || *uid_option)) {
      throw ToolError(orvex::tool::kExitUsage,
                      "load takes its accounts from FILE, not --user or --uid");
    }
    if (*load) return orvex::tool::Load(options, load_source);
    options.uid = orvex::tool::ResolveUser(user_name, uid_text.empty() ? -1 : ParseUid(uid_text));
    if (*dump) return orvex::tool::Dump(options, *user_option || *uid_option, dump_output);
    if (*show) orvex::tool::Show(options);
    if (*get) orvex::tool::Get(options, get_key);
    if (*set) orvex::tool::Set(options, assignments);
    if (*reset) orvex::tool::Reset(options, reset_keys, reset_all);
    if (*apply) orvex::tool::Apply(options, apply_source);
    if (*check) return orvex::tool::Check(options, check_file);
    if (*path) orvex::tool::Path(options);
    if (*watch) orvex::tool::Watch(options, user_name);
    return 0;
  } catch (const ToolError& error) {
    if (error.code() == orvex::Error::kPreferenceDirFailed) {
      // The library's 802 names no directory; the tool knows whose it is.
      const orvex::Error cause(orvex::Error::kPreferenceDirFailed, error.reason());
      orvex::tool::PrintError(options.json, orvex::tool::DirectoryUnavailable(options.uid, cause));
      return error.exit();
    }
    orvex::tool::PrintError(options.json, error);
    return error.exit();
  } catch (const std::exception& error) {
    orvex::tool::PrintError(options.json, ToolError(orvex::tool::kExitFailure, error.what()));
    return orvex::tool::kExitFailure;
  }
}

}  // namespace
