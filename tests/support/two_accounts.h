// A test fixture of two accounts of the platform SDK stand-in, alice and bob,
// in a passwd file and a preference root of the test's own, and a policy
// path of the test's own that is missing until a test installs a policy
// there: never the machine's accounts, preferences or policy.

#ifndef ORVEX_TESTS_SUPPORT_TWO_ACCOUNTS_H_
#define ORVEX_TESTS_SUPPORT_TWO_ACCOUNTS_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "orvex/preference.h"
#include "support/test_env.h"

namespace orvex {
namespace testing {

class TwoAccountsTest : public ::testing::Test {
 public:
  static constexpr unsigned kAlice = 2001;
  static constexpr unsigned kBob = 2002;
  static constexpr unsigned kNobody = 2999;  // no account

 protected:
  void SetUp() override {
    WriteFileBytes(passwd_,
                   "alice:x:2001:2001::/home/alice:/bin/bash\n"
                   "bob:x:2002:2002::/home/bob:/bin/bash\n");
    setenv("QELO_PASSWD_FILE", passwd_.c_str(), 1);
    setenv("QELO_PREFERENCE_ROOT", dir_.Child("preference").c_str(), 1);
    setenv("ORVEX_PREFERENCE_POLICY", policy_.c_str(), 1);
    alice_file_ = pref::Preference::FilePath(kAlice);
    bob_file_ = pref::Preference::FilePath(kBob);
  }

  TempDir dir_;
  const std::string passwd_ = dir_.Child("passwd");
  // The policy's directory does not exist either until a test makes it.
  const std::string policy_dir_ = dir_.Child("etc/orvex");
  const std::string policy_ = policy_dir_ + "/preference-policy.json";
  std::string alice_file_;
  std::string bob_file_;
};

}  // namespace testing
}  // namespace orvex

#endif  // ORVEX_TESTS_SUPPORT_TWO_ACCOUNTS_H_
