/*
 * Runs and reaps child processes of a test under a deadline. RunChild forks a command on three
 * pipes, and one poll loop feeds its stdin and drains its output until both output pipes close;
 * WaitUntil then reaps it against the same deadline. WaitForChild and ChildGuard::Wait use
 * WaitUntil for children that the caller forked. A child past its limit gets SIGKILL, is reaped
 * and fails the test.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace orvex {
namespace testing {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one file descriptor, with -1 for none; copying is deleted because two owners would close
// the same number twice.
class Descriptor {
 public:
  Descriptor() = default;
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Both ends of a pipe, closed with the object.
struct Pipe {
  Descriptor read, write;
  bool Open() {
    int ends[2];
    // Close-on-exec drops the child's spare pipe ends at exec; a child still holding the write end
    // of its own stdin would not see end of file.
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    read.Reset(ends[0]);
    write.Reset(ends[1]);
    return true;
  }
};

// Rounds up, so 0 means that the deadline has passed: 0.3 ms left gives 1. The cap keeps the
// result within an int.
int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 1 << 30));
}

// Waits until `pid` has ended (and reaps it) or `deadline` has passed.
// Returns whether it ended. A descriptor for the process makes the wait one
// poll(); kernels without pidfd_open get a short sleep between checks.
bool WaitUntil(pid_t pid, Clock::time_point deadline, int* status) {
  Descriptor process;
  process.Reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    // Checked before the deadline, so a child that has ended by then still counts as ended.
    const pid_t reaped = waitpid(pid, status, WNOHANG);
    if (reaped == pid) return true;
    if (reaped < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid(" << pid << "): " << std::strerror(errno);
      *status = 0;
      return true;
    }
    const int left = MillisecondsUntil(deadline);
    if (left == 0) return false;
    if (process.get() >= 0) {
      pollfd ended = {process.get(), POLLIN, 0};
      poll(&ended, 1, left);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 5)));
    }
  }
}

std::string Quoted(const std::vector<std::string>& command) {
  std::string text;
  for (const std::string& word : command) text += (text.empty() ? "" : " ") + word;
  return "`" + text + "`";
}

}  // namespace

ChildResult RunChild(const std::vector<std::string>& command, const std::string& input,
                     std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  ChildResult result;
  Pipe in, out, err;
  if (command.empty() || !in.Open() || !out.Open() || !err.Open()) {
    ADD_FAILURE() << "cannot start " << Quoted(command) << ": " << std::strerror(errno);
    return result;
  }
  // The child of a test program with threads may only make async-signal-safe
  // calls until it execs: everything it needs is made before the fork.
  std::vector<std::string> words = command;
  // These pointers lead into words, which must stay unchanged until the exec.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  static const char kExecFailed[] = "exec failed\n";

  result.pid = fork();
  if (result.pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return result;
  }
  if (result.pid == 0) {
    setpgid(0, 0);
    dup2(in.read.get(), 0);
    dup2(out.write.get(), 1);
    dup2(err.write.get(), 2);
    // An ignored signal stays ignored across exec, so the command gets the default action back.
    signal(SIGPIPE, SIG_DFL);
    execvp(argv[0], argv.data());
    if (write(2, kExecFailed, sizeof(kExecFailed) - 1) < 0) _exit(127);
    // _exit skips the exit handlers and stdio buffers copied from the test program.
    _exit(127);
  }
  setpgid(result.pid, result.pid);  // whichever of the two comes first
  // While the parent held these write ends, its reads would not reach end of file and the loop
  // below would run to the deadline.
  in.read.Close();
  out.write.Close();
  err.write.Close();

  size_t written = 0;
  if (input.empty()) {
    in.write.Close();
  } else {
    // A blocking write to a full pipe could deadlock with a child that is itself blocked on output
    // nobody drains.
    fcntl(in.write.get(), F_SETFL, O_NONBLOCK);
  }
  while (out.read.get() >= 0 || err.read.get() >= 0) {
    const int left = MillisecondsUntil(deadline);
    if (left == 0) {
      result.timed_out = true;
      break;
    }
    // poll() skips negative descriptors and sets their revents to 0, so closed pipes can keep
    // their places.
    pollfd fds[3] = {
        {in.write.get(), POLLOUT, 0}, {out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
    if (poll(fds, 3, left) < 0) continue;
    if (fds[0].revents != 0) {
      const ssize_t n = write(in.write.get(), input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in.write.Close();
    }
    for (int i : {1, 2}) {
      if (fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        (i == 1 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        (i == 1 ? out.read : err.read).Close();
      }
    }
  }
  int status = 0;
  // Catches a child that closed its outputs but is still running.
  if (!result.timed_out && !WaitUntil(result.pid, deadline, &status)) result.timed_out = true;
  if (result.timed_out) {
    // The negative pid signals the whole group, including processes the command started.
    kill(-result.pid, SIGKILL);
    kill(result.pid, SIGKILL);
    waitpid(result.pid, &status, 0);
    ADD_FAILURE() << Quoted(command) << " did not finish within " << limit.count()
                  << " ms and was killed; it had written to stdout \"" << result.out
                  << "\" and to stderr \"" << result.err << "\"";
  }
  // An exit code of 3 stays 3; death by SIGKILL, signal 9, gives 137.
  result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

int WaitForChild(pid_t pid, const std::string& what, std::chrono::milliseconds limit) {
  int status = 0;
  if (WaitUntil(pid, Clock::now() + limit, &status)) return status;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  ADD_FAILURE() << what << " (pid " << pid << ") did not finish within " << limit.count()
                << " ms and was killed";
  return status;
}

int ChildGuard::Wait(const std::string& what, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const pid_t pid = pid_;
  // Cleared before the wait, so the destructor's Kill() does not signal a pid that is already
  // reaped and may be in use again.
  pid_ = -1;
  return WaitForChild(pid, what, limit);
}

int ChildGuard::Kill() {
  // kill() with 0 would signal the caller's own process group, and with -1 every process it may
  // signal.
  if (pid_ <= 0) return -1;
  const pid_t pid = pid_;
  pid_ = -1;
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace testing
}  // namespace orvex
