// The command line of orvex-pref, written once: each verb with its options,
// its operands, its one-line summary and the function that runs it, and the
// options of every verb. The parser, --help and the bash completion are all
// made from this one table; the tests of the completion and of the manual
// page read it through --help, so that no verb or option can be known to one
// of them and not to the others.
//
// The grammar: options of every verb go before or after the verb, a verb's
// own options after it; "--name VALUE" and "--name=VALUE", "-o VALUE" and
// "-oVALUE"; "-" is an operand (standard input); "--" ends the options,
// before the verb as after it, and every word after it is the verb or an
// operand.

#ifndef ORVEX_TOOLS_ORVEX_PREF_VERBS_H_
#define ORVEX_TOOLS_ORVEX_PREF_VERBS_H_

#include <map>
#include <string>
#include <vector>

#include "commands.h"

namespace orvex {
namespace tool {

// What the bash completion offers for a word.
enum class Offer { kNothing, kUsers, kFiles, kKeys, kAssignments };

struct OptionSpec {
  const char* name;        // "--output"
  const char* short_name;  // "-o", or nullptr
  const char* value;       // what it takes, "FILE"; nullptr for a flag
  Offer offer;             // for its value
  const char* summary;
  const char* excludes;  // an option it cannot go with, or nullptr
};

// The operands of a verb: none, one, at most one, or one or more.
struct OperandSpec {
  enum class Count { kNone, kOne, kOptional, kOneOrMore };
  Count count;
  const char* name;  // "KEY", "KEY=VALUE", "FILE"
  bool dash;         // "-" stands for standard input
  Offer offer;
  const char* summary;
};

struct CommandLine;

struct VerbSpec {
  // Which accounts --all-users runs the verb for: none (it refuses the
  // option), or every account, always or only without operands.
  enum class AllUsers { kNo, kYes, kWithoutOperands };
  // Whose preferences the verb reads or changes: nobody's, the account of
  // --user, --uid or the caller, or those that its input names.
  enum class Account { kNone, kOne, kFromInput };

  const char* name;
  const char* summary;  // one line, lower case, no full stop
  std::vector<OptionSpec> options;
  OperandSpec operands;
  const char* instead;  // an option of the verb that stands for the operands
                        // (reset --all): one or the other; nullptr if none
  AllUsers all_users;
  Account account;
  bool reads_policy;    // warns of a faulty policy before it runs
  const char* details;  // a paragraph for the verb's --help, or nullptr
  int (*run)(const CommandLine& line);
  bool listed;  // false: left out of --help and the completion
};

// A command line as the table reads it.
struct CommandLine {
  const VerbSpec* verb = nullptr;
  std::vector<std::string> operands;
  std::map<std::string, std::string> given;  // option's long name -> its value
  bool help = false;
  bool version = false;
  long long uid = -1;  // --uid's, when given
  Options options;     // --json, --quiet, --lock-timeout and the verb's flags

  bool Has(const std::string& option) const { return given.count(option) != 0; }
  // The value of `option`; "" when it was not given.
  std::string Value(const std::string& option) const;
  bool all_users() const { return Has("--all-users"); }
};

// The verbs, in the order --help lists them, and the options of every verb.
const std::vector<VerbSpec>& Verbs();
const std::vector<OptionSpec>& CommonOptions();

// "reset {KEY...|--all}": a verb as its synopsis shows it.
std::string Synopsis(const VerbSpec& verb);

// Reads the command line into `*line`. Throws ToolError kExitUsage for one
// the table does not take, naming the word and what would be right; what was
// read before the fault stays in `*line` (a --help or --json, the verb).
void ParseCommandLine(int argc, char** argv, CommandLine* line);

// --help, or with `verb` the verb's own: lines of at most 80 columns.
std::string HelpText(const VerbSpec* verb);

}  // namespace tool
}  // namespace orvex

#endif  // ORVEX_TOOLS_ORVEX_PREF_VERBS_H_
