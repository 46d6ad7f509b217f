// What a failing call must throw and log, checked in one place: the code and
// reason of the orvex::Error, and the one line it wrote to the log, as the
// real syslog transport delivered it (see SyslogCapture).
//
//   EXPECT_TRUE(ThrowsError([&] { prefs.Get<int>("nokey"); },
//                           {Error::kPreferenceNoSuchField, "nokey", LogExpectation::Line(site)}));
//
// ThrowsError gives an AssertionResult, so that a failure names the caller's
// line and says what the call did instead: returned, threw another code or
// reason, threw something that is no Error, or logged otherwise.

#ifndef ORVEX_TESTS_SUPPORT_EXPECT_ERROR_H_
#define ORVEX_TESTS_SUPPORT_EXPECT_ERROR_H_

#include <gtest/gtest.h>
#include <json/value.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvex/error.h"
#include "support/test_env.h"

namespace orvex {
namespace testing {

// What the log must hold after a call. Where the tests capture no log
// (SyslogCapture::Available() is false) only Any() can be checked, and every
// expectation passes as Any() would.
class LogExpectation {
 public:
  static LogExpectation Any();                               // not looked at
  static LogExpectation Nothing();                           // no line at all
  static LogExpectation Line(std::string message);           // one line, this message whole
  static LogExpectation LineHolding(std::string part);       // one line, holding this
  static LogExpectation LineEndingWith(std::string reason);  // one line, ending so
  // One line of a failure check in `function` whose reason is `reason` and
  // which prints no errno: "... (<function>) Failed [...], reason: <reason>",
  // wherever the check is.
  static LogExpectation CheckIn(std::string function, std::string reason);

  // Whether `lines` are what is expected: one line also at LOG_ERR.
  ::testing::AssertionResult Check(const std::vector<LogLine>& lines) const;

 private:
  enum class Kind { kAny, kNothing, kWhole, kPart, kEnd, kCheck };
  LogExpectation(Kind kind, std::string text, std::string end = "")
      : kind_(kind), text_(std::move(text)), end_(std::move(end)) {}
  Kind kind_;
  std::string text_;
  std::string end_;  // kCheck: how the line ends
};

struct ExpectedError {
  Error::ErrorCode code;
  std::optional<std::string> reason = std::nullopt;  // exact; nullopt: not looked at
  LogExpectation log = LogExpectation::Any();
};

// Whether `error`, and the `lines` logged while it was thrown, are `expected`.
::testing::AssertionResult MatchesError(const Error& error, const std::vector<LogLine>& lines,
                                        const ExpectedError& expected);

// Runs `call`, which must throw `expected`, and checks the log lines written
// meanwhile, by this process or any other. errno is as the call left it.
template <typename Call>
::testing::AssertionResult ThrowsError(Call&& call, const ExpectedError& expected) {
  SyslogCapture log;
  try {
    std::forward<Call>(call)();
  } catch (const Error& error) {
    const int left = errno;  // for the caller to check
    ::testing::AssertionResult result = MatchesError(error, log.Lines(), expected);
    errno = left;
    return result;
  } catch (const std::exception& other) {
    return ::testing::AssertionFailure()
           << "threw \"" << other.what() << "\", no orvex::Error " << expected.code;
  }
  return ::testing::AssertionFailure() << "returned instead of throwing Error " << expected.code;
}

// What a call gave, as text to compare between readers and to print: its
// value (`call` returns a std::string), "Error <code>: <reason>", or
// "Json::LogicError: <what>".
template <typename Call>
std::string Outcome(Call&& call) {
  try {
    return std::forward<Call>(call)();
  } catch (const Error& error) {
    return "Error " + std::to_string(error.code()) + ": " + error.reason();
  } catch (const Json::LogicError& error) {
    return std::string("Json::LogicError: ") + error.what();
  }
}

}  // namespace testing
}  // namespace orvex

#endif  // ORVEX_TESTS_SUPPORT_EXPECT_ERROR_H_
