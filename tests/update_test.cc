// Preference::Update through the SDK stand-in, for accounts of a passwd file:
// what it refuses (and then leaves the file as it was), what it keeps, and
// real processes updating one user at once, none of whose changes may be
// lost, while one user holds their own lock forever.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/file_ops.h"
#include "orvex/error.h"
#include "orvex/json_file.h"
#include "orvex/policy.h"
#include "orvex/preference.h"
#include "orvex/preference_cache.h"
#include "orvex/preference_view.h"
#include "support/child_process.h"
#include "support/expect_error.h"
#include "support/lock_holder.h"
#include "support/test_env.h"
#include "support/test_thread.h"

namespace orvex {
namespace pref {
namespace {

using testing::ExpectedError;
using testing::LogExpectation;
using testing::ParseJson;
using testing::ReadFileBytes;
using testing::StatOf;
using testing::SyslogCapture;
using testing::ThrowsError;
using testing::WriteFileBytes;

constexpr unsigned kAlice = 2001;
constexpr unsigned kBob = 2002;

// Waits for `child` and returns its exit status, or -1 when it was killed.
int ExitStatusOf(testing::ChildGuard& child) {
  const int status = child.Wait("a child of the test");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFileBytes(dir_.Child("passwd"),
                   "alice:x:2001:2001::/home/alice:/bin/bash\n"
                   "bob:x:2002:2002::/home/bob:/bin/bash\n");
    setenv("QELO_PASSWD_FILE", dir_.Child("passwd").c_str(), 1);
    setenv("QELO_PREFERENCE_ROOT", dir_.Child("preference").c_str(), 1);
    alice_file_ = Preference::FilePath(kAlice);  // the stand-in makes the directory
    alice_dir_ = dir_.Child("preference/alice");
  }
  void TearDown() override { internal::CurrentFileOps() = internal::RealFileOps(); }

  testing::TempDir dir_;
  std::string alice_file_;
  std::string alice_dir_;
};

TEST_F(UpdateTest, RefusesInvalidChangesAndLeavesTheFileAsItWas) {
  const std::string stored = R"({"enable_history":true,"max_history_num":7})"
                             "\n";
  const char* const kInvalid[] = {
      R"({"max_history_num":300})",                       // out of range
      R"({"max_fragment_num":null})",                     // null reads as 0, below the range
      R"({"enable_history":true,"max_fragment_num":0})",  // one bad field spoils all
      R"({"no_such_field":1})",                           // not a field of the schema
      R"({"":true})",                                     // the empty key is never a field
      "null",
      "[]",
      R"([{"enable_history":true}])",
      "5",
      R"("text")",  // no object
  };
  for (const char* text : kInvalid) {
    WriteFileBytes(alice_file_, stored);
    const Json::Value changes = ParseJson(text);
    errno = EEXIST;  // left over from something else the caller did
    // An invalid change is nobody's system failure: no errno text.
    EXPECT_TRUE(ThrowsError([&] { Preference::Update(kAlice, changes); },
                            {Error::kPreferenceInvalidData, JsonToString(changes),
                             LogExpectation::CheckIn("Update", JsonToString(changes))}))
        << text << " was accepted";
    EXPECT_EQ(ReadFileBytes(alice_file_), stored) << text;
  }
}

TEST_F(UpdateTest, KeepsWhatTheFileHoldsBeyondTheSchemaAndReturnsTheSavedDocument) {
  // A newer version of the package may have added a field; an invalid known
  // field is repaired as the constructor would.
  WriteFileBytes(alice_file_, R"({"future_field":[1,{"a":2}],"max_history_num":500})");
  Json::Value changes;
  changes["enable_history"] = true;
  const Json::Value saved = Preference::Update(kAlice, changes);

  EXPECT_EQ(JsonToString(saved),
            R"({"enable_history":true,"future_field":[1,{"a":2}],"max_fragment_num":100,)"
            R"("max_history_num":100})");
  Json::Value on_disk;
  ASSERT_EQ(ReadJsonFile(alice_file_, &on_disk), JsonFileStatus::kLoaded);
  EXPECT_EQ(JsonToString(on_disk),
            R"({"enable_history":true,"future_field":[1,{"a":2}],"max_history_num":100})");
  EXPECT_EQ(Preference(kAlice).GetAllData(), saved);
}

TEST_F(UpdateTest, OneFieldInOneCall) {
  WriteFileBytes(alice_file_, R"({"enable_history":true})");
  EXPECT_EQ(Preference::Update(kAlice, "max_history_num", 50)["max_history_num"], 50);
  EXPECT_EQ(Preference::Update(kAlice, "enable_history", false)["enable_history"], false);
  EXPECT_EQ(ReadFileBytes(alice_file_), R"({"enable_history":false,"max_history_num":50})"
                                        "\n");
  const struct {
    const char* key;
    Json::Value value;
  } kRefused[] = {{"max_history_num", 201}, {"max_history", 5}, {"", true}};
  for (const auto& refused : kRefused) {
    SCOPED_TRACE(refused.key);
    EXPECT_TRUE(ThrowsError([&] { Preference::Update(kAlice, refused.key, refused.value); },
                            {Error::kPreferenceInvalidData}));
  }
  EXPECT_EQ(ReadFileBytes(alice_file_), R"({"enable_history":false,"max_history_num":50})"
                                        "\n");
}

TEST_F(UpdateTest, HandsTheCurrentDocumentToMakeChanges) {
  WriteFileBytes(alice_file_, R"({"max_history_num":41,"hide_orvex_index_prompt":"no"})");
  Json::Value seen;
  const Json::Value saved = Preference::Update(kAlice, [&](const Json::Value& current) {
    seen = current;
    Json::Value changes;
    changes["max_history_num"] = current["max_history_num"].asInt() + 1;
    return changes;
  });
  // Defaults filled in, the bad flag repaired to null, as GetAllData shows it.
  EXPECT_EQ(JsonToString(seen),
            R"({"enable_history":false,"hide_orvex_index_prompt":null,"max_fragment_num":100,)"
            R"("max_history_num":41})");
  EXPECT_EQ(saved["max_history_num"].asInt(), 42);
  EXPECT_EQ(Preference(kAlice).Get<int>("max_history_num"), 42);
}

TEST_F(UpdateTest, StartsFromTheDefaultsWhereThereIsNoDocumentToKeep) {
  struct Case {
    const char* what;
    const char* bytes;  // nullptr: no file
  };
  const Case kCases[] = {
      {"no file", nullptr},
      {"not JSON", "{\"enable_history\":"},
      {"an array", R"([{"enable_history":true}])"},
      {"a number", "17"},
  };
  for (const Case& c : kCases) {
    unlink(alice_file_.c_str());
    if (c.bytes != nullptr) WriteFileBytes(alice_file_, c.bytes);
    Json::Value changes;
    changes["max_fragment_num"] = 9;
    const Json::Value saved = Preference::Update(kAlice, changes);
    EXPECT_EQ(JsonToString(saved),
              R"({"enable_history":false,"max_fragment_num":9,"max_history_num":100})")
        << c.what;
    EXPECT_EQ(ReadFileBytes(alice_file_),
              R"({"enable_history":false,"max_fragment_num":9,"max_history_num":100})"
              "\n")
        << c.what;
    if (testing::IsRoot()) {
      // A file the update creates is the user's, like the constructor's.
      EXPECT_EQ(StatOf(alice_file_).st_uid, kAlice) << c.what;
      EXPECT_EQ(StatOf(alice_file_).st_gid, 100u) << c.what;
    }
  }
}

TEST_F(UpdateTest, AFileThatCannotBeReadIsNeverWrittenOver) {
  const std::string stored = R"({"enable_history":true,"max_fragment_num":3,"max_history_num":7})";
  WriteFileBytes(alice_file_, stored);
  internal::CurrentFileOps().read = [](int, void*, size_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  EXPECT_TRUE(ThrowsError([] { Preference::Update(kAlice, ParseJson(R"({"max_history_num":8})")); },
                          {Error::kPreferenceSaveFailed, std::nullopt,
                           LogExpectation::LineHolding("[err: " + testing::ErrnoText(EIO) + "]")}))
      << "an unread file was written over";
  internal::CurrentFileOps() = internal::RealFileOps();
  EXPECT_EQ(ReadFileBytes(alice_file_), stored);
}

TEST_F(UpdateTest, AnExceptionFromMakeChangesPassesThroughAndWritesNothing) {
  const std::string stored = R"({"max_history_num":7})";
  WriteFileBytes(alice_file_, stored);
  const ino_t inode = StatOf(alice_file_).st_ino;
  EXPECT_THROW(Preference::Update(kAlice,
                                  [](const Json::Value&) -> Json::Value {
                                    throw std::runtime_error("the caller changed its mind");
                                  }),
               std::runtime_error);
  EXPECT_EQ(ReadFileBytes(alice_file_), stored);
  EXPECT_EQ(StatOf(alice_file_).st_ino, inode);
  // The lock went with the exception: the next update gets it at once.
  Json::Value changes;
  changes["max_history_num"] = 8;
  EXPECT_EQ(Preference::Update(kAlice, changes, std::chrono::milliseconds(0))["max_history_num"],
            8);
}

TEST_F(UpdateTest, SuccessLeavesErrnoAsTheCallerHadIt) {
  // The platform's directory query meets a directory that exists (EEXIST
  // from its mkdir) and the write meets no file (ENOENT): neither is the
  // caller's business.
  unlink(alice_file_.c_str());
  Json::Value changes;
  changes["max_history_num"] = 8;
  errno = EXDEV;
  Preference::Update(kAlice, changes);
  EXPECT_EQ(errno, EXDEV);
  Preference::Reset(kAlice);
  EXPECT_EQ(errno, EXDEV);
  unlink(alice_file_.c_str());
  Preference prefs(kAlice);
  EXPECT_EQ(errno, EXDEV);
  unlink(alice_file_.c_str());
  prefs.Save();
  EXPECT_EQ(errno, EXDEV);
}

TEST_F(UpdateTest, ResetDropsEveryOtherKeyAndKeepsTheFilesOwnerAndMode) {
  WriteFileBytes(alice_file_,
                 R"({"future_field":1,"hide_orvex_index_prompt":true,"max_history_num":5})");
  ASSERT_EQ(chmod(alice_file_.c_str(), 0640), 0);
  EXPECT_EQ(Preference::Reset(kAlice), Preference::DefaultPreference());
  EXPECT_EQ(ReadFileBytes(alice_file_),
            R"({"enable_history":false,"max_fragment_num":100,"max_history_num":100})"
            "\n");
  EXPECT_EQ(StatOf(alice_file_).st_mode & 07777, 0640u);
}

// Replace stores a whole document: what the file held goes, every key of the
// new document stays (keys outside the schema too), and reading the file
// back gives what Replace returned.
TEST_F(UpdateTest, ReplaceStoresTheWholeDocumentAndKeepsTheFilesOwnerAndMode) {
  WriteFileBytes(alice_file_, R"({"enable_history":true,"old_key":1,"max_history_num":5})");
  ASSERT_EQ(chmod(alice_file_.c_str(), 0640), 0);
  const Json::Value document =
      ParseJson(R"({"future_field":[1,{"a":null}],"max_fragment_num":9,"":true})");
  const Json::Value stored = Preference::Replace(kAlice, document);
  const char kStored[] = R"({"":null,"future_field":[1,{"a":null}],"max_fragment_num":9})";
  EXPECT_EQ(JsonToString(stored), kStored);  // the empty key, never a field, as null
  EXPECT_EQ(ReadFileBytes(alice_file_), std::string(kStored) + "\n");
  EXPECT_EQ(StatOf(alice_file_).st_mode & 07777, 0640u);
  // What it stored is what a read repairs nothing of, so a second Replace of
  // it changes no byte.
  EXPECT_EQ(Preference::Replace(kAlice, stored), stored);
  EXPECT_EQ(ReadFileBytes(alice_file_), std::string(kStored) + "\n");
}

TEST_F(UpdateTest, ReplaceMakesAMissingFileTheUsers) {
  unlink(alice_file_.c_str());
  Preference::Replace(kAlice, ParseJson(R"({"enable_history":true})"));
  EXPECT_EQ(ReadFileBytes(alice_file_), "{\"enable_history\":true}\n");
  EXPECT_EQ(StatOf(alice_file_).st_mode & 07777, 0600u);
  if (testing::IsRoot()) {
    EXPECT_EQ(StatOf(alice_file_).st_uid, kAlice);
    EXPECT_EQ(StatOf(alice_file_).st_gid, 100u);
  }
}

TEST_F(UpdateTest, ReplaceRefusesAnInvalidDocumentAndLeavesTheFileAsItWas) {
  const struct {
    const char* document;
    const char* reason;
  } kInvalid[] = {
      {"[]", "the document is not a JSON object"},
      {"null", "the document is not a JSON object"},
      {R"("text")", "the document is not a JSON object"},
      {R"({"max_history_num":300,"other":1})", "max_history_num: 300"},
      {R"({"enable_history":"yes"})", "enable_history: \"yes\""},
      {R"({"max_fragment_num":null})", "max_fragment_num: null"},
  };
  const std::string stored = R"({"max_history_num":7})";
  for (const auto& c : kInvalid) {
    WriteFileBytes(alice_file_, stored);
    EXPECT_TRUE(ThrowsError([&] { Preference::Replace(kAlice, ParseJson(c.document)); },
                            {Error::kPreferenceInvalidData, c.reason}))
        << c.document << " was stored";
    EXPECT_EQ(ReadFileBytes(alice_file_), stored) << c.document;
  }
}

TEST_F(UpdateTest, ReplaceNeverWritesOverAFileItCannotReadNorPastAHeldLock) {
  const std::string stored = R"({"max_history_num":7})";
  WriteFileBytes(alice_file_, stored);
  const Json::Value document = ParseJson(R"({"max_history_num":8})");
  internal::CurrentFileOps().read = [](int, void*, size_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  EXPECT_TRUE(
      ThrowsError([&] { Preference::Replace(kAlice, document); }, {Error::kPreferenceSaveFailed}))
      << "an unread file was written over";
  internal::CurrentFileOps() = internal::RealFileOps();
  EXPECT_EQ(ReadFileBytes(alice_file_), stored);

  testing::LockHolder holder(alice_dir_);
  ASSERT_TRUE(holder.held()) << holder.why_not();
  EXPECT_TRUE(
      ThrowsError([&] { Preference::Replace(kAlice, document, std::chrono::milliseconds(50)); },
                  {Error::kPreferenceBusy}))
      << "stored past a held lock";
  holder.Release();
  EXPECT_EQ(ReadFileBytes(alice_file_), stored);
}

// Who owns a rewritten file. A file of the account's, or of the writer's
// own (root's, for a daemon), keeps its owner and mode; a file another
// account owns (chowned to him, or his file linked in by the user, with his
// name kept or gone) gives way to a file of the user's, owner the account,
// group 100, mode 0600, as a new file is; and his file is never written.
TEST_F(UpdateTest, ARewrittenFileKeepsOnlyTheAccountsOrTheWritersOwner) {
  const std::string stored = R"({"max_history_num":7})";
  const std::string bob_file = Preference::FilePath(kBob);
  const uid_t self = geteuid();
  const gid_t self_group = getegid();
  enum class Make { kOwned, kLinkedNameGone, kLinkedNameKept };
  struct Case {
    const char* what;
    Make make;
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool kept;  // its owner, group and mode
  };
  const Case kCases[] = {
      {"the account's", Make::kOwned, kAlice, kAlice, 0640, true},
      {"the writer's own", Make::kOwned, self, self_group, 0640, true},
      {"chowned to another account", Make::kOwned, kBob, kBob, 0666, false},
      {"his file linked in, his name gone", Make::kLinkedNameGone, kBob, kBob, 0666, false},
      {"his file linked in, his name kept", Make::kLinkedNameKept, kBob, kBob, 0666, false},
  };
  const std::pair<const char*, std::function<void()>> kWriters[] = {
      {"Update", [] { Preference::Update(kAlice, "max_fragment_num", 9); }},
      {"Reset", [] { Preference::Reset(kAlice); }},
      {"Replace", [] { Preference::Replace(kAlice, ParseJson(R"({"max_fragment_num":9})")); }},
  };
  int skipped = 0;
  for (const Case& c : kCases) {
    // Only root gives a file to another account, or to root.
    if (c.owner != self && !testing::IsRoot()) {
      ++skipped;
      continue;
    }
    for (const auto& [writer, write] : kWriters) {
      SCOPED_TRACE(std::string(c.what) + ", " + writer);
      unlink(alice_file_.c_str());
      unlink(bob_file.c_str());
      const std::string made = c.make == Make::kOwned ? alice_file_ : bob_file;
      WriteFileBytes(made, stored);
      ASSERT_EQ(chown(made.c_str(), c.owner, c.group), 0);
      ASSERT_EQ(chmod(made.c_str(), c.mode), 0);
      if (c.make != Make::kOwned) {
        ASSERT_EQ(link(bob_file.c_str(), alice_file_.c_str()), 0);
      }
      // His file, by descriptor: whatever becomes of his names.
      const int his = open(made.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(his, 0);
      if (c.make == Make::kLinkedNameGone) {
        ASSERT_EQ(unlink(bob_file.c_str()), 0);
      }

      write();
      const struct stat st = StatOf(alice_file_);
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(st.st_uid, c.kept ? c.owner : kAlice);
      EXPECT_EQ(st.st_gid, c.kept ? c.group : 100u);
      EXPECT_EQ(st.st_mode & 07777, c.kept ? c.mode : 0600u);
      EXPECT_EQ(Preference(kAlice).Get<int>("max_fragment_num"),
                writer == std::string("Reset") ? 100 : 9);
      if (c.make != Make::kOwned) {
        struct stat him;
        ASSERT_EQ(fstat(his, &him), 0);
        EXPECT_NE(him.st_ino, st.st_ino);
        EXPECT_EQ(him.st_uid, c.owner);
        EXPECT_EQ(him.st_mode & 07777, c.mode);
        char bytes[64] = {};
        EXPECT_EQ(pread(his, bytes, sizeof(bytes) - 1, 0), static_cast<ssize_t>(stored.size()));
        EXPECT_EQ(std::string(bytes), stored);
      }
      close(his);
    }
  }
  if (skipped > 0) {
    GTEST_SKIP() << skipped << " of " << std::size(kCases)
                 << " cases need root, to give a file to another account or to root";
  }
}

// A file over the size limit holds the user's document all the same (padded,
// or with one long member): it is treated as a file that cannot be read.
// Every reader leaves its bytes as they are and answers from the defaults,
// under the policy too; the cache says so once; every writer refuses it with
// 1105 and a reason that names the limit; only the explicit choice of Reset
// replaces it.
TEST_F(UpdateTest, AFileOverTheSizeLimitIsLeftAsItIsByEveryReaderAndWriter) {
  const size_t over = static_cast<size_t>(kMaxPreferenceFileSize) + 1;
  const std::string document = R"({"enable_history":true,"max_fragment_num":3,"max_history_num":7)";
  const std::string note = R"(,"note":")";
  const struct {
    const char* what;
    std::string bytes;
  } kFiles[] = {
      {"padded with whitespace", document + "}" + std::string(over - document.size() - 1, '\n')},
      {"a long member",
       document + note + std::string(over - document.size() - note.size() - 2, 'x') + "\"}"},
  };
  const struct {
    const char* what;
    const char* policy;  // nullptr: none
    const char* defaults;
  } kPolicies[] = {
      {"no policy", nullptr,
       R"({"enable_history":false,"max_fragment_num":100,"max_history_num":100})"},
      {"a policy",
       R"({"defaults": {"enable_history": true, "max_history_num": 20},
           "locked": ["max_history_num"]})",
       R"({"enable_history":true,"max_fragment_num":100,"max_history_num":20})"},
  };
  const std::string reason =
      "Preference file over the limit of " + std::to_string(kMaxPreferenceFileSize) + " bytes";
  const Json::Value changes = ParseJson(R"({"max_fragment_num":9})");
  const std::pair<const char*, std::function<void()>> kWriters[] = {
      {"Update", [&] { Preference::Update(kAlice, changes); }},
      {"Reset", [] { Preference::Reset(kAlice); }},
      {"Reset, refusing",
       [] { Preference::Reset(kAlice, kDefaultLockTimeout, Preference::OverLimit::kRefuse); }},
      {"Replace", [&] { Preference::Replace(kAlice, changes); }},
  };
  for (const auto& policy : kPolicies) {
    const testing::ScopedEnv policy_in_force(
        "ORVEX_PREFERENCE_POLICY",
        policy.policy != nullptr ? dir_.Child("policy.json") : testing::UnsetPolicyPath());
    if (policy.policy != nullptr) WriteFileBytes(dir_.Child("policy.json"), policy.policy);
    for (const auto& file : kFiles) {
      SCOPED_TRACE(std::string(file.what) + ", " + policy.what);
      ASSERT_EQ(file.bytes.size(), over);
      ASSERT_EQ(ParseJson(file.bytes)["max_history_num"], 7);  // a valid document
      WriteFileBytes(alice_file_, file.bytes);
      const Json::Value defaults = ParseJson(policy.defaults);
      SyslogCapture log;

      // The readers.
      Preference prefs(kAlice);
      EXPECT_EQ(prefs.GetAllData(), defaults);
      EXPECT_EQ(prefs.Get<int>("max_history_num"), defaults["max_history_num"].asInt());
      const PreferenceView view(kAlice);
      EXPECT_EQ(view.status(), JsonFileStatus::kTooLarge);
      EXPECT_EQ(view.action(), PreferenceView::FileAction::kLeave);
      EXPECT_EQ(view.GetAllData(), defaults);
      PreferenceCache cache;
      for (int read = 0; read < 3; ++read) {
        EXPECT_EQ(cache.GetAllData(kAlice), defaults);
        EXPECT_EQ(cache.Get<bool>(kAlice, "enable_history"), defaults["enable_history"].asBool());
      }
      if (SyslogCapture::Available()) {
        const std::vector<testing::LogLine> lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u);  // the cache's, once
        EXPECT_NE(lines[0].message.find(") (PreferenceCache) Failed [read.over_limit], reason: " +
                                        reason + ": left as it is"),
                  std::string::npos)
            << lines[0].message;
        EXPECT_EQ(lines[0].message.substr(lines[0].message.size() - alice_file_.size()),
                  alice_file_);
      }

      // The writers.
      const ExpectedError refused = {
          Error::kPreferenceSaveFailed, reason,
          LogExpectation::LineEndingWith("reason: " + reason +
                                         " [err: " + testing::ErrnoText(EFBIG) + "]")};
      EXPECT_TRUE(ThrowsError([&] { prefs.ApplyData(changes).Save(); }, refused))
          << "Save wrote over it";
      for (const auto& [name, write] : kWriters) {
        EXPECT_TRUE(ThrowsError(write, refused)) << name << " wrote over it";
      }
      EXPECT_EQ(ReadFileBytes(alice_file_), file.bytes);
      EXPECT_EQ(testing::ListDir(alice_dir_), std::vector<std::string>{"Orvex"});

      // The explicit choice to replace it.
      ASSERT_EQ(chmod(alice_file_.c_str(), 0644), 0);
      EXPECT_EQ(Preference::Reset(kAlice, kDefaultLockTimeout, Preference::OverLimit::kReplace),
                defaults);
      // What nobody read is kept of no field, a locked one's 7 included.
      EXPECT_EQ(ParseJson(ReadFileBytes(alice_file_)), defaults);
      EXPECT_EQ(StatOf(alice_file_).st_mode & 07777, 0600u);
      if (testing::IsRoot()) {
        EXPECT_EQ(StatOf(alice_file_).st_uid, kAlice);
        EXPECT_EQ(StatOf(alice_file_).st_gid, 100u);
      }
      EXPECT_EQ(Preference(kAlice).GetAllData(), defaults);
    }
  }
  // A byte less is within the limit, and read as the document it is.
  WriteFileBytes(alice_file_, kFiles[0].bytes.substr(0, over - 1));
  EXPECT_EQ(Preference::Update(kAlice, changes)["max_history_num"], 7);
}

// The constructor found no file and is about to create one, while another
// process's Update writes the user's change: the creation must not replace
// that change with the defaults.
bool update_between_read_and_creation = false;

TEST_F(UpdateTest, ACreationNeverReplacesAnUpdateThatCameFirst) {
  unlink(alice_file_.c_str());
  update_between_read_and_creation = true;
  internal::CurrentFileOps().openat = [](int dirfd, const char* path, int flags, mode_t mode) {
    const int fd = internal::RealFileOps().openat(dirfd, path, flags, mode);
    const std::string name = path;
    const bool preference_file =
        name == "Orvex" || (name.size() > 6 && name.compare(name.size() - 6, 6, "/Orvex") == 0);
    if (fd < 0 && errno == ENOENT && update_between_read_and_creation && preference_file) {
      update_between_read_and_creation = false;
      const int saved = errno;
      testing::ChildGuard child(fork());
      if (child.pid() == 0) {
        internal::CurrentFileOps() = internal::RealFileOps();
        Json::Value changes;
        changes["max_history_num"] = 42;
        try {
          Preference::Update(kAlice, changes);
        } catch (...) {
          _exit(1);
        }
        _exit(0);
      }
      ExitStatusOf(child);
      errno = saved;
    }
    return fd;
  };
  Preference prefs(kAlice);
  internal::CurrentFileOps() = internal::RealFileOps();
  EXPECT_FALSE(update_between_read_and_creation) << "the constructor's read was not met";
  EXPECT_EQ(Preference(kAlice).Get<int>("max_history_num"), 42);
  EXPECT_EQ(prefs.Get<int>("max_history_num"), 42);
}

TEST_F(UpdateTest, ALockWaitWithoutEndWaitsForTheHolder) {
  // A timeout past the clock's range must wait, not overflow into the past.
  testing::LockHolder holder(alice_dir_);
  ASSERT_TRUE(holder.held()) << holder.why_not();
  int released = -1;
  testing::TestThread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // while the lock is waited for
    released = holder.Release();
  });
  Directory directory(alice_dir_);
  EXPECT_TRUE(directory.Lock(std::chrono::milliseconds::max()));
  releaser.Join();
  EXPECT_EQ(testing::DescribeStatus(released), "exit 0");
}

TEST_F(UpdateTest, ADirectoryThatWritesAgainSweepsAgain) {
  Directory directory(alice_dir_);
  ASSERT_TRUE(directory.ok());
  ASSERT_TRUE(directory.Write("Orvex", ParseJson("{}"), {getuid(), getgid()}, false));
  // What a writer killed between its link and its rename leaves.
  const std::string left = alice_dir_ + "/.Orvex.0123456789abcdef.new";
  WriteFileBytes(left, "{}");
  ASSERT_TRUE(directory.Write("Orvex", ParseJson("{}"), {getuid(), getgid()}, false));
  EXPECT_FALSE(testing::Exists(left));
}

// Replace under a report stores by the report's rules, whatever the policy
// file says at the call: for every policy judged and every policy in force
// now, the answer, the error and the file are those of Replace with the
// judged policy in force.
TEST_F(UpdateTest, ReplaceUnderAReportIsReplaceUnderThatPolicyWhateverIsInForceNow) {
  const char* const kPolicies[] = {
      nullptr,  // no file
      R"({"defaults":{"max_history_num":5},"locked":["max_history_num"]})",
      R"({"defaults":{"max_fragment_num":9},"locked":["max_fragment_num","enable_history"]})",
      "not JSON",  // no policy of its path before: every field locked at its compiled default
  };
  const char* const kDocuments[] = {
      R"({"max_history_num":5,"max_fragment_num":100})",
      R"({"max_history_num":77})",
      R"({"enable_history":false,"note":"kept"})",
      "{}",
  };
  const std::string stored = R"({"enable_history":true,"max_history_num":33})";
  // Each policy at a path of its own: a file that cannot be used keeps the
  // policy last in force from the same path.
  std::vector<std::string> paths;
  for (size_t i = 0; i < std::size(kPolicies); ++i) {
    paths.push_back(kPolicies[i] == nullptr ? testing::UnsetPolicyPath()
                                            : dir_.Child("policy" + std::to_string(i) + ".json"));
    if (kPolicies[i] != nullptr) WriteFileBytes(paths.back(), kPolicies[i]);
  }
  // What a call gave: its answer or its error's code, and the file after it.
  const auto outcome = [&](const std::function<Json::Value()>& replace) {
    WriteFileBytes(alice_file_, stored);
    std::string answer;
    try {
      answer = JsonToString(replace());
    } catch (const Error& error) {
      answer = "error " + std::to_string(error.code());
    }
    return answer + " | " + ReadFileBytes(alice_file_);
  };
  for (size_t judged = 0; judged < paths.size(); ++judged) {
    for (size_t now = 0; now < paths.size(); ++now) {
      for (const char* document : kDocuments) {
        SCOPED_TRACE("judged by policy " + std::to_string(judged) + ", policy " +
                     std::to_string(now) + " in force, " + document);
        const Json::Value given = ParseJson(document);
        std::string expected;
        PolicyReport report;
        {
          const testing::ScopedEnv in_force("ORVEX_PREFERENCE_POLICY", paths[judged]);
          report = PolicyInForce();
          expected = outcome([&] { return Preference::Replace(kAlice, given); });
        }
        const testing::ScopedEnv in_force("ORVEX_PREFERENCE_POLICY", paths[now]);
        EXPECT_EQ(outcome([&] {
                    return Preference::Replace(kAlice, given, kDefaultLockTimeout, report);
                  }),
                  expected);
      }
    }
  }
}

// Every writer under the lock sweeps what a writer killed between its link
// and its rename left, through a directory it opened for that one write.
TEST_F(UpdateTest, EveryWriterUnderTheLockSweepsWhatAKilledWriterLeft) {
  const std::pair<const char*, std::function<void()>> kWriters[] = {
      {"Update", [] { Preference::Update(kAlice, "max_fragment_num", 9); }},
      {"Reset", [] { Preference::Reset(kAlice); }},
      {"Replace", [] { Preference::Replace(kAlice, ParseJson(R"({"max_fragment_num":9})")); }},
      {"Replace under a report",
       [] {
         Preference::Replace(kAlice, ParseJson(R"({"max_fragment_num":9})"), kDefaultLockTimeout,
                             PolicyInForce());
       }},
  };
  const std::string left = alice_dir_ + "/.Orvex.0123456789abcdef.new";
  for (const bool with_file : {true, false}) {
    for (const auto& [writer, write] : kWriters) {
      SCOPED_TRACE(std::string(writer) + (with_file ? ", over a file" : ", no file before"));
      if (with_file) {
        WriteFileBytes(alice_file_, "{}");
      } else {
        unlink(alice_file_.c_str());
      }
      WriteFileBytes(left, "{}");
      write();
      EXPECT_FALSE(testing::Exists(left));
      EXPECT_TRUE(testing::Exists(alice_file_));
    }
  }
}

// What the test below puts at the name once the writer's load has read the
// file: the seam's functions are plain pointers, so it lives here.
std::function<void()> swap_after_load;

// Something put at the name behind the writer's back, after its load read
// the file under the lock and before its write: the new document replaces
// whatever is there then, and takes the owner and mode of the file that was
// read, never those of what came meanwhile, nor anything through a link; a
// directory put there fails the write, and stays.
TEST_F(UpdateTest, WhatComesAtTheNameAfterTheLoadIsReplacedAsTheFileThatWasRead) {
  const std::string bob_file = Preference::FilePath(kBob);
  const std::string his = R"({"max_history_num":1})";
  const std::string aside = alice_dir_ + "/aside";
  struct Case {
    const char* what;
    std::function<void()> put;
    bool written;
  };
  const Case kCases[] = {
      {"nothing", [&] { unlink(alice_file_.c_str()); }, true},
      {"a file of another mode",
       [&] {
         WriteFileBytes(aside, "{}");
         EXPECT_EQ(chmod(aside.c_str(), 0604), 0) << std::strerror(errno);
         EXPECT_EQ(rename(aside.c_str(), alice_file_.c_str()), 0) << std::strerror(errno);
       },
       true},
      {"a link of his file",
       [&] {
         unlink(alice_file_.c_str());
         EXPECT_EQ(link(bob_file.c_str(), alice_file_.c_str()), 0) << std::strerror(errno);
       },
       true},
      {"a symlink to his file",
       [&] {
         unlink(alice_file_.c_str());
         EXPECT_EQ(symlink(bob_file.c_str(), alice_file_.c_str()), 0) << std::strerror(errno);
       },
       true},
      {"a directory",
       [&] {
         unlink(alice_file_.c_str());
         EXPECT_EQ(mkdir(alice_file_.c_str(), 0700), 0) << std::strerror(errno);
       },
       false},
  };
  const std::pair<const char*, std::function<void()>> kWriters[] = {
      {"Update", [] { Preference::Update(kAlice, "max_fragment_num", 9); }},
      {"Reset", [] { Preference::Reset(kAlice); }},
      {"Replace", [] { Preference::Replace(kAlice, ParseJson(R"({"max_fragment_num":9})")); }},
  };
  for (const Case& c : kCases) {
    for (const auto& [writer, write] : kWriters) {
      SCOPED_TRACE(std::string(c.what) + ", " + writer);
      rmdir(alice_file_.c_str());
      unlink(alice_file_.c_str());
      WriteFileBytes(alice_file_, R"({"max_history_num":7})");
      ASSERT_EQ(chmod(alice_file_.c_str(), 0640), 0);
      WriteFileBytes(bob_file, his);
      ASSERT_EQ(chmod(bob_file.c_str(), 0666), 0);
      const struct stat read = StatOf(alice_file_);
      swap_after_load = c.put;
      internal::CurrentFileOps().read = [](int fd, void* buffer, size_t count) {
        const ssize_t n = internal::RealFileOps().read(fd, buffer, count);
        if (n > 0 && swap_after_load) {
          std::function<void()> put;
          put.swap(swap_after_load);
          put();
        }
        return n;
      };
      bool threw = false;
      try {
        write();
      } catch (const Error& error) {
        threw = true;
        EXPECT_EQ(error.code(), Error::kPreferenceSaveFailed);
      }
      internal::CurrentFileOps() = internal::RealFileOps();
      EXPECT_FALSE(swap_after_load) << "the load read nothing";
      EXPECT_EQ(threw, !c.written);
      const struct stat now = StatOf(alice_file_);
      if (c.written) {
        EXPECT_TRUE(S_ISREG(now.st_mode));
        EXPECT_EQ(now.st_nlink, 1u);
        EXPECT_EQ(now.st_uid, read.st_uid);
        EXPECT_EQ(now.st_gid, read.st_gid);
        EXPECT_EQ(now.st_mode & 07777, 0640u);
      } else {
        EXPECT_TRUE(S_ISDIR(now.st_mode));
      }
      EXPECT_EQ(ReadFileBytes(bob_file), his);
      EXPECT_EQ(StatOf(bob_file).st_mode & 07777, 0666u);
      for (const std::string& name : testing::ListDir(alice_dir_)) {
        EXPECT_EQ(name, "Orvex") << "left in her directory";
      }
    }
  }
  rmdir(alice_file_.c_str());
}

TEST_F(UpdateTest, WithoutAWayToLinkAnUnnamedFileTheWriteTakesANamedOne) {
  // Older kernels refuse to link a descriptor without a privilege, and the
  // /proc path needs /proc: both answer ENOENT.
  internal::CurrentFileOps().linkat = [](int, const char*, int, const char*, int) {
    errno = ENOENT;
    return -1;
  };
  Json::Value changes;
  changes["max_history_num"] = 8;
  EXPECT_EQ(Preference::Update(kAlice, changes)["max_history_num"], 8);
  internal::CurrentFileOps() = internal::RealFileOps();
  EXPECT_EQ(Preference(kAlice).Get<int>("max_history_num"), 8);
  EXPECT_EQ(testing::ListDir(alice_dir_), std::vector<std::string>{"Orvex"});
}

// Forks `count` children that each run `body(index)` and exit 0, or 1 when
// it threw; returns how many did not exit 0.
template <typename Body>
int InChildren(int count, Body body) {
  std::deque<testing::ChildGuard> children;
  for (int i = 0; i < count; ++i) {
    const testing::ChildGuard& child = children.emplace_back(fork());
    if (child.pid() < 0) return count;
    if (child.pid() == 0) {
      try {
        body(i);
      } catch (...) {
        _exit(1);
      }
      _exit(0);
    }
  }
  int failed = 0;
  for (testing::ChildGuard& child : children) failed += ExitStatusOf(child) != 0;
  return failed;
}

TEST_F(UpdateTest, IncrementsInFourProcessesAreNeverLost) {
  Json::Value start;
  start["max_history_num"] = 0;
  Preference::Update(kAlice, start);
  const int failed = InChildren(4, [](int) {
    for (int i = 0; i < 40; ++i) {
      Preference::Update(kAlice, [](const Json::Value& current) {
        Json::Value changes;
        changes["max_history_num"] = current["max_history_num"].asInt() + 1;
        return changes;
      });
    }
  });
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(Preference(kAlice).Get<int>("max_history_num"), 160);
  EXPECT_EQ(testing::ListDir(alice_dir_), std::vector<std::string>{"Orvex"});
}

TEST_F(UpdateTest, ProcessesWritingTheirOwnFieldsKeepEachOthersChanges) {
  // Each process writes its own field 30 times; the last value of each must
  // survive the others' writes.
  const char* const kFields[] = {"enable_history", "max_history_num", "hide_orvex_index_prompt",
                                 "max_fragment_num"};
  auto value = [&](int process, int round) {
    return process % 2 == 0 ? Json::Value(round % 2 == 1) : Json::Value(100 + round);
  };
  const int failed = InChildren(4, [&](int process) {
    for (int round = 1; round <= 30; ++round) {
      Json::Value changes;
      changes[kFields[process]] = value(process, round);
      Preference::Update(kAlice, changes);
    }
  });
  EXPECT_EQ(failed, 0);
  const Json::Value all = Preference(kAlice).GetAllData();
  for (int process = 0; process < 4; ++process) {
    EXPECT_EQ(all[kFields[process]], value(process, 30)) << kFields[process];
  }
}

TEST_F(UpdateTest, ALockHeldForeverFailsOnlyItsOwnersUpdates) {
  const std::string stored = R"({"max_history_num":7})";
  WriteFileBytes(alice_file_, stored);
  Preference::FilePath(kBob);
  // Alice holds the lock of her own directory and never lets it go.
  testing::LockHolder holder(alice_dir_, kAlice);
  ASSERT_TRUE(holder.held()) << holder.why_not();

  Json::Value changes;
  changes["max_history_num"] = 8;
  EXPECT_TRUE(
      ThrowsError([&] { Preference::Update(kAlice, changes, std::chrono::milliseconds(200)); },
                  {Error::kPreferenceBusy, std::nullopt,
                   LogExpectation::LineHolding("reason: Preference lock held past the timeout")}))
      << "updated through a lock that is held";
  EXPECT_EQ(ReadFileBytes(alice_file_), stored);
  // Bob's update waits for nobody (with the default timeout it would
  // otherwise fail after 10 s with 1109, not succeed).
  EXPECT_EQ(Preference::Update(kBob, changes)["max_history_num"], 8);

  EXPECT_EQ(testing::DescribeStatus(holder.Release()), "exit 0");
  EXPECT_EQ(Preference::Update(kAlice, changes)["max_history_num"], 8);
}

TEST_F(UpdateTest, ASymlinkAtTheDirectorysNameIsNeverWrittenThrough) {
  const std::string elsewhere = dir_.Child("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  testing::RemoveTree(alice_dir_);
  ASSERT_EQ(symlink(elsewhere.c_str(), alice_dir_.c_str()), 0);
  Json::Value changes;
  changes["max_history_num"] = 8;
  // Whoever sees the link first refuses it: the platform's directory query,
  // or the lock, which opens the directory without following a link.
  try {
    Preference::Update(kAlice, changes);
    ADD_FAILURE() << "updated through a symlink";
  } catch (const Error& e) {
    EXPECT_TRUE(e.code() == Error::kPreferenceDirFailed || e.code() == Error::kPreferenceSaveFailed)
        << e.code();
  }
  const Directory through_link(alice_dir_);
  EXPECT_FALSE(through_link.ok());
  EXPECT_EQ(through_link.error(), ENOTDIR);  // O_DIRECTORY | O_NOFOLLOW on a link
  EXPECT_TRUE(testing::ListDir(elsewhere).empty());
}

TEST_F(UpdateTest, TheLockSerialisesThreadsOfOneProcessToo) {
  // Each Directory opens the directory anew, so two in one process exclude
  // each other as two processes would.
  Directory first(alice_dir_);
  ASSERT_TRUE(first.Lock(std::chrono::milliseconds(0)));
  Directory second(alice_dir_);
  EXPECT_FALSE(second.Lock(std::chrono::milliseconds(50)));
  EXPECT_EQ(second.error(), EWOULDBLOCK);
  Json::Value changes;
  changes["max_history_num"] = 8;
  EXPECT_THROW(Preference::Update(kAlice, changes, std::chrono::milliseconds(50)), Error);
}

}  // namespace
}  // namespace pref
}  // namespace orvex
