#include "support/lock_holder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "support/test_env.h"

namespace orvex {
namespace testing {
namespace {

// What the child says on its ready pipe: the lock is held, or at which step
// it failed.
constexpr char kHeld = 'h';
constexpr char kNoDirectory = 'd';
constexpr char kNoAccount = 'a';
constexpr char kNoLock = 'l';

std::string Failure(char said) {
  switch (said) {
    case kNoDirectory:
      return "the holder could not open the directory";
    case kNoAccount:
      return "the holder could not become the account";
    case kNoLock:
      return "the holder could not take the lock";
    default:
      return std::string("the holder said '") + said + "'";
  }
}

}  // namespace

LockHolder::LockHolder(const std::string& directory, std::optional<uid_t> account) {
  int ready[2];
  int release[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    why_not_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  if (pipe2(release, O_CLOEXEC) != 0) {
    why_not_ = std::string("pipe: ") + std::strerror(errno);
    close(ready[0]);
    close(ready[1]);
    return;
  }
  // Asked before the fork: the child of a process with threads makes no call
  // that may take a lock another thread held.
  const bool become = account.has_value() && IsRoot();
  const uid_t uid = account.value_or(0);
  const char* path = directory.c_str();
  const pid_t pid = fork();
  if (pid == 0) {
    const auto say = [&](char what) {
      if (write(ready[1], &what, 1) != 1) _exit(2);
    };
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char what = kHeld;
    if (fd < 0) {
      what = kNoDirectory;
    } else if (become && (setgid(uid) != 0 || setuid(uid) != 0)) {
      what = kNoAccount;
    } else if (flock(fd, LOCK_EX) != 0) {
      what = kNoLock;
    }
    say(what);
    if (what != kHeld) _exit(1);
    char byte;
    while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    _exit(0);  // and the lock goes with the process
  }
  child_ = std::make_unique<ChildGuard>(pid);
  close(ready[1]);
  close(release[0]);
  release_ = release[1];
  if (pid < 0) {
    why_not_ = std::string("fork: ") + std::strerror(errno);
    close(ready[0]);
    return;
  }
  pollfd said = {ready[0], POLLIN, 0};
  char what = 0;
  const bool answered =
      poll(&said, 1, static_cast<int>(kChildLimit.count())) == 1 && read(ready[0], &what, 1) == 1;
  close(ready[0]);
  if (!answered) {
    why_not_ = "the holder did not say that it holds the lock: " + DescribeStatus(child_->Kill());
  } else if (what != kHeld) {
    why_not_ = Failure(what) + " (" + DescribeStatus(child_->Wait("the lock holder")) + ")";
  }
}

LockHolder::~LockHolder() {
  if (release_ >= 0) close(release_);
}

int LockHolder::Release() {
  if (child_ == nullptr) return -1;
  if (release_ >= 0) {
    // A byte, not the pipe's end: a child forked meanwhile keeps a copy of
    // the write end for as long as it lives.
    const char byte = 'x';
    if (write(release_, &byte, 1) != 1) return child_->Kill();
  }
  return child_->Wait("the lock holder");
}

}  // namespace testing
}  // namespace orvex
