#include "support/test_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>
#include <json/reader.h>

namespace orvex {
namespace testing {
namespace {

int log_socket = -1;
bool private_mounts = false;

bool MoveToPrivateDev() {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  private_mounts = true;
  char staging[] = "/tmp/orvex-test-dev-XXXXXX";
  if (mkdtemp(staging) == nullptr) return false;
  const std::string dev = staging;
  if (mount("tmpfs", staging, "tmpfs", 0, "mode=0755") != 0) return false;
  // The few devices tests and the programs they start use, bound back in.
  for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"}) {
    const std::string target = dev + "/" + node;
    const int fd = open(target.c_str(), O_CREAT | O_WRONLY, 0666);
    if (fd >= 0) close(fd);
    mount((std::string("/dev/") + node).c_str(), target.c_str(), nullptr, MS_BIND, nullptr);
  }
  mkdir((dev + "/shm").c_str(), 01777);
  mount("tmpfs", (dev + "/shm").c_str(), "tmpfs", 0, "mode=1777");
  symlink("/proc/self/fd", (dev + "/fd").c_str());
  symlink("/proc/self/fd/0", (dev + "/stdin").c_str());
  symlink("/proc/self/fd/1", (dev + "/stdout").c_str());
  symlink("/proc/self/fd/2", (dev + "/stderr").c_str());
  if (mount(staging, "/dev", nullptr, MS_MOVE, nullptr) != 0) return false;
  rmdir(staging);
  return true;
}

LogLine Parse(const std::string& datagram) {
  LogLine line;
  const size_t close = datagram.find('>');
  if (datagram.empty() || datagram[0] != '<' || close == std::string::npos) {
    line.message = datagram;
    return line;
  }
  line.priority = datagram.substr(0, close + 1);
  // "Mmm dd hh:mm:ss " then "ident: " (the ident has no colon).
  std::string rest = datagram.substr(close + 1);
  rest = rest.size() > 16 ? rest.substr(16) : std::string();
  const size_t tag_end = rest.find(": ");
  line.message = tag_end == std::string::npos ? rest : rest.substr(tag_end + 2);
  return line;
}

std::vector<LogLine> Drain() {
  std::vector<LogLine> lines;
  if (log_socket < 0) return lines;
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(log_socket, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0) break;
    lines.push_back(Parse(std::string(buffer, static_cast<size_t>(n))));
  }
  return lines;
}

}  // namespace

void InitTestEnvironment() {
  // The tests write to pipes of children that may have exited: a failed
  // write is a failure to report, not the end of the test program. RunChild
  // gives the programs it starts the default back.
  signal(SIGPIPE, SIG_IGN);
  if (!IsRoot()) {
    std::fprintf(stderr, "not root: log-line, ownership and mount tests will skip\n");
    return;
  }
  if (!MoveToPrivateDev()) {
    std::fprintf(stderr, "no private /dev (%s): log-line tests will skip\n", std::strerror(errno));
    return;
  }
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/dev/log");
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    log_socket = fd;
  }
}

bool IsRoot() { return geteuid() == 0; }
bool HasPrivateMounts() { return private_mounts; }

SyslogCapture::SyslogCapture() { Drain(); }
bool SyslogCapture::Available() { return log_socket >= 0; }
std::vector<LogLine> SyslogCapture::Lines() {
  for (LogLine& line : Drain()) lines_.push_back(std::move(line));
  return lines_;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/orvex-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() { RemoveTree(path_); }

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

struct stat StatOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("no file " + path);
  return st;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        names.push_back(entry->d_name);
      }
    }
    closedir(dir);
  }
  return names;
}

void RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // A mount left by a failed test would keep the tree; take it down first.
    umount2(path.c_str(), MNT_DETACH);
    chmod(path.c_str(), 0700);
    for (const std::string& name : ListDir(path)) RemoveTree(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    ADD_FAILURE() << "bad fixture " << text << ": " << errors;
  }
  return value;
}

int SourceLineOf(const std::string& path, const std::string& needle) {
  const std::string text = ReadFileBytes(std::string(ORVEX_SOURCE_DIR) + "/" + path);
  const size_t at = text.find(needle);
  if (at == std::string::npos) throw std::runtime_error(needle + " not in " + path);
  return static_cast<int>(std::count(text.begin(), text.begin() + at, '\n')) + 1;
}

std::string ErrnoText(int error) { return std::strerror(error); }

}  // namespace testing
}  // namespace orvex
