// The accounts of <orvex/accounts.h> against the SDK stand-in, a passwd file
// and a preference root of the test's own. Run as root, alice is uid 1000
// and directories are handed to their owners; run by an ordinary account,
// alice is that account, and the rows that need another owner are root's.

#include "orvex/accounts.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/expect_error.h"
#include "support/system_database.h"
#include "support/test_env.h"

namespace orvex {
namespace {

using pref::AccountEntry;
using testing::ThrowsError;
using testing::WriteFileBytes;
using Kind = AccountEntry::Kind;

// The uid the system user database gives the account nobody lends its uid
// to below, if it has one.
constexpr uid_t kLent = 65534;

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string passwd = "alice:x:" + std::to_string(alice_) + ":100::/home/alice:/bin/bash\n" +
                         "lender:x:" + std::to_string(kLent) + ":100::/nonexistent:/bin/sh\n";
    if (testing::IsRoot()) passwd = "root:x:0:0::/root:/bin/bash\n" + passwd;
    WriteFileBytes(dir_.Child("passwd"), passwd);
    setenv("QELO_PASSWD_FILE", dir_.Child("passwd").c_str(), 1);
    setenv("QELO_PREFERENCE_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QELO_PASSWD_FILE");
    unsetenv("QELO_PREFERENCE_ROOT");
  }

  // A directory of the root holding a preference file, mode 0700 (or as the
  // platform made it).
  void MakeAccountDir(const std::string& name, std::optional<uid_t> owner = std::nullopt) {
    const std::string dir = root_ + "/" + name;
    ASSERT_TRUE(mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) << dir;
    WriteFileBytes(dir + "/Orvex", "{}");
    if (owner) {
      ASSERT_EQ(chown(dir.c_str(), *owner, 100), 0) << dir;
    }
  }

  const uid_t alice_ = testing::IsRoot() ? 1000 : getuid();
  testing::TempDir dir_;
  const std::string root_ = dir_.Child("preference");
};

// Each name resolves to the uid whose platform name it is, or to none.
TEST_F(AccountsTest, NamesResolveAsThePlatformNamesUids) {
  struct Case {
    std::string name;
    std::optional<uid_t> uid;  // nullopt: Error 801
  };
  std::vector<Case> cases = {
      {"alice", alice_},        // the platform's alone: found by its directory
      {"no-such-account", {}},  // nobody's
      {"", {}},                 // no name
      {"..", {}},               // no name either, and no way out of the root
      {"alice/../alice", {}},   // one path component only
      {"lender", {}},           // known by uid; its directory is made by
  };                            // root for root, so only root finds it
  if (testing::IsRoot()) {
    cases.back().uid = kLent;
    cases.push_back({"root", 0});  // the system user database and the platform agree
  }
  // A name of the system user database whose uid the platform names
  // otherwise is no account.
  if (const passwd* lent = getpwuid(kLent); lent != nullptr) cases.push_back({lent->pw_name, {}});
  // A walk's lookups, against one enumeration of the database, answer as
  // the lookups one at a time do.
  const pref::AccountNames walk;
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.name + "'");
    errno = EXDEV;
    if (c.uid) {
      EXPECT_EQ(pref::AccountUid(c.name), *c.uid);
      EXPECT_EQ(walk.Uid(c.name), *c.uid);
    } else {
      EXPECT_TRUE(ThrowsError([&] { pref::AccountUid(c.name); }, {Error::kUserNotFound, c.name}));
      EXPECT_TRUE(ThrowsError([&] { walk.Uid(c.name); }, {Error::kUserNotFound, c.name}));
    }
    EXPECT_EQ(errno, EXDEV);  // the lookups' errno is none of the caller's
  }
  EXPECT_EQ(pref::AccountName(alice_), "alice");
  EXPECT_EQ(pref::AccountName(kLent), "lender");
  EXPECT_TRUE(ThrowsError([] { pref::AccountName(4242424); }, {Error::kUserNotFound}));
}

// Names that changed after the walk's enumeration resolve as they are now:
// the enumeration's answer counts only with the platform's word for it.
TEST_F(AccountsTest, AWalkFollowsTheDatabaseAfterItsEnumeration) {
  const testing::SystemDatabase database;
  if (!database.mounted()) GTEST_SKIP() << testing::WhyNoPrivateMounts();
  database.Write("carol:x:3001:100::/home/carol:/bin/sh\ndave:x:3002:100::/home/dave:/bin/sh\n");
  const pref::AccountNames walk;
  EXPECT_EQ(walk.Uid("carol"), 3001u);
  database.Write("carol:x:3003:100::/home/carol:/bin/sh\nerin:x:3004:100::/home/erin:/bin/sh\n");
  struct Case {
    std::string name;
    std::optional<uid_t> uid;
  };
  const Case cases[] = {{"carol", 3003}, {"dave", {}}, {"erin", 3004}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.uid) {
      EXPECT_EQ(walk.Uid(c.name), *c.uid);
      EXPECT_EQ(pref::AccountUid(c.name), *c.uid);
    } else {
      EXPECT_TRUE(ThrowsError([&] { walk.Uid(c.name); }, {Error::kUserNotFound, c.name}));
    }
  }
}

// A walk over a database of many accounts, some of which share a name or a
// uid, answers every name as the lookups one at a time do.
TEST_F(AccountsTest, AWalkOverManyAccountsAnswersAsLookupsOneAtATime) {
  const testing::SystemDatabase database;
  if (!database.mounted()) GTEST_SKIP() << testing::WhyNoPrivateMounts();
  constexpr int kLines = 600;
  // Each of the twin's uids is named by her first: the first entry of her
  // name decides.
  std::string passwd = "twin:x:30001:100::/home/h:/bin/sh\ntwin:x:30002:100::/home/h:/bin/sh\n";
  for (int i = 0; i < kLines; ++i) {
    passwd += "n" + std::to_string(i * 7919 % 500) + ":x:" + std::to_string(20000 + i * 31 % 450) +
              ":100::/home/h:/bin/sh\n";
  }
  database.Write(passwd);
  const pref::AccountNames walk;
  for (int n = -1; n < 510; ++n) {
    const std::string name = n < 0 ? "twin" : "n" + std::to_string(n);
    SCOPED_TRACE(name);
    std::optional<unsigned int> one;
    try {
      one = pref::AccountUid(name);
    } catch (const Error& error) {
      ASSERT_EQ(error.code(), Error::kUserNotFound);
    }
    if (one) {
      EXPECT_EQ(walk.Uid(name), *one);
    } else {
      EXPECT_TRUE(ThrowsError([&] { walk.Uid(name); }, {Error::kUserNotFound, name}));
    }
  }
}

// The root is the parent of the caller's own directory; every entry is
// what the header says it is, and nothing in it is written.
TEST_F(AccountsTest, EachEntryOfTheRootIsWhatItHolds) {
  const pref::PreferenceRoot root;
  EXPECT_EQ(root.path(), root_);
  MakeAccountDir("alice", testing::IsRoot() ? std::optional<uid_t>(alice_) : std::nullopt);
  ASSERT_EQ(mkdir((root_ + "/no-file").c_str(), 0700), 0);
  ASSERT_EQ(symlink((root_ + "/alice").c_str(), (root_ + "/a-link").c_str()), 0);
  WriteFileBytes(root_ + "/a-file", "{}");
  MakeAccountDir("open");
  ASSERT_EQ(chmod((root_ + "/open").c_str(), 0770), 0);
  struct Case {
    std::string name;
    Kind kind;
    std::string why;
  };
  std::vector<Case> cases = {
      {"alice", Kind::kAccount, ""},
      {"no-file", Kind::kAbsent, ""},
      {"gone", Kind::kAbsent, ""},
      {"..", Kind::kAbsent, ""},              // the root's parent
      {"alice/../alice", Kind::kAbsent, ""},  // a way through the root
      {"a-link", Kind::kSkipped, "not a directory (a link is never followed)"},
      {"a-file", Kind::kSkipped, "not a directory (a link is never followed)"},
      {"open", Kind::kRefused, "the directory is writable by group or others, so it is not read"},
  };
  if (testing::IsRoot()) {
    MakeAccountDir("stray", alice_);
    MakeAccountDir("orphan", 4242424);
    cases.push_back({"stray", Kind::kSkipped,
                     "the account of its owner, uid " + std::to_string(alice_) +
                         ", has its preferences elsewhere"});
    cases.push_back({"orphan", Kind::kSkipped, "its owner, uid 4242424, is no account"});
  }
  const std::vector<std::string> before = testing::ListDir(root_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AccountEntry entry = root.Examine(c.name);
    EXPECT_EQ(entry.name, c.name);
    EXPECT_EQ(entry.kind, c.kind);
    EXPECT_EQ(entry.why, c.why);
    EXPECT_FALSE(entry.error);
    if (c.kind == Kind::kAccount) {
      EXPECT_EQ(entry.uid, alice_);
      EXPECT_EQ(entry.path, root_ + "/alice/Orvex");
    }
  }
  EXPECT_EQ(testing::ListDir(root_), before);
  // The names are those the constructor read: the caller's own directory,
  // which the platform made for it.
  const std::string own = testing::IsRoot() ? "root" : "alice";
  EXPECT_EQ(root.names(), std::vector<std::string>{own});
  EXPECT_EQ(pref::PreferenceRoot().names().size(), before.size());
}

// The root comes from the caller's own account: without one there is none.
TEST_F(AccountsTest, ACallerThatIsNoAccountHasNoRoot) {
  WriteFileBytes(dir_.Child("passwd"), "");
  EXPECT_TRUE(ThrowsError([] { pref::PreferenceRoot root; }, {Error::kUserNotFound}));
  EXPECT_FALSE(testing::Exists(root_));
}

}  // namespace
}  // namespace orvex
