// The tool as the tests run it: one process per command line, and a runner
// of scenarios, each a command line with the exit code, stdout and stderr it
// must give. Built only with the tool: ORVEX_PREF_TOOL is its path, and
// ORVEX_PREF_LIBRARIES the libraries it loads, separated by ':'.

#ifndef ORVEX_TESTS_SUPPORT_TOOL_RUN_H_
#define ORVEX_TESTS_SUPPORT_TOOL_RUN_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace orvex {
namespace testing {

// Runs the tool with `args` (and `input` on stdin), started by `tool`: the
// built tool, or a command that starts a copy of it as another account.
ChildResult RunTool(const std::vector<std::string>& args, const std::string& input = "",
                    const std::vector<std::string>& tool = {ORVEX_PREF_TOOL});

// One command line and what it must give.
struct ToolScenario {
  std::vector<std::string> args;
  std::string input;  // on stdin
  int exit = 0;
  std::optional<std::string> out;  // exact; nullopt: not looked at
  std::optional<std::string> err;  // a part of stderr, "" for an empty one;
                                   // nullopt: not looked at
};

// Runs the scenarios in order, each after the ones before it, and checks
// each; every failure names the command line. A scenario that fails (exit
// other than 0) must leave `file`, when given and there, byte for byte.
void RunScenarios(const std::vector<ToolScenario>& scenarios, const std::string& file = "");

// Every entry under `root` by its path below it (the root itself is ""),
// with its kind, mode, owner and, for a file, its bytes: two equal
// snapshots mean nothing was written there. Directories are left out when
// not `with_directories`: a missing one is the platform's to make.
std::map<std::string, std::string> Snapshot(const std::string& root, bool with_directories = true);

}  // namespace testing
}  // namespace orvex

#endif  // ORVEX_TESTS_SUPPORT_TOOL_RUN_H_
