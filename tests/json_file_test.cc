// The JSON file layer on real files: what a read accepts and refuses, and how
// a write replaces a file (atomically, keeping its owner and mode, never
// through a planted link, leaving no temporary).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "common/file_ops.h"
#include "orvex/json_file.h"
#include "support/child_process.h"
#include "support/test_env.h"

namespace orvex {
namespace {

using testing::Exists;
using testing::ReadFileBytes;
using testing::StatOf;
using testing::TempDir;
using testing::WriteFileBytes;

Json::Value Sample() {
  Json::Value value;
  value["enable_history"] = true;
  value["max_history_num"] = 42;
  value["text"] = "caf\xc3\xa9 \"quoted\" 100%";
  value["list"].append(1.5);
  return value;
}

TEST(JsonTextTest, CompactDeterministicOneLine) {
  EXPECT_EQ(JsonToString(Sample()),
            R"({"enable_history":true,"list":[1.5],"max_history_num":42,"text":"café \"quoted\" 100%"})");
  EXPECT_EQ(JsonToString(Json::Value()), "null");
  EXPECT_EQ(JsonToString(Json::Value(0.1)), "0.10000000000000001");
  const JsonDocument document = Sample();
  EXPECT_EQ(document.toString(), JsonToString(Sample()));
}

TEST(JsonFileTest, WrittenDocumentReadsBackEqual) {
  TempDir dir;
  const std::string path = dir.Child("Orvex");
  ASSERT_TRUE(WriteJsonFile(path, Sample()));
  Json::Value read;
  ASSERT_EQ(ReadJsonFile(path, &read), JsonFileStatus::kLoaded);
  EXPECT_EQ(read, Sample());
  JsonDocument document;
  EXPECT_TRUE(document.fromFile(path));
  EXPECT_EQ(document, Sample());
  EXPECT_EQ(testing::ListDir(dir.path()), std::vector<std::string>{"Orvex"});
}

// Each file content and what a read makes of it.
TEST(JsonFileTest, ReadAcceptsOnlyOneStandardDocument) {
  struct Case {
    std::string bytes;
    JsonFileStatus status;
  };
  const Case cases[] = {
      {R"({"a":1})", JsonFileStatus::kLoaded},
      {"  {\"a\":1}\n\n", JsonFileStatus::kLoaded},
      {"\xEF\xBB\xBF{\"a\":1}", JsonFileStatus::kLoaded},
      {"[1,2]", JsonFileStatus::kLoaded},
      {"5", JsonFileStatus::kLoaded},
      {R"({"a":1,"a":2})", JsonFileStatus::kLoaded},
      {"", JsonFileStatus::kNotJson},
      {"   ", JsonFileStatus::kNotJson},
      {R"({"a":1} trailing)", JsonFileStatus::kNotJson},
      {R"({"a":1}{"b":2})", JsonFileStatus::kNotJson},
      {"{\"a\":1,}", JsonFileStatus::kNotJson},
      {"{'a':1}", JsonFileStatus::kNotJson},
      {"{\"a\":1 /* c */}", JsonFileStatus::kNotJson},
      {"{\"a\":NaN}", JsonFileStatus::kNotJson},
      {"{\"a\":", JsonFileStatus::kNotJson},
      {std::string("{\"a\":1}\0", 8), JsonFileStatus::kNotJson},
      {std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'), JsonFileStatus::kLoaded},
      {std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'),
       JsonFileStatus::kNotJson},
      {std::string(100000, '['), JsonFileStatus::kNotJson},
  };
  TempDir dir;
  const std::string path = dir.Child("Orvex");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    WriteFileBytes(path, c.bytes);
    Json::Value value = "untouched";
    EXPECT_EQ(ReadJsonFile(path, &value), c.status);
    if (c.status != JsonFileStatus::kLoaded) {
      EXPECT_EQ(value, Json::Value("untouched"));
    }
  }
}

TEST(JsonFileTest, ReadRefusesWhatIsNotASmallRegularFile) {
  TempDir dir;
  WriteFileBytes(dir.Child("target"), R"({"a":1})");
  ASSERT_EQ(symlink(dir.Child("target").c_str(), dir.Child("link").c_str()), 0);
  ASSERT_EQ(symlink(dir.Child("nowhere").c_str(), dir.Child("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.Child("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.Child("dir").c_str(), 0700), 0);
  {
    const int fd = open(dir.Child("sparse").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(2) << 30), 0);  // 2 GiB, no blocks
    close(fd);
  }
  WriteFileBytes(dir.Child("just_over"), std::string(kMaxJsonFileSize + 1, ' '));
  struct Case {
    std::string path;
    JsonFileStatus status;
  };
  const Case cases[] = {
      {dir.Child("missing"), JsonFileStatus::kMissing},
      {dir.Child("link"), JsonFileStatus::kNotRegular},
      {dir.Child("dangling"), JsonFileStatus::kNotRegular},
      {dir.Child("fifo"), JsonFileStatus::kNotRegular},
      {dir.Child("dir"), JsonFileStatus::kNotRegular},
      // A device node of the system's: making one needs root, reading one not.
      {"/dev/zero", JsonFileStatus::kNotRegular},
      {dir.Child("sparse"), JsonFileStatus::kTooLarge},
      {dir.Child("just_over"), JsonFileStatus::kTooLarge},
      {dir.Child("target"), JsonFileStatus::kLoaded},
      {dir.Child("nodir/Orvex"), JsonFileStatus::kMissing},
      {dir.Child("target/Orvex"), JsonFileStatus::kMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Json::Value value;
    EXPECT_EQ(ReadJsonFile(c.path, &value), c.status);
  }
}

// Root reads a file whatever its mode, so as root a child that is no longer
// root tries; an ordinary account tries its own file of mode 0000 itself.
TEST(JsonFileTest, UnreadableFileIsAReadErrorNotMissing) {
  TempDir dir;
  const std::string path = dir.Child("Orvex");
  WriteFileBytes(path, R"({"a":1})");
  if (!testing::IsRoot()) {
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    Json::Value value;
    EXPECT_EQ(ReadJsonFile(path, &value), JsonFileStatus::kReadError);
    EXPECT_EQ(errno, EACCES);
    return;
  }
  chmod(dir.path().c_str(), 0755);
  chmod(path.c_str(), 0600);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    Json::Value value;
    _exit(ReadJsonFile(path, &value) == JsonFileStatus::kReadError && errno == EACCES ? 0 : 1);
  }
  const int status = testing::WaitForChild(child, "a reader as uid 65534");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testing::DescribeStatus(status);
}

TEST(JsonFileTest, NewFileGetsItsModeWhateverTheUmask) {
  TempDir dir;
  for (const mode_t mask : {0000, 0027, 0777}) {
    const std::string path = dir.Child("plain-" + std::to_string(mask));
    const mode_t old_umask = umask(mask);
    const bool written = WriteJsonFile(path, Sample());
    umask(old_umask);
    ASSERT_TRUE(written) << "umask " << mask;
    EXPECT_EQ(StatOf(path).st_mode & 07777, kNewFileMode) << "umask " << mask;
  }
}

TEST(JsonFileTest, NewFileIsHandedToTheGivenOwner) {
  if (!testing::IsRoot()) GTEST_SKIP() << "handing a file to uid 1234 needs root";
  TempDir dir;
  const FileOwner owner = {1234, 100};
  ASSERT_TRUE(WriteJsonFile(dir.Child("owned"), Sample(), &owner));
  EXPECT_EQ(StatOf(dir.Child("owned")).st_uid, 1234u);
  EXPECT_EQ(StatOf(dir.Child("owned")).st_gid, 100u);
}

TEST(JsonFileTest, ReplacedFileKeepsItsMode) {
  TempDir dir;
  const std::string path = dir.Child("Orvex");
  WriteFileBytes(path, "old");
  ASSERT_EQ(chmod(path.c_str(), 0604), 0);
  const ino_t old_inode = StatOf(path).st_ino;
  ASSERT_TRUE(WriteJsonFile(path, Sample()));
  const struct stat st = StatOf(path);
  EXPECT_NE(st.st_ino, old_inode);  // replaced, not written in place
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

TEST(JsonFileTest, ReplacedFileKeepsItsOwnerAndGroup) {
  if (!testing::IsRoot()) GTEST_SKIP() << "a file of uid 4321 to replace needs root to make";
  TempDir dir;
  const std::string path = dir.Child("Orvex");
  WriteFileBytes(path, "old");
  ASSERT_EQ(chmod(path.c_str(), 0604), 0);
  ASSERT_EQ(chown(path.c_str(), 4321, 100), 0);
  ASSERT_TRUE(WriteJsonFile(path, Sample()));
  const struct stat st = StatOf(path);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 100u);
  EXPECT_EQ(st.st_mode & 07777, 0604u);  // the change of owner cleared no bit
}

TEST(JsonFileTest, PlantedLinksAreReplacedNotFollowed) {
  TempDir dir;
  const std::string outside = dir.Child("outside");
  WriteFileBytes(outside, "secret");
  ASSERT_EQ(chmod(outside.c_str(), 0640), 0);
  for (const char* kind : {"symlink", "dangling", "hardlink"}) {
    SCOPED_TRACE(kind);
    const std::string path = dir.Child(std::string("Orvex-") + kind);
    const std::string kind_name = kind;
    const int planted = kind_name == "symlink"    ? symlink(outside.c_str(), path.c_str())
                        : kind_name == "dangling" ? symlink(dir.Child("created").c_str(), path.c_str())
                                                  : link(outside.c_str(), path.c_str());
    ASSERT_EQ(planted, 0);
    ASSERT_TRUE(WriteJsonFile(path, Sample()));
    const struct stat st = StatOf(path);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, kNewFileMode) << "took the mode of a linked file";
    EXPECT_EQ(ReadFileBytes(outside), "secret");
    EXPECT_EQ(StatOf(outside).st_nlink, 1u);
    EXPECT_FALSE(Exists(dir.Child("created")));
  }
}

TEST(JsonFileTest, WriteOverADirectoryFailsAndLeavesNothing) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.Child("Orvex").c_str(), 0700), 0);
  errno = 0;
  EXPECT_FALSE(WriteJsonFile(dir.Child("Orvex"), Sample()));
  EXPECT_NE(errno, 0);
  EXPECT_EQ(testing::ListDir(dir.path()), std::vector<std::string>{"Orvex"});
  EXPECT_FALSE(WriteJsonFile(dir.Child("missing/Orvex"), Sample()));
  EXPECT_EQ(errno, ENOENT);
}

// A failure after the temporary was made removes it, and keeps the cause.
TEST(JsonFileTest, FailedWriteLeavesNothingBehind) {
  auto& ops = internal::CurrentFileOps();
  TempDir dir;
  const std::string path = dir.Child("Orvex");
  EXPECT_TRUE(WriteJsonFile(path, Sample()));
  ops.renameat = [](int, const char*, int, const char*) {
    errno = EXDEV;
    return -1;
  };
  EXPECT_FALSE(WriteJsonFile(path, Json::Value(1)));
  EXPECT_EQ(errno, EXDEV);
  ops = internal::RealFileOps();
  Json::Value value;
  EXPECT_EQ(ReadJsonFile(path, &value), JsonFileStatus::kLoaded);
  EXPECT_EQ(value, Sample());
  EXPECT_EQ(testing::ListDir(dir.path()), std::vector<std::string>{"Orvex"});
}

TEST(JsonFileTest, StaleTemporariesOfAKilledWriterAreSwept) {
  TempDir dir;
  const std::string stale = dir.Child(".Orvex.0123456789abcdef.tmp");
  const std::string fresh = dir.Child(".Orvex.fedcba9876543210.tmp");
  const std::string other = dir.Child(".Other.0123456789abcdef.tmp");
  for (const std::string& name : {stale, fresh, other}) WriteFileBytes(name, "partial");
  // ctime cannot be set back directly; a clock step is out of reach, so the
  // test reads the age the sweep sees through a file made "old" by the seam.
  auto& ops = internal::CurrentFileOps();
  ops.fstatat = [](int dirfd, const char* path, struct stat* st, int flags) {
    const int rc = internal::RealFileOps().fstatat(dirfd, path, st, flags);
    if (rc == 0 && std::string(path) == ".Orvex.0123456789abcdef.tmp") st->st_ctim.tv_sec -= 3600;
    return rc;
  };
  EXPECT_TRUE(WriteJsonFile(dir.Child("Orvex"), Sample()));
  ops = internal::RealFileOps();
  EXPECT_FALSE(Exists(stale));
  EXPECT_TRUE(Exists(fresh));  // may be a live writer's
  EXPECT_TRUE(Exists(other));  // another file's
}

TEST(JsonFileTest, FullAndReadOnlyFileSystems) {
  if (!testing::HasPrivateMounts()) GTEST_SKIP() << testing::WhyNoPrivateMounts();
  TempDir dir;
  ASSERT_EQ(testing::MountTmpfs(dir.path(), "size=64k"), 0);
  const std::string path = dir.Child("Orvex");
  ASSERT_TRUE(WriteJsonFile(path, Sample()));
  const std::string before = ReadFileBytes(path);
  // Fill the file system to the last block.
  WriteFileBytes(dir.Child("filler"), "");
  {
    const int fd = open(dir.Child("filler").c_str(), O_WRONLY);
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, "x", 1) > 0) {
    }
    close(fd);
  }
  Json::Value big;
  big["text"] = std::string(8192, 'y');
  errno = 0;
  EXPECT_FALSE(WriteJsonFile(path, big));
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(ReadFileBytes(path), before);
  unlink(dir.Child("filler").c_str());
  EXPECT_EQ(testing::ListDir(dir.path()), std::vector<std::string>{"Orvex"});

  ASSERT_EQ(testing::RemountReadOnly(dir.path()), 0);
  EXPECT_FALSE(WriteJsonFile(path, Sample()));
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(ReadFileBytes(path), before);
  ASSERT_EQ(testing::Unmount(dir.path()), 0);
}

}  // namespace
}  // namespace orvex
