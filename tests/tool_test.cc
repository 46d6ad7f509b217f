// orvex-pref as a real process: each scenario is a command line with its
// expected exit code, stdout and stderr, run against a passwd file and a
// preference root of the test's own. Run as root, the tool acts for alice,
// uid 1000, as an administrator's would; run by an ordinary account, alice
// is that account, and the tool acts for itself.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "orvex/json_file.h"
#include "support/child_process.h"
#include "support/test_env.h"
#include "support/test_thread.h"
#include "support/tool_copy.h"

namespace orvex {
namespace {

using testing::ReadFileBytes;
using testing::WriteFileBytes;
using Result = testing::ChildResult;

// Runs the tool with `args` (and `input` on stdin), started by `tool`: the
// built tool, or a command that starts a copy of it as another account.
Result RunTool(const std::vector<std::string>& args, const std::string& input = "",
               const std::vector<std::string>& tool = {ORVEX_PREF_TOOL}) {
  std::vector<std::string> command = tool;
  command.insert(command.end(), args.begin(), args.end());
  return testing::RunChild(command, input);
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string id = std::to_string(alice_);
    WriteFileBytes(dir_.Child("passwd"),
                   "alice:x:" + id + ":" + id + "::/home/alice:/bin/bash\n"
                   "nobody:x:65534:65534::/nonexistent:/usr/sbin/nologin\n");
    setenv("QELO_PASSWD_FILE", dir_.Child("passwd").c_str(), 1);
    setenv("QELO_PREFERENCE_ROOT", dir_.Child("preference").c_str(), 1);
    file_ = dir_.Child("preference/alice/Orvex");
  }
  void TearDown() override {
    unsetenv("QELO_PASSWD_FILE");
    unsetenv("QELO_PREFERENCE_ROOT");
  }

  const unsigned alice_ = testing::IsRoot() ? 1000 : getuid();
  const std::string as_alice_ = "--uid=" + std::to_string(alice_);
  testing::TempDir dir_;
  std::string file_;
};

const char kShowDefaults[] =
    "enable_history = false\nmax_history_num = 100\nhide_orvex_index_prompt = false\n"
    "hide_searchnow_index_prompt = false\nmax_fragment_num = 100\n";
const char kKnownKeys[] =
    "known keys: enable_history, max_history_num, hide_orvex_index_prompt, "
    "hide_searchnow_index_prompt, max_fragment_num";

// The scenarios run in order against one user's file: each starts from what
// the ones before it left.
TEST_F(ToolTest, Scenarios) {
  struct Scenario {
    std::vector<std::string> args;
    std::string input;
    int exit;
    std::string out;  // exact
    std::string err;  // a part of stderr; "" means stderr is empty
  };
  const std::string u = as_alice_;
  const Scenario scenarios[] = {
      {{u, "show"}, "", 0, kShowDefaults, ""},
      {{u, "path"}, "", 0, file_ + "\n", ""},
      {{u, "--json", "path"}, "", 0, "{\"path\":\"" + file_ + "\"}\n", ""},
      {{u, "get", "max_history_num"}, "", 0, "100\n", ""},
      {{u, "get", "hide_orvex_index_prompt"}, "", 0, "false\n", ""},
      {{u, "--json", "get", "enable_history"}, "", 0, "{\"key\":\"enable_history\",\"value\":false}\n", ""},
      {{u, "set", "max_history_num=50", "enable_history=yes"}, "", 0,
       "enable_history = true\nmax_history_num = 50\n", ""},
      {{u, "set", "enable_history=OFF"}, "", 0, "enable_history = false\n", ""},
      {{u, "set", "hide_orvex_index_prompt=1"}, "", 0, "hide_orvex_index_prompt = true\n", ""},
      {{u, "set", "hide_orvex_index_prompt=on", "hide_searchnow_index_prompt=0"}, "", 0,
       "hide_orvex_index_prompt = true\nhide_searchnow_index_prompt = false\n", ""},
      {{u, "set", "max_fragment_num=250"}, "", 0, "max_fragment_num = 250\n", ""},
      {{u, "set", "max_history_num=0"}, "", 0, "max_history_num = 0\n", ""},
      // Refused values name the field, its type and its range; nothing is saved.
      {{u, "set", "max_history_num=201"}, "", 4, "",
       "orvex-pref: invalid value '201' for max_history_num: expected an integer from 0 to 200\n"},
      {{u, "set", "max_fragment_num=0"}, "", 4, "", "expected an integer from 1 to 250"},
      {{u, "set", "max_history_num=-1"}, "", 4, "", "from 0 to 200"},
      {{u, "set", "max_history_num=99999999999999999999"}, "", 4, "", "from 0 to 200"},
      {{u, "set", "max_history_num=12abc"}, "", 4, "", "'12abc'"},
      {{u, "set", "max_history_num= 5"}, "", 4, "", "' 5'"},
      {{u, "set", "max_history_num=+5"}, "", 4, "", "'+5'"},
      {{u, "set", "max_history_num="}, "", 4, "", "''"},
      {{u, "set", "enable_history=maybe"}, "", 4, "",
       "expected a boolean (true/false, yes/no, on/off, 1/0)"},
      {{u, "set", "enable_history=true", "max_history_num=500"}, "", 4, "", "max_history_num"},
      {{u, "set", "no_such_key=1"}, "", 3, "", std::string("unknown key 'no_such_key'; ") + kKnownKeys},
      {{u, "get", "Enable_History"}, "", 3, "", "unknown key 'Enable_History'"},
      {{u, "describe", "nope"}, "", 3, "", "unknown key"},
      {{u, "set", "enable_history"}, "", 2, "", "is not KEY=VALUE"},
      {{u, "set", "max_history_num=1", "max_history_num=2"}, "", 2, "", "given twice"},
      {{u, "--json", "set", "max_history_num=x"}, "", 4, "",
       "{\"error\":\"invalid value 'x' for max_history_num: expected an integer from 0 to 200\",\"exit\":4}\n"},
      {{u, "--json", "get"}, "", 2, "", "\"exit\":2"},
      // What the refusals above left: the last good values.
      {{u, "--json", "show"}, "", 0,
       "{\"enable_history\":false,\"hide_orvex_index_prompt\":true,\"hide_searchnow_index_prompt\":false,"
       "\"max_fragment_num\":250,\"max_history_num\":0}\n",
       ""},
      {{u, "reset", "max_fragment_num", "hide_orvex_index_prompt"}, "", 0,
       "hide_orvex_index_prompt = false\nmax_fragment_num = 100\n", ""},
      {{u, "apply", "-"}, R"({"max_history_num": 7, "enable_history": true})", 0,
       "enable_history = true\nmax_history_num = 7\n", ""},
      {{u, "apply", "-"}, R"({"max_history_num": 700})", 4, "", "invalid value for max_history_num"},
      {{u, "apply", "-"}, R"({"other": 1})", 3, "", "unknown key 'other'"},
      {{u, "apply", "-"}, "[1]", 4, "", "must be a JSON object"},
      {{u, "apply", "-"}, "{oops", 4, "", "standard input is not JSON"},
      {{u, "apply", dir_.Child("missing.json")}, "", 1, "", "no such file"},
      {{u, "check"}, "", 0, file_ + ": loaded, valid\n", ""},
      {{u, "reset", "--all"}, "", 0, kShowDefaults, ""},
      {{u, "reset"}, "", 2, "", "keys or --all"},
      {{"--user=no-such-account-here", "show"}, "", 3, "", "no such user 'no-such-account-here'"},
      {{"--uid=abc", "show"}, "", 2, "", "--uid takes a user id"},
      {{"--uid=1", "--user=root", "show"}, "", 2, "", "excludes"},
      {{"frobnicate"}, "", 2, "", "see orvex-pref --help"},
      {{}, "", 2, "", "A subcommand is required"},
      {{"--help"}, "", 0, "", ""},
  };
  for (const Scenario& s : scenarios) {
    std::string line;
    for (const std::string& arg : s.args) line += arg + " ";
    SCOPED_TRACE(line);
    const std::string before = ReadFileBytes(file_);
    const Result r = RunTool(s.args, s.input);
    EXPECT_EQ(r.exit, s.exit);
    if (s.args != std::vector<std::string>{"--help"}) {
      EXPECT_EQ(r.out, s.out);
    }
    if (s.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(s.err), std::string::npos) << r.err;
    }
    // A refused change leaves the file byte for byte.
    if (s.exit != 0 && !before.empty()) {
      EXPECT_EQ(ReadFileBytes(file_), before);
    }
  }
}

TEST_F(ToolTest, HelpDocumentsTheExitCodes) {
  const Result r = RunTool({"--help"});
  EXPECT_EQ(r.exit, 0);
  for (const char* line : {"0  ok", "1  runtime or I/O failure", "2  usage", "3  unknown key",
                           "4  invalid value", "5  not permitted"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(RunTool({"--version"}).out, std::string("orvex-pref ") + ORVEX_VERSION_TEXT + "\n");
}

TEST_F(ToolTest, CheckReportsEachBadFieldAndItsRepair) {
  const std::string bad = dir_.Child("bad.json");
  WriteFileBytes(bad, R"({"max_history_num":500,"enable_history":"yes","other":1})");
  const Result r = RunTool({"check", bad});
  EXPECT_EQ(r.exit, 4);
  EXPECT_EQ(r.out, bad + ": loaded, invalid\n"
                         "  enable_history: \"yes\" is not valid: expected a boolean (true/false, yes/no, "
                         "on/off, 1/0); would be repaired to false\n"
                         "  max_history_num: 500 is not valid: expected an integer from 0 to 200; would "
                         "be repaired to 100\n"
                         "  other: not a field of the schema; kept as it is, and it keeps the document "
                         "invalid\n");
  WriteFileBytes(bad, "not json");
  const Result json = RunTool({"--json", "check", bad});
  EXPECT_EQ(json.exit, 4);
  EXPECT_EQ(json.out, "{\"path\":\"" + bad + "\",\"problems\":[],\"status\":\"not JSON\",\"valid\":false}\n");
  const Result list = RunTool({"--json", "describe", "max_fragment_num"});
  EXPECT_EQ(list.out, "{\"default\":100,\"key\":\"max_fragment_num\",\"max\":250,\"min\":1,"
                      "\"summary\":\"how many matching text fragments a result shows\",\"type\":\"integer\"}\n");
}

// An account the passwd file does not hold, be it the caller's own.
TEST_F(ToolTest, AnAccountThePasswdFileLacksIsUnknown) {
  WriteFileBytes(dir_.Child("passwd"), "");
  const Result r = RunTool({"show"});
  EXPECT_EQ(r.exit, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("orvex-pref: no such user (error 801)"), std::string::npos) << r.err;
}

// Only root may act for another user: an ordinary account asking for anyone
// else is refused before anything is read or written. Root starts a copy of
// the tool as uid 65534; an ordinary account runs the tool as itself.
TEST_F(ToolTest, OrdinaryUserCannotActForAnother) {
  std::vector<std::string> tool = {ORVEX_PREF_TOOL};
  unsigned self = getuid();
  std::optional<testing::ReachableToolCopy> copy;
  if (testing::IsRoot()) {
    copy.emplace(ORVEX_PREF_TOOL, ORVEX_PREF_LIBRARIES);
    if (!copy->closed().empty()) GTEST_SKIP() << "uid 65534 cannot run a copy: " << copy->closed();
    tool = copy->Command({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    self = 65534;
  } else if (geteuid() == 0) {
    GTEST_SKIP() << "uid 0 of a user namespace: the tool lets uid 0 act for anyone, and starting "
                    "another account needs the machine's root";
  }
  const std::string other = std::to_string(self == alice_ ? self + 1 : alice_);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--uid=" + other, "show"}, {"--user=root", "get", "enable_history"},
        {"--uid=" + other, "set", "enable_history=true"}, {"--uid=0", "path"}}) {
    const Result r = RunTool(args, "", tool);
    EXPECT_EQ(r.exit, 5) << r.err;
    EXPECT_NE(r.err.find("only root may act for another user"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(testing::Exists(dir_.Child("preference")));
  // Its own preferences it may list.
  EXPECT_EQ(RunTool({"list"}, "", tool).exit, 0);
}

// A file the tool cannot read is never replaced by what it did not read:
// the change fails (exit 1) and the user's values stay.
TEST_F(ToolTest, AChangeOfAFileThatCannotBeReadFailsAndKeepsIt) {
  if (testing::IsRoot()) GTEST_SKIP() << "root reads a file of mode 0000; the account runs this";
  ASSERT_EQ(RunTool({as_alice_, "set", "max_fragment_num=9"}).exit, 0);
  const std::string stored = ReadFileBytes(file_);
  ASSERT_EQ(chmod(file_.c_str(), 0), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{as_alice_, "set", "max_history_num=7"},
        {as_alice_, "reset", "max_history_num"}}) {
    const Result r = RunTool(args);
    EXPECT_EQ(r.exit, 1) << r.err;
  }
  ASSERT_EQ(chmod(file_.c_str(), 0600), 0);
  EXPECT_EQ(ReadFileBytes(file_), stored);
}

// The same bytes get the same answer from a file and from standard input:
// one reader, with the library's rules and limits.
TEST_F(ToolTest, ApplyReadsAFileAndStandardInputAlike) {
  struct Case {
    std::string bytes;
    int exit;
  };
  const Case kCases[] = {
      {R"({"max_history_num":5})", 0},
      {R"({"max_history_num":5,"max_history_num":6})", 0},  // the last one wins
      {std::string(R"({"max_history_num":5})") + '\0' + "junk", 4},
      {R"({"max_history_num":05})", 4},
      {R"({"max_history_num":5} {})", 4},
      {std::string(orvex::kMaxJsonFileSize, ' ') + "{}", 4},
  };
  const std::string file = dir_.Child("changes.json");
  for (const Case& c : kCases) {
    WriteFileBytes(file, c.bytes);
    const Result from_file = RunTool({as_alice_, "apply", file});
    const Result from_stdin = RunTool({as_alice_, "apply", "-"}, c.bytes);
    EXPECT_EQ(from_file.exit, c.exit) << c.bytes.substr(0, 60) << ": " << from_file.err;
    EXPECT_EQ(from_stdin.exit, c.exit) << c.bytes.substr(0, 60) << ": " << from_stdin.err;
    EXPECT_EQ(from_file.out, from_stdin.out);
  }
}

// Installed set-id, the tool would act with rights its caller lacks: it
// refuses to run at all. The copy is set-group-ID, run by root, so that the
// loader (which ignores relative library paths for such a start) still finds
// the libraries of the build tree by their absolute paths.
TEST_F(ToolTest, RefusesToRunSetId) {
  if (!testing::IsRoot()) GTEST_SKIP() << "a set-group-ID program of another group needs root";
  const std::string copy = dir_.Child("orvex-pref-setgid");
  WriteFileBytes(copy, testing::ReadFileBytes(ORVEX_PREF_TOOL));
  ASSERT_EQ(chown(copy.c_str(), 0, 65534), 0);
  ASSERT_EQ(chmod(copy.c_str(), 02755), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, {"check", "/etc/shadow"}, {"--uid=0", "show"}}) {
    const Result r = RunTool(args, "", {copy});
    EXPECT_EQ(r.exit, 5) << r.err;
    EXPECT_NE(r.err.find("refusing to run set-user-ID or set-group-ID"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

// Two changes of different keys at the same moment both survive.
TEST_F(ToolTest, ConcurrentSetsBothSurvive) {
  for (int round = 1; round <= 20; ++round) {
    Result a, b;
    testing::TestThread first(
        [&] { a = RunTool({as_alice_, "set", "max_history_num=" + std::to_string(round)}); });
    testing::TestThread second(
        [&] { b = RunTool({as_alice_, "set", "max_fragment_num=" + std::to_string(round)}); });
    first.Join();
    second.Join();
    ASSERT_EQ(a.exit, 0) << a.err;
    ASSERT_EQ(b.exit, 0) << b.err;
    const Result show = RunTool({as_alice_, "--json", "show"});
    Json::Value fields;
    std::istringstream(show.out) >> fields;
    ASSERT_EQ(fields["max_history_num"], round) << show.out;
    ASSERT_EQ(fields["max_fragment_num"], round) << show.out;
  }
}

TEST_F(ToolTest, ALockHeldTooLongIsAClearError) {
  ASSERT_EQ(RunTool({as_alice_, "path"}).exit, 0);  // makes the directory
  const int fd = open(dir_.Child("preference/alice").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  const Result r = RunTool({as_alice_, "--lock-timeout=0.2", "set", "enable_history=true"});
  close(fd);
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("timed out waiting for another change"), std::string::npos) << r.err;
}

TEST_F(ToolTest, CompletionListsTheSchemasKeys) {
  const Result r = RunTool({"completion"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_NE(r.out.find("enable_history max_history_num hide_orvex_index_prompt "
                       "hide_searchnow_index_prompt max_fragment_num"),
            std::string::npos);
  EXPECT_NE(r.out.find("complete -F _orvex_pref orvex-pref"), std::string::npos);
}

}  // namespace
}  // namespace orvex
