// The account helper against the SDK double: errors 801 and 802 with their
// log lines, the buffer's edges, and the SDK lock across threads.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "common/sdk/user.h"
#include "support/expect_error.h"
#include "support/fake_qelosdk.h"
#include "support/test_env.h"
#include "support/test_thread.h"

namespace orvex {
namespace {

using testing::Sdk;
using testing::SyslogCapture;
using testing::ThrowsError;

std::string DirectoryLine() {
  return "../../..//src/include/common/sdk/user:" +
         std::to_string(testing::SourceLineOf("src/include/common/sdk/user.h",
                                              "ORVEX_FAIL_IF(0 > QELOUserPreferenceDirGet")) +
         " (" + std::to_string(getpid()) + ", " + std::to_string(geteuid()) +
         ") (GetPreferenceDir) Failed [0 > QELOUserPreferenceDirGet(name_.c_str(), szBuf, "
         "sizeof(szBuf))], reason: ";
}

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetSdk();
    Sdk().directory = "/var/lib/qelo/preference/alice";
  }
};

TEST_F(AccountTest, LookupCopiesTheAccount) {
  const sdk::User user(1000);
  EXPECT_EQ(user.name(), "alice");
  EXPECT_TRUE(user.home_enabled());
  EXPECT_EQ(Sdk().home_enabled_calls, 1);
  EXPECT_EQ(Sdk().last_home_kind, 1u);  // the record's word at offset 28
  EXPECT_EQ(Sdk().last_home_uid, 1000u);
  ASSERT_EQ(Sdk().spans.size(), 1u);
  EXPECT_NE(Sdk().spans[0].freed, std::chrono::steady_clock::time_point());
  EXPECT_EQ(user.GetPreferenceDir(), "/var/lib/qelo/preference/alice");
  EXPECT_EQ(user.GetPreferenceDir(), "/var/lib/qelo/preference/alice");  // asks again
}

TEST_F(AccountTest, UnknownIdThrows801WithoutALineAndFreesTheLock) {
  SyslogCapture log;
  errno = ENOENT + 1000;  // whatever the platform left is kept
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_TRUE(ThrowsError([] { sdk::User user(4242); },
                            {Error::kUserNotFound, "", testing::LogExpectation::Nothing()}));
  }
  EXPECT_EQ(errno, ENOENT);  // set by the double, not cleared
  const bool locked = sdk::SDKMutex().TryLock();
  EXPECT_TRUE(locked) << "the lock is let go on every way out";
  if (locked) sdk::SDKMutex().Unlock();
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(AccountTest, DirectoryFailureLogsAndThrows802) {
  if (!SyslogCapture::Available()) GTEST_SKIP() << SyslogCapture::WhyUnavailable();
  struct Case {
    int platform_errno;
    std::string line;
  };
  const Case cases[] = {
      {0, DirectoryLine()},
      {EACCES, DirectoryLine() + " [err: " + testing::ErrnoText(EACCES) + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform_errno);
    Sdk().dir_errno = c.platform_errno;
    const sdk::User user(1000);
    EXPECT_TRUE(
        ThrowsError([&] { user.GetPreferenceDir(); },
                    {Error::kPreferenceDirFailed, "", testing::LogExpectation::Line(c.line)}));
    EXPECT_EQ(errno, 0);
  }
}

TEST_F(AccountTest, DirectoryAtTheBufferEdges) {
  const std::string full(1023, 'd');  // fills the buffer but for the NUL
  Sdk().directory = full;
  EXPECT_EQ(sdk::User(1000).GetPreferenceDir(), full);
  // A platform that leaves no NUL at all is read no further than the buffer.
  Sdk().directory = std::string(1024, 'e');
  const std::string got = sdk::User(1000).GetPreferenceDir();
  EXPECT_EQ(got, std::string(1024, 'e'));
  EXPECT_EQ(got.find('\0'), std::string::npos);
}

// Each lookup's stretch from QELOUserGetByUID to QELOUserFree must not overlap
// any other's: the record is freed before the lock is let go.
TEST_F(AccountTest, LookupsOfThreadsNeverOverlap) {
  Sdk().lookup_delay = std::chrono::microseconds(500);
  std::vector<testing::TestThread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 5; ++i) sdk::User user(1000);
    });
  }
  for (auto& thread : threads) thread.Join();
  auto spans = Sdk().spans;
  ASSERT_EQ(spans.size(), 30u);
  std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.got < b.got; });
  for (size_t i = 1; i < spans.size(); ++i) {
    EXPECT_LE(spans[i - 1].freed, spans[i].got) << "lookup " << i << " overlapped the one before";
  }
}

}  // namespace
}  // namespace orvex
