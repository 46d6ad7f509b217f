// orvex-pref: read and change a user's Orvex preferences from a shell.

#include <orvex/error.h>
#include <orvex/version.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "commands.h"
#include "output.h"
#include "verbs.h"

namespace {

using orvex::tool::CommandLine;
using orvex::tool::ToolError;
using orvex::tool::VerbSpec;

// Runs the verb that the command line names; returns its exit code.
int Run(int argc, char** argv, CommandLine* line) {
  // Installed set-id or with file capabilities, the tool would act with
  // rights its caller does not have: read a root-only FILE, change another
  // account's preferences. It decides by the real ids, and refuses to run
  // with any other rights (the kernel marks such a start AT_SECURE).
  if (getauxval(AT_SECURE) != 0 || getuid() != geteuid() || getgid() != getegid()) {
    throw ToolError(orvex::tool::kExitNotPermitted, "refusing to run set-user-ID or set-group-ID");
  }
  try {
    orvex::tool::ParseCommandLine(argc, argv, line);
  } catch (const ToolError&) {
    if (!line->help) throw;  // a help asked for is given, whatever else is wrong
  }
  if (line->help || line->version) {
    orvex::tool::Out(line->help ? orvex::tool::HelpText(line->verb)
                                : std::string("orvex-pref ") + orvex::kVersion + '\n');
    return orvex::tool::kExitOk;
  }
  const VerbSpec& verb = *line->verb;
  // Every verb that reads preferences reads them under the policy, and a
  // policy that is ignored, or in force but for some entries, is the
  // administrator's to mend: the verbs say so, since a server may run no
  // syslog daemon to show the library's line.
  if (verb.reads_policy) orvex::tool::WarnOfPolicyFaults(line->options);
  if (verb.account == VerbSpec::Account::kOne && !line->all_users()) {
    orvex::tool::ResolveUser(line->Value("--user"), line->Has("--user"), line->uid, &line->options);
  }
  return verb.run(*line);
}

// The end of every run: both outputs flushed and closed, and a write that was
// lost said and made exit 1, whatever the verb had answered.
int Finish(int exit, bool json) {
  const std::string lost = orvex::tool::CloseOut();
  if (!lost.empty()) orvex::tool::PrintError(json, ToolError(orvex::tool::kExitFailure, lost));
  const bool said = orvex::tool::CloseErr();
  return lost.empty() && said ? exit : orvex::tool::kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  orvex::tool::ReserveStandardDescriptors();
  CommandLine line;
  int exit = orvex::tool::kExitOk;
  try {
    exit = Run(argc, argv, &line);
  } catch (const ToolError& error) {
    orvex::tool::PrintError(line.options.json, orvex::tool::InWords(error, line.options));
    exit = error.exit();
  } catch (const std::exception& error) {
    orvex::tool::PrintError(line.options.json, ToolError(orvex::tool::kExitFailure, error.what()));
    exit = orvex::tool::kExitFailure;
  }
  return Finish(exit, line.options.json);
}
