// The test harness itself: a child that hangs is killed at its limit and
// reported, a throw on a test thread fails the test, a child that logs far
// more than the log socket queues neither blocks nor loses a line, and the
// temporary directories of a killed test program do not stay; and the
// shared checks say what went wrong: an expected error, a bounded wait, a
// lock-holding child and the count of inotify use.

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>

#include "orvex/error.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/expect_error.h"
#include "support/inotify_count.h"
#include "support/lock_holder.h"
#include "support/test_env.h"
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

pid_t guarded_child = -1;

void HoldAPausingChildThenFail() {
  ChildGuard child(fork());
  ASSERT_GE(child.pid(), 0);
  if (child.pid() == 0) {
    for (;;) pause();
  }
  guarded_child = child.pid();
  FAIL() << "an assertion fails while the child lives";
}

TEST(ChildGuardTest, AnAssertionThatReturnsEarlyEndsTheChildWithIt) {
  EXPECT_FATAL_FAILURE(HoldAPausingChildThenFail(), "an assertion fails while the child lives");
  ASSERT_GT(guarded_child, 0);
  // Killed and reaped: no longer a child of this process at all.
  EXPECT_EQ(waitpid(guarded_child, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Run as a program of its own with kLeaveBehind naming a file, this test
// leaves two processes behind as a careless test would: a child that pauses
// forever, and an orphan (so no longer its child) that holds every
// descriptor the program had but its standard ones, and writes its pid to
// the file. The program must still end at once, the test failed for its
// child.
constexpr char kLeaveBehind[] = "ORVEX_TEST_LEAVE_BEHIND";

void LeaveProcessesBehind(const char* pid_file) {
  if (fork() == 0) {
    for (;;) pause();
  }
  const pid_t parent = fork();
  if (parent == 0) {
    if (fork() == 0) {
      alarm(static_cast<unsigned>(2 * kChildLimit.count() / 1000));  // were nobody to end it
      const int null = open("/dev/null", O_RDWR);
      for (int fd : {0, 1, 2}) dup2(null, fd);
      const std::string pid = std::to_string(getpid());
      const int out = open(pid_file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || write(out, pid.data(), pid.size()) < 0) _exit(1);
      close(out);
      for (;;) pause();
    }
    _exit(0);
  }
  waitpid(parent, nullptr, 0);
  // Until the orphan has told its pid, nothing says it has its descriptors.
  Eventually([&] { return !ReadFileBytes(pid_file).empty(); });
}

TEST(TestEnvironmentTest, AProgramWhoseTestLeftProcessesBehindEndsAndNamesTheChild) {
  if (const char* pid_file = std::getenv(kLeaveBehind)) {
    LeaveProcessesBehind(pid_file);
    return;
  }
  const TempDir dir;
  const std::string pid_file = dir.Child("orphan");
  const ::testing::TestInfo* self = ::testing::UnitTest::GetInstance()->current_test_info();
  ChildResult program;
  {
    const ScopedEnv leave(kLeaveBehind, pid_file);
    program = RunChild({"/proc/self/exe", std::string("--gtest_filter=") + self->test_suite_name() +
                                              "." + self->name()});
  }
  const std::string orphan = ReadFileBytes(pid_file);
  if (!orphan.empty()) kill(std::stoi(orphan), SIGKILL);
  EXPECT_FALSE(program.timed_out);
  EXPECT_EQ(program.exit, 1) << program.out << program.err;
  EXPECT_NE(program.out.find("running; the environment killed it"), std::string::npos)
      << program.out;
  EXPECT_FALSE(orphan.empty()) << "the orphan never started";
}

// What the variable holds, "(unset)" when nothing.
std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "(unset)";
}

TEST(TestEnvironmentTest, TestsStartFromAPolicyPathAndARootOfTheEnvironmentsOwn) {
  EXPECT_EQ(Variable("ORVEX_PREFERENCE_POLICY"), UnsetPolicyPath());
  EXPECT_EQ(Variable("QELO_PREFERENCE_ROOT"), EmptyPreferenceRoot());
  EXPECT_EQ(Variable("QELO_PASSWD_FILE"), "(unset)");
  EXPECT_FALSE(Exists(UnsetPolicyPath()));
  EXPECT_TRUE(ListDir(EmptyPreferenceRoot()).empty());
  // Children started as other accounts meet a missing file there, not a
  // folder they may not pass.
  const std::string policy_dir = UnsetPolicyPath().substr(0, UnsetPolicyPath().rfind('/'));
  for (const std::string& dir : {policy_dir, policy_dir.substr(0, policy_dir.rfind('/'))}) {
    EXPECT_EQ(StatOf(dir).st_mode & 0755, 0755u) << dir;
  }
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

TEST(SyslogCaptureTest, AChildThatLogsFarMoreThanTheSocketQueuesFinishesAndEveryLineArrives) {
  if (!SyslogCapture::Available()) GTEST_SKIP() << SyslogCapture::WhyUnavailable();
  constexpr int kLines = 200;  // the socket queues about ten
  SyslogCapture log;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < kLines; ++i) syslog(LOG_ERR, "line %d", i);
    _exit(0);
  }
  const int status = WaitForChild(child, "a child logging " + std::to_string(kLines) + " lines");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeStatus(status);
  const std::vector<LogLine> lines = log.Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    EXPECT_EQ(lines[i].priority, "<11>");
    EXPECT_EQ(lines[i].message, "line " + std::to_string(i));
  }
}

// A child that makes a TempDir with a file and a locked folder in it, tells
// its path, and pauses until it is killed.
class ChildWithATempDir {
 public:
  ChildWithATempDir() {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(report[0]);
      TempDir dir;
      WriteFileBytes(dir.Child("file"), "left");
      mkdir(dir.Child("locked").c_str(), 0);
      const std::string line = dir.path() + "\n";
      if (write(report[1], line.data(), line.size()) < 0) _exit(1);
      for (;;) pause();
    }
    close(report[1]);
    pollfd ready = {report[0], POLLIN, 0};
    char buffer[4096];
    ssize_t n = 0;
    if (pid_ > 0 && poll(&ready, 1, static_cast<int>(kChildLimit.count())) == 1) {
      n = read(report[0], buffer, sizeof(buffer));
    }
    close(report[0]);
    if (n > 1) path_.assign(buffer, static_cast<size_t>(n - 1));
  }
  ~ChildWithATempDir() { Kill(); }
  ChildWithATempDir(const ChildWithATempDir&) = delete;
  ChildWithATempDir& operator=(const ChildWithATempDir&) = delete;

  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    WaitForChild(pid_, "a child with a TempDir");
    pid_ = -1;
  }
  const std::string& path() const { return path_; }

 private:
  pid_t pid_ = -1;
  std::string path_;
};

TEST(TempDirTest, LeftoversOfAKilledTestProgramAreRemovedWhileLiveOnesStay) {
  ChildWithATempDir killed, live;
  ASSERT_FALSE(killed.path().empty());
  ASSERT_FALSE(live.path().empty());
  killed.Kill();
  const TempDir mine;

  RemoveLeftoversOfDeadTests();
  // Another test program starting now may have removed it first: what counts
  // is that it is gone.
  EXPECT_FALSE(Exists(killed.path()));
  EXPECT_TRUE(Exists(live.path()));
  EXPECT_TRUE(Exists(mine.path()));

  live.Kill();
  RemoveLeftoversOfDeadTests();
  EXPECT_FALSE(Exists(live.path()));
}

// Programs the tests start may want a terminal; the private /dev has a devpts
// of its own.
TEST(TestEnvironmentTest, APseudoTerminalOpensAndCarriesBytes) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0) << ErrnoText(errno);
  ASSERT_EQ(grantpt(master), 0) << ErrnoText(errno);
  ASSERT_EQ(unlockpt(master), 0) << ErrnoText(errno);
  const char* name = ptsname(master);
  ASSERT_NE(name, nullptr);
  const int terminal = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0) << name << ": " << ErrnoText(errno);
  EXPECT_TRUE(isatty(terminal));
  ASSERT_EQ(write(terminal, "x\n", 2), 2);
  pollfd readable = {master, POLLIN, 0};
  ASSERT_EQ(poll(&readable, 1, static_cast<int>(kChildLimit.count())), 1);
  char buffer[8] = {};
  EXPECT_GT(read(master, buffer, sizeof(buffer)), 0);
  EXPECT_EQ(buffer[0], 'x');
  close(terminal);
  close(master);
}

// Each way a call can miss its expected error, and what the check then says.
TEST(ExpectErrorTest, SaysWhatTheCallDidInstead) {
  const ExpectedError kNoSuchField = {Error::kPreferenceNoSuchField, "key"};
  const struct {
    const char* what;
    std::function<void()> call;
    ExpectedError expected;
    const char* says;  // a part of the failure's message; nullptr: it passes
  } kCases[] = {
      {"the expected error", [] { throw Error(Error::kPreferenceNoSuchField, "key"); },
       kNoSuchField, nullptr},
      {"any reason", [] { throw Error(Error::kJsonError, "x"); }, {Error::kJsonError}, nullptr},
      {"returned", [] {}, kNoSuchField, "returned instead of throwing Error 1107"},
      {"another code", [] { throw Error(Error::kJsonError, "x"); }, kNoSuchField,
       "threw Error 120 (\"x\"), not 1107"},
      {"another reason", [] { throw Error(Error::kPreferenceNoSuchField, "other"); }, kNoSuchField,
       "with the reason \"other\", not \"key\""},
      {"no Error", [] { throw std::runtime_error("plain"); }, kNoSuchField,
       "threw \"plain\", no orvex::Error 1107"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const ::testing::AssertionResult result = ThrowsError(c.call, c.expected);
    EXPECT_EQ(static_cast<bool>(result), c.says == nullptr) << result.message();
    if (c.says != nullptr) {
      EXPECT_NE(std::string(result.message()).find(c.says), std::string::npos);
    }
  }
}

// The log half of the check, through the real transport: the line a call
// wrote must be the one expected, at LOG_ERR, and the only one.
TEST(ExpectErrorTest, ChecksTheOneLineTheCallLogged) {
  if (!SyslogCapture::Available()) GTEST_SKIP() << SyslogCapture::WhyUnavailable();
  const auto logging = [](int lines, int priority) {
    return [lines, priority] {
      for (int i = 0; i < lines; ++i)
        syslog(priority, "f.cc:1 (1, 0) (Get) Failed [c], reason: key");
      throw Error(Error::kPreferenceNoSuchField, "key");
    };
  };
  const struct {
    const char* what;
    std::function<void()> call;
    LogExpectation log;
    const char* says;  // nullptr: it passes
  } kCases[] = {
      {"the whole line", logging(1, LOG_ERR),
       LogExpectation::Line("f.cc:1 (1, 0) (Get) Failed [c], reason: key"), nullptr},
      {"a part", logging(1, LOG_ERR), LogExpectation::LineHolding("(Get)"), nullptr},
      {"its end", logging(1, LOG_ERR), LogExpectation::LineEndingWith("reason: key"), nullptr},
      {"its check", logging(1, LOG_ERR), LogExpectation::CheckIn("Get", "key"), nullptr},
      {"another check", logging(1, LOG_ERR), LogExpectation::CheckIn("Save", "key"),
       "expected a line that holds \") (Save) Failed [\""},
      {"no line expected", logging(1, LOG_ERR), LogExpectation::Nothing(),
       "logged 1 lines, none expected"},
      {"no line written", logging(0, LOG_ERR), LogExpectation::LineHolding("(Get)"),
       "logged 0 lines, one expected"},
      {"two lines", logging(2, LOG_ERR), LogExpectation::LineHolding("(Get)"),
       "logged 2 lines, one expected"},
      {"another priority", logging(1, LOG_WARNING), LogExpectation::LineHolding("(Get)"),
       "not LOG_ERR"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const ::testing::AssertionResult result =
        ThrowsError(c.call, {Error::kPreferenceNoSuchField, "key", c.log});
    EXPECT_EQ(static_cast<bool>(result), c.says == nullptr) << result.message();
    if (c.says != nullptr) {
      EXPECT_NE(std::string(result.message()).find(c.says), std::string::npos);
    }
  }
}

TEST(EventuallyTest, AsksUntilTheConditionHoldsOrTheLimitHasPassed) {
  int asked = 0;
  EXPECT_TRUE(Eventually([&] { return ++asked == 3; }));
  EXPECT_EQ(asked, 3);
  asked = 0;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(Eventually([&] { return ++asked < 0; }, milliseconds(50)));
  EXPECT_GE(std::chrono::steady_clock::now() - began, milliseconds(50));
  EXPECT_GE(asked, 2) << "asked at once and once more at the limit";
}

// The holder's lock is a real one: another open of the directory cannot take
// it until the holder is told to let go.
TEST(LockHolderTest, HoldsTheDirectorysLockUntilToldToLetGo) {
  const TempDir dir;
  const auto try_lock = [&dir] {
    const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool taken = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return taken;
  };
  LockHolder holder(dir.path());
  ASSERT_TRUE(holder.held()) << holder.why_not();
  EXPECT_FALSE(try_lock());
  EXPECT_EQ(DescribeStatus(holder.Release()), "exit 0");
  EXPECT_TRUE(try_lock());

  const LockHolder nowhere(dir.Child("missing"));
  EXPECT_FALSE(nowhere.held());
  EXPECT_NE(nowhere.why_not().find("could not open the directory"), std::string::npos)
      << nowhere.why_not();
}

TEST(InotifyCountTest, CountsItsOwnInstanceAndWatchAndTheEventsOnIt) {
  const TempDir dir;
  const InotifyUse before = InotifyOfThisProcess();
  InotifyEvents events({dir.path()}, IN_CREATE);
  ASSERT_TRUE(events.ok()) << events.why_not();
  const InotifyUse held = InotifyOfThisProcess() - before;
  EXPECT_EQ(held.instances, 1);
  EXPECT_EQ(held.watches, 1);
  EXPECT_EQ(events.Count(), 0);
  for (const char* name : {"a", "b", "c"}) WriteFileBytes(dir.Child(name), "");
  EXPECT_EQ(events.Count(), 3);
  EXPECT_FALSE(events.overflowed());
}

}  // namespace
}  // namespace testing
}  // namespace orvex
