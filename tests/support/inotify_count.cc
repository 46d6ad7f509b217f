/*
 * Counts inotify instances and watches by reading this process's /proc entries, and counts events
 * by draining an instance of its own. The first is a snapshot, so a cost is the difference of two;
 * the second adds up over calls, as each read takes events off the kernel's queue.
 */
#include "support/inotify_count.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace orvex {
namespace testing {

InotifyUse InotifyOfThisProcess() {
  InotifyUse use;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return use;
  while (const dirent* entry = readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    // readlink writes no NUL: the zeroed buffer and the byte held back end the string.
    char target[64] = {};
    const std::string fd_path = std::string("/proc/self/fd/") + entry->d_name;
    if (readlink(fd_path.c_str(), target, sizeof(target) - 1) <= 0) continue;
    if (std::string(target) != "anon_inode:inotify") continue;
    ++use.instances;
    std::ifstream info(std::string("/proc/self/fdinfo/") + entry->d_name);
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("inotify wd:", 0) == 0) ++use.watches;
    }
  }
  closedir(fds);
  return use;
}

InotifyUse operator-(const InotifyUse& after, const InotifyUse& before) {
  return {after.instances - before.instances, after.watches - before.watches};
}

InotifyEvents::InotifyEvents(const std::vector<std::string>& paths, std::uint32_t mask) {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) {
    why_not_ = std::string("inotify_init1: ") + std::strerror(errno);
    return;
  }
  for (const std::string& path : paths) {
    if (inotify_add_watch(fd_, path.c_str(), mask) < 0) {
      why_not_ = "inotify_add_watch " + path + ": " + std::strerror(errno);
      return;
    }
  }
}

InotifyEvents::~InotifyEvents() {
  if (fd_ >= 0) close(fd_);
}

long InotifyEvents::Count() {
  if (fd_ < 0) return count_;
  alignas(inotify_event) char buffer[64 << 10];
  for (;;) {
    const ssize_t n = read(fd_, buffer, sizeof(buffer));
    // The descriptor does not block, so an empty queue gives -1 here and ends the loop.
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & IN_Q_OVERFLOW) != 0) overflowed_ = true;
      ++count_;
      // Events vary in length: len counts the name's bytes with their padding, so a 16-byte header
      // with len 16 moves on by 32.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return count_;
}

}  // namespace testing
}  // namespace orvex
