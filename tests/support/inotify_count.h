// What a piece of code costs of the kernel's inotify, for tests of promises
// that something costs nothing: the instances and watches this process
// holds, as the kernel shows them, and the events that happen on chosen
// paths, heard through an instance of the test's own (so that a test of
// "the readers found nothing queued" can show that there was something to
// find).
//
//   const InotifyUse before = InotifyOfThisProcess();
//   ... the code ...
//   EXPECT_LE((InotifyOfThisProcess() - before).watches, 2 * users + 1);

#ifndef ORVEX_TESTS_SUPPORT_INOTIFY_COUNT_H_
#define ORVEX_TESTS_SUPPORT_INOTIFY_COUNT_H_

#include <sys/inotify.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvex {
namespace testing {

// The inotify instances of this process and the watches on them, from
// /proc/self/fd and /proc/self/fdinfo.
struct InotifyUse {
  int instances = 0;
  int watches = 0;
};
InotifyUse InotifyOfThisProcess();
InotifyUse operator-(const InotifyUse& after, const InotifyUse& before);

// Counts the events of `mask` on each of `paths` from construction on, on
// an instance of its own (which InotifyOfThisProcess counts too while the
// object lives). ok() is false, with the reason in why_not(), when the
// kernel refused the instance or a watch.
class InotifyEvents {
 public:
  explicit InotifyEvents(const std::vector<std::string>& paths, std::uint32_t mask = IN_ALL_EVENTS);
  ~InotifyEvents();
  InotifyEvents(const InotifyEvents&) = delete;
  InotifyEvents& operator=(const InotifyEvents&) = delete;

  bool ok() const { return why_not_.empty(); }
  const std::string& why_not() const { return why_not_; }

  // The events queued so far (taken off the queue and added up). A queue
  // that overflowed counts its lost events as one, and sets overflowed().
  long Count();
  bool overflowed() const { return overflowed_; }

 private:
  int fd_ = -1;
  long count_ = 0;
  bool overflowed_ = false;
  std::string why_not_;
};

}  // namespace testing
}  // namespace orvex

#endif  // ORVEX_TESTS_SUPPORT_INOTIFY_COUNT_H_
