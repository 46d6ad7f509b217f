// A child process that holds a user's preference lock, as another writer, or
// the user herself in her own directory, may hold it: the exclusive flock of
// the user's directory that every Update, Reset and Replace of that user
// takes. It holds it until the test tells it to let go, and no longer than
// the test: the destructor kills it.
//
//   LockHolder holder(user_dir, uid);
//   ASSERT_TRUE(holder.held()) << holder.why_not();
//   ... Update(uid, ...) waits, and fails with 1109 ...
//   holder.Release();

#ifndef ORVEX_TESTS_SUPPORT_LOCK_HOLDER_H_
#define ORVEX_TESTS_SUPPORT_LOCK_HOLDER_H_

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "support/child_process.h"

namespace orvex {
namespace testing {

class LockHolder {
 public:
  // Forks the child and returns once it holds the lock of `directory` or has
  // failed to. The child opens the directory first (only root may pass the
  // tests' folders above a user's directory), then, when the tests run as
  // root and `account` is given, becomes that account, and takes the lock.
  explicit LockHolder(const std::string& directory, std::optional<uid_t> account = std::nullopt);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool held() const { return why_not_.empty(); }
  const std::string& why_not() const { return why_not_; }  // "" when held

  // Tells the child to let go and waits until it has exited, so that the
  // lock is free when this returns. Returns the child's waitpid() status
  // (exit 0 when it had held the lock); -1 when there is no child.
  int Release();

 private:
  std::unique_ptr<ChildGuard> child_;  // null until the fork
  int release_ = -1;                   // the write end of the pipe the child waits on
  std::string why_not_;
};

}  // namespace testing
}  // namespace orvex

#endif  // ORVEX_TESTS_SUPPORT_LOCK_HOLDER_H_
