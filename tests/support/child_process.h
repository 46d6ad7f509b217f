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

// "exit 3" or "killed by signal 9", for messages.
std::string DescribeStatus(int status);

}  // namespace testing
}  // namespace orvex

#endif  // ORVEX_TESTS_SUPPORT_CHILD_PROCESS_H_
