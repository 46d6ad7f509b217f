// The verbs of orvex-pref over many accounts (--all-users, dump, load) as
// real processes, against a passwd file and a preference root of the test's
// own. Run as root, the accounts are three of the system user database
// (load looks names up there, as --user does), each with a directory of its
// own; run by an ordinary account, "all" is that account alone.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvex/json_file.h"
#include "support/child_process.h"
#include "support/test_env.h"
#include "support/test_thread.h"
#include "support/tool_copy.h"
#include "support/tool_run.h"

namespace orvex {
namespace {

using testing::ReadFileBytes;
using testing::RunTool;
using testing::Snapshot;
using testing::WriteFileBytes;
using Result = testing::ChildResult;

struct Account {
  std::string name;
  uid_t uid;
};

class AdminToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::IsRoot()) {
      for (const char* name : {"bin", "daemon", "sys"}) AddSystemAccount(name);
    } else {
      const struct passwd* self = getpwuid(getuid());
      if (self != nullptr) AddSystemAccount(self->pw_name);
    }
    if (accounts_.empty() || (testing::IsRoot() && accounts_.size() != 3)) {
      GTEST_SKIP() << "the system user database lacks the accounts this test acts for";
    }
    // The platform's account of root, whose directory leads to every other
    // one when root runs the tool.
    std::string passwd = "root:x:0:0::/root:/bin/sh\n";
    for (const Account& a : accounts_) {
      passwd += a.name + ":x:" + std::to_string(a.uid) + ":" + std::to_string(a.uid) +
                "::/nonexistent:/bin/sh\n";
    }
    passwd += "nobody:x:65534:65534::/nonexistent:/usr/sbin/nologin\n";
    WriteFileBytes(dir_.Child("passwd"), passwd);
    setenv("QELO_PASSWD_FILE", dir_.Child("passwd").c_str(), 1);
    UseRoot("preference");
  }

  void AddSystemAccount(const std::string& name) {
    const struct passwd* pw = getpwnam(name.c_str());
    if (pw != nullptr) accounts_.push_back({pw->pw_name, pw->pw_uid});
  }
  void UseRoot(const std::string& name) {
    root_ = dir_.Child(name);
    setenv("QELO_PREFERENCE_ROOT", root_.c_str(), 1);
  }
  std::string FileOf(const Account& a) const { return root_ + "/" + a.name + "/Orvex"; }
  std::string Uid(const Account& a) const { return "--uid=" + std::to_string(a.uid); }
  // Gives every account a file: the first with max_history_num 5, the
  // others the defaults.
  void MakeFiles() {
    for (const Account& a : accounts_) {
      ASSERT_EQ(RunTool({Uid(a), "set",
                         "max_history_num=" + (&a == &accounts_[0] ? "5" : std::string("100"))})
                    .exit,
                0);
    }
  }
  // What a per-account line or object holds for each account, in name order.
  std::string Lines(const std::vector<std::string>& each) const {
    std::string out;
    for (size_t i = 0; i < accounts_.size(); ++i) out += accounts_[i].name + each[i] + "\n";
    return out;
  }
  std::string Object(const std::vector<std::string>& each) const {
    std::string out = "{";
    for (size_t i = 0; i < accounts_.size(); ++i) {
      out += (i == 0 ? "\"" : ",\"") + accounts_[i].name + "\":" + each[i];
    }
    return out + "}\n";
  }
  static std::string Count(size_t accounts) {
    return std::to_string(accounts) + (accounts == 1 ? " account" : " accounts");
  }
  std::vector<std::string> Same(const std::string& text, const std::string& first) const {
    std::vector<std::string> each(accounts_.size(), text);
    each[0] = first;
    return each;
  }

  testing::TempDir dir_;
  std::vector<Account> accounts_;  // in name order
  std::string root_;
};

const char kDefaults[] =
    "\tenable_history=false\tmax_history_num=100\thide_orvex_index_prompt=false"
    "\thide_searchnow_index_prompt=false\tmax_fragment_num=100";

TEST_F(AdminToolTest, EachVerbForEveryAccount) {
  MakeFiles();
  const std::string first_show =
      "\tenable_history=false\tmax_history_num=5\thide_orvex_index_prompt=false"
      "\thide_searchnow_index_prompt=false\tmax_fragment_num=100";
  const std::string all_defaults =
      R"({"enable_history":false,"hide_orvex_index_prompt":false,"hide_searchnow_index_prompt":false,)"
      R"("max_fragment_num":100,"max_history_num":100})";
  const std::optional<std::string> any;  // the words of a refusal are other tests'

  testing::RunScenarios({
      {{"--all-users", "show"}, "", 0, Lines(Same(kDefaults, first_show)), ""},
      {{"--all-users", "show", "--changed"}, "", 0, Lines(Same("", "\tmax_history_num=5")), ""},
      {{"--json", "--all-users", "show", "--changed"},
       "",
       0,
       Object(Same("{}", R"({"max_history_num":5})")),
       ""},
      // One account alone, as before, with only what differs from the default.
      {{Uid(accounts_[0]), "show", "--changed"}, "", 0, "max_history_num = 5\n", ""},
      {{Uid(accounts_[0]), "--json", "show", "--changed"}, "", 0, "{\"max_history_num\":5}\n", ""},
      {{"--all-users", "get", "max_history_num"}, "", 0, Lines(Same("\t100", "\t5")), ""},
      {{"--all-users", "--json", "get", "enable_history"},
       "",
       0,
       Object(Same(R"({"key":"enable_history","value":false})",
                   R"({"key":"enable_history","value":false})")),
       ""},
      {{"--all-users", "set", "max_fragment_num=7", "enable_history=yes"},
       "",
       0,
       Lines(Same("\tenable_history=true\tmax_fragment_num=7",
                  "\tenable_history=true\tmax_fragment_num=7")),
       ""},
      {{"--all-users", "--json", "reset", "max_fragment_num"},
       "",
       0,
       Object(Same(R"({"max_fragment_num":100})", R"({"max_fragment_num":100})")),
       ""},
      {{"--all-users", "show", "--changed"},
       "",
       0,
       Lines(Same("\tenable_history=true", "\tenable_history=true\tmax_history_num=5")),
       ""},
      {{"--all-users", "check"}, "", 0, Lines(Same("\tvalid", "\tvalid")), ""},
      {{"--all-users", "reset", "--all"}, "", 0, Lines(Same(kDefaults, kDefaults)), ""},
      {{"--all-users", "--json", "show"}, "", 0, Object(Same(all_defaults, all_defaults)), ""},
      // Refused before any account is read.
      {{"--all-users", "set", "max_history_num=900"}, "", 4, "", any},
      {{"--all-users", "get", "nope"}, "", 3, "", any},
      {{"--all-users", "path"}, "", 2, "", any},
      {{"--all-users", "--uid=0", "show"}, "", 2, "", any},
  });
}

// One account's failure is reported with its name; the others go on, and
// the exit code is the worst one seen.
TEST_F(AdminToolTest, AFailingAccountIsNamedAndTheOthersGoOn) {
  MakeFiles();
  WriteFileBytes(FileOf(accounts_.back()), R"({"max_history_num":500,"other":1})");
  const Result check = RunTool({"--all-users", "check"});
  EXPECT_EQ(check.exit, 4);
  std::vector<std::string> each = Same("\tvalid", "\tvalid");
  each.back() =
      "\tinvalid\tmax_history_num: 500 is not valid: expected an integer from 0 to 200; would be "
      "repaired to 100\tother: not a field of the schema; kept as it is, and it keeps the document "
      "invalid";
  EXPECT_EQ(check.out, Lines(each));

  // A directory that others may write is never read or written.
  const std::string dir = root_ + "/" + accounts_.back().name;
  ASSERT_EQ(chmod(dir.c_str(), 0770), 0);
  const std::string stored = ReadFileBytes(FileOf(accounts_.back()));
  const Result set = RunTool({"--all-users", "set", "enable_history=true"});
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  EXPECT_EQ(set.exit, 1);
  EXPECT_NE(set.err.find("orvex-pref: " + accounts_.back().name + ": "), std::string::npos)
      << set.err;
  EXPECT_EQ(ReadFileBytes(FileOf(accounts_.back())), stored);
  std::string others;
  for (size_t i = 0; i + 1 < accounts_.size(); ++i) {
    others += accounts_[i].name + "\tenable_history=true\n";
  }
  EXPECT_EQ(set.out, others);
}

// An entry of the root that maps to no account is skipped with a note and
// never followed: a link to another account's directory, a directory of an
// owner whose preferences live elsewhere, a plain file.
TEST_F(AdminToolTest, EntriesThatAreNoAccountAreSkippedAndNeverFollowed) {
  if (!testing::IsRoot())
    GTEST_SKIP() << "an ordinary account's 'all' is itself; no root is scanned";
  MakeFiles();
  const std::string target = root_ + "/" + accounts_[0].name;
  ASSERT_EQ(symlink(target.c_str(), (root_ + "/a-link").c_str()), 0);
  ASSERT_EQ(mkdir((root_ + "/b-stray").c_str(), 0700), 0);
  WriteFileBytes(root_ + "/b-stray/Orvex", "{}");
  ASSERT_EQ(chown((root_ + "/b-stray").c_str(), accounts_[1].uid, 0), 0);
  WriteFileBytes(root_ + "/c-file", "{}");
  ASSERT_EQ(mkdir((root_ + "/d-without-file").c_str(), 0700), 0);
  const auto before = Snapshot(root_);
  const Result r = RunTool({"--all-users", "set", "max_fragment_num=3"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, Lines(Same("\tmax_fragment_num=3", "\tmax_fragment_num=3")));
  EXPECT_EQ(r.err,
            "orvex-pref: a-link: skipped: not a directory (a link is never followed)\n"
            "orvex-pref: b-stray: skipped: the account of its owner, uid " +
                std::to_string(accounts_[1].uid) +
                ", has its preferences elsewhere\n"
                "orvex-pref: c-file: skipped: not a directory (a link is never followed)\n");
  for (const char* untouched :
       {"/a-link", "/b-stray", "/b-stray/Orvex", "/c-file", "/d-without-file"}) {
    EXPECT_EQ(Snapshot(root_)[untouched], before.at(untouched)) << untouched;
  }
}

// dump, then load into an empty root, then dump again: the same JSON. A
// dump carries the schema's fields as a read repairs them, and no key
// outside the schema, which a user could make as large as her file.
TEST_F(AdminToolTest, DumpLoadDumpGivesTheSameJson) {
  MakeFiles();
  WriteFileBytes(
      FileOf(accounts_[0]),
      R"({"future":[1,{"a":null}],"max_history_num":500,"hide_orvex_index_prompt":true,"":3})");
  const Result first = RunTool({"dump"});
  ASSERT_EQ(first.exit, 0) << first.err;
  std::vector<std::string> each(
      accounts_.size(), R"({"enable_history":false,"max_fragment_num":100,"max_history_num":100})");
  each[0] = R"({"hide_orvex_index_prompt":true,"max_history_num":100})";
  EXPECT_EQ(first.out, Object(each));
  // A dump writes nothing; one account alone.
  EXPECT_EQ(RunTool({"dump", Uid(accounts_[0])}).out,
            "{\"" + accounts_[0].name + "\":" + each[0] + "}\n");

  WriteFileBytes(dir_.Child("dump.json"), first.out);
  UseRoot("empty");
  const Result load = RunTool({"load", dir_.Child("dump.json")});
  EXPECT_EQ(load.exit, 0) << load.err;
  EXPECT_EQ(load.out,
            "loaded " + Count(accounts_.size()) + " from " + dir_.Child("dump.json") + "\n");
  EXPECT_EQ(load.err, "");
  const Result second = RunTool({"dump"});
  EXPECT_EQ(second.out, first.out);
  if (testing::IsRoot()) {
    EXPECT_EQ(testing::StatOf(FileOf(accounts_[0])).st_uid, accounts_[0].uid);
  }
  // The same through standard input, over what is there.
  UseRoot("preference");
  const Result again = RunTool({"load", "-"}, first.out);
  EXPECT_EQ(again.exit, 0) << again.err;
  EXPECT_EQ(RunTool({"dump"}).out, first.out);
}

// A dump shows what the library reads: an invalid field takes the policy's
// default, not the schema's, so that a load does not pin the schema's value
// over the administrator's.
TEST_F(AdminToolTest, DumpRepairsWithThePolicysDefaults) {
  MakeFiles();
  const std::string policy = dir_.Child("policy.json");
  WriteFileBytes(policy, R"({"defaults": {"max_history_num": 7}})");
  ASSERT_EQ(chmod(policy.c_str(), 0644), 0);
  const testing::ScopedEnv policy_in_force("ORVEX_PREFERENCE_POLICY", policy);
  WriteFileBytes(FileOf(accounts_[0]), R"({"max_history_num":999})");
  const Result dumped = RunTool({"dump", Uid(accounts_[0])});
  EXPECT_EQ(dumped.out, "{\"" + accounts_[0].name + "\":{\"max_history_num\":7}}\n") << dumped.err;
  WriteFileBytes(FileOf(accounts_[0]), "[1]");
  EXPECT_EQ(RunTool({"dump", Uid(accounts_[0])}).out,
            "{\"" + accounts_[0].name +
                "\":{\"enable_history\":false,\"max_fragment_num\":100,\"max_history_num\":7}}\n");
}

// Accounts are visited in batches: every one of several batches is dumped
// once, in name order, and a change reaches every one.
// Accounts user0, user1, ... of uids from 30000, each with a file whose
// max_history_num is its number modulo 200. REQUIRES: root.
void MakeManyAccounts(const std::string& root, const std::string& passwd_file, int count) {
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  std::string passwd = "root:x:0:0::/root:/bin/sh\n";
  for (int i = 0; i < count; ++i) {
    const std::string name = "user" + std::to_string(i);
    const uid_t uid = 30000 + i;
    passwd += name + ":x:" + std::to_string(uid) + ":100::/nonexistent:/bin/sh\n";
    const std::string dir = root + "/" + name;
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
    ASSERT_EQ(chown(dir.c_str(), uid, 100), 0);
    WriteFileBytes(dir + "/Orvex", "{\"max_history_num\":" + std::to_string(i % 200) + "}");
  }
  WriteFileBytes(passwd_file, passwd);
}

TEST_F(AdminToolTest, EveryAccountOfManyBatchesOnce) {
  if (!testing::IsRoot()) GTEST_SKIP() << "directories of many accounts need root to hand over";
  constexpr int kAccounts = 2500;  // more than the first batch and a full one after it
  ASSERT_NO_FATAL_FAILURE(MakeManyAccounts(root_, dir_.Child("passwd"), kAccounts));
  const Result dump = RunTool({"--quiet", "dump"});
  ASSERT_EQ(dump.exit, 0) << dump.err;
  Json::Value all;
  ASSERT_EQ(ParseJsonText(dump.out, &all), JsonFileStatus::kLoaded);
  ASSERT_EQ(all.size(), static_cast<unsigned>(kAccounts));
  for (int i = 0; i < kAccounts; ++i) {
    EXPECT_EQ(all["user" + std::to_string(i)]["max_history_num"], i % 200) << i;
  }
  const Result set = RunTool({"--all-users", "set", "max_fragment_num=5"});
  EXPECT_EQ(set.exit, 0) << set.err;
  EXPECT_EQ(std::count(set.out.begin(), set.out.end(), '\n'), kAccounts);
  ASSERT_EQ(ParseJsonText(RunTool({"dump"}).out, &all), JsonFileStatus::kLoaded);
  for (const std::string& name : all.getMemberNames()) {
    EXPECT_EQ(all[name]["max_fragment_num"], 5) << name;
  }
}

// However many accounts are worked on at once, a run prints the same, in
// the same order, with the same messages and exit code: over accounts of
// which one is refused, for every verb over many accounts.
TEST_F(AdminToolTest, EveryJobCountGivesTheSameRun) {
  MakeFiles();
  const std::string dump_file = dir_.Child("dump.json");
  WriteFileBytes(dump_file, RunTool({"dump"}).out);
  const std::string refused = root_ + "/" + accounts_.back().name;
  ASSERT_EQ(chmod(refused.c_str(), 0770), 0);
  const std::vector<std::vector<std::string>> commands = {
      {"dump"},
      {"--json", "dump"},
      {"--all-users", "show"},
      {"--all-users", "set", "max_fragment_num=7"},
      {"--all-users", "check"},
      {"load", dump_file},
  };
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command.back());
    std::vector<std::string> one = {"--jobs", "1"};
    one.insert(one.end(), command.begin(), command.end());
    const Result alone = RunTool(one);
    for (const char* jobs : {"2", "64", ""}) {
      std::vector<std::string> args;
      if (*jobs != '\0') args = {"--jobs=" + std::string(jobs)};
      args.insert(args.end(), command.begin(), command.end());
      const Result run = RunTool(args);
      EXPECT_EQ(run.exit, alone.exit) << jobs;
      EXPECT_EQ(run.out, alone.out) << jobs;
      EXPECT_EQ(run.err, alone.err) << jobs;
    }
  }
  ASSERT_EQ(chmod(refused.c_str(), 0700), 0);
  for (const char* bad : {"0", "65", "-1", "two", ""}) {
    const Result r = RunTool({"--jobs", bad, "dump"});
    EXPECT_EQ(r.exit, 2) << bad;
    EXPECT_NE(r.err.find("--jobs takes a number of accounts from 1 to 64"), std::string::npos)
        << r.err;
  }
}

// A dump larger than the room left where it goes: a dump to stdout is cut
// where the file system filled, and says so with exit 1; dump -o leaves the
// file that was there and no temporary; a change over every account makes
// every change, and says that its report was lost.
TEST_F(AdminToolTest, AnOutputThatFillsItsFileSystemExits1) {
  if (!testing::IsRoot()) GTEST_SKIP() << "directories of many accounts need root to hand over";
  if (!testing::HasPrivateMounts()) GTEST_SKIP() << testing::WhyNoPrivateMounts();
  ASSERT_NO_FATAL_FAILURE(MakeManyAccounts(root_, dir_.Child("passwd"), 2500));  // ~90 KB of dump
  const std::string small = dir_.Child("small");
  ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
  ASSERT_EQ(testing::MountTmpfs(small, "size=16k,mode=0700"), 0);
  const std::string lost = ": " + testing::ErrnoText(ENOSPC) + "\n";
  const auto into = [](const std::string& file, const std::vector<std::string>& args) {
    std::vector<std::string> command = {"sh", "-c", "exec \"$0\" \"$@\" > " + file,
                                        ORVEX_PREF_TOOL};
    command.insert(command.end(), args.begin(), args.end());
    return testing::RunChild(command);
  };

  const Result dump = into(small + "/dump.json", {"dump"});
  EXPECT_EQ(dump.exit, 1);
  EXPECT_EQ(dump.err, "orvex-pref: cannot write to standard output" + lost);
  const std::string cut = ReadFileBytes(small + "/dump.json");
  Json::Value ignored;
  EXPECT_GT(cut.size(), 0u);
  EXPECT_NE(ParseJsonText(cut, &ignored), JsonFileStatus::kLoaded);
  ASSERT_EQ(unlink((small + "/dump.json").c_str()), 0);

  const std::string backup = small + "/backup.json";
  WriteFileBytes(backup, "the last good backup");
  const Result to_file = RunTool({"dump", "-o", backup});
  EXPECT_EQ(to_file.exit, 1);
  EXPECT_EQ(to_file.err, "orvex-pref: cannot write to " + backup + lost);
  EXPECT_EQ(ReadFileBytes(backup), "the last good backup");
  EXPECT_EQ(testing::ListDir(small), std::vector<std::string>{"backup.json"});
  ASSERT_EQ(unlink(backup.c_str()), 0);

  // Filled by a file of its own, the file system has no room at all.
  WriteFileBytes(small + "/filler", std::string(16 << 10, 'x'));
  const Result set = into(small + "/set.out", {"--all-users", "set", "max_fragment_num=5"});
  EXPECT_EQ(set.exit, 1);
  EXPECT_EQ(set.err, "orvex-pref: cannot write to standard output" + lost);
  Json::Value all;
  ASSERT_EQ(ParseJsonText(RunTool({"dump"}).out, &all), JsonFileStatus::kLoaded);
  for (const std::string& name : all.getMemberNames()) {
    EXPECT_EQ(all[name]["max_fragment_num"], 5) << name;
  }
  EXPECT_EQ(testing::Unmount(small), 0);
}

// Each way load refuses: the exit code, what stderr names, and not one file
// changed.
TEST_F(AdminToolTest, LoadRefusesBadInputAndWritesNothing) {
  MakeFiles();
  const std::string name = "\"" + accounts_[0].name + "\"";
  const std::string doc = R"({"max_history_num":9})";
  const std::string policy = dir_.Child("policy.json");
  WriteFileBytes(policy, R"({"locked": ["max_fragment_num"]})");
  ASSERT_EQ(chmod(policy.c_str(), 0644), 0);
  const testing::ScopedEnv policy_in_force("ORVEX_PREFERENCE_POLICY", policy);
  std::string deep;
  for (int i = 0; i < kMaxJsonDepth; ++i) deep += "[";
  std::string many_names = "{";  // of no accounts: the key rule comes before any lookup
  for (int i = 0; i < 5000; ++i)
    many_names += (i == 0 ? "\"n" : ",\"n") + std::to_string(i) + "\":{}";
  struct Case {
    std::string what, bytes;
    int exit;
    std::string err;  // a part of stderr
  };
  const std::vector<Case> cases = {
      {"a document over the size limit",
       "{" + name + ":{\"max_history_num\":9,\"pad\":\"" + std::string(kMaxJsonFileSize, 'x') +
           "\"}}",
       4,
       "line 1, column " + std::to_string(name.size() + 3) + ": the document of " + name +
           " is past the limit of 1048576 bytes for one document"},
      {"deeper than the limit",
       "{" + name + ":" + deep + "[" + std::string(kMaxJsonDepth + 1, ']') + "}", 4,
       "line 1, column "},
      {"a key twice", "{" + name + ":" + doc + ",\n " + name + ":{}}", 4,
       "line 2, column 2: the key " + name + " is given twice"},
      {"a key twice inside", "{" + name + ":{\"max_history_num\":1,\"max_history_num\":2}}", 4,
       "is given twice"},
      {"a key twice among thousands", many_names + ",\n\"n1234\":{}}", 4,
       "line 2, column 1: the key \"n1234\" is given twice"},
      {"a key twice, once escaped", "{\"\\u0061b\":{},\"ab\":{}}", 4,
       "line 1, column 15: the key \"ab\" is given twice"},
      {"a key twice past a NUL", "{\"a\\u0000x\":{},\"a\\u0000x\":{}}", 4,
       "the key \"a\\u0000x\" is given twice"},
      {"two keys that differ past a NUL", "{\"a\\u0000x\":{},\"a\\u0000y\":{}}", 3,
       "no account has this name: it holds a NUL byte"},
      {"a dump cut short", "{" + name + ":" + doc + ",", 4,
       "line 1, column " + std::to_string(name.size() + doc.size() + 4) +
           ": the input ends before the dump's object does"},
      {"trailing bytes", "{" + name + ":" + doc + "} x", 4, "line 1, column "},
      {"invalid JSON", "{" + name + ":{\"max_history_num\":09}}", 4, "leading zero"},
      {"no object", "[]", 4, "expected a JSON object of account name to document"},
      {"an invalid document", "{" + name + ":{\"max_history_num\":900}}", 4,
       accounts_[0].name + ": invalid document: max_history_num: 900 is not valid"},
      {"a document that is no object", "{" + name + ":[1]}", 4,
       "the document is not a JSON object"},
      {"an unknown account", "{" + name + ":" + doc + ",\"no-such-account-here\":{}}", 3,
       "orvex-pref: no-such-account-here: no such user"},
      {"a field outside the schema", "{" + name + ":{\"max_fragmnet_num\":9}}", 4,
       "orvex-pref: " + accounts_[0].name +
           ": \"max_fragmnet_num\" is not a field of the schema; did you mean max_fragment_num?\n"},
      {"a name with a NUL", "{\"" + accounts_[0].name + "\\u0000evil\":" + doc + "}", 3,
       "orvex-pref: " + accounts_[0].name +
           "\\u0000evil: no account has this name: it holds a NUL byte\n"},
      {"a name with more than an account's", "{\"" + accounts_[0].name + " \":" + doc + "}", 3,
       "orvex-pref: " + accounts_[0].name + " : no such user\n"},
      {"a locked field at another value", "{" + name + ":{\"max_fragment_num\":7}}", 5,
       "orvex-pref: " + accounts_[0].name + ": max_fragment_num is locked by the policy in " +
           policy + " at 100\n"},
  };
  const auto before = Snapshot(root_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(dir_.Child("bad.json"), c.bytes);
    for (const Result& r :
         {RunTool({"load", dir_.Child("bad.json")}), RunTool({"load", "-"}, c.bytes)}) {
      EXPECT_EQ(r.exit, c.exit) << r.err;
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(Snapshot(root_), before);
  }
}

// A dump's size is limited per account, never for the whole input: one far
// larger than any single document loads, read as a stream.
TEST_F(AdminToolTest, LoadReadsADumpOfAnySizeAsAStream) {
  MakeFiles();
  std::string dump = "{";
  for (const Account& a : accounts_) {
    dump += (&a == &accounts_[0] ? "\"" : ",\"") + a.name + "\":{\"max_history_num\":42}" +
            std::string(kMaxJsonFileSize + 1, ' ');
  }
  dump += "}";
  WriteFileBytes(dir_.Child("big.json"), dump);
  for (const Result& r :
       {RunTool({"load", dir_.Child("big.json")}), RunTool({"load", "-"}, dump)}) {
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  for (const Account& a : accounts_) {
    EXPECT_EQ(ReadFileBytes(FileOf(a)), "{\"max_history_num\":42}\n") << a.name;
  }
}

// A forked process that holds the lock of `directory` until it is ended:
// what a user who holds her own lock looks like to every other writer.
class LockHolder {
 public:
  explicit LockHolder(const std::string& directory) : child_(Start(directory)) {}
  void Release() { child_.Kill(); }

 private:
  static pid_t Start(const std::string& directory) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
      const char held = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      if (write(ready[1], &held, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char held = 'n';
    if (pid < 0 || read(ready[0], &held, 1) != 1 || held != 'y') {
      ADD_FAILURE() << "no lock holder for " << directory;
    }
    close(ready[0]);
    return pid;
  }

  testing::ChildGuard child_;
};

// Users who hold their own locks hold up nobody else: every other account
// is written at once, the busy ones are waited for together at the end for
// one --lock-timeout, named when they stayed busy (exit 1), and left as they
// were. The same holds for load, which a second run completes.
TEST_F(AdminToolTest, UsersHoldingTheirLocksStallNoRun) {
  MakeFiles();
  const Account& busy = accounts_[accounts_.size() / 2];  // others before and after her
  const std::string busy_file = ReadFileBytes(FileOf(busy));
  std::string others;
  std::string written;
  for (const Account& a : accounts_) {
    if (&a == &busy) continue;
    others += a.name + "\tmax_fragment_num=9\n";
    written += (written.empty() ? "" : ", ") + a.name;
  }
  const std::string still_busy =
      "orvex-pref: 1 account stayed busy past --lock-timeout and kept what they had: " + busy.name +
      "; run the command again for them\n";
  {
    LockHolder holder(root_ + "/" + busy.name);
    const Result set = RunTool({"--lock-timeout=0.3", "--all-users", "set", "max_fragment_num=9"});
    EXPECT_EQ(set.exit, 1);
    EXPECT_EQ(set.out, others);
    EXPECT_NE(set.err.find("orvex-pref: " + busy.name + ": timed out waiting"), std::string::npos)
        << set.err;
    EXPECT_NE(set.err.find(still_busy), std::string::npos) << set.err;
    EXPECT_EQ(ReadFileBytes(FileOf(busy)), busy_file);

    const std::string dump = RunTool({"dump"}).out;
    Json::Value documents;
    ASSERT_EQ(ParseJsonText(dump, &documents), JsonFileStatus::kLoaded);
    for (const Account& a : accounts_) documents[a.name]["max_history_num"] = 77;
    const Result load = RunTool({"--lock-timeout=0.3", "load", "-"}, JsonToString(documents));
    EXPECT_EQ(load.exit, 1);
    EXPECT_EQ(load.out,
              accounts_.size() == 1
                  ? "loaded 0 of 1 accounts from standard input: none; not loaded: " + busy.name +
                        "; run the load again to complete it\n"
                  : "loaded " + std::to_string(accounts_.size() - 1) + " of " +
                        std::to_string(accounts_.size()) +
                        " accounts from standard input: " + written + "; not loaded: " + busy.name +
                        "; run the load again to complete it\n");
    EXPECT_EQ(ReadFileBytes(FileOf(busy)), busy_file);
    // The same in JSON: the summary names which were written, in order.
    const Result json =
        RunTool({"--json", "--lock-timeout=0.3", "load", "-"}, JsonToString(documents));
    EXPECT_EQ(json.exit, 1);
    Json::Value summary;
    ASSERT_EQ(ParseJsonText(json.out, &summary), JsonFileStatus::kLoaded) << json.out;
    Json::Value loaded_accounts(Json::arrayValue), not_loaded(Json::arrayValue);
    for (const Account& a : accounts_) (&a == &busy ? not_loaded : loaded_accounts).append(a.name);
    EXPECT_EQ(summary["loaded"].asUInt64(), accounts_.size() - 1);
    EXPECT_EQ(summary["not_loaded"], not_loaded);
    EXPECT_EQ(summary["loaded_accounts"], loaded_accounts);
    holder.Release();
    const Result again = RunTool({"load", "-"}, JsonToString(documents));
    EXPECT_EQ(again.exit, 0) << again.err;
    for (const Account& a : accounts_) {
      Json::Value stored;
      ASSERT_EQ(ReadJsonFile(FileOf(a), &stored), JsonFileStatus::kLoaded);
      EXPECT_EQ(stored["max_history_num"], 77) << a.name;
    }
  }
  // A lock that is let go while the run waits for it: the account is
  // written at the end, and the run succeeds.
  LockHolder holder(root_ + "/" + busy.name);
  testing::TestThread release([&] {
    // The run's first try has passed once the other accounts are written.
    const Account& first = accounts_.size() > 1 ? accounts_[0] : busy;
    for (int i = 0;
         i < 60000 && &first != &busy &&
         ReadFileBytes(FileOf(first)).find("\"max_fragment_num\":3") == std::string::npos;
         ++i) {
      usleep(1000);
    }
    holder.Release();
  });
  const Result set = RunTool({"--all-users", "set", "max_fragment_num=3"});
  release.Join();
  EXPECT_EQ(set.exit, 0) << set.err;
  EXPECT_EQ(std::count(set.out.begin(), set.out.end(), '\n'), static_cast<long>(accounts_.size()));
  EXPECT_NE(ReadFileBytes(FileOf(busy)).find("\"max_fragment_num\":3"), std::string::npos);
}

// Every entry of a load is checked before anything is written, and each is
// stored under the policy it was checked by: a lock that the admin sets
// once the first accounts are written refuses nothing the checks accepted.
// The readers answer from the lock all the same.
TEST_F(AdminToolTest, ALoadStoresUnderThePolicyItCheckedByWhenThePolicyChangesMeanwhile) {
  if (!testing::IsRoot()) GTEST_SKIP() << "directories of many accounts need root to hand over";
  constexpr int kAccounts = 500;  // the last written long after the first, one at a time
  ASSERT_NO_FATAL_FAILURE(MakeManyAccounts(root_, dir_.Child("passwd"), kAccounts));
  const std::string policy = dir_.Child("policy.json");
  const testing::ScopedEnv policy_in_force("ORVEX_PREFERENCE_POLICY", policy);  // none yet
  Json::Value documents;
  for (int i = 0; i < kAccounts; ++i) documents["user" + std::to_string(i)]["max_history_num"] = 77;
  std::atomic<bool> done{false};
  testing::TestThread change([&] {
    // The checks are over once the first account is written.
    while (!done && ReadFileBytes(root_ + "/user0/Orvex").find("77") == std::string::npos) {
      usleep(200);
    }
    WriteFileBytes(policy, R"({"defaults":{"max_history_num":5},"locked":["max_history_num"]})");
    chmod(policy.c_str(), 0644);
  });
  const Result load = RunTool({"--quiet", "--jobs=1", "load", "-"}, JsonToString(documents));
  done = true;
  change.Join();
  EXPECT_EQ(load.exit, 0) << load.err.substr(0, 400);
  EXPECT_TRUE(load.out == "loaded " + Count(kAccounts) + " from standard input\n")
      << load.out.substr(0, 200);
  Json::Value all;
  ASSERT_EQ(ParseJsonText(RunTool({"--quiet", "dump"}).out, &all), JsonFileStatus::kLoaded);
  for (int i = 0; i < kAccounts; ++i) {
    const std::string name = "user" + std::to_string(i);
    Json::Value stored;
    ASSERT_EQ(ReadJsonFile(root_ + "/" + name + "/Orvex", &stored), JsonFileStatus::kLoaded);
    ASSERT_EQ(stored["max_history_num"], 77) << name;
    ASSERT_EQ(all[name]["max_history_num"], 5) << name;  // as the lock reads
  }
}

// dump -o FILE makes the file mode 0600 whatever the umask, and replaces
// one that was there once the dump is whole.
TEST_F(AdminToolTest, DumpToAFileIsForItsOwnerAlone) {
  MakeFiles();
  const std::string backup = dir_.Child("backup.json");
  WriteFileBytes(backup, "old");
  ASSERT_EQ(chmod(backup.c_str(), 0644), 0);
  const mode_t umask_before = umask(0);
  const Result r = RunTool({"dump", "-o", backup});
  umask(umask_before);
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(testing::StatOf(backup).st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFileBytes(backup), RunTool({"dump"}).out);
  // Nothing is left beside it.
  EXPECT_EQ(testing::ListDir(dir_.path()).size(), 3u) << "passwd, preference, backup.json";
  const std::string nowhere = dir_.Child("missing/backup.json");
  const Result refused = RunTool({"dump", "-o", nowhere});
  EXPECT_EQ(refused.exit, 1);
  EXPECT_EQ(refused.err, "orvex-pref: " + nowhere + ": No such file or directory\n");
}

// dump -o of a name that holds no regular file: a FIFO and a device are
// written into and stay what they were (the null device is bound into the
// test's directory where mounts are private, so that nothing can replace the
// machine's own); a link leads to the file that is replaced, and stays a
// link; a directory is refused before anything is written. Nothing is left
// beside any of them.
TEST_F(AdminToolTest, DumpIntoWhatIsNoFileLeavesItWhatItWas) {
  MakeFiles();
  const std::string expected = RunTool({"dump"}).out;
  std::vector<std::string> names = {"passwd", "preference"};

  const std::string fifo = dir_.Child("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  names.push_back("fifo");
  // Both ends held here: the tool's open waits for no reader, and the dump
  // of a few accounts fits the pipe's buffer.
  const int held = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const Result into_fifo = RunTool({"dump", "-o", fifo});
  EXPECT_EQ(into_fifo.exit, 0) << into_fifo.err;
  std::string read_back;
  char buffer[4096];
  for (ssize_t n; (n = read(held, buffer, sizeof(buffer))) > 0;) read_back.append(buffer, n);
  close(held);
  EXPECT_EQ(read_back, expected);
  EXPECT_TRUE(S_ISFIFO(testing::StatOf(fifo).st_mode));

  const std::string file = dir_.Child("file.json");
  const std::string link = dir_.Child("link.json");
  WriteFileBytes(file, "old");
  ASSERT_EQ(symlink("file.json", link.c_str()), 0);
  names.insert(names.end(), {"file.json", "link.json"});
  const Result through_link = RunTool({"dump", "-o", link});
  EXPECT_EQ(through_link.exit, 0) << through_link.err;
  EXPECT_TRUE(S_ISLNK(testing::StatOf(link).st_mode));
  EXPECT_EQ(ReadFileBytes(file), expected);
  EXPECT_EQ(testing::StatOf(file).st_mode & 07777, 0600u);

  const std::string directory = dir_.Child("directory");
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  names.push_back("directory");
  const Result refused = RunTool({"dump", "-o", directory});
  EXPECT_EQ(refused.exit, 1);
  EXPECT_EQ(refused.err, "orvex-pref: " + directory + ": " + testing::ErrnoText(EISDIR) + "\n");
  EXPECT_EQ(testing::ListDir(directory), std::vector<std::string>{});

  if (testing::HasPrivateMounts()) {
    const std::string null = dir_.Child("null");
    WriteFileBytes(null, "");
    names.push_back("null");
    // A device is bound only by real root: a user namespace is refused.
    if (mount("/dev/null", null.c_str(), nullptr, MS_BIND, nullptr) == 0) {
      const Result into_device = RunTool({"dump", "-o", null});
      EXPECT_EQ(into_device.exit, 0) << into_device.err;
      EXPECT_TRUE(S_ISCHR(testing::StatOf(null).st_mode));
      EXPECT_EQ(testing::DetachMount(null), 0);
    } else {
      EXPECT_EQ(errno, EPERM) << strerror(errno);
    }
  }
  std::vector<std::string> found = testing::ListDir(dir_.path());
  std::sort(found.begin(), found.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(found, names);
}

// An ordinary account may dump and load its own preferences only, and its
// "all" is itself. Root starts a copy of the tool as uid 65534; an ordinary
// account runs the tool as itself.
TEST_F(AdminToolTest, AnOrdinaryAccountActsOnlyForItself) {
  MakeFiles();
  std::vector<std::string> tool = {ORVEX_PREF_TOOL};
  std::optional<testing::ReachableToolCopy> copy;
  std::string other = accounts_[0].name;
  uid_t other_uid = accounts_[0].uid;
  if (testing::IsRoot()) {
    copy.emplace(ORVEX_PREF_TOOL, ORVEX_PREF_LIBRARIES);
    if (!copy->closed().empty()) GTEST_SKIP() << "uid 65534 cannot run a copy: " << copy->closed();
    tool = copy->Command({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    // The platform's accounts are every account's to look up.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
    ASSERT_EQ(chmod(dir_.Child("passwd").c_str(), 0644), 0);
  } else if (geteuid() == 0) {
    GTEST_SKIP() << "uid 0 of a user namespace acts for anyone";
  } else {
    other = "root";
    other_uid = 0;
  }
  const auto before = Snapshot(root_);
  const Result dump = RunTool({"dump", "--uid=" + std::to_string(other_uid)}, "", tool);
  EXPECT_EQ(dump.exit, 5) << dump.err;
  EXPECT_EQ(dump.out, "");
  const Result load = RunTool({"load", "-"}, "{\"" + other + "\":{}}", tool);
  EXPECT_EQ(load.exit, 5) << load.err;
  EXPECT_NE(load.err.find("orvex-pref: " + other + ": only root may load"), std::string::npos)
      << load.err;
  const Result all = RunTool({"--all-users", "show"}, "", tool);
  for (const Account& a : accounts_) {
    if (a.uid != getuid() || testing::IsRoot()) {
      EXPECT_EQ(all.out.find(a.name + "\t"), std::string::npos) << all.out;
    }
  }
  EXPECT_EQ(Snapshot(root_), before);
  if (!testing::IsRoot()) {
    // Its own, it may.
    const Result own = RunTool({"dump"});
    EXPECT_EQ(own.exit, 0) << own.err;
    EXPECT_EQ(RunTool({"load", "-"}, own.out).exit, 0);
    EXPECT_EQ(all.out, accounts_[0].name +
                           "\tenable_history=false\tmax_history_num=5"
                           "\thide_orvex_index_prompt=false"
                           "\thide_searchnow_index_prompt=false\tmax_fragment_num=100\n");
  }
}

// The tool with stderr on a pseudo-terminal and stdout on a pipe.
struct TerminalResult {
  int exit = -1;
  std::string out, terminal;
};

TerminalResult RunOnTerminal(const std::vector<std::string>& args) {
  TerminalResult result;
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty: " << testing::ErrnoText(errno);
    return result;
  }
  int out[2];
  if (pipe(out) != 0) {
    ADD_FAILURE() << "pipe";
    return result;
  }
  testing::ChildGuard child(fork());
  if (child.pid() == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    std::vector<char*> argv = {const_cast<char*>(ORVEX_PREF_TOOL)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(slave);
  close(out[1]);
  // Both are read until the child has closed them: the terminal's end then
  // reads EIO.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {master, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.terminal};
  int open_ends = 2;
  while (open_ends > 0 && poll(fds, 2, static_cast<int>(testing::kChildLimit.count())) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_ends;
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  const int status = child.Wait("orvex-pref on a terminal");
  result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

TEST_F(AdminToolTest, ProgressOnATerminalOnlyAndClearedAtTheEnd) {
  MakeFiles();
  const Result plain = RunTool({"dump"});  // stderr a pipe: no progress
  ASSERT_EQ(plain.exit, 0);
  EXPECT_EQ(plain.err, "");
  // Every entry of the root counts, the directory of the caller's own
  // account (made by the platform) included.
  const std::string total = "/" + std::to_string(testing::ListDir(root_).size()) + " accounts";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"dump"},
        {"--json", "--all-users", "set", "max_fragment_num=4"},
        {"--all-users", "check"}}) {
    SCOPED_TRACE(args.back());
    const TerminalResult r = RunOnTerminal(args);
    EXPECT_EQ(r.exit, 0);
    EXPECT_NE(r.terminal.find(total), std::string::npos) << r.terminal;
    // Nothing of it stays: the last thing written takes the line away.
    const std::string clear = "\r\x1b[K";
    ASSERT_GE(r.terminal.size(), clear.size());
    EXPECT_EQ(r.terminal.substr(r.terminal.size() - clear.size()), clear);
    EXPECT_EQ(r.out.find('\r'), std::string::npos);  // stdout untouched
    // A run of a few accounts is over before there is a rate to estimate
    // from: no "2 min left" for a job of a second.
    EXPECT_EQ(r.terminal.find(" left"), std::string::npos) << r.terminal;
  }
  EXPECT_EQ(RunOnTerminal({"dump"}).out, RunTool({"dump"}).out);
  const TerminalResult quiet = RunOnTerminal({"--quiet", "--all-users", "show"});
  EXPECT_EQ(quiet.exit, 0);
  EXPECT_EQ(quiet.terminal, "");
}

}  // namespace
}  // namespace orvex
