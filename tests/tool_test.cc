// orvex-pref as a real process: each scenario is a command line with its
// expected exit code, stdout and stderr, run against a passwd file and a
// preference root of the test's own. Run as root, the tool acts for alice,
// uid 1000, as an administrator's would; run by an ordinary account, alice
// is that account, and the tool acts for itself.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "orvex/json_file.h"
#include "orvex/policy.h"
#include "orvex/preference.h"
#include "orvex/preference_view.h"
#include "support/child_process.h"
#include "support/test_env.h"
#include "support/test_thread.h"
#include "support/tool_copy.h"
#include "support/tool_run.h"

namespace orvex {
namespace {

using testing::ReadFileBytes;
using testing::RunTool;
using testing::WriteFileBytes;
using Result = testing::ChildResult;

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string id = std::to_string(alice_);
    WriteFileBytes(dir_.Child("passwd"),
                   "root:x:0:0::/root:/bin/bash\n"
                   "alice:x:" +
                       id + ":" + id +
                       "::/home/alice:/bin/bash\n"
                       "nobody:x:65534:65534::/nonexistent:/usr/sbin/nologin\n");
    setenv("QELO_PASSWD_FILE", dir_.Child("passwd").c_str(), 1);
    setenv("QELO_PREFERENCE_ROOT", dir_.Child("preference").c_str(), 1);
    file_ = dir_.Child("preference/alice/Orvex");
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
  const std::string u = as_alice_;
  testing::RunScenarios(
      {
          {{u, "show"}, "", 0, kShowDefaults, ""},
          {{u, "path"}, "", 0, file_ + "\n", ""},
          {{u, "--json", "path"}, "", 0, "{\"path\":\"" + file_ + "\"}\n", ""},
          {{u, "get", "max_history_num"}, "", 0, "100\n", ""},
          {{u, "get", "hide_orvex_index_prompt"}, "", 0, "false\n", ""},
          {{u, "--json", "get", "enable_history"},
           "",
           0,
           "{\"key\":\"enable_history\",\"value\":false}\n",
           ""},
          {{u, "set", "max_history_num=50", "enable_history=yes"},
           "",
           0,
           "enable_history = true\nmax_history_num = 50\n",
           ""},
          {{u, "set", "enable_history=OFF"}, "", 0, "enable_history = false\n", ""},
          {{u, "set", "hide_orvex_index_prompt=1"}, "", 0, "hide_orvex_index_prompt = true\n", ""},
          {{u, "set", "hide_orvex_index_prompt=on", "hide_searchnow_index_prompt=0"},
           "",
           0,
           "hide_orvex_index_prompt = true\nhide_searchnow_index_prompt = false\n",
           ""},
          {{u, "set", "max_fragment_num=250"}, "", 0, "max_fragment_num = 250\n", ""},
          {{u, "set", "max_history_num=0"}, "", 0, "max_history_num = 0\n", ""},
          // Refused values name the field, its type and its range; nothing is saved.
          {{u, "set", "max_history_num=201"},
           "",
           4,
           "",
           "orvex-pref: invalid value '201' for max_history_num: expected an integer from 0 to "
           "200\n"},
          {{u, "set", "max_fragment_num=0"}, "", 4, "", "expected an integer from 1 to 250"},
          {{u, "set", "max_history_num=-1"}, "", 4, "", "from 0 to 200"},
          {{u, "set", "max_history_num=99999999999999999999"}, "", 4, "", "from 0 to 200"},
          {{u, "set", "max_history_num=12abc"}, "", 4, "", "'12abc'"},
          {{u, "set", "max_history_num= 5"}, "", 4, "", "' 5'"},
          {{u, "set", "max_history_num=+5"}, "", 4, "", "'+5'"},
          {{u, "set", "max_history_num="}, "", 4, "", "''"},
          {{u, "set", "enable_history=maybe"},
           "",
           4,
           "",
           "expected a boolean (true/false, yes/no, on/off, 1/0)"},
          {{u, "set", "enable_history=true", "max_history_num=500"}, "", 4, "", "max_history_num"},
          {{u, "set", "no_such_key=1"},
           "",
           3,
           "",
           std::string("unknown key 'no_such_key'; ") + kKnownKeys},
          {{u, "get", "Enable_History"}, "", 3, "", "unknown key 'Enable_History'"},
          {{u, "describe", "nope"}, "", 3, "", "unknown key"},
          {{u, "set", "enable_history"}, "", 2, "", "is not KEY=VALUE"},
          {{u, "set", "max_history_num=1", "max_history_num=2"}, "", 2, "", "given twice"},
          {{u, "--json", "set", "max_history_num=x"},
           "",
           4,
           "",
           "{\"error\":\"invalid value 'x' for max_history_num: expected an integer from 0 to "
           "200\",\"exit\":4}\n"},
          {{u, "--json", "get"}, "", 2, "", "\"exit\":2"},
          // What the refusals above left: the last good values.
          {{u, "--json", "show"},
           "",
           0,
           "{\"enable_history\":false,\"hide_orvex_index_prompt\":true,\"hide_searchnow_index_"
           "prompt\":false,"
           "\"max_fragment_num\":250,\"max_history_num\":0}\n",
           ""},
          {{u, "reset", "max_fragment_num", "hide_orvex_index_prompt"},
           "",
           0,
           "hide_orvex_index_prompt = false\nmax_fragment_num = 100\n",
           ""},
          {{u, "apply", "-"},
           R"({"max_history_num": 7, "enable_history": true})",
           0,
           "enable_history = true\nmax_history_num = 7\n",
           ""},
          {{u, "apply", "-"},
           R"({"max_history_num": 700})",
           4,
           "",
           "invalid value for max_history_num"},
          {{u, "apply", "-"}, R"({"other": 1})", 3, "", "unknown key 'other'"},
          {{u, "apply", "-"}, "[1]", 4, "", "must be a JSON object"},
          {{u, "apply", "-"}, "{oops", 4, "", "standard input is not JSON"},
          {{u, "apply", dir_.Child("missing.json")}, "", 1, "", "no such file"},
          {{u, "check"}, "", 0, file_ + ": loaded, valid\n", ""},
          {{u, "reset", "--all"}, "", 0, kShowDefaults, ""},
          // alice is the platform's account alone (the system user database
          // names her uid otherwise, or not at all): names resolve as uids do.
          {{"--user=alice", "path"}, "", 0, file_ + "\n", ""},
          {{"load", "-"},
           R"({"alice":{"max_history_num":9}})",
           0,
           "loaded 1 account from standard input\n",
           ""},
          {{"--user=alice", "get", "max_history_num"}, "", 0, "9\n", ""},
          {{u, "reset"}, "", 2, "", "reset takes KEY... or --all"},
          {{"--user=no-such-account-here", "show"},
           "",
           3,
           "",
           "no such user 'no-such-account-here'"},
          {{"--uid=abc", "show"}, "", 2, "", "--uid takes a user id"},
          {{"--uid=1", "--user=root", "show"}, "", 2, "", "excludes"},
          {{"--help"}, "", 0, std::nullopt, ""},
      },
      file_);  // a refused change leaves the file byte for byte
}

// Each message of a mistake, or of a state to mend, is one line that names
// the thing and says what to do.
TEST_F(ToolTest, MessagesAPersonCanActOn) {
  const std::string u = as_alice_;
  const std::string verbs =
      "; the verbs: show, get, set, reset, apply, check, list, describe, path, policy, watch, "
      "dump, load; see orvex-pref --help\n";
  const std::string all_users =
      "orvex-pref: --all-users goes with show, get, set, reset or check (without FILE); give the "
      "other verbs --user or --uid instead\n";
  const std::string not_an_object =
      "the stored document is JSON but not an object, so it has no fields; 'orvex-pref reset "
      "--all' replaces it with the default document";
  const std::string missing = dir_.Child("missing.json");
  const std::string broken = dir_.Child("broken.json");
  WriteFileBytes(broken, "{\n  \"max_history_num\": 05\n}");
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err;  // the whole of stderr
    std::string input = "";
    std::optional<std::string> out = std::nullopt;  // the whole of stdout, when given
  };
  const std::string uid_text = "uid " + std::to_string(alice_);
  std::vector<Case> cases = {
      // What was typed, and what would be right.
      {{"-V"}, 2, "orvex-pref: unknown option '-V'; see orvex-pref --help\n"},
      {{u, "show", "--chnaged"},
       2,
       "orvex-pref: unknown option '--chnaged' for show (did you mean --changed?); see "
       "orvex-pref show --help\n"},
      {{"--changed", u, "show"},
       2,
       "orvex-pref: unknown option '--changed': it is an option of show, after the verb "
       "(orvex-pref show --changed); see orvex-pref show --help\n"},
      {{"--json=yes", "list"}, 2, "orvex-pref: --json takes no value, not 'yes'\n"},
      {{u, "get"}, 2, "orvex-pref: get needs KEY (orvex-pref get KEY)\n"},
      {{u, "get", "max_history_num", "enable_history"},
       2,
       "orvex-pref: get takes one KEY, not 'enable_history' too (orvex-pref get KEY)\n"},
      {{u, "show", "all"},
       2,
       "orvex-pref: show takes no arguments, not 'all' (orvex-pref show [--changed])\n"},
      {{u, "reset", "--all", "max_history_num"},
       2,
       "orvex-pref: reset takes KEY... or --all, not both (orvex-pref reset {KEY...|--all})\n"},
      {{"dump", "--output"}, 2, "orvex-pref: --output needs FILE; see orvex-pref dump --help\n"},
      {{"--lock-timeout=1", "--lock-timeout=2", u, "show"},
       2,
       "orvex-pref: --lock-timeout is given twice\n"},
      {{"--uid=1", "--user=root", "show"},
       2,
       "orvex-pref: --uid excludes --user: give one of them\n"},
      {{"load", "-", u}, 2, "orvex-pref: load takes its accounts from FILE, not --user or --uid\n"},
      // "--" ends the options before the verb as after it.
      {{u, "--", "get", "max_history_num"}, 0, "", "", "100\n"},
      {{"--", u, "show"}, 2, "orvex-pref: '" + u + "' is not a verb" + verbs},
      {{u, "--", "show", "--json"},
       2,
       "orvex-pref: show takes no arguments, not '--json' (orvex-pref show [--changed])\n"},
      {{u, "get", "max_histroy_num"},
       3,
       "orvex-pref: unknown key 'max_histroy_num' (did you mean max_history_num?); " +
           std::string(kKnownKeys) + "\n"},
      // A new account has no file yet: the normal state, said, and exit 0.
      {{u, "check"},
       0,
       "",
       "",
       file_ + ": missing; it would be created with the default document\n"},
      {{"check", "-"},
       4,
       "",
       R"({"max_history_num": 500})",
       "standard input: loaded, invalid\n  max_history_num: 500 is not valid: expected an "
       "integer from 0 to 200; would be repaired to 100\n"},
      {{"--json", "check", "-"},
       4,
       "",
       "{oops",
       "{\"path\":\"standard input\",\"problems\":[{\"why\":\"line 1, column 2: a member name "
       "(a string) was expected, found 'o'\"}],\"status\":\"not JSON\",\"valid\":false}\n"},
      {{"check", "-"}, 0, "", "{}", "standard input: loaded, valid\n"},
      {{"frobnicate"}, 2, "orvex-pref: 'frobnicate' is not a verb" + verbs},
      {{u, "shwo"}, 2, "orvex-pref: 'shwo' is not a verb (did you mean show?)" + verbs},
      {{u}, 2, "orvex-pref: no verb given" + verbs},
      {{"--lock-timeout", "-1", u, "set", "enable_history=1"},
       2,
       "orvex-pref: --lock-timeout takes seconds, a number from 0 up (such as 0.5 or 30), not "
       "'-1'\n"},
      {{"--lock-timeout=abc", u, "set", "enable_history=1"},
       2,
       "orvex-pref: --lock-timeout takes seconds, a number from 0 up (such as 0.5 or 30), not "
       "'abc'\n"},
      {{"--lock-timeout=1e999", u, "set", "enable_history=1"},
       2,
       "orvex-pref: --lock-timeout takes seconds, a number from 0 up (such as 0.5 or 30), not "
       "'1e999'\n"},
      {{"check", missing}, 1, "orvex-pref: " + missing + ": no such file\n"},
      {{u, "apply", missing}, 1, "orvex-pref: " + missing + ": no such file\n"},
      {{u, "apply", broken},
       4,
       "orvex-pref: " + broken + " is not JSON: line 2, column 22: a number has a leading zero\n"},
      {{"--json", "load", broken},
       4,
       "{\"error\":\"" + broken +
           " is not a dump: line 2, column 22: a number has a leading zero\",\"exit\":4}\n"},
      {{"--json", "load", "-"},
       3,
       "{\"account\":\"no-such-account-here\",\"error\":\"no such user\",\"exit\":3}\n"
       "{\"error\":\"nothing was loaded from standard input\",\"exit\":3}\n",
       R"({"no-such-account-here":{}})"},
      {{"--all-users", "list"}, 2, all_users},
      {{"--all-users", "describe", "max_history_num"}, 2, all_users},
      {{"--all-users", "policy"}, 2, all_users},
      {{"--all-users", "path"}, 2, all_users},
      {{"--all-users", "dump"}, 2, all_users},
      {{"--all-users", "watch"}, 2, all_users},
      {{"--all-users", "apply", "-"}, 2, all_users},
      {{"--all-users", "load", "-"}, 2, all_users},
      {{"--all-users", "check", broken}, 2, all_users},
  };
  // An account named that the platform does not have, or another one than
  // the caller's: said with the uid or the name typed.
  if (testing::IsRoot()) {
    cases.push_back({{"--uid", "99999", "show"},
                     3,
                     "orvex-pref: uid 99999 is no account of the platform (error 801)\n"});
  } else {
    cases.push_back({{"--uid", "99999", "show"},
                     5,
                     "orvex-pref: only root may act for another user (asked for uid 99999)\n"});
    cases.push_back({{"--user", "root", "show"},
                     5,
                     "orvex-pref: only root may act for another user (asked for root, uid 0)\n"});
  }
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    const Result r = RunTool(c.args, c.input);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.err, c.err);
    if (c.out) {
      EXPECT_EQ(r.out, *c.out);
    }
  }
  // check of a FILE with a fault says where it is, as apply does.
  const Result check = RunTool({"check", broken});
  EXPECT_EQ(check.exit, 4);
  EXPECT_EQ(check.out, broken +
                           ": not JSON; it would be replaced by the default document\n"
                           "  line 2, column 22: a number has a leading zero\n");
  // A stored JSON value that is no object.
  ASSERT_EQ(RunTool({u, "path"}).exit, 0);  // the platform makes the directory
  WriteFileBytes(file_, "[]");
  const Result show = RunTool({u, "show"});
  EXPECT_EQ(show.exit, 4);
  EXPECT_EQ(show.err, "orvex-pref: " + not_an_object + "\n");
  const Result get = RunTool({u, "get", "max_history_num"});
  EXPECT_EQ(get.exit, 4);
  EXPECT_EQ(get.err.substr(0, 12 + not_an_object.size()), "orvex-pref: " + not_an_object)
      << get.err;
  EXPECT_EQ(std::count(get.err.begin(), get.err.end(), '\n'), 1) << get.err;
}

// A file over the store's size limit, a valid document padded: check and
// show say that it is not read and what to do, a change is refused and
// leaves it as it is, and only reset --all replaces it, saying so.
TEST_F(ToolTest, AFileOverTheSizeLimitIsNamedAndReplacedOnlyByResetAll) {
  const std::string u = as_alice_;
  ASSERT_EQ(RunTool({u, "path"}).exit, 0);  // the platform makes the directory
  const std::string document = R"({"max_history_num":7})";
  const std::string over =
      document +
      std::string(static_cast<size_t>(pref::kMaxPreferenceFileSize) + 1 - document.size(), ' ');
  WriteFileBytes(file_, over);
  const std::string past = "byte 16385 is past the limit of 16384 bytes";
  const std::string advice =
      "; it is not read, its answers are the defaults, and no change is saved until it is "
      "shortened, or replaced with the default document by 'orvex-pref reset --all'";

  const Result check = RunTool({u, "check"});
  EXPECT_EQ(check.exit, 4);
  EXPECT_EQ(check.out, file_ + ": too large; it is left as it is\n  " + past + advice + "\n");
  const Result show = RunTool({u, "show"});
  EXPECT_EQ(show.exit, 0);
  EXPECT_EQ(show.out, std::string(kShowDefaults) + "# " + file_ + ": " + past + advice + "\n");
  const Result json_show = RunTool({u, "--json", "show"});
  EXPECT_EQ(json_show.exit, 0);
  EXPECT_EQ(json_show.err, "{\"warning\":\"" + file_ + ": " + past + advice + "\"}\n");
  for (const std::vector<std::string>& change :
       {std::vector<std::string>{u, "set", "max_history_num=5"}, {u, "reset", "max_history_num"}}) {
    const Result r = RunTool(change);
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err,
              "orvex-pref: cannot save the preferences (error 1105: Preference file over the "
              "limit of 16384 bytes)\n");
  }
  EXPECT_EQ(ReadFileBytes(file_), over);

  const Result reset = RunTool({u, "reset", "--all"});
  EXPECT_EQ(reset.exit, 0);
  EXPECT_EQ(reset.out, kShowDefaults);
  EXPECT_EQ(reset.err, "orvex-pref: warning: " + file_ + " was not read (" + past +
                           "): replaced with the default document\n");
  EXPECT_EQ(ReadFileBytes(file_),
            "{\"enable_history\":false,\"max_fragment_num\":100,\"max_history_num\":100}\n");
  // A file that was read is reset without a word.
  const Result again = RunTool({u, "reset", "--all"});
  EXPECT_EQ(again.exit, 0);
  EXPECT_EQ(again.err, "");
}

// An ordinary account whose preference directory the platform has not made
// is told so, and who makes it. Root starts a copy of the tool as uid 65534
// (nobody), for whom root's preference root has no room; an ordinary
// account finds a root it may not write.
TEST_F(ToolTest, ADirectoryThePlatformHasNotMadeSaysWhoMakesIt) {
  std::vector<std::string> tool = {ORVEX_PREF_TOOL};
  std::string account = "alice";
  std::optional<testing::ReachableToolCopy> copy;
  ASSERT_EQ(mkdir(dir_.Child("preference").c_str(), 0755), 0);
  if (testing::IsRoot()) {
    copy.emplace(ORVEX_PREF_TOOL, ORVEX_PREF_LIBRARIES);
    if (!copy->closed().empty()) GTEST_SKIP() << "uid 65534 cannot run a copy: " << copy->closed();
    tool = copy->Command({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    account = "nobody";
    ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
    ASSERT_EQ(chmod(dir_.Child("passwd").c_str(), 0644), 0);
  } else {
    ASSERT_EQ(chmod(dir_.Child("preference").c_str(), 0555), 0);
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"show"}, {"set", "enable_history=true"}}) {
    const Result r = RunTool(args, "", tool);
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, "orvex-pref: the platform has no usable preference directory for " + account +
                         " (none made yet, or one that others may write); the platform makes "
                         "it, or root does: ask an administrator (error 802)\n");
  }
}

// A directory that others may write is named, with what mends it.
TEST_F(ToolTest, AnUntrustedDirectoryIsNamedWithItsRemedy) {
  ASSERT_EQ(RunTool({as_alice_, "path"}).exit, 0);  // the platform makes the directory
  const std::string dir = dir_.Child("preference/alice");
  ASSERT_EQ(chmod(dir.c_str(), 0770), 0);
  const Result r = RunTool({as_alice_, "set", "enable_history=true"});
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  EXPECT_EQ(r.exit, 1);
  // Root asks the platform for its own directory, beside which alice's
  // is; an ordinary account's own is the one refused, so it knows neither.
  EXPECT_EQ(r.err, testing::IsRoot()
                       ? "orvex-pref: the preference directory " + dir +
                             " of alice is not trusted: it must be a directory of the account's "
                             "that nobody else may write (chmod 0700 " +
                             dir + ") (error 802)\n"
                       : "orvex-pref: the platform has no usable preference directory for alice "
                         "(none made yet, or one that others may write); the platform makes it, "
                         "or root does: ask an administrator (error 802)\n");
}

// No read verb writes. For each kind of file a user may hold, every read
// verb, for the account and for every account, leaves each file under the
// preference root byte for byte, with its mode and owner, and makes none: a
// directory that the platform makes on the way is the platform's.
TEST_F(ToolTest, ReadVerbsWriteNothing) {
  const std::string u = as_alice_;
  const std::vector<std::string> verbs[] = {
      {u, "show"},
      {u, "--json", "show", "--changed"},
      {u, "get", "max_history_num"},
      {u, "--json", "get", "enable_history"},
      {u, "check"},
      {u, "--json", "check"},
      {"check", file_},
      {u, "path"},
      {u, "dump"},
      {"list"},
      {"describe", "max_history_num"},
      {"--all-users", "show"},
      {"--all-users", "--json", "show", "--changed"},
      {"--all-users", "get", "max_fragment_num"},
      {"--all-users", "check"},
      {"--all-users", "--json", "check"},
      {"dump"},
  };
  struct File {
    const char* what;
    std::optional<std::string> bytes;  // nullopt: no file
  };
  const File files[] = {
      {"a missing file", std::nullopt},
      {"a file holding no JSON", R"({"max_history_num": 5)"},
      {"an invalid field", R"({"max_history_num":500,"enable_history":true})"},
      {"a JSON value that is no object", "[1,2]"},
      {"a sound file", R"({"max_history_num":50,"other":1})"},
  };
  ASSERT_EQ(RunTool({u, "path"}).exit, 0);  // the platform makes the directory
  const std::string root = dir_.Child("preference");
  for (const File& file : files) {
    SCOPED_TRACE(file.what);
    if (file.bytes) {
      WriteFileBytes(file_, *file.bytes);
      ASSERT_EQ(chmod(file_.c_str(), 0640), 0);
      ASSERT_EQ(chown(file_.c_str(), alice_, testing::IsRoot() ? 100 : getgid()), 0);
    } else {
      unlink(file_.c_str());
    }
    const auto before = testing::Snapshot(root, false);
    for (const std::vector<std::string>& verb : verbs) {
      std::string line;
      for (const std::string& arg : verb) line += arg + " ";
      SCOPED_TRACE(line);
      const Result r = RunTool(verb);
      EXPECT_LE(r.exit, 5) << r.err;
      EXPECT_EQ(testing::Snapshot(root, false), before);
    }
  }
}

TEST_F(ToolTest, HelpDocumentsTheExitCodes) {
  const Result r = RunTool({"--help"});
  EXPECT_EQ(r.exit, 0);
  for (const char* line : {"0  ok", "1  runtime or I/O failure", "2  usage", "3  unknown key",
                           "4  invalid value", "5  not permitted", "watch"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(RunTool({"--version"}).out, std::string("orvex-pref ") + ORVEX_VERSION_TEXT + "\n");
}

// The columns a terminal gives `line`: one a UTF-8 character.
size_t Columns(const std::string& line) {
  return static_cast<size_t>(
      std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// --help and each verb's --help, as the verb table makes them: each verb
// listed with its synopsis is the usage of its own help, every line fits 80
// columns, and nothing of a generic layout (a type name, a "REQUIRED" or
// "Excludes:" mark) is left in.
TEST_F(ToolTest, TheHelpOfEveryVerbReadsCleanly) {
  const Result top = RunTool({"--help"});
  ASSERT_EQ(top.exit, 0);
  EXPECT_EQ(RunTool({"-h"}).out, top.out);
  std::istringstream lines(top.out);
  std::string line;
  std::vector<std::string> synopses;
  bool in_verbs = false;
  while (std::getline(lines, line)) {
    if (line.empty()) in_verbs = false;
    if (in_verbs && line.rfind("  ", 0) == 0 && line[2] != ' ') {
      synopses.push_back(line.substr(2, line.find("  ", 2) - 2));
    }
    if (line == "Verbs:") in_verbs = true;
  }
  ASSERT_EQ(synopses.size(), 13u) << top.out;
  std::vector<std::pair<std::string, Result>> helps = {{"--help", top}};
  for (const std::string& synopsis : synopses) {
    const std::string verb = synopsis.substr(0, synopsis.find(' '));
    SCOPED_TRACE(verb);
    const Result help = RunTool({verb, "--help"});
    EXPECT_EQ(help.exit, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("Usage: orvex-pref [OPTIONS] " + synopsis + "\n", 0), 0u) << help.out;
    EXPECT_EQ(RunTool({"--json", verb, "-h"}).out, help.out);
    helps.push_back({verb, help});
  }
  for (const auto& [verb, help] : helps) {
    std::istringstream text(help.out);
    while (std::getline(text, line)) {
      EXPECT_LE(Columns(line), 80u) << verb << ": " << line;
      for (const char* artefact : {"Excludes", "REQUIRED", "TEXT", "Needs:", "Subcommands"}) {
        EXPECT_EQ(line.find(artefact), std::string::npos) << verb << ": " << line;
      }
    }
  }
}

TEST_F(ToolTest, CheckReportsEachBadFieldAndItsRepair) {
  const std::string bad = dir_.Child("bad.json");
  WriteFileBytes(bad, R"({"max_history_num":500,"enable_history":"yes","other":1})");
  const Result r = RunTool({"check", bad});
  EXPECT_EQ(r.exit, 4);
  EXPECT_EQ(r.out,
            bad +
                ": loaded, invalid\n"
                "  enable_history: \"yes\" is not valid: expected a boolean; would be repaired "
                "to false\n"
                "  max_history_num: 500 is not valid: expected an integer from 0 to 200; would "
                "be repaired to 100\n"
                "  other: not a field of the schema; kept as it is, and it keeps the document "
                "invalid\n");
  WriteFileBytes(bad, "not json");
  const Result json = RunTool({"--json", "check", bad});
  EXPECT_EQ(json.exit, 4);
  EXPECT_EQ(json.out, "{\"path\":\"" + bad +
                          "\",\"problems\":[{\"why\":\"line 1, column 2: 'null' was expected, "
                          "found 'o'\"}],\"status\":\"not JSON\",\"valid\":false}\n");
  const Result list = RunTool({"--json", "describe", "max_fragment_num"});
  EXPECT_EQ(
      list.out,
      "{\"default\":100,\"key\":\"max_fragment_num\",\"max\":250,\"min\":1,"
      "\"summary\":\"how many matching text fragments a result shows\",\"type\":\"integer\"}\n");
}

// An account the passwd file does not hold, be it the caller's own: every
// account is found from the caller's, so without it there is none.
TEST_F(ToolTest, AnAccountThePasswdFileLacksIsUnknown) {
  WriteFileBytes(dir_.Child("passwd"), "");
  const std::string uid = std::to_string(getuid());
  testing::RunScenarios({
      {{"show"},
       "",
       3,
       "",
       "orvex-pref: the calling account, uid " + uid +
           ", is no account of the platform (error "
           "801)\n"},
      {{"--all-users", "show"}, "", 3, "", "the calling account, uid " + uid + ", is no account"},
      // An ordinary account's own is the one account of its dump, named in
      // the failure: its dump is the empty object.
      {{"dump"}, "", 3, std::nullopt, "the calling account, uid " + uid + ", is no account"},
  });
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
    // The platform's accounts are every account's to look up.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
    ASSERT_EQ(chmod(dir_.Child("passwd").c_str(), 0644), 0);
  } else if (geteuid() == 0) {
    GTEST_SKIP() << "uid 0 of a user namespace: the tool lets uid 0 act for anyone, and starting "
                    "another account needs the machine's root";
  }
  const std::string other = std::to_string(self == alice_ ? self + 1 : alice_);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--uid=" + other, "show"},
                                               {"--user=root", "get", "enable_history"},
                                               {"--uid=" + other, "set", "enable_history=true"},
                                               {"--uid=0", "path"},
                                               {"--uid=" + other, "watch"},
                                               {"watch", "--user=root"}}) {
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
    EXPECT_NE(r.err.find("refusing to run set-user-ID or set-group-ID"), std::string::npos)
        << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

// Two changes of different keys at the same moment both survive.
TEST_F(ToolTest, ConcurrentSetsBothSurvive) {
  for (int round = 1; round <= 20; ++round) {
    Result a, b;
    testing::TestThread first([&] {
      a = RunTool({as_alice_, "set", "max_history_num=" + std::to_string(round)});
    });
    testing::TestThread second([&] {
      b = RunTool({as_alice_, "set", "max_fragment_num=" + std::to_string(round)});
    });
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

// The administrator's policy through the tool: the policy verb, the locked
// fields' exit code 5, and the marks of show, get, list and describe. The
// steps run in order against one user's file and one policy file.
class ToolPolicyTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    policy_ = dir_.Child("policy.json");
    setenv("ORVEX_PREFERENCE_POLICY", policy_.c_str(), 1);
  }
  void Install(const std::string& text, mode_t mode) {
    WriteFileBytes(dir_.Child("policy.next"), text);
    chmod(dir_.Child("policy.next").c_str(), mode);
    ASSERT_EQ(rename(dir_.Child("policy.next").c_str(), policy_.c_str()), 0);
  }

  void Run(const std::vector<testing::ToolScenario>& steps) { testing::RunScenarios(steps, file_); }

  std::string policy_;
};

TEST_F(ToolPolicyTest, PolicyInForceLocksAndDefaults) {
  const std::string u = as_alice_;
  const std::string p = policy_;
  const std::string locked = "max_fragment_num is locked by the policy in " + p + " at 50";
  Run({
      {{"policy"},
       "",
       0,
       p + ": no policy; the schema's defaults apply and nothing is locked\n",
       ""},
      {{"--json", "policy"},
       "",
       0,
       "{\"defaults\":{},\"faults\":[],\"locked\":[],\"path\":\"" + p + "\",\"state\":\"none\"}\n",
       ""},
      {{u, "show"}, "", 0, kShowDefaults, ""},
  });
  Install(R"({"defaults": {"enable_history": true, "max_fragment_num": 50},
              "locked": ["max_fragment_num", "hide_orvex_index_prompt"]})",
          0644);
  // show wrote nothing: the first change below makes the file, under the policy.
  ASSERT_FALSE(testing::Exists(file_));
  Run({
      {{"policy"},
       "",
       0,
       p + ": in force\n  enable_history = true (default)\n"
           "  hide_orvex_index_prompt = false (locked at the schema's default)\n"
           "  max_fragment_num = 50 (default, locked)\n",
       ""},
      {{"--json", "policy"},
       "",
       0,
       "{\"defaults\":{\"enable_history\":true,\"max_fragment_num\":50},\"faults\":[],"
       "\"locked\":[\"hide_orvex_index_prompt\",\"max_fragment_num\"],\"path\":\"" +
           p + "\",\"state\":\"in force\"}\n",
       ""},
      {{u, "show"},
       "",
       0,
       "enable_history = true\nmax_history_num = 100\nhide_orvex_index_prompt = false\n"
       "hide_searchnow_index_prompt = false\nmax_fragment_num = 50\n"
       "# hide_orvex_index_prompt is locked by the policy\n"
       "# max_fragment_num is locked by the policy\n",
       ""},
      {{u, "--json", "show"},
       "",
       0,
       "{\"enable_history\":true,\"hide_orvex_index_prompt\":false,\"hide_searchnow_index_prompt\":"
       "false,"
       "\"locked\":[\"hide_orvex_index_prompt\",\"max_fragment_num\"],\"max_fragment_num\":50,"
       "\"max_history_num\":100}\n",
       ""},
      {{u, "get", "max_fragment_num"}, "", 0, "50\n", "max_fragment_num is locked by the policy"},
      {{u, "get", "enable_history"}, "", 0, "true\n", ""},
      {{u, "--json", "get", "max_fragment_num"},
       "",
       0,
       "{\"key\":\"max_fragment_num\",\"locked\":true,\"value\":50}\n",
       ""},
      {{u, "set", "max_fragment_num=60"}, "", 5, "", "orvex-pref: " + locked + " (error 1108)\n"},
      {{u, "set", "enable_history=false", "hide_orvex_index_prompt=true"},
       "",
       5,
       "",
       "hide_orvex_index_prompt is locked by the policy in " + p + " at false"},
      {{u, "--json", "set", "max_fragment_num=60"},
       "",
       5,
       "",
       "{\"code\":1108,\"error\":\"" + locked +
           "\",\"exit\":5,\"reason\":\"max_fragment_num is locked by the administrator's "
           "policy\"}\n"},
      {{u, "apply", "-"}, R"({"max_fragment_num": 70})", 5, "", locked},
      {{u, "reset", "max_fragment_num"}, "", 5, "", locked},
      // The value the field is locked to is no change, and is accepted.
      {{u, "set", "max_fragment_num=50", "max_history_num=20"},
       "",
       0,
       "max_fragment_num = 50\nmax_history_num = 20\n",
       ""},
      {{u, "reset", "max_history_num", "enable_history"},
       "",
       0,
       "enable_history = true\nmax_history_num = 100\n",
       ""},
      {{u, "describe", "max_fragment_num"},
       "",
       0,
       "max_fragment_num             integer  1..250      50 (policy, locked)    how many matching "
       "text fragments a result shows\n",
       ""},
      {{u, "--json", "describe", "max_fragment_num"},
       "",
       0,
       "{\"default\":50,\"key\":\"max_fragment_num\",\"locked\":true,\"locked_value\":50,"
       "\"max\":250,\"min\":1,\"schema_default\":100,\"summary\":\"how many matching text "
       "fragments a result shows\",\"type\":\"integer\"}\n",
       ""},
      {{u, "--json", "describe", "hide_orvex_index_prompt"},
       "",
       0,
       "{\"default\":null,\"key\":\"hide_orvex_index_prompt\",\"locked\":true,\"locked_value\":"
       "false,"
       "\"summary\":\"do not offer to index folders for Orvex search\",\"type\":\"boolean\"}\n",
       ""},
  });
  const Result list = RunTool({"list"});
  EXPECT_NE(list.out.find("enable_history               boolean  true/false  true (policy)"),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("hide_orvex_index_prompt      boolean  true/false  false (locked)"),
            std::string::npos)
      << list.out;
  // The new file held the policy's defaults; the changes above kept it valid.
  Json::Value stored;
  ASSERT_EQ(ReadJsonFile(file_, &stored), JsonFileStatus::kLoaded);
  EXPECT_EQ(stored["enable_history"], true);
  EXPECT_EQ(stored["max_fragment_num"], 50);
}

// show --changed compares with the effective defaults: a value the policy
// makes the default, or a field it locks, is no change of the user's.
TEST_F(ToolPolicyTest, ShowChangedComparesWithThePolicysDefaults) {
  const std::string u = as_alice_;
  Run({
      {{u, "set", "enable_history=true", "max_fragment_num=50"},
       "",
       0,
       "enable_history = true\nmax_fragment_num = 50\n",
       ""},
      {{u, "show", "--changed"}, "", 0, "enable_history = true\nmax_fragment_num = 50\n", ""},
  });
  Install(R"({"defaults": {"enable_history": true}, "locked": ["max_fragment_num"]})", 0644);
  Run({
      {{u, "show", "--changed"}, "", 0, "# max_fragment_num is locked by the policy\n", ""},
      {{u, "--json", "show", "--changed"}, "", 0, "{\"locked\":[\"max_fragment_num\"]}\n", ""},
  });
}

TEST_F(ToolPolicyTest, AFaultyEntryIsListedAndTheRestIsInForce) {
  const std::string u = as_alice_;
  const std::string p = policy_;
  Install(R"({"defaults": {"max_history_num": 20, "nope": 1}, "locked": ["max_history_num"]})",
          0644);
  Run({
      {{"policy"},
       "",
       4,
       p + ": in force, but for what is listed below\n"
           "  max_history_num = 20 (default, locked)\n"
           "  ignored: defaults: \"nope\" is not a field of the schema\n",
       ""},
      {{u, "set", "max_history_num=30"},
       "",
       5,
       "",
       "orvex-pref: max_history_num is locked by the policy in " + p + " at 20 (error 1108)\n"},
  });
}

TEST_F(ToolPolicyTest, APolicyThatCannotBeUsedExits4WithEachFault) {
  const std::string u = as_alice_;
  const std::string p = policy_;
  Install(R"({"locked": ["max_fragment_num"]})", 0666);
  const std::string fail_safe =
      "every field keeps its compiled default and is locked until the file can be used";
  // Each fault of the mode says what mends it.
  const std::string group = "writable by its group (mend with chmod g-w " + p + ")";
  const std::string others = "writable by others (mend with chmod o-w " + p + ")";
  Run({
      {{"policy"},
       "",
       4,
       p +
           ": cannot be used; every field reads as the schema's default and is locked\n"
           "  " +
           group + "\n  " + others + "\n  " + fail_safe + "\n",
       ""},
      {{"--json", "policy"},
       "",
       4,
       "{\"defaults\":{},\"faults\":[\"" + group + "\",\"" + others + "\",\"" + fail_safe +
           "\"],\"locked\":[\"enable_history\",\"max_history_num\",\"hide_orvex_index_prompt\","
           "\"hide_searchnow_index_prompt\",\"max_fragment_num\"],\"path\":\"" +
           p + "\",\"state\":\"fail-safe\"}\n",
       ""},
      // A process that starts under it refuses every change, and says why.
      {{u, "set", "max_fragment_num=60"},
       "",
       5,
       "",
       "orvex-pref: warning: the policy " + p + " cannot be used (" + group + "; " + others + "; " +
           fail_safe +
           "); 'orvex-pref policy' says why\n"
           "orvex-pref: max_fragment_num is locked by the policy in " +
           p + " at 100 (error 1108)\n"},
  });
  const std::string draft = dir_.Child("draft.json");
  WriteFileBytes(draft, R"({"defaults": {"max_history_num": 500}, "locked": ["nope"], "x": 1})");
  Run({
      {{"policy", "--check", draft},
       "",
       4,
       draft +
           ": invalid; the library would ignore what is listed below and use the rest\n"
           "  ignored: unknown member \"x\"; a policy holds only \"defaults\" and \"locked\"\n"
           "  ignored: defaults: 500 is not valid for max_history_num: expected an integer from "
           "0 to 200\n"
           "  ignored: locked: \"nope\" is not a field of the schema\n",
       ""},
      {{"policy", "--check", dir_.Child("missing.json")},
       "",
       4,
       dir_.Child("missing.json") + ": invalid; the library cannot use it\n  no such file\n",
       ""},
      {{"policy", "--check", dir_.path()},
       "",
       4,
       dir_.path() + ": invalid; the library cannot use it\n  a directory, not a file\n",
       ""},
  });
  WriteFileBytes(draft, R"({"defaults": {"max_history_num": 20}})");
  chmod(draft.c_str(), 0666);  // its mode is checked where it is installed
  Run({
      {{"policy", "--check", draft},
       "",
       0,
       draft + ": valid\n  max_history_num = 20 (default)\n",
       ""},
      {{"--json", "policy", "--check", draft},
       "",
       0,
       "{\"defaults\":{\"max_history_num\":20},\"faults\":[],\"locked\":[],\"path\":\"" + draft +
           "\",\"state\":\"valid\"}\n",
       ""},
      {{"policy", "--check"},
       "",
       2,
       "",
       "orvex-pref: --check needs FILE; see orvex-pref policy --help\n"},
  });
}

// Each way a policy file cannot be used, for a tool that starts under it:
// the check of the file names the fault (exit 4), the policy verb says
// that every field is locked, list shows each locked at the schema's
// default, get reads it, and a change is refused (exit 5) and writes
// nothing.
TEST_F(ToolPolicyTest, EveryToolThatStartsUnderAPolicyThatCannotBeUsedLocksEveryField) {
  const std::string u = as_alice_;
  ASSERT_EQ(RunTool({u, "set", "max_fragment_num=7"}).exit, 0);
  const std::string stored = ReadFileBytes(file_);
  struct Case {
    const char* what;
    std::string text;
    mode_t mode;
    std::string fault;  // the start of the first fault
  };
  const Case kCases[] = {
      {"locked twice", R"({"locked":["max_fragment_num"],"locked":[]})", 0644,
       "line 1, column 32: \"locked\" is given twice in one object"},
      {"a default twice", R"({"defaults":{"max_fragment_num":50,"max_fragment_num":250}})", 0644,
       "line 1, column 36: \"max_fragment_num\" is given twice in one object"},
      {"locked a string", R"({"locked":"max_fragment_num"})", 0644,
       "\"locked\" is not an array of field names"},
      {"locked null", R"({"locked":null})", 0644, "\"locked\" is not an array of field names"},
      {"locked a number among names", R"({"locked":["max_fragment_num",5]})", 0644,
       "locked: 5 is not a field name"},
      {"defaults no object", R"({"defaults":50})", 0644,
       "\"defaults\" is not an object of fields and values"},
      {"empty", "", 0644, "not JSON: "},
      {"half written", R"({"locked":["max_fr)", 0644, "not JSON: "},
      {"group-writable", R"({"defaults":{"max_fragment_num":50}})", 0664, "writable by its group"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string draft = dir_.Child("draft.json");
    WriteFileBytes(draft, c.text);
    const Result checked = RunTool({"policy", "--check", draft});
    if (c.mode == 0644) {
      EXPECT_EQ(checked.exit, 4);
      EXPECT_EQ(checked.out.rfind(draft + ": invalid; the library cannot use it\n  " + c.fault, 0),
                0u)
          << checked.out;
    } else {
      EXPECT_EQ(checked.exit, 0) << checked.out;  // its mode is checked where it is installed
    }
    Install(c.text, c.mode);
    const Result policy = RunTool({"policy"});
    EXPECT_EQ(policy.exit, 4);
    EXPECT_EQ(policy.out.rfind(policy_ +
                                   ": cannot be used; every field reads as the schema's default "
                                   "and is locked\n  " +
                                   c.fault,
                               0),
              0u)
        << policy.out;
    const Result list = RunTool({"list"});
    EXPECT_EQ(list.exit, 0) << list.err;
    EXPECT_NE(list.out.find("max_fragment_num             integer  1..250      100 (locked)"),
              std::string::npos)
        << list.out;
    EXPECT_NE(list.out.find("enable_history               boolean  true/false  false (locked)"),
              std::string::npos)
        << list.out;
    const Result got = RunTool({u, "get", "max_fragment_num"});
    EXPECT_EQ(got.exit, 0) << got.err;
    EXPECT_EQ(got.out, "100\n");
    const Result set = RunTool({u, "set", "max_history_num=30"});
    EXPECT_EQ(set.exit, 5) << set.err;
    EXPECT_NE(set.err.find("max_history_num is locked by the policy in " + policy_ + " at 100"),
              std::string::npos)
        << set.err;
    EXPECT_EQ(ReadFileBytes(file_), stored);
  }
}

// A policy that is ignored, or in force but for some entries, gives one
// warning on stderr for every verb that reads preferences (with --json, one
// object), and none for a sound one.
TEST_F(ToolPolicyTest, EveryVerbThatReadsWarnsOfAFaultyPolicy) {
  const std::string u = as_alice_;
  const std::string p = policy_;
  ASSERT_EQ(RunTool({u, "set", "max_history_num=5"}).exit, 0);
  const std::vector<std::string> verbs[] = {
      {u, "show"},
      {u, "get", "max_history_num"},
      {u, "set", "enable_history=true"},
      {u, "reset", "enable_history"},
      {u, "check"},
      {"check", file_},
      {"list"},
      {"describe", "max_history_num"},
      {u, "dump"},
      {"--all-users", "show"},
  };
  struct Case {
    const char* what;
    std::string policy;
    mode_t mode;
    std::string warning;  // "" for none
  };
  const Case kCases[] = {
      {"a sound policy", R"({"defaults": {"max_fragment_num": 50}})", 0644, ""},
      {"a policy that cannot be used", R"({"locked": ["max_fragment_num"]})", 0664,
       "the policy " + p + " cannot be used (writable by its group (mend with chmod g-w " + p +
           "); every field keeps its compiled default and is locked until the file can be "
           "used); 'orvex-pref policy' says why"},
      {"a faulty entry", R"({"defaults": {"max_fragment_num": 50, "nope": 1}})", 0644,
       "the policy " + p +
           " is in force but for what it cannot use (defaults: \"nope\" is not a field of the "
           "schema); 'orvex-pref policy' says what"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Install(c.policy, c.mode);
    for (const std::vector<std::string>& verb : verbs) {
      std::string line;
      for (const std::string& arg : verb) line += arg + " ";
      SCOPED_TRACE(line);
      // Under a policy that cannot be used every field is locked: the
      // warning comes first, then what the verb says of the locks (a change
      // refused, exit 5).
      const bool locks_all = c.mode != 0644;
      const Result plain = RunTool(verb);
      if (!locks_all) {
        EXPECT_EQ(plain.exit, 0) << plain.err;
      }
      const std::string warning =
          c.warning.empty() ? "" : "orvex-pref: warning: " + c.warning + "\n";
      EXPECT_EQ(locks_all ? plain.err.substr(0, warning.size()) : plain.err, warning);
      std::vector<std::string> json = {"--json"};
      json.insert(json.end(), verb.begin(), verb.end());
      const Result object = RunTool(json);
      const std::string json_warning =
          c.warning.empty() ? ""
                            : JsonToString(testing::ParseJson(
                                  "{\"warning\":" + JsonToString(Json::Value(c.warning)) + "}")) +
                                  "\n";
      EXPECT_EQ(locks_all ? object.err.substr(0, json_warning.size()) : object.err, json_warning);
    }
    // The policy verb reports the faults themselves, and path reads nothing.
    EXPECT_EQ(RunTool({u, "path"}).err, "");
    EXPECT_EQ(RunTool({"policy"}).err, "");
  }
}

// --- watch

// The tool running in the background with stdout and stderr on pipes, for
// the verb that runs until it is signalled; each read waits a bounded time.
class BackgroundTool {
 public:
  explicit BackgroundTool(std::vector<std::string> command) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {  // only async-signal-safe calls until the exec
      dup2(out[1], 1);
      dup2(err[1], 2);
      const int null = open("/dev/null", O_RDONLY);
      if (null >= 0) dup2(null, 0);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  }
  ~BackgroundTool() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  BackgroundTool(const BackgroundTool&) = delete;
  BackgroundTool& operator=(const BackgroundTool&) = delete;

  // The next line of stdout without its newline, or nullopt when none has
  // come within `limit`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const size_t newline = out_text_.find('\n');
      if (newline != std::string::npos) {
        std::string line = out_text_.substr(0, newline);
        out_text_.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Pump(static_cast<int>(left.count()))) return std::nullopt;
    }
  }

  // Sends `signal` and waits, within the children's limit, for the tool to
  // end; returns its waitpid() status. Whatever it printed meanwhile is
  // left in rest() and err().
  int Stop(int signal) {
    kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + testing::kChildLimit;
    while ((out_ >= 0 || err_ >= 0) && std::chrono::steady_clock::now() < deadline) Pump(1000);
    ended_ = true;
    return testing::WaitForChild(pid_, "orvex-pref watch");
  }

  const std::string& rest() const { return out_text_; }
  const std::string& err() const { return err_text_; }

 private:
  // Reads what is there within `timeout_ms`; false once both pipes are shut.
  bool Pump(int timeout_ms) {
    if (out_ < 0 && err_ < 0) return false;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) <= 0) return true;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      int& fd = i == 0 ? out_ : err_;
      if (n > 0) {
        (i == 0 ? out_text_ : err_text_).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fd);
        fd = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  bool ended_ = false;
  int out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
};

// How long one line of a change made now is waited for. It bounds a wait,
// and is no speed goal: a line that comes later is still read.
constexpr std::chrono::milliseconds kLineWait{500};

class WatchTest : public ToolTest {
 protected:
  // The account as the tool names it: the platform's name.
  static std::string Account() { return "alice"; }

  static Json::Value Changes(const std::string& key, int value) {
    Json::Value changes;
    changes[key] = value;
    return changes;
  }

  // Returns once `watch` reports changes: the tool has set up its watch and
  // read its first values, which a change made sooner would only be part
  // of. Each probe sets max_fragment_num to a new value and reads lines
  // until the one that reports it. Returns the value the last probe set.
  int WaitUntilWatching(BackgroundTool& watch, bool json) {
    for (int value = 1; value <= 120; ++value) {
      pref::Preference::Update(alice_, Changes("max_fragment_num", value));
      while (const std::optional<std::string> line = watch.ReadLine(kLineWait)) {
        if (json
                ? testing::ParseJson(*line)["changes"]["max_fragment_num"]["new"] == value
                : line->size() > 4 && line->substr(line->rfind(' ') + 1) == std::to_string(value)) {
          return value;
        }
      }
    }
    ADD_FAILURE() << "the watch never reported a change; stderr: " << watch.err();
    return 0;
  }
};

// Each change of the effective values, by the tool, the library or the
// owner, is one line naming every field that changed; a change that leaves
// them all as they were prints nothing, which the next step's line shows.
TEST_F(WatchTest, PrintsEachChangeOfTheEffectiveValues) {
  BackgroundTool watch({ORVEX_PREF_TOOL, as_alice_, "watch"});
  const std::string fragments = std::to_string(WaitUntilWatching(watch, false));
  const std::string a = Account() + "\t";
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string line;  // "" when nothing is printed
  };
  const Step steps[] = {
      {"the tool sets two fields",
       [&] {
         RunTool({as_alice_, "set", "max_history_num=50", "enable_history=yes"});
       },
       a + "enable_history: false → true\tmax_history_num: 100 → 50"},
      {"an Update to the values there are",
       [&] { pref::Preference::Update(alice_, Changes("max_history_num", 50)); }, ""},
      {"a Save of another object",
       [&] {
         Json::Value changes;
         changes["hide_orvex_index_prompt"] = true;
         pref::Preference(alice_).ApplyData(changes).Save();
       },
       a + "hide_orvex_index_prompt: false → true"},
      {"the owner rewrites the file in place",
       [&] {
         WriteFileBytes(file_, R"({"max_history_num":7,"max_fragment_num":)" + fragments + "}");
       },
       a + "enable_history: true → false\tmax_history_num: 50 → 7\t"
           "hide_orvex_index_prompt: true → false"},
      {"an invalid value reads as the default",
       [&] {
         WriteFileBytes(file_, R"({"max_history_num":500,"max_fragment_num":)" + fragments + "}");
       },
       a + "max_history_num: 7 → 100"},
      {"the file is removed", [&] { unlink(file_.c_str()); },
       a + "max_fragment_num: " + fragments + " → 100"},
      {"a reset that changes nothing",
       [&] {
         RunTool({as_alice_, "reset", "--all"});
       },
       ""},
      {"the tool sets one field",
       [&] {
         RunTool({as_alice_, "set", "max_history_num=1"});
       },
       a + "max_history_num: 100 → 1"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    if (step.line.empty()) continue;
    const std::optional<std::string> line = watch.ReadLine(testing::kChildLimit);
    ASSERT_TRUE(line) << watch.err();
    EXPECT_EQ(*line, step.line);
    // The watch only looks: a removed file is left for its next writer.
    if (std::string(step.what) == "the file is removed") {
      EXPECT_FALSE(testing::Exists(file_));
    }
  }
  const int status = watch.Stop(SIGINT);
  EXPECT_EQ(testing::DescribeStatus(status), "exit 0");
  EXPECT_EQ(watch.rest(), "");
  EXPECT_EQ(watch.err(), "");
}

// With --json each change is one JSON object on a line of its own. An
// ordinary account watches itself without naming itself.
TEST_F(WatchTest, JsonGivesOneObjectPerLine) {
  std::vector<std::string> command = {ORVEX_PREF_TOOL, "--json", "watch"};
  if (testing::IsRoot()) command.push_back(as_alice_);
  BackgroundTool watch(command);
  WaitUntilWatching(watch, true);
  ASSERT_EQ(RunTool({as_alice_, "set", "enable_history=on", "max_history_num=42"}).exit, 0);
  const std::optional<std::string> line = watch.ReadLine(testing::kChildLimit);
  ASSERT_TRUE(line) << watch.err();
  EXPECT_EQ(testing::ParseJson(*line),
            testing::ParseJson(R"({"user":")" + Account() + R"(","uid":)" + std::to_string(alice_) +
                               R"(,"changes":{"enable_history":{"old":false,"new":true},)"
                               R"("max_history_num":{"old":100,"new":42}}})"));
  EXPECT_EQ(testing::DescribeStatus(watch.Stop(SIGTERM)), "exit 0");
  EXPECT_EQ(watch.rest(), "");
  EXPECT_EQ(watch.err(), "");
}

// The administrator's policy changes the effective values without a change
// of the user's file: the watch reports that as well, also when the policy's
// directory is made only after the watch began.
TEST_F(WatchTest, ReportsAChangeOfThePolicy) {
  const std::string policy_dir = dir_.Child("etc/orvex");
  const std::string policy = policy_dir + "/policy.json";
  const testing::ScopedEnv policy_in_force("ORVEX_PREFERENCE_POLICY", policy);
  BackgroundTool watch({ORVEX_PREF_TOOL, as_alice_, "watch"});
  const std::string fragments = std::to_string(WaitUntilWatching(watch, false));
  ASSERT_EQ(mkdir(dir_.Child("etc").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(policy_dir.c_str(), 0755), 0);
  const std::string next = policy_dir + "/policy.next";
  WriteFileBytes(next, R"({"defaults": {"max_fragment_num": 7}, "locked": ["max_fragment_num"]})");
  ASSERT_EQ(chmod(next.c_str(), 0644), 0);
  ASSERT_EQ(rename(next.c_str(), policy.c_str()), 0);
  std::optional<std::string> line = watch.ReadLine(testing::kChildLimit);
  EXPECT_EQ(line.value_or("nothing; stderr: " + watch.err()),
            Account() + "\tmax_fragment_num: " + fragments + " → 7");
  ASSERT_EQ(unlink(policy.c_str()), 0);
  line = watch.ReadLine(testing::kChildLimit);
  EXPECT_EQ(line.value_or("nothing; stderr: " + watch.err()),
            Account() + "\tmax_fragment_num: 7 → " + fragments);
  EXPECT_EQ(testing::DescribeStatus(watch.Stop(SIGINT)), "exit 0");
  EXPECT_EQ(watch.err(), "");
}

// A directory that stops being trusted fails every read until it is mended:
// that is one line on stderr as it begins, however often the owner writes
// her file meanwhile, and the watch goes on from the last values it read.
TEST_F(WatchTest, SaysALastingFailureOnceAndGoesOn) {
  BackgroundTool watch({ORVEX_PREF_TOOL, as_alice_, "watch"});
  const int value = WaitUntilWatching(watch, false);
  const std::string directory = file_.substr(0, file_.rfind('/'));
  ASSERT_EQ(chmod(directory.c_str(), 0770), 0);
  for (int i = 0; i < 20; ++i) {
    WriteFileBytes(file_, R"({"max_history_num":)" + std::to_string(i + 1) +
                              R"(,"max_fragment_num":)" + std::to_string(value) + "}");
    usleep(10000);  // a write a read, most often, rather than one read of them all
  }
  ASSERT_EQ(chmod(directory.c_str(), 0700), 0);
  const std::optional<std::string> line = watch.ReadLine(testing::kChildLimit);
  EXPECT_EQ(line.value_or("nothing; stderr: " + watch.err()),
            Account() + "\tmax_history_num: 100 → 20");
  EXPECT_EQ(testing::DescribeStatus(watch.Stop(SIGINT)), "exit 0");
  EXPECT_EQ(std::count(watch.err().begin(), watch.err().end(), '\n'), 1) << watch.err();
  EXPECT_NE(watch.err().find("error 802"), std::string::npos) << watch.err();
}

// SIGINT and SIGTERM end the watch with exit 0, its lines all written.
TEST_F(WatchTest, EndsCleanlyOnSigintAndSigterm) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    BackgroundTool watch({ORVEX_PREF_TOOL, as_alice_, "watch"});
    const int value = WaitUntilWatching(watch, false);
    pref::Preference::Update(alice_, Changes("max_fragment_num", value + 1));
    const int status = watch.Stop(signal);
    EXPECT_EQ(testing::DescribeStatus(status), "exit 0");
    EXPECT_EQ(watch.rest(), Account() + "\tmax_fragment_num: " + std::to_string(value) + " → " +
                                std::to_string(value + 1) + "\n");
    EXPECT_EQ(watch.err(), "");
  }
}

// --- what reaches the outputs

// The tool with the redirection `redirect` of the shell ("> /dev/full",
// "2> FILE"); what it leaves of stdout and stderr is collected as RunTool does.
Result RunToolRedirected(const std::string& redirect, const std::vector<std::string>& args,
                         const std::string& input = "") {
  std::vector<std::string> command = {"sh", "-c", "exec \"$0\" \"$@\" " + redirect,
                                      ORVEX_PREF_TOOL};
  command.insert(command.end(), args.begin(), args.end());
  return testing::RunChild(command, input);
}

// The line that says standard output was lost for want of space.
std::string LostOutputLine(bool json) {
  const std::string what = "cannot write to standard output: " + testing::ErrnoText(ENOSPC);
  if (json) return "{\"error\":\"" + what + "\",\"exit\":1}\n";
  return "orvex-pref: " + what + "\n";
}

// A small tmpfs of the test's own with no room left: a file made there takes
// no byte.
class FullFileSystem {
 public:
  explicit FullFileSystem(std::string path) : path_(std::move(path)) {
    if (!testing::HasPrivateMounts()) {
      why_not_ = testing::WhyNoPrivateMounts();
      return;
    }
    if (mkdir(path_.c_str(), 0700) != 0 || testing::MountTmpfs(path_, "size=64k,mode=0700") != 0) {
      why_not_ = "cannot mount a tmpfs: " + testing::ErrnoText(errno);
      return;
    }
    mounted_ = true;
    const int fd = open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string page(4096, 'x');
    while (fd >= 0 && write(fd, page.data(), page.size()) > 0) {
    }
    if (fd >= 0) close(fd);
  }
  ~FullFileSystem() {
    if (mounted_) testing::Unmount(path_);
  }
  FullFileSystem(const FullFileSystem&) = delete;
  FullFileSystem& operator=(const FullFileSystem&) = delete;

  const std::string& why_not() const { return why_not_; }
  std::string Child(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string why_not_;
};

// Every verb whose standard output is lost, to /dev/full or to a file
// system with no room, exits 1 with one line that names the output and the
// cause; the same verb on a pipe prints and exits 0.
TEST_F(ToolTest, EveryVerbWhoseOutputIsLostExits1WithOneLine) {
  const std::string u = as_alice_;
  ASSERT_EQ(RunTool({u, "set", "max_history_num=5"}).exit, 0);
  const std::string changes = R"({"max_fragment_num": 9})";
  const std::string dump = R"({"alice":{"max_history_num":6}})";
  struct Case {
    std::vector<std::string> args;
    std::string input = "";
  };
  const Case kCases[] = {
      {{u, "show"}},
      {{u, "--json", "show"}},
      {{u, "get", "max_history_num"}},
      {{u, "set", "max_history_num=7"}},
      {{u, "reset", "max_history_num"}},
      {{u, "reset", "--all"}},
      {{u, "apply", "-"}, changes},
      {{u, "check"}},
      {{"--json", "check", file_}},
      {{"list"}},
      {{"--json", "list"}},
      {{"describe", "max_history_num"}},
      {{u, "path"}},
      {{"policy"}},
      {{u, "dump"}},
      {{"dump"}},
      {{"load", "-"}, dump},
      {{"--all-users", "show"}},
      {{"--all-users", "--json", "get", "enable_history"}},
      {{"--all-users", "set", "enable_history=true"}},
      {{"--all-users", "reset", "enable_history"}},
      {{"--all-users", "check"}},
      {{"completion"}},
      {{"--help"}},
      {{"--version"}},
  };
  FullFileSystem full(dir_.Child("full"));
  std::vector<std::string> sinks = {"/dev/full"};
  if (full.why_not().empty()) {
    sinks.push_back(full.Child("out"));
  } else {
    std::cerr << "stdout on a full file system unchecked: " << full.why_not() << '\n';
  }
  for (const Case& c : kCases) {
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    const bool json = std::find(c.args.begin(), c.args.end(), "--json") != c.args.end();
    const Result piped = RunTool(c.args, c.input);
    ASSERT_EQ(piped.exit, 0) << piped.err;
    ASSERT_NE(piped.out, "");
    for (const std::string& sink : sinks) {
      SCOPED_TRACE(sink);
      const Result lost = RunToolRedirected("> " + sink, c.args, c.input);
      EXPECT_EQ(lost.exit, 1);
      EXPECT_EQ(lost.err, LostOutputLine(json));
    }
  }
}

// Where stderr is written and lost, the exit is 1 and stdout is as it was;
// a verb that writes nothing there is not touched by its loss.
TEST_F(ToolTest, AVerbWhoseStderrIsLostExits1) {
  const std::string u = as_alice_;
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exit;  // with stderr on a pipe
  };
  const Case kCases[] = {
      {{u, "get", "no_such_key"}, "", 3},
      {{u, "set", "max_history_num=500"}, "", 4},
      {{"frobnicate"}, "", 2},
      {{"--json", u, "apply", "-"}, "{oops", 4},
      {{"load", "-"}, R"({"no-such-account-here":{}})", 3},
      {{u, "show"}, "", 0},
  };
  for (const Case& c : kCases) {
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    const Result piped = RunTool(c.args, c.input);
    ASSERT_EQ(piped.exit, c.exit);
    const Result lost = RunToolRedirected("2> /dev/full", c.args, c.input);
    EXPECT_EQ(lost.exit, piped.err.empty() ? c.exit : 1);
    EXPECT_EQ(lost.out, piped.out);
    EXPECT_EQ(lost.err, "");
  }
}

// A watch whose lines cannot be written ends at the first of them, with the
// one line and exit 1, rather than watch for nobody.
TEST_F(ToolTest, AWatchWhoseOutputIsLostEnds) {
  ASSERT_EQ(RunTool({as_alice_, "path"}).exit, 0);
  std::atomic<bool> ended{false};
  Result watch;
  testing::TestThread watcher([&] {
    watch = RunToolRedirected("> /dev/full", {as_alice_, "watch"});
    ended = true;
  });
  for (int value = 1; !ended && value < 2500; ++value) {
    Json::Value changes;
    changes["max_fragment_num"] = value % 250 + 1;
    pref::Preference::Update(alice_, changes);
    usleep(20000);
  }
  watcher.Join();
  EXPECT_EQ(watch.exit, 1);
  EXPECT_EQ(watch.err, LostOutputLine(false));
}

// What a user can put into the text the tool prints: an account whose name
// and file hold every kind of character that acts on a terminal or splits a
// line. The name is the platform's for the account (it holds no tab or
// line break, which a passwd line cannot); the file is valid JSON whose
// strings hold the rest, escaped and raw.
class HostileTextTest : public ToolTest {
 protected:
  static constexpr char kName[] = "ev\x1b[2K\r\xe2\x80\xaeil\xc2\x9b\xff";
  // Three keys outside the schema and two fields with invalid values.
  static constexpr char kFile[] =
      "{\"x\\u001b[2K\\r\\niu6\\tinvalid\\tforged\":1,"
      "\"k\\u007f\\u0085\\u009b31m\\u202e\":\"v\\u0007\\u001b]0;t\\u0007\\u2028\\u2066\","
      "\"r\x7f\xe2\x80\xae\xc2\x85\xe2\x80\x8b\":[\"\\u001b\"],"
      "\"max_history_num\":\"\\u001b[31m5\","
      "\"enable_history\":[\"\\r\\n\",\"\\u202e\"]}";
  static constexpr int kProblems = 5;

  void SetUp() override {
    ToolTest::SetUp();
    const std::string id = std::to_string(alice_);
    WriteFileBytes(dir_.Child("passwd"), "root:x:0:0::/root:/bin/bash\n" + std::string(kName) +
                                             ":x:" + id + ":" + id + "::/home/e:/bin/bash\n");
    file_ = dir_.Child("preference/" + std::string(kName) + "/Orvex");
    ASSERT_EQ(RunTool({as_alice_, "path"}).exit, 0);  // the platform makes the directory
    WriteFileBytes(file_, kFile);
    ASSERT_EQ(chown(file_.c_str(), alice_, testing::IsRoot() ? 100 : getgid()), 0);
  }
};

// The first character of `text` that would act on a terminal or split a
// record, described; "" when there is none. Line breaks always pass, tabs
// only where the output separates fields with them.
std::string FirstActingCharacter(const std::string& text, bool tabs) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    const size_t at = static_cast<size_t>(p - reinterpret_cast<const unsigned char*>(text.data()));
    unsigned c = *p;
    size_t length = 1;
    if (c >= 0x80) {
      length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
      if (length == 0 || static_cast<size_t>(end - p) < length) {
        return "a byte that is no UTF-8 at " + std::to_string(at);
      }
      c &= 0xff >> (length + 1);
      for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xc0) != 0x80) return "a byte that is no UTF-8 at " + std::to_string(at);
        c = (c << 6) | (p[i] & 0x3f);
      }
    }
    const bool acts = (c < 0x20 && c != '\n' && !(tabs && c == '\t')) || c == 0x7f ||
                      (c >= 0x80 && c <= 0x9f) || c == 0x061c || (c >= 0x200b && c <= 0x200f) ||
                      (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) || c == 0xfeff;
    if (acts) return "U+" + std::to_string(c) + " (decimal) at byte " + std::to_string(at);
    p += length;
  }
  return "";
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Every verb over the hostile account prints no character of the name or
// the file that acts on a terminal; each line-oriented output keeps one
// record a line with its own number of tab fields, and each JSON output is
// one document a line that gives the user's text back exactly.
TEST_F(HostileTextTest, EveryVerbPrintsTheUsersTextEscaped) {
  const std::string u = as_alice_;
  const std::string name = kName;
  struct Case {
    std::vector<std::string> args;
    std::string input = "";
    int lines = -1;  // of stdout; -1: not looked at
    int tabs = -1;   // in each line of a tab-separated output; -1: none may appear
    bool json = false;
  };
  // The script of the issue that found this: only the account itself is
  // "invalid", named as the platform names it, escaped.
  const Result all = RunTool({"--all-users", "check"});
  size_t invalid = 0;
  for (const std::string& text : LinesOf(all.out)) {
    const size_t tab = text.find('\t');
    if (text.compare(tab + 1, 8, "invalid\t") == 0) ++invalid;
    EXPECT_EQ(text.substr(0, tab), "ev\\u001b[2K\\r\\u202eil\\u009b\\xff");
  }
  EXPECT_EQ(invalid, 1u) << all.out;
  // Escaping keeps the user's text: JSON gives back every key she wrote.
  Json::Value stored, report;
  ASSERT_EQ(ParseJsonText(kFile, &stored), JsonFileStatus::kLoaded);
  ASSERT_EQ(ParseJsonText(RunTool({u, "--json", "check"}).out, &report), JsonFileStatus::kLoaded);
  std::vector<std::string> reported;
  for (const Json::Value& problem : report["problems"])
    reported.push_back(problem["key"].asString());
  std::vector<std::string> keys = stored.getMemberNames();
  std::sort(keys.begin(), keys.end());
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, keys);
  // The changes below (set) repair the fields, so they come last.
  const std::string hostile_changes = "{\"x\\u001b[2K\\r\\n\\t\":1}";
  const Case kCases[] = {
      {{u, "show"}, "", 5 + 3},
      {{u, "show", "--changed"}, "", -1},
      {{u, "--json", "show"}, "", 1, -1, true},
      {{u, "get", "max_history_num"}, "", 1},
      {{u, "check"}, "", 1 + kProblems},
      {{u, "--json", "check"}, "", 1, -1, true},
      {{"check", file_}, "", 1 + kProblems},
      {{u, "path"}, "", 1},
      {{u, "--json", "path"}, "", 1, -1, true},
      {{u, "dump"}, "", 1, -1, true},
      {{"dump"}, "", 1, -1, true},
      {{"--all-users", "show"}, "", 1, 5},
      {{"--all-users", "--json", "show"}, "", 1, -1, true},
      {{"--all-users", "get", "max_history_num"}, "", 1, 1},
      {{"--all-users", "check"}, "", 1, 1 + kProblems},
      {{"--all-users", "--json", "check"}, "", 1, -1, true},
      {{u, "apply", "-"}, hostile_changes},
      {{u, "--json", "apply", "-"}, hostile_changes},
      {{"load", "-"}, "{" + JsonToString(Json::Value("alice")) + ":" + hostile_changes + "}"},
      {{"load", "-"}, "{\"\\u001b[2K\\u202e\":{}}"},
      {{u, "set", "max_fragment_num=9"}, "", 1},
      {{"--all-users", "set", "max_fragment_num=8"}, "", 1, 1},
      {{u, "get", "no\x1b[2K\r\n\tkey"}},
      {{"--user=" + name, "get", "max_history_num"}, "", 1},
  };
  for (const Case& c : kCases) {
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    SCOPED_TRACE(JsonToString(Json::Value(line)));
    const Result r = RunTool(c.args, c.input);
    EXPECT_LE(r.exit, 5) << r.err;
    EXPECT_EQ(FirstActingCharacter(r.out, c.tabs > 0), "") << r.out;
    EXPECT_EQ(FirstActingCharacter(r.err, false), "") << r.err;
    const std::vector<std::string> lines = LinesOf(r.out);
    if (c.lines >= 0) {
      EXPECT_EQ(lines.size(), static_cast<size_t>(c.lines)) << r.out;
    }
    for (const std::string& text : lines) {
      if (c.tabs > 0) {
        EXPECT_EQ(std::count(text.begin(), text.end(), '\t'), c.tabs) << text;
      }
      if (c.json) {
        Json::Value document;
        EXPECT_EQ(ParseJsonText(text, &document), JsonFileStatus::kLoaded) << text;
      }
    }
    for (const std::string& text : LinesOf(r.err)) {
      Json::Value ignored;
      if (std::find(c.args.begin(), c.args.end(), "--json") != c.args.end()) {
        EXPECT_EQ(ParseJsonText(text, &ignored), JsonFileStatus::kLoaded) << text;
      }
    }
  }
}

// The tool with stdout and stderr on one pseudo-terminal, as root sees it at
// a shell: everything the terminal received.
std::string RunOnTerminal(const std::vector<std::string>& args) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    ADD_FAILURE() << "posix_openpt: " << testing::ErrnoText(errno);
    return "";
  }
  const std::string terminal = ptsname(master);
  std::vector<std::string> words = {ORVEX_PREF_TOOL};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  testing::ChildGuard child(fork());
  if (child.pid() == 0) {
    const int slave = open(terminal.c_str(), O_RDWR | O_NOCTTY);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::string received;
  // The master reads EIO once the child, the last holder of the terminal,
  // has gone.
  pollfd readable = {master, POLLIN, 0};
  while (poll(&readable, 1, static_cast<int>(testing::kChildLimit.count())) > 0) {
    char buffer[4096];
    const ssize_t n = read(master, buffer, sizeof(buffer));
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  close(master);
  child.Wait("orvex-pref on a terminal");
  return received;
}

// On a real terminal, which turns each line break into "\r\n", nothing of
// the user's reaches it as a control: no escape sequence, no carriage
// return but those before the tool's own line breaks, no reordering.
TEST_F(HostileTextTest, NothingOfTheUsersActsOnATerminal) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{as_alice_, "show"},
                                               {as_alice_, "check"},
                                               {"--quiet", "--all-users", "check"},
                                               {as_alice_, "get", "no\x1b[2Kkey"}}) {
    SCOPED_TRACE(args.back());
    std::string received = RunOnTerminal(args);
    ASSERT_NE(received, "");
    // The terminal's own "\r\n", then the tabs of the records, are no
    // user's.
    for (size_t at = received.find("\r\n"); at != std::string::npos;
         at = received.find("\r\n", at)) {
      received.erase(at, 1);
    }
    EXPECT_EQ(FirstActingCharacter(received, true), "") << received;
    EXPECT_EQ(received.find('\x1b'), std::string::npos) << received;
    EXPECT_EQ(received.find('\r'), std::string::npos) << received;
  }
}

// --- one rule for a field: the tool's verdicts are the library's

// For each field and each form of a value, with no policy and with a policy
// that locks every field: what set and apply say is what Update says, what
// load says is what Replace says, the library's LockedConflict is Update's
// 1108, and a value that set stores reads back as Update's does.
TEST_F(ToolPolicyTest, EveryWayOfChangingAFieldAgreesWithTheLibrary) {
  const char* const kValues[] = {"true", "false",    "0",     "1",   "7",   "2.5", "1.0",
                                 "null", "\"true\"", "\"1\"", "-1",  "50",  "100", "150.9",
                                 "200",  "201",      "250",   "251", "1e2", "[]",  "{}"};
  // The library's verdict as the tool's exit code.
  const auto verdict = [](const std::function<void()>& change) {
    try {
      change();
      return 0;
    } catch (const Error& error) {
      if (error.code() == Error::kPreferenceInvalidData) return 4;
      if (error.code() == Error::kPreferenceFieldLocked) return 5;
      return 1;
    }
  };
  ASSERT_EQ(pref::FindField(""), nullptr);
  ASSERT_EQ(pref::FindField("Enable_History"), nullptr);
  ASSERT_EQ(pref::FindField(std::string("enable_history\0", 15)), nullptr);
  for (const bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "every field locked" : "no policy");
    if (locked) {
      Install(R"({"defaults": {"enable_history": false, "max_history_num": 50},
                  "locked": ["enable_history", "max_history_num", "hide_orvex_index_prompt",
                             "hide_searchnow_index_prompt", "max_fragment_num"]})",
              0644);
    }
    const pref::PolicyReport policy = pref::PolicyInForce();
    // What a field reads as, by the store's own read.
    const auto reads_as = [this](const pref::FieldSpec& field) {
      const pref::PreferenceView view(alice_);
      return field.kind == pref::FieldKind::kFlag ? Json::Value(view.Get<bool>(field.key))
                                                  : Json::Value(view.Get<int>(field.key));
    };
    for (const pref::FieldSpec& field : pref::Preference::Fields()) {
      ASSERT_EQ(pref::FindField(field.key), &field);
      // The policy's rules, as the store applies them.
      pref::Preference::Replace(alice_, Json::Value(Json::objectValue));
      const pref::PreferenceView view(alice_);
      EXPECT_EQ(pref::PolicyLocks(policy, field.key), view.IsLocked(field.key)) << field.key;
      EXPECT_EQ(pref::PolicyDefault(policy, field.key),
                view.Defaults().get(field.key, Json::Value()))
          << field.key;
      if (view.IsLocked(field.key)) {
        EXPECT_EQ(pref::LockedValue(policy, field.key), reads_as(field)) << field.key;
      }
      for (const char* text : kValues) {
        SCOPED_TRACE(std::string(field.key) + "=" + text);
        const Json::Value value = testing::ParseJson(text);
        Json::Value changes(Json::objectValue);
        changes[field.key] = value;
        pref::Preference::Replace(alice_, Json::Value(Json::objectValue));
        const int update = verdict([&] { pref::Preference::Update(alice_, changes); });
        // A value accepted reads as its canonical form, or a locked field as its lock.
        const Json::Value updated = reads_as(field);
        if (update == 0) {
          EXPECT_EQ(updated, pref::PolicyLocks(policy, field.key)
                                 ? pref::LockedValue(policy, field.key)
                                 : pref::CanonicalValue(field, value));
        }
        pref::Preference::Replace(alice_, Json::Value(Json::objectValue));
        const int replace = verdict([&] { pref::Preference::Replace(alice_, changes); });
        EXPECT_EQ(pref::LockedConflict(pref::PolicyInForce(), changes).empty(), update != 5);

        pref::Preference::Replace(alice_, Json::Value(Json::objectValue));
        const Result set =
            RunTool({as_alice_, "--json", "set", field.key + std::string("=") + text});
        EXPECT_EQ(set.exit, update) << set.err;
        if (set.exit == 0) {
          EXPECT_EQ(
              testing::ParseJson(RunTool({as_alice_, "--json", "get", field.key}).out)["value"],
              updated);
        }
        if (set.exit == 4 && update == 4) {
          EXPECT_NE(set.err.find("expected " + pref::ExpectedText(field)), std::string::npos)
              << set.err;
        }
        pref::Preference::Replace(alice_, Json::Value(Json::objectValue));
        const Result apply = RunTool({as_alice_, "apply", "-"}, JsonToString(changes));
        EXPECT_EQ(apply.exit, update) << apply.err;
        Json::Value dump(Json::objectValue);
        dump["alice"] = changes;
        pref::Preference::Replace(alice_, Json::Value(Json::objectValue));
        const Result load = RunTool({"load", "-"}, JsonToString(dump));
        EXPECT_EQ(load.exit, replace) << load.err;
      }
    }
  }
}

}  // namespace
}  // namespace orvex
