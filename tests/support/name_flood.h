// A child process that makes and removes names in one directory as fast as
// it can, for tests of promises that such names, beside what the code under
// test watches, cost it nothing. The child ends by itself once the flood is
// over, and no later than the test: the destructor kills it.
//
//   NameFlood flood(shared, std::chrono::seconds(1));
//   ASSERT_TRUE(flood.started());
//   while (flood.Running()) { ... read meanwhile ... }
//   EXPECT_EQ(DescribeStatus(flood.Wait()), "exit 0");

#ifndef ORVEX_TESTS_SUPPORT_NAME_FLOOD_H_
#define ORVEX_TESTS_SUPPORT_NAME_FLOOD_H_

#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace orvex {
namespace testing {

class NameFlood {
 public:
  // Forks the child, which creates and unlinks 16 names of `directory` in
  // turn for at least `at_least`, and at least 2,048 times, then exits 0.
  NameFlood(const std::string& directory, std::chrono::seconds at_least);
  NameFlood(const NameFlood&) = delete;
  NameFlood& operator=(const NameFlood&) = delete;

  // False when the fork failed.
  bool started() const { return child_.pid() > 0; }

  // Whether the child is still flooding; it stays for Wait() to reap.
  bool Running() const;

  // The child's waitpid() status once it has ended (ChildGuard::Wait).
  int Wait();

 private:
  std::vector<std::string> names_;  // made before the fork: the child only uses them
  ChildGuard child_;
};

}  // namespace testing
}  // namespace orvex

#endif  // ORVEX_TESTS_SUPPORT_NAME_FLOOD_H_
