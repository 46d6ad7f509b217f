#include "support/tool_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_env.h"

namespace orvex {
namespace testing {

ChildResult RunTool(const std::vector<std::string>& args, const std::string& input,
                    const std::vector<std::string>& tool) {
  std::vector<std::string> command = tool;
  command.insert(command.end(), args.begin(), args.end());
  return RunChild(command, input);
}

void RunScenarios(const std::vector<ToolScenario>& scenarios, const std::string& file) {
  for (const ToolScenario& s : scenarios) {
    std::string line;
    for (const std::string& arg : s.args) line += arg + " ";
    SCOPED_TRACE(line);
    const std::string before = file.empty() ? "" : ReadFileBytes(file);
    const ChildResult r = RunTool(s.args, s.input);
    EXPECT_EQ(r.exit, s.exit) << r.err;
    if (s.out) {
      EXPECT_EQ(r.out, *s.out);
    }
    if (s.err && s.err->empty()) {
      EXPECT_EQ(r.err, "");
    } else if (s.err) {
      EXPECT_NE(r.err.find(*s.err), std::string::npos) << r.err;
    }
    if (s.exit != 0 && !before.empty()) {
      EXPECT_EQ(ReadFileBytes(file), before) << "a refused command changed " << file;
    }
  }
}

std::map<std::string, std::string> Snapshot(const std::string& root, bool with_directories) {
  std::map<std::string, std::string> entries;
  if (!Exists(root)) return entries;
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    const std::string relative = pending.back();
    pending.pop_back();
    const struct stat st = StatOf(root + relative);
    std::string entry = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " ";
    if (S_ISREG(st.st_mode)) entry += ReadFileBytes(root + relative);
    if (!S_ISDIR(st.st_mode) || with_directories) entries[relative] = entry;
    if (S_ISDIR(st.st_mode)) {
      for (const std::string& name : ListDir(root + relative)) {
        pending.push_back(relative + "/" + name);
      }
    }
  }
  return entries;
}

}  // namespace testing
}  // namespace orvex
