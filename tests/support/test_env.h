// What the tests share: a private /dev whose "log" is a datagram socket the
// tests read the library's log lines from, mounts of their own, temporary
// directories, and small file helpers.
//
// main() moves each test program into a mount namespace of its own with a
// fresh /dev: glibc's syslog() then delivers every line to the test's socket,
// exactly as it would to the system logger. Root takes the mount namespace
// alone and keeps every right of the machine's root. Any other account first
// enters a user namespace of its own that maps its uid to itself: there it may
// mount, files keep their real owner, and geteuid() is still its own uid. It
// then lowers the capabilities it holds there, so that it meets file
// permissions as the ordinary account it is; the mount helpers below raise
// the one they need for their own call. Where the kernel grants no namespace,
// the tests that need one skip and say why.
//
// No test sees what this machine has installed: before every test the
// environment points the variables through which the library and the SDK
// stand-in find the machine's state (the policy file, the preference root)
// into a folder of its own, and drops a passwd file a caller may have named.
// Child processes inherit them. A test that wants a policy or a root sets its
// own with a ScopedEnv; a test of the system's own path covers it with a
// CoveredDirectory. After every test the environment ends any child process
// the test left running, and fails the test for it.

#ifndef ORVEX_TESTS_SUPPORT_TEST_ENV_H_
#define ORVEX_TESTS_SUPPORT_TEST_ENV_H_

#include <json/value.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvex {
namespace testing {

class LogCollector;
class TempDir;

// The namespaces, the private /dev with its log socket and the thread that
// reads it, for as long as the object lives. Make one first thing in main().
// REQUIRES: the process has one thread (a user namespace is entered by the
// whole process or not at all).
class TestEnvironment {
 public:
  TestEnvironment();
  ~TestEnvironment();
  TestEnvironment(const TestEnvironment&) = delete;
  TestEnvironment& operator=(const TestEnvironment&) = delete;

 private:
  std::unique_ptr<LogCollector> collector_;
  std::unique_ptr<TempDir> own_;  // the policy and preference root tests get
};

// What every test starts with instead of the machine's: a policy path where
// no file is (its folder exists and every account may pass it) and an empty
// preference root of the environment's own.
std::string UnsetPolicyPath();
std::string EmptyPreferenceRoot();

// Whether the tests run as root of the machine (uid 0 of the first user
// namespace). Only root may hand files to other owners, start a child as
// another account or make device nodes; an ordinary account in the tests'
// own user namespace is no root.
bool IsRoot();

// Whether this process has a mount namespace of its own in which it may
// mount, so that tests may mount file systems without touching the machine's.
bool HasPrivateMounts();
std::string WhyNoPrivateMounts();  // the reason, for a skip

// Mounts in the private mount namespace. Each returns 0 or the errno.
// REQUIRES: HasPrivateMounts().
int MountTmpfs(const std::string& path, const std::string& options);
int RemountReadOnly(const std::string& path);
int Unmount(const std::string& path);
// A FUSE file system served through `device` (an open /dev/fuse), with
// mount `options` besides those of the device and its owner; and a lazy
// unmount, which takes the mount away at once even while it is busy.
int MountFuse(const std::string& path, int device, const std::string& options);
int DetachMount(const std::string& path);

// One datagram as the system logger would receive it.
struct LogLine {
  std::string priority;  // "<11>" for LOG_ERR with the default facility
  std::string message;   // the text after the timestamp and the "ident: " tag
};

// What syslog() sent, from this process or any other, since the capture was
// made. A thread reads the socket all the time, so that code under test never
// waits for a reader however much it logs (the socket queues only about ten
// datagrams).
class SyslogCapture {
 public:
  SyslogCapture();  // lines sent before are not its
  static bool Available();
  static std::string WhyUnavailable();  // the reason, for a skip
  std::vector<LogLine> Lines();         // every line received so far, oldest first

 private:
  size_t first_ = 0;
};

// A directory made for one test and removed with everything in it afterwards.
// Its name carries the pid and start time of the process that made it, so
// that the leftovers of a killed test program can be told from a live one's.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Child(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Removes the temporary directories of this account's test processes that
// are gone: a killed test runs no destructor. Returns how many it removed.
// The environment calls it at start.
int RemoveLeftoversOfDeadTests();

// Sets the environment variable `name` to `value` (or removes it, for
// nullopt) while the object lives, and gives it back the value it had.
// REQUIRES: no other thread reads the environment meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> before_;
};

// Covers the machine's directory `path` with an empty tmpfs of the test's
// own while the object lives, so that a test of a system path sees nothing
// there whatever this machine has installed. A path that does not exist
// needs no cover. ok() is false (with the reason in why_not(), for a skip)
// when the directory exists and cannot be covered.
class CoveredDirectory {
 public:
  explicit CoveredDirectory(std::string path);
  ~CoveredDirectory();
  CoveredDirectory(const CoveredDirectory&) = delete;
  CoveredDirectory& operator=(const CoveredDirectory&) = delete;

  bool ok() const { return why_not_.empty(); }
  const std::string& why_not() const { return why_not_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string why_not_;
};

std::string ReadFileBytes(const std::string& path);  // "" when unreadable
void WriteFileBytes(const std::string& path, const std::string& bytes);
struct stat StatOf(const std::string& path);                // lstat; throws when missing
bool Exists(const std::string& path);                       // lstat succeeds
std::vector<std::string> ListDir(const std::string& path);  // names but . and ..
void RemoveTree(const std::string& path);                   // takes down mounts on the way

// The line of the first occurrence of `needle` in the source file `path`
// (relative to the repository), for matching the file:line of log lines.
int SourceLineOf(const std::string& path, const std::string& needle);

// The JSON value of a test's fixture text; a fixture that does not parse is
// a failure of the test.
Json::Value ParseJson(const std::string& text);

// The text of errno `error` as %m prints it.
std::string ErrnoText(int error);

}  // namespace testing
}  // namespace orvex

#endif  // ORVEX_TESTS_SUPPORT_TEST_ENV_H_
