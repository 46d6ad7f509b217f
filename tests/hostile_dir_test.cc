// The store, through the SDK stand-in, for an account of a passwd file whose
// preference directory holds whatever a hostile user planted there: the
// constructor must neither hang nor touch anything outside the directory, and
// Save must never write through what it finds at the name.
//
// As root the store runs over the directory of uid 1000, as in the daemons;
// an ordinary account runs it over a directory of its own, which it may fill
// with everything but a device node.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "orvex/json_file.h"
#include "orvex/preference.h"
#include "support/test_env.h"

namespace orvex {
namespace pref {
namespace {

using testing::Exists;
using testing::ReadFileBytes;
using testing::StatOf;
using testing::SyslogCapture;
using testing::WriteFileBytes;

class HostileDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string id = std::to_string(uid_);
    WriteFileBytes(dir_.Child("passwd"), "alice:x:" + id + ":" + id + "::/home/alice:/bin/bash\n");
    setenv("QELO_PASSWD_FILE", dir_.Child("passwd").c_str(), 1);
    setenv("QELO_PREFERENCE_ROOT", dir_.Child("preference").c_str(), 1);
    user_dir_ = dir_.Child("preference/alice");
    file_ = user_dir_ + "/Orvex";
    // A file outside the user's directory (root's, when run as root) that
    // must never change.
    outside_ = dir_.Child("outside");
    WriteFileBytes(outside_, R"({"enable_history":true})");
    chmod(outside_.c_str(), 0600);
    outside_stat_ = StatOf(outside_);
    Preference::FilePath(uid_);  // the stand-in makes the user's directory
  }
  void TearDown() override {
    unsetenv("QELO_PASSWD_FILE");
    unsetenv("QELO_PREFERENCE_ROOT");
  }

  // Puts a thing of `kind` at the preference file's name.
  void Plant(const std::string& kind) {
    unlink(file_.c_str());
    rmdir(file_.c_str());
    int rc = 0;
    if (kind == "symlink") rc = symlink(outside_.c_str(), file_.c_str());
    if (kind == "dangling symlink") rc = symlink(dir_.Child("created").c_str(), file_.c_str());
    if (kind == "hardlink") rc = link(outside_.c_str(), file_.c_str());
    if (kind == "fifo") rc = mkfifo(file_.c_str(), 0666);
    if (kind == "device") rc = mknod(file_.c_str(), S_IFCHR | 0666, makedev(1, 5));
    if (kind == "directory") rc = mkdir(file_.c_str(), 0755);
    if (kind == "sparse 2 GiB") {
      const int fd = open(file_.c_str(), O_CREAT | O_WRONLY, 0644);
      rc = fd >= 0 && ftruncate(fd, off_t(2) << 30) == 0 ? 0 : -1;
      close(fd);
    }
    ASSERT_EQ(rc, 0) << kind << ": " << testing::ErrnoText(errno);
  }

  void ExpectOutsideUntouched() {
    EXPECT_EQ(ReadFileBytes(outside_), R"({"enable_history":true})");
    const struct stat st = StatOf(outside_);
    EXPECT_EQ(st.st_uid, outside_stat_.st_uid);
    EXPECT_EQ(st.st_gid, outside_stat_.st_gid);
    EXPECT_EQ(st.st_mode, outside_stat_.st_mode);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_FALSE(Exists(dir_.Child("created")));
  }

  void ExpectOwnRegularFile() {
    const struct stat st = StatOf(file_);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    Json::Value on_disk;
    EXPECT_EQ(ReadJsonFile(file_, &on_disk), JsonFileStatus::kLoaded);
  }

  void PlantBeforeTheConstructor(const std::string& kind) {
    SCOPED_TRACE(kind);
    Plant(kind);
    Preference prefs(uid_);  // returns at once: nothing blocks, nothing is read unbounded
    EXPECT_EQ(prefs.GetAllData(), Preference::DefaultPreference());
    ExpectOutsideUntouched();
    if (kind == "directory") {
      EXPECT_TRUE(S_ISDIR(StatOf(file_).st_mode));
      EXPECT_THROW(prefs.Save(), Error);
      EXPECT_EQ(testing::ListDir(user_dir_), std::vector<std::string>{"Orvex"});
      return;
    }
    ExpectOwnRegularFile();
    EXPECT_EQ(StatOf(file_).st_uid, uid_);
    EXPECT_EQ(StatOf(file_).st_gid, group_);
    EXPECT_EQ(testing::ListDir(user_dir_), std::vector<std::string>{"Orvex"});
  }

  // The user swaps the file while a daemon holds the object.
  void PlantBetweenTheConstructorAndSave(const std::string& kind) {
    SCOPED_TRACE(kind);
    unlink(file_.c_str());
    rmdir(file_.c_str());
    Preference prefs(uid_);
    Plant(kind);
    Json::Value changes;
    changes["max_history_num"] = 7;
    prefs.ApplyData(changes);
    if (kind == "directory") {
      try {
        prefs.Save();
        ADD_FAILURE() << "no throw";
      } catch (const Error& e) {
        EXPECT_EQ(e.code(), Error::kPreferenceSaveFailed);
      }
      ExpectOutsideUntouched();
      return;
    }
    prefs.Save();
    ExpectOutsideUntouched();
    ExpectOwnRegularFile();
    EXPECT_EQ(Preference(uid_).Get<int>("max_history_num"), 7);
    EXPECT_EQ(testing::ListDir(user_dir_), std::vector<std::string>{"Orvex"});
  }

  const unsigned uid_ = testing::IsRoot() ? 1000 : getuid();
  // The store hands a file it creates to group 100; an ordinary account
  // cannot, and the file keeps the account's own group.
  const unsigned group_ = testing::IsRoot() ? 100 : getegid();
  testing::TempDir dir_;
  std::string user_dir_, file_, outside_;
  struct stat outside_stat_ = {};
};

// What any account can plant in a directory of its own.
const char* const kHostileKinds[] = {"symlink",   "fifo",        "dangling symlink", "hardlink",
                                     "directory", "sparse 2 GiB"};

TEST_F(HostileDirTest, PlantedBeforeTheConstructor) {
  for (const std::string kind : kHostileKinds) PlantBeforeTheConstructor(kind);
}

TEST_F(HostileDirTest, PlantedBetweenTheConstructorAndSave) {
  for (const std::string kind : kHostileKinds) PlantBetweenTheConstructorAndSave(kind);
}

TEST_F(HostileDirTest, DeviceNodePlantedBeforeTheConstructorAndBeforeSave) {
  if (!testing::IsRoot()) GTEST_SKIP() << "making a device node needs root";
  PlantBeforeTheConstructor("device");
  PlantBetweenTheConstructorAndSave("device");
}

TEST_F(HostileDirTest, SaveOnAFullAndOnAReadOnlyFileSystem) {
  if (!testing::HasPrivateMounts()) GTEST_SKIP() << testing::WhyNoPrivateMounts();
  ASSERT_EQ(testing::MountTmpfs(user_dir_, "size=64k,mode=0700"), 0);
  Preference prefs(uid_);
  const std::string before = ReadFileBytes(file_);
  ASSERT_FALSE(before.empty());
  {
    const int fd = open((user_dir_ + "/filler").c_str(), O_CREAT | O_WRONLY, 0600);
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, "x", 1) > 0) {
    }
    close(fd);
  }
  Json::Value changes;
  changes["enable_history"] = true;
  prefs.ApplyData(changes);
  struct Case {
    const char* name;
    int error;
  };
  for (const Case& c : {Case{"full", ENOSPC}, Case{"read-only", EROFS}}) {
    SCOPED_TRACE(c.name);
    if (c.error == EROFS) {
      unlink((user_dir_ + "/filler").c_str());
      ASSERT_EQ(testing::RemountReadOnly(user_dir_), 0);
    }
    SyslogCapture log;
    try {
      prefs.Save();
      ADD_FAILURE() << "no throw";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), Error::kPreferenceSaveFailed);
      EXPECT_EQ(errno, 0);
    }
    EXPECT_EQ(ReadFileBytes(file_), before);
    std::vector<std::string> expected = {"Orvex"};
    if (c.error == ENOSPC) expected.push_back("filler");
    auto names = testing::ListDir(user_dir_);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
    if (SyslogCapture::Available()) {
      const auto lines = log.Lines();
      ASSERT_EQ(lines.size(), 1u);
      const std::string tail = "Save preference error [err: " + testing::ErrnoText(c.error) + "]";
      EXPECT_EQ(lines[0].message.substr(lines[0].message.size() - tail.size()), tail);
    }
  }
  EXPECT_EQ(testing::Unmount(user_dir_), 0);
  if (!SyslogCapture::Available()) GTEST_SKIP() << SyslogCapture::WhyUnavailable();
}

}  // namespace
}  // namespace pref
}  // namespace orvex
