// What the tests share: a private syslog socket to read the library's log
// lines from, temporary directories, and small file helpers.
//
// When the tests run as root, main() moves the process into a mount namespace
// of its own with a fresh /dev whose "log" is a datagram socket of the test's:
// glibc's syslog() then delivers every line there, exactly as it would to the
// system logger. Without root there is no capture, and tests that need one
// skip.

#ifndef ORVEX_TESTS_SUPPORT_TEST_ENV_H_
#define ORVEX_TESTS_SUPPORT_TEST_ENV_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include <json/value.h>

namespace orvex {
namespace testing {

// Sets up the private namespace and the socket; call first thing in main(),
// while the process has one thread.
void InitTestEnvironment();

bool IsRoot();
// Whether this process has its own mount namespace (root only), so tests may
// mount file systems without touching the machine's.
bool HasPrivateMounts();

// One datagram as the system logger would receive it.
struct LogLine {
  std::string priority;  // "<11>" for LOG_ERR with the default facility
  std::string message;   // the text after the timestamp and the "ident: " tag
};

// Reads what syslog() sent since the capture was made.
class SyslogCapture {
 public:
  SyslogCapture();  // drops lines sent before
  static bool Available();
  std::vector<LogLine> Lines();  // every line received so far, oldest first
 private:
  std::vector<LogLine> lines_;
};

// A directory made for one test and removed with everything in it afterwards.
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

std::string ReadFileBytes(const std::string& path);  // "" when unreadable
void WriteFileBytes(const std::string& path, const std::string& bytes);
struct stat StatOf(const std::string& path);           // lstat; throws when missing
bool Exists(const std::string& path);                   // lstat succeeds
std::vector<std::string> ListDir(const std::string& path);  // names but . and ..
void RemoveTree(const std::string& path);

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
