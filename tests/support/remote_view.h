// Another server, as a test sees it: a FUSE view (tests/fuse/remote_view) of
// a backing directory, mounted in the test's private mount namespace while
// the object lives. What is done in the backing directory is another
// machine's doing: inotify on the view never hears of it, and the view
// shows it at once.
//
//   RemoteView view(backing, mount_point);
//   if (!view.ok()) GTEST_SKIP() << view.why_not();
//
// The view is served by a child process, which the kernel ends should the
// test die first; the mount then goes with the test's mount namespace. The
// destructor takes the mount away lazily and ends the child.

#ifndef ORVEX_TESTS_SUPPORT_REMOTE_VIEW_H_
#define ORVEX_TESTS_SUPPORT_REMOTE_VIEW_H_

#include <memory>
#include <string>

#include "support/child_process.h"

namespace orvex {
namespace testing {

class RemoteView {
 public:
  // Mounts the view of the existing directory `backing` on the existing
  // directory `mount_point`, each operation paused `delay_us` microseconds.
  // ok() is false, with the reason in why_not(), where this build has no
  // view program, the test has no private mounts, or /dev/fuse cannot be
  // opened or mounted by this account.
  RemoteView(std::string backing, std::string mount_point, unsigned delay_us = 0);
  ~RemoteView();
  RemoteView(const RemoteView&) = delete;
  RemoteView& operator=(const RemoteView&) = delete;

  bool ok() const { return why_not_.empty(); }
  const std::string& why_not() const { return why_not_; }

  // The backing directory's path of `path` inside the view.
  std::string Behind(const std::string& path) const;

 private:
  std::string backing_;
  std::string mount_point_;
  bool mounted_ = false;
  std::unique_ptr<ChildGuard> server_;
  std::string why_not_;
};

}  // namespace testing
}  // namespace orvex

#endif  // ORVEX_TESTS_SUPPORT_REMOTE_VIEW_H_
