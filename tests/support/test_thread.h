// A thread of a test. What its body throws is caught on the thread and
// becomes a failure of the test when the thread is joined: thrown out of a
// std::thread, it would end the whole test program, and every other test in
// it, with std::terminate.

#ifndef ORVEX_TESTS_SUPPORT_TEST_THREAD_H_
#define ORVEX_TESTS_SUPPORT_TEST_THREAD_H_

#include <exception>
#include <functional>
#include <memory>
#include <thread>

namespace orvex {
namespace testing {

// Usage: TestThread writer([&] { ... }); ... writer.Join();
class TestThread {
 public:
  explicit TestThread(std::function<void()> body);
  ~TestThread();  // joins, if Join() has not
  TestThread(TestThread&&) = default;
  TestThread& operator=(TestThread&&) = delete;

  // Waits for the body to return; an exception it threw is reported as a
  // failure of the running test.
  void Join();

 private:
  // On the heap, so that the thread's address of it survives a move.
  std::unique_ptr<std::exception_ptr> thrown_;
  std::thread thread_;
};

}  // namespace testing
}  // namespace orvex

#endif  // ORVEX_TESTS_SUPPORT_TEST_THREAD_H_
