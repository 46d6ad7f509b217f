// Child processes of a test, with a limit on every wait: a child that has not
// finished when its time is up is killed, and the test fails with what the
// child had printed, instead of waiting until ctest gives up on the whole
// test program. The limits catch hangs; they are no speed goals.

#ifndef ORVEX_TESTS_SUPPORT_CHILD_PROCESS_H_
#define ORVEX_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace orvex {
namespace testing {

// Far above what any child of the tests needs on a loaded machine under a
// sanitizer, and well below ctest's limit for a test (300 s).
constexpr std::chrono::milliseconds kChildLimit{60000};

struct ChildResult {
  pid_t pid = -1;
  int exit = -1;           // the exit code, or 128 + the signal that ended it
  bool timed_out = false;  // killed at the limit
  std::string out, err;    // what it wrote to stdout and stderr
};

// Runs `command` (its first word looked up in PATH) with `input` on stdin and
// collects its output. The child and whatever it starts form a process group
// of their own, which is killed when the limit is reached; the test then has
// a failure naming the command and what it printed.
ChildResult RunChild(const std::vector<std::string>& command, const std::string& input = "",
                     std::chrono::milliseconds limit = kChildLimit);

// Waits for the forked child `pid` to end and returns its waitpid() status.
// At the limit the child is killed (the status then says SIGKILL), and the
// test has a failure naming `what`.
int WaitForChild(pid_t pid, const std::string& what, std::chrono::milliseconds limit = kChildLimit);

// A forked child that ends with the object: on every path out of a test, an
// ASSERT's early return and an exception included, the destructor kills it
// and reaps it, so that a helper meant to live until the test is done (a lock
// holder, a writer) never outlives it. Wait() and Kill() end it sooner and
// give its status; the guard then has nothing left to do. A guard of pid 0
// (the child's own copy after fork) or of a failed fork does nothing.
//
//   ChildGuard holder(fork());
//   ASSERT_GE(holder.pid(), 0);
//   if (holder.pid() == 0) { ...; _exit(0); }
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard() { Kill(); }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

  pid_t pid() const { return pid_; }

  // WaitForChild: the waitpid() status, the child killed at the limit.
  int Wait(const std::string& what, std::chrono::milliseconds limit = kChildLimit);

  // SIGKILL, then the waitpid() status; -1 when there is no child to end.
  int Kill();

 private:
  pid_t pid_;
};

// "exit 3" or "killed by signal 9", for messages.
std::string DescribeStatus(int status);

}  // namespace testing
}  // namespace orvex

#endif  // ORVEX_TESTS_SUPPORT_CHILD_PROCESS_H_
