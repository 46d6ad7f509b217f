// A copy of the built tool and of the project's libraries it loads, in a
// folder every account can reach, for tests that start the tool as another
// account. The build tree may lie in a private folder (CI clones into one of
// mode 0700), where a child running as another account cannot load the
// library beside the tool and exits with 127.

#ifndef ORVEX_TESTS_SUPPORT_TOOL_COPY_H_
#define ORVEX_TESTS_SUPPORT_TOOL_COPY_H_

#include <string>
#include <vector>

#include "support/test_env.h"

namespace orvex {
namespace testing {

class ReachableToolCopy {
 public:
  // `tool` is the built tool, `libraries` the libraries it loads, separated
  // by ':'.
  ReachableToolCopy(const std::string& tool, const std::string& libraries);

  // Why other accounts cannot reach the copy; "" when they can.
  const std::string& closed() const { return closed_; }

  // `prefix` (such as setpriv and its options), then what starts the copy.
  std::vector<std::string> Command(std::vector<std::string> prefix) const;

 private:
  void Copy(const std::string& path);

  TempDir dir_;
  std::string closed_;
};

}  // namespace testing
}  // namespace orvex

#endif  // ORVEX_TESTS_SUPPORT_TOOL_COPY_H_
