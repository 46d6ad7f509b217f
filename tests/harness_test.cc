// The test harness itself: a child that hangs is killed at its limit and
// reported, and a throw on a test thread fails the test.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/test_thread.h"

namespace orvex {
namespace testing {
namespace {

using std::chrono::milliseconds;

TEST(ChildProcessTest, CollectsOutputAndExitCodeWhileFeedingInput) {
  // More input than a pipe holds, echoed back: the harness must write and read
  // at once, or both sides wait for each other.
  const std::string input(1 << 20, 'i');
  const ChildResult result = RunChild({"sh", "-c", "cat; echo done >&2; exit 3"}, input);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit, 3);
  EXPECT_EQ(result.out, input);
  EXPECT_EQ(result.err, "done\n");
}

TEST(ChildProcessTest, AChildThatNeverEndsIsKilledAtItsLimitAndReported) {
  ChildResult result;
  EXPECT_NONFATAL_FAILURE(
      result =
          RunChild({"sh", "-c", "echo started; sleep 1000; echo never"}, "", milliseconds(300)),
      "did not finish within 300 ms and was killed; it had written to stdout \"started\n\"");
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.exit, 128 + SIGKILL);
  EXPECT_EQ(result.out, "started\n");
}

TEST(ChildProcessTest, AForkedChildThatHangsIsKilledAtItsLimit) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) pause();
  }
  int status = 0;
  EXPECT_NONFATAL_FAILURE(status = WaitForChild(child, "a pausing child", milliseconds(200)),
                          "a pausing child");
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << DescribeStatus(status);
}

TEST(TestThreadTest, AThrowOnTheThreadFailsTheTestInsteadOfEndingTheProgram) {
  EXPECT_NONFATAL_FAILURE(
      {
        TestThread thread([] { throw std::runtime_error("thrown on a thread"); });
        thread.Join();
      },
      "a test thread threw: thrown on a thread");
  // Joined by the destructor, the throw is reported all the same.
  EXPECT_NONFATAL_FAILURE({ TestThread thread([] { throw 7; }); }, "no std::exception");
}

}  // namespace
}  // namespace testing
}  // namespace orvex
