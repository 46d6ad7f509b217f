// The exception type, the failure check with the lines it really sends to the
// system logger, and the mutex with real threads.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/failure_check.h"
#include "orvex/error.h"
#include "orvex/mutex.h"
#include "support/eventually.h"
#include "support/expect_error.h"
#include "support/test_env.h"

namespace orvex {
namespace {

using testing::ErrnoText;
using testing::Eventually;
using testing::LogExpectation;
using testing::SyslogCapture;
using testing::ThrowsError;

// Exercises the texts an Error carries, the log line and throw of ORVEX_FAIL_IF, and Mutex under
// real threads. Small site functions hold one failure check each, with a constant beside them for
// its line; Prefix rebuilds the start of the expected log line from that, and ThrowsError or
// SyslogCapture compares it with what was logged. Sites and tests share errno and the evaluations
// counter, so a test sets them before its calls. BaseMessage makes a qualified call, which
// bypasses the virtual what() that returns the reason and reads the text stored in
// std::runtime_error.
std::string BaseMessage(const Error& error) { return error.std::runtime_error::what(); }

TEST(ErrorTest, CodeAndReason) {
  struct Case {
    Error error;
    const char* reason;
    // Holds the code in every row, and the bracketed reason only when that is not empty: an Error
    // given "" reads the same as one given no reason.
    const char* base_message;
  };
  const Case cases[] = {
      {Error(Error::kUserNotFound), "", "Orvex error, code=801"},
      {Error(Error::kPreferenceDirFailed), "", "Orvex error, code=802"},
      {Error(Error::kPreferenceNoSuchField, "enable_history"), "enable_history",
       "Orvex error, code=1107, reason=[enable_history]"},
      {Error(Error::kPreferenceInvalidData, ""), "", "Orvex error, code=1106"},
      {Error(Error::kPreferenceSaveFailed, "Save preference error"), "Save preference error",
       "Orvex error, code=1105, reason=[Save preference error]"},
      // Nothing is escaped.
      {Error(Error::kJsonError, "a]b\nc"), "a]b\nc", "Orvex error, code=120, reason=[a]b\nc]"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(c.error.what(), c.reason);
    EXPECT_EQ(c.error.reason(), c.reason);
    EXPECT_EQ(BaseMessage(c.error), c.base_message);
  }
  EXPECT_EQ(Error(Error::kPreferenceInvalidData, "").code(), Error::kPreferenceInvalidData);
}

TEST(ErrorTest, CodesKeepTheirNumbers) {
  // The numbers are written out, so renumbering an enumerator fails here even if all code using
  // the names still compiles.
  EXPECT_EQ(Error::kJsonError, 120);
  EXPECT_EQ(Error::kUserNotFound, 801);
  EXPECT_EQ(Error::kPreferenceDirFailed, 802);
  EXPECT_EQ(Error::kPreferenceSaveFailed, 1105);
  EXPECT_EQ(Error::kPreferenceInvalidData, 1106);
  EXPECT_EQ(Error::kPreferenceNoSuchField, 1107);
  EXPECT_EQ(sizeof(Error::ErrorCode), 4u);
}

TEST(ErrorTest, CaughtThroughItsBasesGivesTheReason) {
  try {
    // Both handlers catch by reference. Caught by value, the Error would be sliced to its base,
    // and what() would no longer give the bare reason.
    throw Error(Error::kPreferenceNoSuchField, "max_history_num");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "max_history_num");
  }
  try {
    throw Error(Error::kPreferenceNoSuchField, "max_history_num");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "max_history_num");
  }
}

// Failure-check sites with known function labels and lines.
int evaluations = 0;

// The offset counts from this line to the ORVEX_FAIL_IF line below. Adding or removing a line
// between the two, even a comment, makes the expected log lines wrong.
constexpr int kWithReasonLine = __LINE__ + 3;
void SiteWithReason(bool fail, const std::string& reason) {
  ++evaluations;
  ORVEX_FAIL_IF(fail, Error::kPreferenceSaveFailed, reason);
}

// The check shares its line with the function's signature, hence an offset of 1; nothing may come
// between this constant and the function.
constexpr int kWithoutReasonLine = __LINE__ + 1;
void SiteWithoutReason(bool fail) { ORVEX_FAIL_IF(fail, Error::kPreferenceDirFailed); }

// The condition counts its own evaluations. Starting from zero the incremented value is never
// below 0, so the check does not fail, and a macro that evaluated its condition twice would show
// in the counter.
void SiteCountingEvaluations() { ORVEX_FAIL_IF(++evaluations < 0, Error::kJsonError); }

// Sites that give their line a file label of their own.
constexpr internal::FileLabel kLabel{"../lab%s%n/el"};

// Counts down to the ORVEX_FAIL_IF line, past the signature; keep the two lines below directly
// under this one.
constexpr int kLabelledWithReasonLine = __LINE__ + 2;
void LabelledSiteWithReason(bool fail, const std::string& reason) {
  ORVEX_FAIL_IF(fail, Error::kPreferenceInvalidData, reason, kLabel);
}

// Same offset rule as for the labelled site above.
constexpr int kLabelledWithoutReasonLine = __LINE__ + 2;
void LabelledSiteWithoutReason(bool fail) {
  ORVEX_FAIL_IF(fail, Error::kPreferenceDirFailed, kLabel);
}

std::string Prefix(int line, const char* function, const char* condition,
                   const std::string& file = "tests/foundation_test.cc") {
  return file + ":" + std::to_string(line) + " (" + std::to_string(getpid()) + ", " +
         std::to_string(geteuid()) + ") (" + function + ") Failed [" + condition + "], reason: ";
}

TEST(FailureCheckTest, FalseConditionDoesNothing) {
  SyslogCapture log;
  // Other tests raise this counter too. From zero, the body of SiteWithReason makes it 1 and the
  // condition in SiteCountingEvaluations makes it 2.
  evaluations = 0;
  // A nonzero marker: a check that fails leaves errno at 0, so EIO still standing afterwards shows
  // that errno was not touched.
  errno = EIO;
  EXPECT_NO_THROW(SiteWithReason(false, "unused"));
  EXPECT_NO_THROW(SiteCountingEvaluations());
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(evaluations, 2);  // each condition evaluated once
  EXPECT_TRUE(log.Lines().empty());
}

// Each case: what errno holds when the check fails, the site, and the line
// glibc must deliver to the system logger.
TEST(FailureCheckTest, WritesOneLineInTheRightFormatThenThrows) {
  if (!SyslogCapture::Available()) GTEST_SKIP() << SyslogCapture::WhyUnavailable();
  struct Case {
    int errno_before;
    bool with_reason;
    std::string reason;
    std::string expected_line;
    int expected_errno_after;
  };
  // A nonzero errno adds " [err: text]" after the reason, and zero adds nothing: "50%" with ENOSPC
  // ends in "50% [err: ...]". The row with a NUL passes its length, 3 + 1 + 5 = 9, because a
  // string built from the bare literal would stop at "nul".
  const Case cases[] = {
      {EIO, true, "Save preference error",
       Prefix(kWithReasonLine, "SiteWithReason", "fail") +
           "Save preference error [err: " + ErrnoText(EIO) + "]",
       0},
      {0, true, "Save preference error",
       Prefix(kWithReasonLine, "SiteWithReason", "fail") + "Save preference error", 0},
      // A reason is an argument of the format, never part of it.
      {0, true, "{\"k\":\"100% %s %d %m %n\"}",
       Prefix(kWithReasonLine, "SiteWithReason", "fail") + "{\"k\":\"100% %s %d %m %n\"}", 0},
      {ENOSPC, true, "50%",
       Prefix(kWithReasonLine, "SiteWithReason", "fail") + "50% [err: " + ErrnoText(ENOSPC) + "]",
       0},
      {EACCES, false, "",
       Prefix(kWithoutReasonLine, "SiteWithoutReason", "fail") + " [err: " + ErrnoText(EACCES) +
           "]",
       0},
      {0, false, "", Prefix(kWithoutReasonLine, "SiteWithoutReason", "fail"), 0},
      // A control character in a reason is escaped, so that no reason can
      // end the line and forge one of its own; the thrown reason is unchanged.
      {0, true, "nokey\nMar  1 00:00:00 host sshd[1]: Accepted password for root",
       Prefix(kWithReasonLine, "SiteWithReason", "fail") +
           "nokey\\nMar  1 00:00:00 host sshd[1]: Accepted password for root",
       0},
      {EIO, true, "a\r\nb\tc",
       Prefix(kWithReasonLine, "SiteWithReason", "fail") + "a\\r\\nb\\tc [err: " + ErrnoText(EIO) +
           "]",
       0},
      {0, true, std::string("nul\0after", 9),
       Prefix(kWithReasonLine, "SiteWithReason", "fail") + "nul\\x00after", 0},
      {0, true, "\x01\x1b[31mred\x1f\x7f",
       Prefix(kWithReasonLine, "SiteWithReason", "fail") + "\\x01\\x1b[31mred\\x1f\\x7f", 0},
      // Everything else stands as it is: a backslash, a space, UTF-8.
      {0, true, "C:\\dir\\n caf\xc3\xa9 ~",
       Prefix(kWithReasonLine, "SiteWithReason", "fail") + "C:\\dir\\n caf\xc3\xa9 ~", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_line);
    // Set as late as the loop allows, since library calls may change errno and the site must see
    // this row's value.
    errno = c.errno_before;
    EXPECT_TRUE(ThrowsError(
        [&] {
          if (c.with_reason) {
            SiteWithReason(true, c.reason);
          } else {
            SiteWithoutReason(true);
          }
        },
        {c.with_reason ? Error::kPreferenceSaveFailed : Error::kPreferenceDirFailed, c.reason,
         LogExpectation::Line(c.expected_line)}));
    // Zero in every row: a failing check clears errno, even when it has just reported it.
    EXPECT_EQ(errno, c.expected_errno_after);
  }
}

TEST(FailureCheckTest, SecondCheckAfterAnErrnoLineUsesThePlainFormat) {
  if (!SyslogCapture::Available()) GTEST_SKIP() << SyslogCapture::WhyUnavailable();
  SyslogCapture log;
  // Set once for both calls. The first check reports EIO and clears it, so the second finds 0 and
  // logs no suffix.
  errno = EIO;
  EXPECT_THROW(SiteWithoutReason(true), Error);
  EXPECT_THROW(SiteWithoutReason(true), Error);
  const auto lines = log.Lines();
  // Fatal, because the lines below index both entries.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, Prefix(kWithoutReasonLine, "SiteWithoutReason", "fail") +
                                  " [err: " + ErrnoText(EIO) + "]");
  EXPECT_EQ(lines[1].message, Prefix(kWithoutReasonLine, "SiteWithoutReason", "fail"));
}

// A label replaces the file in the line and nothing else: the line, the
// function, the condition, the reason and the errno rule are the site's, the
// label is printed as it stands, and the thrown Error never carries it.
TEST(FailureCheckTest, ALabelledSiteNamesItsLabelForItsFile) {
  if (!SyslogCapture::Available()) GTEST_SKIP() << SyslogCapture::WhyUnavailable();
  struct Case {
    int errno_before;
    bool with_reason;
    std::string expected_line;
  };
  // The label holds "%s%n", which would act as conversions if it became part of the format instead
  // of an argument.
  const std::string label = kLabel.text;
  // Crosses the forms with and without a reason with errno zero and nonzero, so each form is seen
  // with and without the suffix.
  const Case cases[] = {
      {0, true,
       Prefix(kLabelledWithReasonLine, "LabelledSiteWithReason", "fail", label) + "{\"a\":1}"},
      {EIO, true,
       Prefix(kLabelledWithReasonLine, "LabelledSiteWithReason", "fail", label) +
           "{\"a\":1} [err: " + ErrnoText(EIO) + "]"},
      {0, false, Prefix(kLabelledWithoutReasonLine, "LabelledSiteWithoutReason", "fail", label)},
      {EACCES, false,
       Prefix(kLabelledWithoutReasonLine, "LabelledSiteWithoutReason", "fail", label) +
           " [err: " + ErrnoText(EACCES) + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_line);
    errno = c.errno_before;
    EXPECT_TRUE(ThrowsError(
        [&] {
          if (c.with_reason) {
            LabelledSiteWithReason(true, "{\"a\":1}");
          } else {
            LabelledSiteWithoutReason(true);
          }
        },
        {c.with_reason ? Error::kPreferenceInvalidData : Error::kPreferenceDirFailed,
         c.with_reason ? "{\"a\":1}" : "", LogExpectation::Line(c.expected_line)}));
    EXPECT_EQ(errno, 0);
  }
  // A false condition does nothing, labelled or not.
  SyslogCapture log;
  // The loop above left errno at 0, which could not show whether a passing check clears it.
  errno = EIO;
  EXPECT_NO_THROW(LabelledSiteWithReason(false, "unused"));
  EXPECT_NO_THROW(LabelledSiteWithoutReason(false));
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(MutexTest, LockAndUnlockOnOneThread) {
  Mutex mutex;
  EXPECT_TRUE(mutex.Lock());
  EXPECT_TRUE(mutex.Unlock());
  // Held in a variable: the thread-safety analysis follows a TryLock's
  // answer through a branch, not through an assertion.
  const bool locked = mutex.TryLock();
  EXPECT_TRUE(locked);
  if (locked) {
    EXPECT_TRUE(mutex.Unlock());
  }
}

TEST(MutexTest, TryLockFailsWhileAnotherThreadHoldsIt) {
  Mutex mutex;
  // Atomic because both threads use the flags without holding the mutex under test.
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    LockMutex lock(mutex);
    held = true;
    // Keeps the lock held until the main thread has tried it. The wait is bounded, so a missing
    // release fails the test instead of hanging the join.
    EXPECT_TRUE(Eventually([&] { return release.load(); }));
  });
  EXPECT_TRUE(Eventually([&] { return held.load(); }));
  EXPECT_FALSE(mutex.TryLock());
  release = true;
  // Setting release only asks the holder to finish; its lock goes when the lambda's scope ends.
  // Without the join, the next TryLock could come too early.
  holder.join();
  const bool locked = mutex.TryLock();
  EXPECT_TRUE(locked);
  if (locked) {
    EXPECT_TRUE(mutex.Unlock());
  }
}

TEST(MutexTest, ScopedLockSerialisesThreads) {
  Mutex mutex;
  // A plain int on purpose: only the mutex keeps increments from being lost, and 8 threads times
  // 10000 rounds must give exactly 80000.
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        // Taken anew in each round, so the threads contend throughout instead of running one after
        // another.
        LockMutex lock(mutex);
        ++counter;
      }
    });
  }
  // Joining first also makes the unlocked read of counter below free of a race.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 80000);
}

TEST(MutexTest, ScopedLockReleasesOnException) {
  Mutex mutex;
  try {
    LockMutex lock(mutex);
    // Unwinding destroys the scoped lock before the handler runs, so the mutex must be free by the
    // time TryLock is called below.
    throw Error(Error::kUserNotFound);
  } catch (const Error&) {
  }
  EXPECT_TRUE(mutex.TryLock());
  EXPECT_TRUE(mutex.Unlock());
}

TEST(MutexTest, SdkMutexIsOneObjectForAllThreads) {
  Mutex* seen[4] = {};
  std::thread threads[4];
  // t is captured by value because the loop goes on changing it; each thread writes only its own
  // slot of seen, so no lock is needed.
  for (int t = 0; t < 4; ++t) threads[t] = std::thread([&seen, t] { seen[t] = &sdk::SDKMutex(); });
  for (auto& thread : threads) thread.join();
  // Compares with the main thread's object as well, after the joins have made every slot readable.
  for (Mutex* mutex : seen) EXPECT_EQ(mutex, &sdk::SDKMutex());
}

}  // namespace
}  // namespace orvex
