/*
 * Reads the command line against two tables, the options common to every verb and the verbs with
 * their own, and writes the help from the same rows. ParseCommandLine matches the words to rows,
 * keeps what was given in the CommandLine and, unless help or the version was asked for, has
 * CheckLine judge the whole line. A verb's row carries its Run function, which hands options and
 * operands to the verb's own work, or to AllUsers under --all-users. The tables are built on first
 * use and never change, so pointers to their rows stay good. A refused line leaves
 * ParseCommandLine as a ToolError.
 */
#include "verbs.h"

#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "admin.h"
#include "completion.h"
#include "values.h"

namespace orvex {
namespace tool {

namespace {

using Count = OperandSpec::Count;
using Scope = VerbSpec::AllUsers;
using Account = VerbSpec::Account;

// Name and summary are null here, so Synopsis and HelpText test for kNone before they make a
// string of either.
constexpr OperandSpec kNoOperands = {Count::kNone, nullptr, false, Offer::kNothing, nullptr};

// The numbers are typed by hand: a change to the kExit constants needs one here too.
constexpr char kExitCodes[] =
    "Exit codes:\n"
    "  0  ok\n"
    "  1  runtime or I/O failure (save failed, directory unavailable, output lost)\n"
    "  2  usage\n"
    "  3  unknown key, or no such user\n"
    "  4  invalid value, invalid stored document (check), faulty policy (policy)\n"
    "  5  not permitted (another user, without being root; a field the policy locks)\n";

// A summary that begins in column 27 has 80 - 27 = 53 columns a line.
constexpr size_t kWidth = 80;
constexpr size_t kColumn = 27;  // where the summaries of a list begin

using Request = AllUsersRequest;

// The verbs' own work: each takes what the table read and calls the verb.
Options With(const CommandLine& line) {
  // The line is const, so the flag goes into a copy. Only show declares --changed, hence only
  // RunShow comes through here.
  Options options = line.options;
  options.changed = line.Has("--changed");
  return options;
}

// Of the verbs that call this, only check may come without an operand; for the others CheckLine
// has made sure of exactly one.
std::string Operand(const CommandLine& line) {
  return line.operands.empty() ? "" : line.operands.front();
}

// Where a Run function ends in kExitOk, coming back from the verb is success; where it returns the
// verb's result, the verb chooses the code.
int RunShow(const CommandLine& line) {
  if (line.all_users()) return AllUsers(With(line), {Request::Verb::kShow, "", {}, false});
  Show(With(line));
  return kExitOk;
}

int RunGet(const CommandLine& line) {
  if (line.all_users()) {
    return AllUsers(line.options, {Request::Verb::kGet, Operand(line), {}, false});
  }
  Get(line.options, Operand(line));
  return kExitOk;
}

int RunSet(const CommandLine& line) {
  // The assignments travel as the operand list, so the key, which get uses, is empty.
  if (line.all_users()) return AllUsers(line.options, {Request::Verb::kSet, "", line.operands});
  Set(line.options, line.operands);
  return kExitOk;
}

int RunReset(const CommandLine& line) {
  // CheckLine lets through either keys or --all, never both and never neither, so the operands are
  // empty exactly when `all` is true.
  const bool all = line.Has("--all");
  if (line.all_users()) {
    return AllUsers(line.options, {Request::Verb::kReset, "", line.operands, all});
  }
  Reset(line.options, line.operands, all);
  return kExitOk;
}

int RunApply(const CommandLine& line) {
  Apply(line.options, Operand(line));
  return kExitOk;
}

int RunCheck(const CommandLine& line) {
  // No operand is lost here: CheckLine refuses --all-users together with a FILE.
  if (line.all_users()) return AllUsers(line.options, {Request::Verb::kCheck, "", {}, false});
  return Check(line.options, Operand(line));
}

int RunList(const CommandLine& line) {
  List(line.options);
  return kExitOk;
}

int RunDescribe(const CommandLine& line) {
  Describe(line.options, Operand(line));
  return kExitOk;
}

int RunPath(const CommandLine& line) {
  Path(line.options);
  return kExitOk;
}

int RunPolicy(const CommandLine& line) {
  // Has is passed beside the value because "--check=" gives an empty value too, and still asks for
  // a check rather than for the policy in force.
  return Policy(line.options, line.Has("--check"), line.Value("--check"));
}

int RunWatch(const CommandLine& line) {
  Watch(line.options, line.options.account);
  return kExitOk;
}

int RunDump(const CommandLine& line) {
  // The flag tells a dump of one named account from one that names none, which for root means all
  // accounts.
  return Dump(line.options, line.Has("--user") || line.Has("--uid"), line.Value("--output"));
}

int RunLoad(const CommandLine& line) { return Load(line.options, Operand(line)); }

int RunCompletion(const CommandLine&) {
  PrintBashCompletion();
  return kExitOk;
}

// `text` wrapped at kWidth, each line after the first indented by `indent`
// spaces; the first goes on from `used` columns.
std::string Wrapped(const std::string& text, size_t indent, size_t used) {
  // Fills each line with as many words as fit. Columns are counted in bytes, so the arrow in
  // watch's details counts as three and its line breaks a little early, not late.
  std::string out;
  size_t column = used;
  size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    start = end + 1;
    // Two spaces in a row give an empty word between them; skipping it makes any run of spaces
    // one.
    if (word.empty()) continue;
    // The 1 is the space before the word: at column 74 a word of five ends at 80 and stays, one of
    // six moves down. The first word is placed without this test, and a word is never split, so
    // one longer than the line runs past the width.
    if (!first && column + 1 + word.size() > kWidth) {
      out += '\n' + std::string(indent, ' ');
      column = indent;
    } else if (!first) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    first = false;
  }
  return out;
}

// One entry of a list: "  LEFT" and its summary in the second column, or on
// the next line when LEFT reaches it.
std::string Entry(const std::string& left, const std::string& summary) {
  std::string line = "  " + left;
  // At least two spaces part the columns. A LEFT of 23 characters makes a line of 25, and 25 + 2 =
  // 27 still fits; one of 24 puts its summary on the next line.
  if (line.size() + 2 > kColumn) {
    line += '\n' + std::string(kColumn, ' ');
  } else {
    line.resize(kColumn, ' ');
  }
  return line + Wrapped(summary, kColumn, kColumn) + '\n';
}

// Gives "-o, --output FILE" for an option with a short name and a value, "--json" for one with
// neither.
std::string OptionLeft(const OptionSpec& option) {
  std::string left = option.short_name ? std::string(option.short_name) + ", " : "";
  left += option.name;
  if (option.value) left += std::string(" ") + option.value;
  return left;
}

// Needs a summary that is not null. The row of --all-users has none, so HelpText makes that text
// itself and does not call this.
std::string OptionSummary(const OptionSpec& option) {
  std::string summary = option.summary;
  if (option.excludes) summary += std::string("; not with ") + option.excludes;
  return summary;
}

// "FILE|-" where a dash means standard input, "KEY..." where several may follow. The operand must
// have a name, so this is not for kNoOperands.
std::string OperandText(const OperandSpec& operands) {
  std::string text = operands.name;
  if (operands.dash) text += "|-";
  if (operands.count == Count::kOneOrMore) text += "...";
  return text;
}

// "show, get, set, reset or check (without FILE)": the verbs --all-users
// takes.
std::string AllUsersVerbs() {
  // The names are collected first, because " or " goes before the last one and which is last is
  // known only at the end.
  std::vector<std::string> names;
  for (const VerbSpec& verb : Verbs()) {
    if (verb.all_users == Scope::kNo) continue;
    names.push_back(verb.name);
    if (verb.all_users == Scope::kWithoutOperands) {
      names.back() += std::string(" (without ") + verb.operands.name + ")";
    }
  }
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  }
  return text;
}

// Leaves out the verbs not marked as listed, such as completion; they still parse and run when
// typed.
std::string VerbList() {
  std::string list;
  for (const VerbSpec& verb : Verbs()) {
    if (verb.listed) list += (list.empty() ? "" : ", ") + std::string(verb.name);
  }
  return list;
}

// Filtered as VerbList is, so that a suggestion for a mistyped verb is never one that the list
// beside it lacks.
std::vector<std::string> VerbNames() {
  std::vector<std::string> names;
  for (const VerbSpec& verb : Verbs()) {
    if (verb.listed) names.emplace_back(verb.name);
  }
  return names;
}

// Builds the error and does not throw it: callers write `throw Usage(...)`, or return it to a
// caller that throws.
ToolError Usage(const std::string& text) { return ToolError(kExitUsage, text); }

std::string SeeHelp(const VerbSpec* verb) {
  return verb ? std::string("see orvex-pref ") + verb->name + " --help" : "see orvex-pref --help";
}

// The option that `word` names ("--user" of "--user=al"), among the options
// of every verb and those of `verb`; nullptr when none.
const OptionSpec* FindOption(const std::string& word, const VerbSpec* verb) {
  // The word is compared whole, so the caller cuts off any "=VALUE" first.
  auto find = [&](const std::vector<OptionSpec>& options) -> const OptionSpec* {
    for (const OptionSpec& option : options) {
      if (word == option.name || (option.short_name && word == option.short_name)) return &option;
    }
    return nullptr;
  };
  // The common options win: a verb's option that repeated one of their names or short names would
  // never be found.
  if (const OptionSpec* option = find(CommonOptions())) return option;
  return verb ? find(verb->options) : nullptr;
}

// What to say of an option that is none here: the nearest that is, or the
// verb it belongs to.
ToolError UnknownOption(const std::string& word, const VerbSpec* verb) {
  // Only long names are offered as suggestions, and only those that would be accepted at this
  // point of the line.
  std::vector<std::string> names;
  for (const OptionSpec& option : CommonOptions()) names.emplace_back(option.name);
  if (verb) {
    for (const OptionSpec& option : verb->options) names.emplace_back(option.name);
  }
  std::string text = "unknown option '" + word + "'";
  if (!verb) {
    // Before the verb is read its options are not known yet: "--changed show" stops here at
    // --changed, and the message says that it belongs to show and goes after it.
    for (const VerbSpec& other : Verbs()) {
      if (FindOption(word, &other) != nullptr) {
        return Usage(text + ": it is an option of " + other.name + ", after the verb (orvex-pref " +
                     other.name + " " + word + "); " + SeeHelp(&other));
      }
    }
  } else {
    text += std::string(" for ") + verb->name;
  }
  // "--jsn" is one edit from "--json", so that is suggested; a word too far from every name gets
  // no suggestion.
  const std::string near = Nearest(word, names);
  if (!near.empty()) text += " (did you mean " + near + "?)";
  return Usage(text + "; " + SeeHelp(verb));
}

ToolError NotAVerb(const std::string& word) {
  std::string text = "'" + word + "' is not a verb";
  const std::string near = Nearest(word, VerbNames());
  if (!near.empty()) text += " (did you mean " + near + "?)";
  return Usage(text + "; the verbs: " + VerbList() + "; see orvex-pref --help");
}

// --lock-timeout's seconds: a plain decimal number, 0 or more.
double ParseSeconds(const std::string& text) {
  // from_chars takes no leading space or plus sign and ignores the locale; the test of `end`
  // refuses text with a tail, such as "5s" or "0,5". Written as !(seconds >= 0), the last test
  // also refuses "nan", for which every comparison is false.
  double seconds = -1;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !(seconds >= 0)) {
    throw Usage("--lock-timeout takes seconds, a number from 0 up (such as 0.5 or 30), not '" +
                text + "'");
  }
  return seconds;
}

// --jobs: a whole number of accounts at once, from 1 to kMostJobs.
constexpr size_t kMostJobs = 64;
size_t ParseJobs(const std::string& text) {
  // The type is unsigned, so from_chars does not accept a minus sign and "-1" is an error, not a
  // huge number. 0 and 65 parse, and fall to the range test. The help text of --jobs spells out
  // the limit of 64, so the two change together.
  size_t jobs = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), jobs);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || jobs < 1 ||
      jobs > kMostJobs) {
    throw Usage("--jobs takes a number of accounts from 1 to " + std::to_string(kMostJobs) +
                ", not '" + text + "'");
  }
  return jobs;
}

long long ParseUid(const std::string& text) {
  // The type is signed so that "-1" parses and is then refused as negative; a number too large for
  // long long comes back as an error.
  long long uid = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || uid < 0) {
    throw Usage("--uid takes a user id, not '" + text + "'");
  }
  return uid;
}

// What the table asks of a whole line, once every word is read.
void CheckLine(CommandLine* line) {
  const VerbSpec* verb = line->verb;
  // Tested first, since everything below reads the verb's row.
  if (verb == nullptr) {
    throw Usage("no verb given; the verbs: " + VerbList() + "; see orvex-pref --help");
  }
  for (const auto& [name, value] : line->given) {
    // Never null: `given` is keyed by the long names of rows, and each was found among the common
    // options or those of this same verb.
    const OptionSpec* option = FindOption(name, verb);
    if (option->excludes && line->Has(option->excludes)) {
      throw Usage(name + " excludes " + option->excludes + ": give one of them");
    }
  }
  const size_t count = line->operands.size();
  const OperandSpec& operands = verb->operands;
  const std::string usage = "(orvex-pref " + Synopsis(*verb) + ")";
  // True when both are given or neither is. For reset, no KEY and no --all compares false with
  // false, and "reset a --all" compares true with true; both are refused, the second with "not
  // both".
  if (verb->instead != nullptr && line->Has(verb->instead) == (count != 0)) {
    throw Usage(std::string(verb->name) + " takes " + OperandText(operands) + " or " +
                verb->instead + (count != 0 ? ", not both " : " ") + usage);
  }
  if (operands.count == Count::kNone && count != 0) {
    throw Usage(std::string(verb->name) + " takes no arguments, not '" + line->operands[0] + "' " +
                usage);
  }
  if ((operands.count == Count::kOne || operands.count == Count::kOptional) && count > 1) {
    throw Usage(std::string(verb->name) + " takes one " + operands.name + ", not '" +
                line->operands[1] + "' too " + usage);
  }
  // A verb with an alternative to its operands, as reset has, was settled by the test of `instead`
  // above. kOptional and kNone need nothing.
  const bool needs = operands.count == Count::kOne ||
                     (operands.count == Count::kOneOrMore && verb->instead == nullptr);
  if (needs && count == 0) {
    throw Usage(std::string(verb->name) + " needs " + OperandText(operands) + " " + usage);
  }
  // "--all-users check" passes, "--all-users check FILE" does not: one file cannot stand for every
  // account.
  if (line->all_users()) {
    if (verb->all_users == Scope::kNo ||
        (verb->all_users == Scope::kWithoutOperands && count != 0)) {
      throw Usage("--all-users goes with " + AllUsersVerbs() +
                  "; give the other verbs --user or --uid instead");
    }
    // A row's `excludes` has room for one name and --all-users clashes with two, so the pair is
    // tested here.
    if (line->Has("--user") || line->Has("--uid")) {
      throw Usage("--all-users excludes --user and --uid");
    }
  }
  // load finds the account names inside the dump, so an account on the command line would
  // contradict its input.
  if (verb->account == Account::kFromInput && (line->Has("--user") || line->Has("--uid"))) {
    throw Usage(std::string(verb->name) + " takes its accounts from " + operands.name +
                ", not --user or --uid");
  }
}

}  // namespace

// The rows appear in the help in this order. --all-users has a null summary, which tells HelpText
// to build one from the verbs that take it. The default of 10 seconds and the limits of --jobs are
// plain text here and have to follow the code that applies them.
const std::vector<OptionSpec>& CommonOptions() {
  static const std::vector<OptionSpec> options = {
      {"--user", nullptr, "NAME", Offer::kUsers,
       "act for the account NAME (root only, for another user)", "--uid"},
      {"--uid", nullptr, "N", Offer::kNothing,
       "act for the account with id N (root only, for another user)", "--user"},
      {"--all-users", nullptr, nullptr, Offer::kNothing, nullptr, nullptr},
      {"--json", nullptr, nullptr, Offer::kNothing,
       "machine-readable output; errors as JSON on stderr", nullptr},
      {"--lock-timeout", nullptr, "SECONDS", Offer::kNothing,
       "how long a change waits for another change of the same user (default 10)", nullptr},
      {"--jobs", nullptr, "N", Offer::kNothing,
       "over many accounts, work on N at once (1 to 64; default two a core, at most 64)", nullptr},
      {"--quiet", nullptr, nullptr, Offer::kNothing, "no progress line on a terminal", nullptr},
      {"--help", "-h", nullptr, Offer::kNothing,
       "print this help and exit; after a verb, the verb's own", nullptr},
      {"--version", nullptr, nullptr, Offer::kNothing, "print the version and exit", nullptr},
  };
  return options;
}

// Rows are filled by position, and several neighbouring members are strings that may be null, so a
// swapped pair would still compile: compare with VerbSpec when adding one. A row with an
// `instead`, with kWithoutOperands or with kFromInput needs a named operand, because the messages
// quote it. `instead` must also be one of the row's own options, as --all is for reset. Summaries
// start in lower case and have no final period; HelpText adds both for a verb's own page.
const std::vector<VerbSpec>& Verbs() {
  static const std::vector<VerbSpec> verbs = {
      {"show",
       "every field with its effective value",
       {{"--changed", nullptr, nullptr, Offer::kNothing,
         "only the fields whose value differs from the default", nullptr}},
       kNoOperands,
       nullptr,
       Scope::kYes,
       Account::kOne,
       true,
       nullptr,
       RunShow,
       true},
      {"get",
       "one field, typed by the schema",
       {},
       {Count::kOne, "KEY", false, Offer::kKeys, "the field"},
       nullptr,
       Scope::kYes,
       Account::kOne,
       true,
       nullptr,
       RunGet,
       true},
      {"set",
       "change fields; all valid, or nothing is saved",
       {},
       {Count::kOneOrMore, "KEY=VALUE", false, Offer::kAssignments,
        "VALUE is a JSON value (50, true, 0, 1.0); a boolean also yes/no, on/off"},
       nullptr,
       Scope::kYes,
       Account::kOne,
       true,
       nullptr,
       RunSet,
       true},
      {"reset",
       "fields back to their defaults",
       {{"--all", nullptr, nullptr, Offer::kNothing,
         "the whole document back to the default document", nullptr}},
       {Count::kOneOrMore, "KEY", false, Offer::kKeys, "the fields"},
       "--all",
       Scope::kYes,
       Account::kOne,
       true,
       nullptr,
       RunReset,
       true},
      {"apply",
       "a JSON object of changes; all valid, or nothing is saved",
       {},
       {Count::kOne, "FILE", true, Offer::kFiles, "a file, or - for standard input"},
       nullptr,
       Scope::kNo,
       Account::kOne,
       true,
       nullptr,
       RunApply,
       true},
      {"check",
       "validate the stored file, or FILE",
       {},
       {Count::kOptional, "FILE", true, Offer::kFiles,
        "a preference document to check instead, or - for standard input"},
       nullptr,
       Scope::kWithoutOperands,
       Account::kOne,
       true,
       "Exit 0 for a valid document, and for a file not made yet (a new account's), "
       "which reads as the defaults; exit 4 for a document with faults.",
       RunCheck,
       true},
      {"list",
       "the schema: key, type, range, default, summary",
       {},
       kNoOperands,
       nullptr,
       Scope::kNo,
       Account::kNone,
       true,
       nullptr,
       RunList,
       true},
      {"describe",
       "the schema of one field",
       {},
       {Count::kOne, "KEY", false, Offer::kKeys, "the field"},
       nullptr,
       Scope::kNo,
       Account::kNone,
       true,
       nullptr,
       RunDescribe,
       true},
      {"path",
       "the preference file's path",
       {},
       kNoOperands,
       nullptr,
       Scope::kNo,
       Account::kOne,
       false,
       nullptr,
       RunPath,
       true},
      {"policy",
       "the administrator's policy: its defaults and locks, or its faults",
       {{"--check", nullptr, "FILE", Offer::kFiles, "check FILE as a policy before installing it",
         nullptr}},
       kNoOperands,
       nullptr,
       Scope::kNo,
       Account::kNone,
       false,
       nullptr,
       RunPolicy,
       true},
      {"watch",
       "print each change of the effective values, one line each, until interrupted",
       {},
       kNoOperands,
       nullptr,
       Scope::kNo,
       Account::kOne,
       true,
       "Each change of the account's preferences, by anyone, and each change of the "
       "administrator's policy, prints one line: the account, a tab, then for each field "
       "whose effective value changed \"KEY: OLD → NEW\", tab-separated, in schema order. "
       "With --json, one object a line: "
       "{\"changes\":{KEY:{\"new\":NEW,\"old\":OLD}},\"uid\":N,\"user\":NAME}. A change "
       "that leaves every effective value as it was prints nothing. Each line is flushed "
       "at once. SIGINT (Ctrl-C) or SIGTERM ends it with exit 0.",
       RunWatch,
       true},
      {"dump",
       "the stored documents as one JSON object of account name to document (root: all "
       "accounts, unless --user or --uid names one)",
       {{"--output", "-o", "FILE", Offer::kFiles,
         "write to FILE, made mode 0600 whatever the umask, instead of stdout", nullptr}},
       kNoOperands,
       nullptr,
       Scope::kNo,
       Account::kOne,
       true,
       nullptr,
       RunDump,
       true},
      {"load",
       "store the documents of a dump; all checked first",
       {},
       {Count::kOne, "FILE", true, Offer::kFiles, "a dump, or - for standard input"},
       nullptr,
       Scope::kNo,
       Account::kFromInput,
       true,
       nullptr,
       RunLoad,
       true},
      {"completion",
       "print a bash completion script",
       {},
       kNoOperands,
       nullptr,
       Scope::kNo,
       Account::kNone,
       false,
       nullptr,
       RunCompletion,
       false},  // for packaging
  };
  return verbs;
}

// An option that is absent, one without a value and one given an empty value all yield ""; Has
// tells whether it was given.
std::string CommandLine::Value(const std::string& option) const {
  const auto found = given.find(option);
  return found == given.end() ? "" : found->second;
}

// Gives "show [--changed]", "dump [-o FILE]", "check [FILE|-]" and "reset {KEY...|--all}". The
// short name is used where there is one.
std::string Synopsis(const VerbSpec& verb) {
  std::string text = verb.name;
  for (const OptionSpec& option : verb.options) {
    // This option appears inside the braces with the operand, so it is not listed as optional as
    // well. Making a string of one side compares the text, not two pointers.
    if (verb.instead && option.name == std::string(verb.instead)) continue;
    text += std::string(" [") + (option.short_name ? option.short_name : option.name) +
            (option.value ? std::string(" ") + option.value : "") + "]";
  }
  const OperandSpec& operands = verb.operands;
  if (operands.count == Count::kNone) return text;
  const std::string operand = OperandText(operands);
  if (verb.instead) return text + " {" + operand + "|" + verb.instead + "}";
  return text + (operands.count == Count::kOptional ? " [" + operand + "]" : " " + operand);
}

// Throws a ToolError at the first word it cannot accept. When it returns with help or version set,
// the verb may be null and the operands are unchecked, so such a line must not reach a Run
// function.
void ParseCommandLine(int argc, char** argv, CommandLine* line) {
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    // Only the first "--" is dropped. What follows is plain words, so "check -- -old.json" names a
    // file that begins with a dash.
    if (!options_end && word == "--") {
      options_end = true;
      continue;
    }
    // A single "-" is an operand, standard input for apply, check and load; an empty word is one
    // as well.
    const bool option = !options_end && word.size() > 1 && word[0] == '-';
    if (!option) {
      // The first plain word is the verb and all later ones are its operands, so a verb's name can
      // also be used as an operand.
      if (line->verb != nullptr) {
        line->operands.push_back(word);
        continue;
      }
      for (const VerbSpec& verb : Verbs()) {
        if (word == verb.name) line->verb = &verb;
      }
      if (line->verb == nullptr) throw NotAVerb(word);
      continue;
    }
    // "--name=VALUE" and "-oVALUE" carry their value in the word.
    std::string name = word;
    // Empty for "--user", which takes its value from the next word, but set to "" for "--user=",
    // which has one already.
    std::optional<std::string> value;
    if (word[1] == '-') {
      // Split at the first "=", so a value may contain others.
      const size_t equals = word.find('=');
      if (equals != std::string::npos) {
        name = word.substr(0, equals);
        value = word.substr(equals + 1);
      }
    } else if (word.size() > 2) {
      name = word.substr(0, 2);
      value = word.substr(2);
    }
    const OptionSpec* spec = FindOption(name, line->verb);
    // "-hq" splits into "-h" and "q", but -h takes no value: it is refused as an unknown option,
    // quoted whole, and short options cannot be joined. "--json=1" passes this test and gets the
    // more exact message below.
    if (spec == nullptr || (value && spec->value == nullptr && word[1] != '-')) {
      throw UnknownOption(value && word[1] != '-' ? word : name, line->verb);
    }
    if (spec->value == nullptr && value) {
      throw Usage(std::string(spec->name) + " takes no value, not '" + *value + "'");
    }
    if (spec->value != nullptr && !value) {
      if (i + 1 >= argc) {
        throw Usage(std::string(spec->name) + " needs " + spec->value + "; " + SeeHelp(line->verb));
      }
      // The next word is the value whatever it looks like: "--user --json" names an account
      // "--json", and a "--" here does not end the options.
      value = argv[++i];
    }
    // A second value would silently replace the first. A flag such as --json may be repeated,
    // since that changes nothing.
    if (spec->value != nullptr && line->Has(spec->name)) {
      throw Usage(std::string(spec->name) + " is given twice");
    }
    // Stored under the long name however it was typed, so "-o a --output b" counts as given twice
    // and the rest of the code asks only for "--output".
    line->given[spec->name] = value.value_or("");
    // The three that read *value rely on their rows naming a value: by now such an option has one,
    // or an error was thrown.
    const std::string long_name = spec->name;
    if (long_name == "--help") line->help = true;
    if (long_name == "--version") line->version = true;
    if (long_name == "--json") line->options.json = true;
    if (long_name == "--quiet") line->options.quiet = true;
    if (long_name == "--lock-timeout") line->options.lock_seconds = ParseSeconds(*value);
    if (long_name == "--uid") line->uid = ParseUid(*value);
    if (long_name == "--jobs") line->options.jobs = ParseJobs(*value);
  }
  // Help asks for no complete line: "get --help" works without a KEY. The loop has still read
  // every word, so "--help get" finds the verb too, and a bad value such as "--jobs 0" is refused
  // even beside --help.
  if (line->help || line->version) return;
  CheckLine(line);
}

// With a null verb, the general page: the listed verbs, the common options and the exit codes.
// With one, that verb's page, which completion has too although the general page leaves it out.
std::string HelpText(const VerbSpec* verb) {
  std::string text;
  if (verb == nullptr) {
    text +=
        "Usage: orvex-pref [OPTIONS] VERB [ARGUMENTS]\n"
        "       orvex-pref --help | --version | VERB --help\n\n"
        "Read and change the Orvex file-search preferences of a user.\n\nVerbs:\n";
    for (const VerbSpec& each : Verbs()) {
      if (each.listed) text += Entry(Synopsis(each), each.summary);
    }
    text += "\nOptions, before or after the verb:\n";
    for (const OptionSpec& option : CommonOptions()) {
      const std::string summary =
          option.summary ? OptionSummary(option)
                         : "run " + AllUsersVerbs() +
                               " for every account that has a preference file (root; another "
                               "account: its own); not with --user or --uid";
      text += Entry(OptionLeft(option), summary);
    }
    return text + '\n' + kExitCodes;
  }
  const std::string synopsis = Synopsis(*verb);
  text += "Usage: orvex-pref [OPTIONS] " + synopsis + '\n';
  // The second usage line shows the operands only where --all-users accepts them: for check it
  // ends after the verb.
  if (verb->all_users == Scope::kYes) {
    text += "       orvex-pref [OPTIONS] --all-users " + synopsis + '\n';
  } else if (verb->all_users == Scope::kWithoutOperands) {
    text += std::string("       orvex-pref [OPTIONS] --all-users ") + verb->name + '\n';
  }
  std::string summary = verb->summary;
  // Needs a summary that is not empty. The cast to unsigned char is there because toupper is
  // undefined for a negative char.
  summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
  text += '\n' + Wrapped(summary + ".", 0, 0) + '\n';
  if (verb->operands.count != Count::kNone) {
    text += "\nArguments:\n" + Entry(OperandText(verb->operands), verb->operands.summary);
  }
  if (!verb->options.empty()) {
    text += std::string("\nOptions of ") + verb->name + ":\n";
    for (const OptionSpec& option : verb->options) {
      text += Entry(OptionLeft(option), OptionSummary(option));
    }
  }
  if (verb->details) text += '\n' + Wrapped(verb->details, 0, 0) + '\n';
  return text + "\nThe options of every verb: orvex-pref --help.\n";
}

}  // namespace tool
}  // namespace orvex
