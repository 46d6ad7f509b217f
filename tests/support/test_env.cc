#include "support/test_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace orvex {
namespace testing {

// Reads the log socket on a thread of its own and keeps every line. A reader
// that only looked when a test asked would leave the socket full after ten
// lines, and the next syslog() of the code under test would wait for ever.
class LogCollector {
 public:
  explicit LogCollector(int socket);
  ~LogCollector();
  LogCollector(const LogCollector&) = delete;
  LogCollector& operator=(const LogCollector&) = delete;

  size_t Count();                            // lines received so far
  std::vector<LogLine> Since(size_t first);  // lines from index `first` on

 private:
  void ReadUntilStopped();
  void DrainLocked();  // REQUIRES: mutex_ held

  const int socket_;
  int stop_[2] = {-1, -1};  // closing the write end stops the reader
  std::mutex mutex_;
  // The reader takes datagrams off the socket and stores them under the
  // mutex in one step: a test that drains the socket itself under the same
  // mutex then sees every line sent before it asked, none in flight.
  std::vector<LogLine> lines_;
  std::thread reader_;
};

namespace {

LogCollector* collector = nullptr;
std::string unset_policy_path;
std::string empty_preference_root;
bool private_mounts = false;
std::string no_private_mounts = "the test environment was not set up";
std::string no_capture = "the test environment was not set up";

std::string Failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The calling thread's capabilities, through the raw system calls: the tests
// need nothing of libcap but these two.
struct Capabilities {
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
};

bool GetCapabilities(Capabilities* capabilities) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &header, capabilities->data) == 0;
}

bool SetCapabilities(const Capabilities& capabilities) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capset, &header, capabilities.data) == 0;
}

// An ordinary account keeps every capability of its user namespace in its
// permitted set but none in its effective one: it opens, reads and removes
// files as the account it is, and raises the mount capability only here.
class ScopedMountCapability {
 public:
  ScopedMountCapability() {
    saved_ = GetCapabilities(&before_);
    if (!saved_) return;
    Capabilities raised = before_;
    const int word = CAP_TO_INDEX(CAP_SYS_ADMIN);
    raised.data[word].effective |= raised.data[word].permitted & CAP_TO_MASK(CAP_SYS_ADMIN);
    SetCapabilities(raised);
  }
  ~ScopedMountCapability() {
    if (saved_) SetCapabilities(before_);
  }
  ScopedMountCapability(const ScopedMountCapability&) = delete;
  ScopedMountCapability& operator=(const ScopedMountCapability&) = delete;

 private:
  Capabilities before_;
  bool saved_ = false;
};

bool LowerEffectiveCapabilities() {
  Capabilities capabilities;
  if (!GetCapabilities(&capabilities)) return false;
  for (__user_cap_data_struct& word : capabilities.data) word.effective = 0;
  return SetCapabilities(capabilities);
}

// The machine's root: uid 0 in the first user namespace, whose map covers
// every id.
bool ComputeIsRoot() {
  if (geteuid() != 0) return false;
  std::istringstream map(ReadFileBytes("/proc/self/uid_map"));
  unsigned long long inside = 1, outside = 1, count = 0;
  map >> inside >> outside >> count;
  return inside == 0 && outside == 0 && count == 4294967295ull;
}

bool WriteProcFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

// Enters a user namespace with a mount namespace, the caller's uid and gid
// mapped to themselves. Returns "" or why not.
std::string EnterUserNamespace() {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    return Failed("the kernel refused this account a user namespace (unshare)");
  }
  if (!WriteProcFile("/proc/self/setgroups", "deny") ||
      !WriteProcFile("/proc/self/uid_map",
                     std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !WriteProcFile("/proc/self/gid_map",
                     std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
    return Failed("cannot map the account into its user namespace");
  }
  return "";
}

// Stacks a fresh tmpfs on /dev with the few devices tests and the programs
// they start use, bound in from the machine's /dev. The old /dev is reached
// through a descriptor opened before it was covered, so nothing is staged in
// a folder that a killed test would leave behind. Returns "" or why not.
std::string MakePrivateDev() {
  const int old_dev = open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (old_dev < 0) return Failed("cannot open /dev");
  const std::string old_nodes = "/proc/self/fd/" + std::to_string(old_dev) + "/";
  std::string failure;
  if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755,size=1m") != 0) {
    failure = Failed("cannot mount a tmpfs on /dev");
  } else {
    for (const char* node : {"null", "zero", "full", "random", "urandom", "tty", "fuse"}) {
      const std::string target = std::string("/dev/") + node;
      const int fd = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
      if (fd >= 0) close(fd);
      mount((old_nodes + node).c_str(), target.c_str(), nullptr, MS_BIND, nullptr);
    }
    mkdir("/dev/shm", 01777);
    mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    // A devpts of its own, so that a pseudo-terminal opened by a test is the
    // test's, whoever runs it.
    mkdir("/dev/pts", 0755);
    if (mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
              "newinstance,ptmxmode=0666,mode=0620") == 0) {
      if (symlink("pts/ptmx", "/dev/ptmx") != 0) failure = Failed("cannot link /dev/ptmx");
    }
    const std::pair<const char*, const char*> links[] = {{"/proc/self/fd", "/dev/fd"},
                                                         {"/proc/self/fd/0", "/dev/stdin"},
                                                         {"/proc/self/fd/1", "/dev/stdout"},
                                                         {"/proc/self/fd/2", "/dev/stderr"}};
    for (const auto& [target, name] : links) {
      if (symlink(target, name) != 0 && failure.empty()) {
        failure = Failed(("cannot link " + std::string(name)).c_str());
      }
    }
  }
  close(old_dev);
  return failure;
}

// Binds the datagram socket syslog() writes to. Returns it, or -1.
int BindLogSocket(std::string* why_not) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why_not = Failed("no datagram socket");
    return -1;
  }
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/dev/log");
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    *why_not = Failed("cannot bind /dev/log");
    close(fd);
    return -1;
  }
  // Children started as other accounts log here too.
  chmod("/dev/log", 0666);
  return fd;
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

std::string TemporaryRoot() {
  const char* base = std::getenv("TMPDIR");
  return base != nullptr && *base ? base : "/tmp";
}

constexpr char kTempPrefix[] = "orvex-test-";

// Field 22 of /proc/PID/stat, the start time in clock ticks since boot: with
// the pid it names one process for the machine's uptime, where a pid alone
// may have been given to another. "" when there is no such process.
std::string StartTimeOf(pid_t pid) {
  const std::string stat = ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
  const size_t comm_end = stat.rfind(')');
  if (comm_end == std::string::npos) return "";
  std::istringstream fields(stat.substr(comm_end + 1));
  std::string field;
  for (int number = 3; number <= 22; ++number) fields >> field;
  return fields ? field : "";
}

constexpr char kPolicyVariable[] = "ORVEX_PREFERENCE_POLICY";
constexpr char kRootVariable[] = "QELO_PREFERENCE_ROOT";
constexpr char kPasswdVariable[] = "QELO_PASSWD_FILE";

void StartFromTheEnvironmentsOwnState() {
  setenv(kPolicyVariable, unset_policy_path.c_str(), 1);
  setenv(kRootVariable, empty_preference_root.c_str(), 1);
  unsetenv(kPasswdVariable);
}

// The children of this process, from every thread's list.
std::vector<pid_t> LiveChildren() {
  std::vector<pid_t> children;
  for (const std::string& task : ListDir("/proc/self/task")) {
    std::istringstream list(ReadFileBytes("/proc/self/task/" + task + "/children"));
    for (pid_t pid; list >> pid;) children.push_back(pid);
  }
  return children;
}

// Gives each test the environment's own state to start from, and ends what
// it forked and left running: such a child would hold the test program's
// output open, and ctest would wait for it until its limit.
class IsolatingListener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { StartFromTheEnvironmentsOwnState(); }
  // Listeners hear a test's end in reverse order: this one, appended after
  // the result printer, still adds to the result the printer then shows.
  void OnTestEnd(const ::testing::TestInfo&) override {
    for (const pid_t pid : LiveChildren()) {
      std::string name = ReadFileBytes("/proc/" + std::to_string(pid) + "/comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      if (getpgid(pid) == pid) kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      ADD_FAILURE() << "the test left its child " << pid << " (" << name
                    << ") running; the environment killed it";
    }
  }
};

void RemoveTreeAsItIs(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // A mount left by a failed test would keep the tree; take it down first.
    umount2(path.c_str(), MNT_DETACH);
    chmod(path.c_str(), 0700);
    for (const std::string& name : ListDir(path)) RemoveTreeAsItIs(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

}  // namespace

LogCollector::LogCollector(int socket) : socket_(socket) {
  if (pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error(Failed("pipe"));
  reader_ = std::thread([this] { ReadUntilStopped(); });
}

LogCollector::~LogCollector() {
  // A byte, not the end of the pipe: a child forked without exec holds a
  // copy of the write end for as long as it lives, and the reader would wait
  // for it.
  while (write(stop_[1], "x", 1) < 0 && errno == EINTR) {
  }
  close(stop_[1]);
  reader_.join();
  close(stop_[0]);
  close(socket_);
}

void LogCollector::ReadUntilStopped() {
  pollfd fds[2] = {{socket_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      DrainLocked();
    }
  }
}

void LogCollector::DrainLocked() {
  // Tests read errno right after the code under test; looking at the log
  // must not change it.
  const int saved = errno;
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(socket_, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0) break;
    lines_.push_back(Parse(std::string(buffer, static_cast<size_t>(n))));
  }
  errno = saved;
}

size_t LogCollector::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  DrainLocked();
  return lines_.size();
}

std::vector<LogLine> LogCollector::Since(size_t first) {
  std::lock_guard<std::mutex> lock(mutex_);
  DrainLocked();
  return std::vector<LogLine>(
      lines_.begin() + static_cast<std::ptrdiff_t>(std::min(first, lines_.size())), lines_.end());
}

TestEnvironment::TestEnvironment() {
  // The tests write to pipes of children that may have exited: a failed
  // write is a failure to report, not the end of the test program. RunChild
  // gives the programs it starts the default back.
  signal(SIGPIPE, SIG_IGN);

  const bool root = IsRoot();
  std::string failure;
  if (root) {
    if (unshare(CLONE_NEWNS) != 0) failure = Failed("no mount namespace of its own (unshare)");
  } else {
    failure = EnterUserNamespace();
  }
  if (failure.empty() && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    failure = Failed("cannot make its mounts private");
  }
  if (failure.empty()) {
    private_mounts = true;
    no_private_mounts.clear();
    failure = MakePrivateDev();
  } else {
    no_private_mounts = failure;
  }
  int log_socket = -1;
  if (failure.empty()) log_socket = BindLogSocket(&failure);
  // Whatever of the user namespace was made, an ordinary account goes on
  // without the capabilities it brought.
  if (!root && !LowerEffectiveCapabilities()) {
    std::fprintf(stderr, "%s\n",
                 Failed("cannot lower the capabilities of the user namespace").c_str());
    std::exit(1);
  }
  if (log_socket >= 0) {
    collector_ = std::make_unique<LogCollector>(log_socket);
    collector = collector_.get();
    no_capture.clear();
  } else {
    no_capture = "log lines unchecked without a private /dev/log: " + failure;
    std::fprintf(stderr, "%s; log-line checks will skip\n", no_capture.c_str());
  }
  RemoveLeftoversOfDeadTests();

  // Children that run as other accounts look at the policy path too: every
  // account may pass the folders on the way to it, where nothing is.
  own_ = std::make_unique<TempDir>();
  unset_policy_path = own_->Child("etc/preference-policy.json");
  empty_preference_root = own_->Child("preference");
  if (chmod(own_->path().c_str(), 0755) != 0 || mkdir(own_->Child("etc").c_str(), 0755) != 0 ||
      mkdir(empty_preference_root.c_str(), 0755) != 0) {
    std::fprintf(stderr, "%s\n", Failed("cannot make the environment's own folders").c_str());
    std::exit(1);
  }
  StartFromTheEnvironmentsOwnState();
  ::testing::UnitTest::GetInstance()->listeners().Append(new IsolatingListener);
}

TestEnvironment::~TestEnvironment() {
  collector = nullptr;
  collector_.reset();
  own_.reset();
}

std::string UnsetPolicyPath() { return unset_policy_path; }
std::string EmptyPreferenceRoot() { return empty_preference_root; }

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* before = std::getenv(name_.c_str())) before_ = before;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (before_) {
    setenv(name_.c_str(), before_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

CoveredDirectory::CoveredDirectory(std::string path) : path_(std::move(path)) {
  struct stat st;
  if (lstat(path_.c_str(), &st) != 0) return;  // nothing there to hide
  if (!HasPrivateMounts()) {
    why_not_ = path_ + " exists on this machine and cannot be covered: " + WhyNoPrivateMounts();
    return;
  }
  if (const int error = MountTmpfs(path_, "mode=0755,size=64k"); error != 0) {
    why_not_ = path_ + " exists on this machine and cannot be covered: " + ErrnoText(error);
    return;
  }
  mounted_ = true;
}

CoveredDirectory::~CoveredDirectory() {
  if (mounted_) Unmount(path_);
}

bool IsRoot() {
  static const bool root = ComputeIsRoot();
  return root;
}

bool HasPrivateMounts() { return private_mounts; }
std::string WhyNoPrivateMounts() { return "no private mount namespace: " + no_private_mounts; }

int MountTmpfs(const std::string& path, const std::string& options) {
  const ScopedMountCapability capability;
  return mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0 ? 0
                                                                                           : errno;
}

int RemountReadOnly(const std::string& path) {
  const ScopedMountCapability capability;
  return mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
               nullptr) == 0
             ? 0
             : errno;
}

int Unmount(const std::string& path) {
  const ScopedMountCapability capability;
  return umount(path.c_str()) == 0 ? 0 : errno;
}

int MountFuse(const std::string& path, int device, const std::string& options) {
  const ScopedMountCapability capability;
  const std::string data =
      "fd=" + std::to_string(device) + ",rootmode=40000,user_id=" + std::to_string(geteuid()) +
      ",group_id=" + std::to_string(getegid()) + (options.empty() ? "" : "," + options);
  const int mounted =
      mount("orvex-test", path.c_str(), "fuse.orvex-test", MS_NOSUID | MS_NODEV, data.c_str());
  return mounted == 0 ? 0 : errno;
}

int DetachMount(const std::string& path) {
  const ScopedMountCapability capability;
  return umount2(path.c_str(), MNT_DETACH) == 0 ? 0 : errno;
}

SyslogCapture::SyslogCapture() : first_(collector != nullptr ? collector->Count() : 0) {}
bool SyslogCapture::Available() { return collector != nullptr; }
std::string SyslogCapture::WhyUnavailable() { return no_capture; }
std::vector<LogLine> SyslogCapture::Lines() {
  return collector != nullptr ? collector->Since(first_) : std::vector<LogLine>();
}

TempDir::TempDir() {
  std::string pattern = TemporaryRoot() + "/" + kTempPrefix + std::to_string(getpid()) + "-" +
                        StartTimeOf(getpid()) + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(Failed("mkdtemp"));
  path_ = pattern;
}

TempDir::~TempDir() { RemoveTree(path_); }

// A test program killed by ctest's time limit, or by hand, never reaches its
// destructors. Mounting a tmpfs over the temporary folder would make its
// leftovers vanish with its namespace, but the tests must run on the file
// system the machine really has (ext4 in CI), so instead each test program
// removes, when it starts, what processes that are gone left there.
int RemoveLeftoversOfDeadTests() {
  const std::string root = TemporaryRoot();
  int removed = 0;
  for (const std::string& name : ListDir(root)) {
    if (name.compare(0, sizeof(kTempPrefix) - 1, kTempPrefix) != 0) continue;
    // orvex-test-PID-START-XXXXXX
    std::istringstream parts(name.substr(sizeof(kTempPrefix) - 1));
    long pid = 0;
    char dash = 0;
    std::string start;
    if (!(parts >> pid >> dash) || dash != '-' || !std::getline(parts, start, '-') ||
        start.empty()) {
      continue;
    }
    if (StartTimeOf(static_cast<pid_t>(pid)) == start) continue;  // its maker lives
    struct stat st;
    const std::string path = root + "/" + name;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
    RemoveTree(path);
    ++removed;
  }
  return removed;
}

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
  const ScopedMountCapability capability;
  RemoveTreeAsItIs(path);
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
