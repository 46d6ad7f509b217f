// Real processes on a real file system. A writer killed with SIGKILL at a
// random moment leaves the document of its last finished Save or the one it
// was saving, whole, and at most one temporary, which the next writer
// removes. Writers and readers of one user's file in separate processes:
// every read sees a whole, valid document.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "orvex/json_file.h"
#include "orvex/preference.h"
#include "support/child_process.h"
#include "support/fake_qelosdk.h"
#include "support/test_env.h"

namespace orvex {
namespace pref {
namespace {

using testing::ListDir;
using testing::Sdk;

// The documents writers cycle through: the sequence number picks the value.
constexpr int kDocuments = 200;
Json::Value Document(int sequence) {
  Json::Value changes;
  changes["max_history_num"] = sequence % kDocuments;
  changes["enable_history"] = sequence % 2 == 0;
  return changes;
}

int SequenceOf(const Json::Value& document) {
  const int n = document["max_history_num"].asInt();
  EXPECT_EQ(document["enable_history"].asBool(), n % 2 == 0) << JsonToString(document);
  return n;
}

std::vector<std::string> Temporaries(const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& name : ListDir(dir)) {
    if (name != "Orvex") found.push_back(name);
  }
  return found;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetSdk();
    Sdk().directory = dir_.path();
    struct statfs fs;
    if (statfs(dir_.path().c_str(), &fs) == 0) {
      std::printf("file system type 0x%lx under %s\n", static_cast<unsigned long>(fs.f_type),
                  dir_.path().c_str());
    }
  }
  std::string FilePath() const { return dir_.Child("Orvex"); }

  testing::TempDir dir_;
};

// The child: saves document after document, and after each Save returns
// tells the parent its sequence number. Never returns. A document padded
// with `padding` bytes (under a key outside the schema, which the store
// would refuse to apply) keeps the writer longer in each write; it is
// written by the file layer's write that Save makes.
[[noreturn]] void SaveForever(int report_fd, int first, size_t padding) {
  Preference prefs(1000);
  const std::string path = Preference::FilePath(1000);
  for (int sequence = first;; ++sequence) {
    if (padding == 0) {
      prefs.ApplyData(Document(sequence)).Save();
    } else {
      Json::Value document = Document(sequence);
      document["padding"] = std::string(padding, 'x');
      if (!WriteJsonFile(path, document)) _exit(3);
    }
    if (write(report_fd, &sequence, sizeof(sequence)) != sizeof(sequence)) _exit(2);
  }
}

class KilledWriterTest : public ProcessTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(KilledWriterTest, LeavesTheLastSavedOrTheNextDocumentWholeAndAtMostOneTemporary) {
  const size_t padding = GetParam();
  const int kills = padding == 0 ? 1000 : 150;
  std::mt19937 random(20261222);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  {
    Preference prefs(1000);
    prefs.ApplyData(Document(0)).Save();
  }
  int last_saved = 0;
  int changed = 0;
  int kills_leaving_one = 0;
  for (int kill_number = 0; kill_number < kills; ++kill_number) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    testing::ChildGuard child(fork());
    ASSERT_GE(child.pid(), 0);
    if (child.pid() == 0) {
      close(report[0]);
      SaveForever(report[1], last_saved + 1, padding);
    }
    close(report[1]);
    // Once the first Save is reported, the child does nothing but save: a
    // kill at any moment after that lands in the middle of one, or between two.
    pollfd first_save = {report[0], POLLIN, 0};
    if (poll(&first_save, 1, static_cast<int>(testing::kChildLimit.count())) != 1) {
      child.Kill();
      close(report[0]);
      FAIL() << "the writer reported no Save within " << testing::kChildLimit.count() << " ms";
    }
    int sequence;
    ASSERT_EQ(read(report[0], &sequence, sizeof(sequence)), static_cast<ssize_t>(sizeof(sequence)));
    usleep(static_cast<useconds_t>(delay_us(random)));
    const int status = child.Kill();
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own, status " << status;

    int reported = sequence;
    while (read(report[0], &sequence, sizeof(sequence)) == sizeof(sequence)) reported = sequence;
    close(report[0]);

    // Saved documents survive; the one being saved may be there too, whole.
    Json::Value on_disk;
    ASSERT_EQ(ReadJsonFile(FilePath(), &on_disk), JsonFileStatus::kLoaded)
        << "after kill " << kill_number;
    const int found = SequenceOf(on_disk);
    ASSERT_TRUE(found == reported % kDocuments || found == (reported + 1) % kDocuments)
        << "after kill " << kill_number << ": found " << found << ", last saved " << reported;
    if (found != last_saved % kDocuments) ++changed;
    last_saved = found == reported % kDocuments ? reported : reported + 1;
    // A name exists only between the link and the rename of one write, and
    // the next writer (the next child) removes what a killed one left.
    const size_t left = Temporaries(dir_.path()).size();
    ASSERT_LE(left, 1u) << "after kill " << kill_number;
    kills_leaving_one += static_cast<int>(left);
  }
  EXPECT_GT(changed, 0);

  // The next write into the directory, as the writer writes (a padded
  // document is over the store's limit, which no Preference replaces).
  ASSERT_TRUE(WriteJsonFile(FilePath(), Document(0)));
  EXPECT_TRUE(Temporaries(dir_.path()).empty());
  std::printf(
      "%d kills of a writer of %zu-byte documents: the document changed across %d of them, "
      "%d left one temporary, none was left after the next save\n",
      kills, JsonToString(Document(0)).size() + padding, changed, kills_leaving_one);
}

INSTANTIATE_TEST_SUITE_P(DocumentSizes, KilledWriterTest, ::testing::Values(0, 64 << 10),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return info.param == 0 ? std::string("Small")
                                                  : std::string("Padded64KiB");
                         });

TEST_F(ProcessTest, ReadersInOtherProcessesAlwaysSeeAWholeDocument) {
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr int kSavesPerWriter = 150;
  {
    Preference prefs(1000);
    prefs.ApplyData(Document(0)).Save();
  }
  // Readers load until the writers are done (the stop pipe's write end
  // closes), report how many loads they made, and exit with 1 on the first
  // document that is not whole and valid.
  int stop[2], counts[2];
  ASSERT_EQ(pipe(stop), 0);
  ASSERT_EQ(pipe(counts), 0);
  std::deque<testing::ChildGuard> writers, readers;
  for (int r = 0; r < kReaders; ++r) {
    const pid_t pid = readers.emplace_back(fork()).pid();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(stop[1]);
      long loads = 0;
      struct pollfd done = {stop[0], POLLIN, 0};
      while (poll(&done, 1, 0) == 0) {
        Json::Value on_disk;
        if (ReadJsonFile(FilePath(), &on_disk) != JsonFileStatus::kLoaded) _exit(1);
        const Preference prefs(1000);  // the store's own load, with its repair
        if (!prefs.ValidateData(on_disk) || !on_disk.isMember("max_history_num") ||
            !prefs.ValidateData(Preference(1000).GetAllData())) {
          _exit(1);
        }
        loads += 2;
      }
      _exit(write(counts[1], &loads, sizeof(loads)) == sizeof(loads) ? 0 : 2);
    }
  }
  close(stop[0]);
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = writers.emplace_back(fork()).pid();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Preference prefs(1000);
      for (int i = 0; i < kSavesPerWriter; ++i) prefs.ApplyData(Document(w * 1000 + i)).Save();
      _exit(0);
    }
  }
  for (testing::ChildGuard& writer : writers) {
    const int status = writer.Wait("a writer");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed: " << status;
  }
  close(stop[1]);
  close(counts[1]);
  for (testing::ChildGuard& reader : readers) {
    const int status = reader.Wait("a reader");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "a reader saw a torn or invalid document: " << status;
  }
  long total = 0, loads;
  while (read(counts[0], &loads, sizeof(loads)) == sizeof(loads)) total += loads;
  close(counts[0]);
  EXPECT_GT(total, 0);
  std::printf("%d writers saved %d documents while %d readers made %ld loads, all whole\n",
              kWriters, kWriters * kSavesPerWriter, kReaders, total);
  EXPECT_TRUE(Temporaries(dir_.path()).empty());
}

}  // namespace
}  // namespace pref
}  // namespace orvex
