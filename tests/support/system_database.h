// A system user database of the test's own: a tmpfs over /etc in the test
// program's private mount namespace, where NSS reads accounts from
// /etc/passwd alone ("files"), and the SDK stand-in takes them from the
// system database too. The machine's own files are never touched; the
// mount goes with the object.

#ifndef ORVEX_TESTS_SUPPORT_SYSTEM_DATABASE_H_
#define ORVEX_TESTS_SUPPORT_SYSTEM_DATABASE_H_

#include <string>

namespace orvex {
namespace testing {

class SystemDatabase {
 public:
  SystemDatabase();  // see mounted()
  ~SystemDatabase();
  SystemDatabase(const SystemDatabase&) = delete;
  SystemDatabase& operator=(const SystemDatabase&) = delete;

  // False where the kernel grants no mount: a test then skips, saying
  // WhyNoPrivateMounts().
  bool mounted() const { return mounted_; }

  // Replaces /etc/passwd whole, by a rename, as an editor of it does.
  void Write(const std::string& passwd) const;

 private:
  bool mounted_ = false;
};

}  // namespace testing
}  // namespace orvex

#endif  // ORVEX_TESTS_SUPPORT_SYSTEM_DATABASE_H_
