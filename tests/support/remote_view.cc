#include "support/remote_view.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "support/test_env.h"

namespace orvex {
namespace testing {

namespace {

constexpr unsigned long kFuseMagic = 0x65735546;

}  // namespace

RemoteView::RemoteView(std::string backing, std::string mount_point, unsigned delay_us)
    : backing_(std::move(backing)), mount_point_(std::move(mount_point)) {
#ifndef ORVEX_REMOTE_VIEW
  why_not_ = "no FUSE view in this build (libfuse3-dev was not installed)";
  return;
#else
  if (!HasPrivateMounts()) {
    why_not_ = WhyNoPrivateMounts();
    return;
  }
  const int device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  struct stat about;
  if (device < 0 || fstat(device, &about) != 0 || !S_ISCHR(about.st_mode)) {
    why_not_ = "no /dev/fuse that this account may open" +
               (device < 0 ? ": " + ErrnoText(errno) : std::string());
    if (device >= 0) close(device);
    return;
  }
  // Other accounts than the mounting one (a child that became the user) use
  // the view too; the kernel checks every access against the modes.
  if (const int error = MountFuse(mount_point_, device, "default_permissions,allow_other");
      error != 0) {
    close(device);
    why_not_ = "the kernel refused this account a FUSE mount: " + ErrnoText(error);
    return;
  }
  mounted_ = true;
  const std::string delay = "--delay-us=" + std::to_string(delay_us);
  const pid_t pid = fork();
  if (pid == 0) {
    // The server dies with the test; the device is its from here on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int served = dup(device);
    const std::string served_path = "/dev/fd/" + std::to_string(served);
    execl(ORVEX_REMOTE_VIEW, ORVEX_REMOTE_VIEW, backing_.c_str(), served_path.c_str(), "-f",
          delay.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Only the server holds the device now: should it end, the view fails
  // (ENOTCONN) rather than waits for an answer.
  close(device);
  if (pid < 0) {
    why_not_ = "no child to serve the FUSE view: " + ErrnoText(errno);
    return;
  }
  server_ = std::make_unique<ChildGuard>(pid);
  struct statfs kind;
  if (statfs(mount_point_.c_str(), &kind) != 0 ||
      static_cast<unsigned long>(kind.f_type) != kFuseMagic) {
    why_not_ = "the FUSE view did not start: " + ErrnoText(errno);
  }
#endif
}

RemoteView::~RemoteView() {
  if (mounted_) DetachMount(mount_point_);
  if (server_ != nullptr) {
    kill(server_->pid(), SIGTERM);
    server_->Wait("the FUSE view's server");
  }
}

std::string RemoteView::Behind(const std::string& path) const {
  if (path.compare(0, mount_point_.size(), mount_point_) != 0) return path;
  return backing_ + path.substr(mount_point_.size());
}

}  // namespace testing
}  // namespace orvex
