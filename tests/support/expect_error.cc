/*
 * Turns expectations about captured log lines into gtest results, and judges a thrown Error
 * together with its log. The factories reduce each expectation to a kind and one or two texts,
 * which Check later compares with the lines. MatchesError goes from code to reason to log and
 * stops at the first mismatch, so a failure message tells of one difference and quotes what was
 * found.
 */
#include "support/expect_error.h"

#include <utility>

namespace orvex {
namespace testing {

LogExpectation LogExpectation::Any() { return LogExpectation(Kind::kAny, ""); }
LogExpectation LogExpectation::Nothing() { return LogExpectation(Kind::kNothing, ""); }
LogExpectation LogExpectation::Line(std::string message) {
  return LogExpectation(Kind::kWhole, std::move(message));
}
LogExpectation LogExpectation::LineHolding(std::string part) {
  return LogExpectation(Kind::kPart, std::move(part));
}
LogExpectation LogExpectation::LineEndingWith(std::string reason) {
  return LogExpectation(Kind::kEnd, std::move(reason));
}
LogExpectation LogExpectation::CheckIn(std::string function, std::string reason) {
  // CheckIn("Get", "nokey") stores ") (Get) Failed [" to be found anywhere and "], reason: nokey"
  // to end the line. What stands before or between them is left open, so the check's place and
  // condition do not matter.
  return LogExpectation(Kind::kCheck, ") (" + function + ") Failed [", "], reason: " + reason);
}

::testing::AssertionResult LogExpectation::Check(const std::vector<LogLine>& lines) const {
  // This comes before the lines are counted, so that without a capture even Nothing() and the
  // one-line kinds pass.
  if (kind_ == Kind::kAny || !SyslogCapture::Available()) return ::testing::AssertionSuccess();
  const auto listed = [&lines] {
    std::string text;
    for (const LogLine& line : lines) text += "\n  " + line.priority + line.message;
    return text;
  };
  if (kind_ == Kind::kNothing) {
    if (lines.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "logged " << lines.size() << " lines, none expected:" << listed();
  }
  if (lines.size() != 1) {
    return ::testing::AssertionFailure()
           << "logged " << lines.size() << " lines, one expected:" << listed();
  }
  const std::string& message = lines[0].message;
  const auto ends_with = [&message](const std::string& end) {
    // The size test goes first: for a shorter message the unsigned subtraction would wrap and
    // compare() would throw std::out_of_range.
    return message.size() >= end.size() &&
           message.compare(message.size() - end.size(), end.size(), end) == 0;
  };
  bool matches = false;
  std::string expected;
  switch (kind_) {
    case Kind::kWhole:
      matches = message == text_;
      expected = "is \"" + text_ + "\"";
      break;
    case Kind::kPart:
      matches = message.find(text_) != std::string::npos;
      expected = "holds \"" + text_ + "\"";
      break;
    case Kind::kEnd:
      matches = ends_with(text_);
      expected = "ends with \"" + text_ + "\"";
      break;
    // Only kCheck gets here, since kAny and kNothing have returned above.
    default:
      matches = message.find(text_) != std::string::npos && ends_with(end_);
      expected = "holds \"" + text_ + "\" and ends with \"" + end_ + "\"";
      break;
  }
  if (!matches) {
    return ::testing::AssertionFailure()
           << "logged \"" << message << "\", expected a line that " << expected;
  }
  // A syslog priority is the facility times 8 plus the severity: 1 * 8 + 3 gives 11, user-level at
  // LOG_ERR.
  if (lines[0].priority != "<11>") {
    return ::testing::AssertionFailure()
           << "logged at " << lines[0].priority << ", not LOG_ERR: " << message;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult MatchesError(const Error& error, const std::vector<LogLine>& lines,
                                        const ExpectedError& expected) {
  if (error.code() != expected.code) {
    return ::testing::AssertionFailure() << "threw Error " << error.code() << " (\""
                                         << error.reason() << "\"), not " << expected.code;
  }
  // An empty reason is still compared; only nullopt skips this.
  if (expected.reason && error.reason() != *expected.reason) {
    return ::testing::AssertionFailure()
           << "threw Error " << error.code() << " with the reason \"" << error.reason()
           << "\", not \"" << *expected.reason << "\"";
  }
  ::testing::AssertionResult logged = expected.log.Check(lines);
  if (!logged)
    return ::testing::AssertionFailure() << "Error " << error.code() << " " << logged.message();
  return ::testing::AssertionSuccess();
}

}  // namespace testing
}  // namespace orvex
