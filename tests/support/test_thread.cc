#include "support/test_thread.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

namespace orvex {
namespace testing {

TestThread::TestThread(std::function<void()> body)
    : thrown_(std::make_unique<std::exception_ptr>()) {
  thread_ = std::thread([thrown = thrown_.get(), body = std::move(body)] {
    try {
      body();
    } catch (...) {
      *thrown = std::current_exception();
    }
  });
}

TestThread::~TestThread() { Join(); }

void TestThread::Join() {
  if (!thread_.joinable()) return;
  thread_.join();
  if (!*thrown_) return;
  try {
    std::rethrow_exception(std::exchange(*thrown_, nullptr));
  } catch (const std::exception& e) {
    ADD_FAILURE() << "a test thread threw: " << e.what();
  } catch (...) {
    ADD_FAILURE() << "a test thread threw something that is no std::exception";
  }
}

}  // namespace testing
}  // namespace orvex
