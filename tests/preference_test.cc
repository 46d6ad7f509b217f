// The preference store through the SDK double, on real files: loading,
// creation and repair, the typed reads, GetAllData, ApplyData and Save, with
// their log lines.

#include "orvex/preference.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "common/file_ops.h"
#include "orvex/json_file.h"
#include "support/expect_error.h"
#include "support/fake_qelosdk.h"
#include "support/test_env.h"

namespace orvex {
namespace pref {
namespace {

using testing::LogExpectation;
using testing::ReadFileBytes;
using testing::Sdk;
using testing::StatOf;
using testing::SyslogCapture;
using testing::ThrowsError;
using testing::WriteFileBytes;

using testing::ParseJson;

const char kDefaults[] = R"({"enable_history":false,"max_history_num":100,"max_fragment_num":100})";

// The start of a log line of the store's check that contains `check`: one of
// the checks whose lines name the store "preference", as admins' rules match.
std::string StoreLine(const char* function, const char* condition, const std::string& check) {
  return "preference:" + std::to_string(testing::SourceLineOf("src/pref/preference.cc", check)) +
         " (" + std::to_string(getpid()) + ", " + std::to_string(geteuid()) + ") (" + function +
         ") Failed [" + condition + "], reason: ";
}

class PreferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetSdk();
    Sdk().directory = dir_.path();
    internal::CurrentFileOps() = internal::RealFileOps();
  }
  void TearDown() override { internal::CurrentFileOps() = internal::RealFileOps(); }

  std::string FilePath() const { return dir_.Child("Orvex"); }
  void Store(const std::string& text) { WriteFileBytes(FilePath(), text); }

  testing::TempDir dir_;
};

TEST_F(PreferenceTest, NewUserGetsTheDefaultFile) {
  // A daemon's umask of 000 must not open the user's file to everybody.
  const mode_t old_umask = umask(0);
  Preference prefs(1000);
  umask(old_umask);
  Json::Value on_disk;
  ASSERT_EQ(ReadJsonFile(FilePath(), &on_disk), JsonFileStatus::kLoaded);
  EXPECT_EQ(on_disk, ParseJson(kDefaults));
  EXPECT_EQ(prefs.GetAllData(), ParseJson(kDefaults));
  EXPECT_EQ(StatOf(FilePath()).st_mode & 07777, 0600u);
  EXPECT_EQ(Preference::FilePath(1000), FilePath());
}

TEST_F(PreferenceTest, NewFileIsHandedToTheUserAndGroup100) {
  if (!testing::IsRoot()) GTEST_SKIP() << "handing a file to uid 1000 and group 100 needs root";
  Preference prefs(1000);
  const struct stat st = StatOf(FilePath());
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 100u);
}

TEST_F(PreferenceTest, ConstructorLeavesErrnoAsTheCallerHadIt) {
  errno = 0;
  Preference prefs(1000);  // the read met ENOENT on the way
  EXPECT_EQ(errno, 0);
}

// What each stored document becomes in memory after the constructor's repair;
// the file keeps its bytes until Save.
TEST_F(PreferenceTest, RepairOnLoad) {
  struct Case {
    const char* stored;
    const char* in_memory;
  };
  const Case cases[] = {
      {R"({"max_history_num":500,"other":{"x":1}})", R"({"max_history_num":100,"other":{"x":1}})"},
      {R"({"max_fragment_num":0})", R"({"max_fragment_num":100})"},
      {R"({"max_history_num":"50"})", R"({"max_history_num":100})"},
      {R"({"hide_orvex_index_prompt":"yes"})", R"({"hide_orvex_index_prompt":null})"},
      {R"({"hide_searchnow_index_prompt":[]})", R"({"hide_searchnow_index_prompt":null})"},
      {R"({"enable_history":{}})", R"({"enable_history":false})"},
      {R"({"enable_history":true,"max_history_num":7,"max_fragment_num":250})",
       R"({"enable_history":true,"max_history_num":7,"max_fragment_num":250})"},
      {R"({"":5})", R"({"":null})"},
      {"[1,2]", "[1,2]"},
      {"null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Store(c.stored);
    Preference prefs(1000);
    EXPECT_EQ(ReadFileBytes(FilePath()), c.stored);
    // Saving shows the repaired document without the defaults GetAllData adds.
    prefs.Save();
    Json::Value on_disk;
    ASSERT_EQ(ReadJsonFile(FilePath(), &on_disk), JsonFileStatus::kLoaded);
    EXPECT_EQ(on_disk, ParseJson(c.in_memory));
  }
}

// A file over the size limit is no such file: it is left as it is (see the
// writers' tests).
TEST_F(PreferenceTest, UnloadableFilesAreReplacedByTheDefaults) {
  for (const std::string& bytes :
       {std::string(""), std::string("{not json"), std::string("{\"a\":1} x"),
        std::string(static_cast<size_t>(kMaxPreferenceFileSize), ' ')}) {
    SCOPED_TRACE(bytes.substr(0, 20));
    Store(bytes);
    Preference prefs(1000);
    EXPECT_EQ(prefs.GetAllData(), ParseJson(kDefaults));
    Json::Value on_disk;
    ASSERT_EQ(ReadJsonFile(FilePath(), &on_disk), JsonFileStatus::kLoaded);
    EXPECT_EQ(on_disk, ParseJson(kDefaults));
  }
}

// A file that exists but could not be read this time is never written over:
// the store works from the defaults in memory.
TEST_F(PreferenceTest, PassingReadErrorsLeaveTheFileAlone) {
  static int injected;
  for (int error : {EIO, EMFILE, ENFILE, ENOMEM, EACCES}) {
    SCOPED_TRACE(testing::ErrnoText(error));
    const std::string stored = R"({"enable_history":true,"max_history_num":3})";
    Store(stored);
    injected = error;
    internal::CurrentFileOps().read = [](int, void*, size_t) -> ssize_t {
      errno = injected;
      return -1;
    };
    Preference prefs(1000);
    internal::CurrentFileOps() = internal::RealFileOps();
    EXPECT_EQ(ReadFileBytes(FilePath()), stored);
    EXPECT_EQ(prefs.GetAllData(), ParseJson(kDefaults));
  }
}

TEST_F(PreferenceTest, GetReadsTypedFieldsAndDefaultsWhatIsMissing) {
  Store(R"({"enable_history":true,"max_history_num":50,"hide_orvex_index_prompt":"x"})");
  Preference prefs(1000);
  EXPECT_TRUE(prefs.Get<bool>("enable_history"));
  EXPECT_EQ(prefs.Get<int>("max_history_num"), 50);
  EXPECT_EQ(prefs.Get<int>("enable_history"), 1);
  EXPECT_FALSE(prefs.Get<bool>("hide_orvex_index_prompt"));  // repaired to null
  // Absent fields give their defaults, never an uninitialised value.
  EXPECT_EQ(prefs.Get<int>("max_fragment_num"), 100);
  EXPECT_FALSE(prefs.Get<bool>("hide_searchnow_index_prompt"));
  EXPECT_EQ(prefs.Get<int>(""), 0);
  // So does a value that fails the type test after a failed ApplyData.
  Json::Value changes;
  changes["max_history_num"] = "many";
  EXPECT_THROW(prefs.ApplyData(changes), Error);
  EXPECT_EQ(prefs.Get<int>("max_history_num"), 100);
}

TEST_F(PreferenceTest, GetOfAnUnknownKeyLogsAndThrows1107) {
  Preference prefs(1000);
  SyslogCapture log;
  errno = 0;
  for (const char* key : {"unknown", "Enable_History", "100%s"}) {
    EXPECT_TRUE(ThrowsError([&] { prefs.Get<int>(key); }, {Error::kPreferenceNoSuchField, key}));
  }
  EXPECT_THROW(prefs.Get<bool>("unknown"), Error);
  if (!SyslogCapture::Available()) GTEST_SKIP() << SyslogCapture::WhyUnavailable();
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::string prefix = StoreLine("Get", "kValidFields.find(__field) == kValidFields.end()",
                                       "ORVEX_FAIL_IF(kValidFields.find(__field)");
  EXPECT_EQ(lines[0].message, prefix + "unknown");
  EXPECT_EQ(lines[2].message, prefix + "100%s");
  EXPECT_EQ(lines[3].message, prefix + "unknown");  // Get<bool> shares the label
}

// Far more lines than the log socket queues (about ten): the code under test
// never waits for a reader, and every line arrives.
TEST_F(PreferenceTest, FiftyFailedReadsLogFiftyLines) {
  Preference prefs(1000);
  SyslogCapture log;
  errno = 0;  // else the first line ends with whatever errno held
  for (int i = 0; i < 50; ++i) EXPECT_THROW(prefs.Get<int>("nokey"), Error);
  if (!SyslogCapture::Available()) GTEST_SKIP() << SyslogCapture::WhyUnavailable();
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 50u);
  const std::string line = StoreLine("Get", "kValidFields.find(__field) == kValidFields.end()",
                                     "ORVEX_FAIL_IF(kValidFields.find(__field)") +
                           "nokey";
  for (const auto& logged : lines) EXPECT_EQ(logged.message, line);
}

// A caller's key goes into the log line; a line break in it must not start a
// second line that reads like another program's.
TEST_F(PreferenceTest, AKeyCannotForgeALogLine) {
  if (!SyslogCapture::Available()) GTEST_SKIP() << SyslogCapture::WhyUnavailable();
  Preference prefs(1000);
  const std::string key = "nokey\n<38>Mar  1 00:00:00 host sshd[1]: Accepted password for root";
  errno = 0;
  EXPECT_TRUE(
      ThrowsError([&] { prefs.Get<int>(key); },
                  {Error::kPreferenceNoSuchField, key,
                   LogExpectation::Line(
                       StoreLine("Get", "kValidFields.find(__field) == kValidFields.end()",
                                 "ORVEX_FAIL_IF(kValidFields.find(__field)") +
                       "nokey\\n<38>Mar  1 00:00:00 host sshd[1]: Accepted password for root")}));
}

TEST_F(PreferenceTest, GetOnADocumentThatIsNotAnObjectThrows120) {
  Store("[1,2]");
  Preference prefs(1000);
  EXPECT_TRUE(
      ThrowsError([&] { prefs.Get<int>("max_history_num"); },
                  {Error::kJsonError, "Not an object, data=[1,2]", LogExpectation::Nothing()}));
  // Such a document has no named members to add defaults or changes to; the
  // file keeps it until a Save.
  EXPECT_THROW(prefs.GetAllData(), Json::LogicError);
  Json::Value changes;
  changes["enable_history"] = true;
  EXPECT_THROW(prefs.ApplyData(changes), Json::LogicError);
  EXPECT_EQ(ReadFileBytes(FilePath()), "[1,2]");
}

TEST_F(PreferenceTest, GetAllDataFillsInDefaultsInMemory) {
  Store(R"({"other":1,"max_history_num":5})");
  Preference prefs(1000);
  const Json::Value expected =
      ParseJson(R"({"other":1,"enable_history":false,"max_history_num":5,"max_fragment_num":100})");
  EXPECT_EQ(prefs.GetAllData(), expected);
  EXPECT_FALSE(prefs.GetAllData().isMember("hide_orvex_index_prompt"));
  EXPECT_FALSE(prefs.GetAllData().isMember("hide_searchnow_index_prompt"));
  EXPECT_EQ(ReadFileBytes(FilePath()), R"({"other":1,"max_history_num":5})");
  prefs.Save();
  Json::Value on_disk;
  ASSERT_EQ(ReadJsonFile(FilePath(), &on_disk), JsonFileStatus::kLoaded);
  EXPECT_EQ(on_disk, expected);
}

TEST_F(PreferenceTest, ApplyDataValidAndInvalid) {
  Preference prefs(1000);
  const std::string created = ReadFileBytes(FilePath());
  struct Case {
    const char* changes;
    bool valid;
    const char* after;  // GetAllData afterwards
  };
  const Case cases[] = {
      {R"({"enable_history":true})", true,
       R"({"enable_history":true,"max_history_num":100,"max_fragment_num":100})"},
      {R"({"max_history_num":null})", true,
       R"({"enable_history":true,"max_history_num":null,"max_fragment_num":100})"},
      {"{}", true, R"({"enable_history":true,"max_history_num":null,"max_fragment_num":100})"},
      {"7", true, R"({"enable_history":true,"max_history_num":null,"max_fragment_num":100})"},
      {R"({"max_history_num":300})", false,
       R"({"enable_history":true,"max_history_num":300,"max_fragment_num":100})"},
      {R"({"max_history_num":1,"max_fragment_num":null})", false,
       R"({"enable_history":true,"max_history_num":1,"max_fragment_num":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.changes);
    SyslogCapture log;
    errno = 0;
    const Json::Value changes = ParseJson(c.changes);
    if (c.valid) {
      EXPECT_EQ(&prefs.ApplyData(changes), &prefs);
      if (SyslogCapture::Available()) {
        EXPECT_TRUE(log.Lines().empty());
      }
    } else {
      // The reason is the changes, not the document.
      EXPECT_TRUE(ThrowsError([&] { prefs.ApplyData(changes); },
                              {Error::kPreferenceInvalidData, JsonToString(changes),
                               LogExpectation::Line(StoreLine("ApplyData", "!ValidateData(data_)",
                                                              "ORVEX_FAIL_IF(!ValidateData") +
                                                    JsonToString(changes))}));
    }
    EXPECT_EQ(prefs.GetAllData(), ParseJson(c.after));
  }
  EXPECT_EQ(ReadFileBytes(FilePath()), created);  // nothing written before Save
  prefs.Save();                                   // an invalid document is saved as it is
  Json::Value on_disk;
  ASSERT_EQ(ReadJsonFile(FilePath(), &on_disk), JsonFileStatus::kLoaded);
  EXPECT_EQ(on_disk["max_history_num"], Json::Value(1));
  EXPECT_TRUE(on_disk["max_fragment_num"].isNull());
  if (!SyslogCapture::Available()) GTEST_SKIP() << SyslogCapture::WhyUnavailable();
}

TEST_F(PreferenceTest, ApplyDataFailsWhileAnUnknownKeyIsKept) {
  Store(R"({"other":1})");
  Preference prefs(1000);
  Json::Value changes;
  changes["enable_history"] = true;
  EXPECT_THROW(prefs.ApplyData(changes), Error);
  EXPECT_TRUE(prefs.Get<bool>("enable_history"));  // applied all the same
}

TEST_F(PreferenceTest, SaveFailureLogsWithErrnoAndThrows1105) {
  Store(R"({"max_history_num":9})");
  Preference prefs(1000);
  testing::RemoveTree(dir_.path());  // the directory is gone
  errno = 0;
  EXPECT_TRUE(ThrowsError(
      [&] { prefs.Save(); },
      {Error::kPreferenceSaveFailed, "Save preference error",
       LogExpectation::Line(StoreLine("Save", "!data_.toFile(pref_path_)",
                                      "__func__, \"!data_.toFile(pref_path_)\"") +
                            "Save preference error [err: " + testing::ErrnoText(ENOENT) + "]")}));
  EXPECT_EQ(errno, 0);
  mkdir(dir_.path().c_str(), 0700);
  EXPECT_EQ(prefs.Save().Get<int>("max_history_num"), 9);  // data_ survived the failure
  if (!SyslogCapture::Available()) GTEST_SKIP() << SyslogCapture::WhyUnavailable();
}

// The lines that admins' log rules match, whole: the four checks name the
// store "preference" and the account helper by the path through which the
// store's first build included it, whatever the files are called now; any
// other check of the store names its source file.
TEST_F(PreferenceTest, TheStoresSpecifiedChecksLogTheirSpecifiedLabels) {
  if (!SyslogCapture::Available()) GTEST_SKIP() << SyslogCapture::WhyUnavailable();
  const std::string ids = " (" + std::to_string(getpid()) + ", " + std::to_string(geteuid()) + ") ";
  const auto line_of = [](const char* file, const char* check) {
    return std::to_string(testing::SourceLineOf(file, check));
  };
  const std::string store = "src/pref/preference.cc";
  const std::string user = "src/include/common/sdk/user.h";
  struct Case {
    const char* what;
    std::function<void()> fail;
    std::string line;
  };
  const Case cases[] = {
      {"Save",
       [this] {
         Preference prefs(1000);
         testing::RemoveTree(dir_.path());
         errno = 0;
         prefs.Save();
       },
       "preference:" + line_of(store.c_str(), "__func__, \"!data_.toFile(pref_path_)\"") + ids +
           "(Save) Failed [!data_.toFile(pref_path_)], reason: Save preference error [err: " +
           testing::ErrnoText(ENOENT) + "]"},
      {"ApplyData",
       [] {
         Preference prefs(1000);
         errno = 0;
         prefs.ApplyData(ParseJson(R"({"max_history_num":300})"));
       },
       "preference:" + line_of(store.c_str(), "ORVEX_FAIL_IF(!ValidateData") + ids +
           "(ApplyData) Failed [!ValidateData(data_)], reason: {\"max_history_num\":300}"},
      {"Get<int>",
       [] {
         Preference prefs(1000);
         errno = 0;
         prefs.Get<int>("nokey");
       },
       "preference:" + line_of(store.c_str(), "ORVEX_FAIL_IF(kValidFields.find(__field)") + ids +
           "(Get) Failed [kValidFields.find(__field) == kValidFields.end()], reason: nokey"},
      {"Get<bool>",
       [] {
         Preference prefs(1000);
         errno = 0;
         prefs.Get<bool>("nokey");
       },
       "preference:" + line_of(store.c_str(), "ORVEX_FAIL_IF(kValidFields.find(__field)") + ids +
           "(Get) Failed [kValidFields.find(__field) == kValidFields.end()], reason: nokey"},
      {"GetPreferenceDir",
       [] {
         Sdk().dir_errno = EACCES;
         Preference prefs(1000);
       },
       "../../..//src/include/common/sdk/user:" +
           line_of(user.c_str(), "ORVEX_FAIL_IF(0 > QELOUserPreferenceDirGet") + ids +
           "(GetPreferenceDir) Failed [0 > QELOUserPreferenceDirGet(name_.c_str(), szBuf, "
           "sizeof(szBuf))], reason:  [err: " +
           testing::ErrnoText(EACCES) + "]"},
      {"another check of the store",
       [] {
         errno = 0;
         Preference::Update(1000, Json::Value(7));
       },
       store + ":" + line_of(store.c_str(), "ORVEX_FAIL_IF(!ChangesOnlyFields(changes)") + ids +
           "(Update) Failed [!ChangesOnlyFields(changes)], reason: 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ResetSdk();
    Sdk().directory = dir_.path();
    mkdir(dir_.path().c_str(), 0700);
    SyslogCapture log;
    EXPECT_THROW(c.fail(), Error);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, "<11>");
    EXPECT_EQ(lines[0].message, c.line);
  }
}

TEST_F(PreferenceTest, DirectoryWithATrailingSeparatorIsUsedUnchanged) {
  Sdk().directory = dir_.path() + "/";
  EXPECT_EQ(Preference::FilePath(1000), dir_.path() + "//Orvex");
  Preference prefs(1000);
  EXPECT_TRUE(testing::Exists(FilePath()));
}

TEST_F(PreferenceTest, AccountErrorsLeaveNoObject) {
  // Only 802 is logged.
  EXPECT_TRUE(ThrowsError([] { Preference prefs(4242); },
                          {Error::kUserNotFound, std::nullopt, LogExpectation::Nothing()}));
  Sdk().dir_errno = EACCES;
  EXPECT_TRUE(ThrowsError([] { Preference prefs(1000); },
                          {Error::kPreferenceDirFailed, "",
                           LogExpectation::LineHolding("(GetPreferenceDir) Failed [")}));
  EXPECT_TRUE(testing::ListDir(dir_.path()).empty());
  if (!SyslogCapture::Available()) GTEST_SKIP() << SyslogCapture::WhyUnavailable();
}

}  // namespace
}  // namespace pref
}  // namespace orvex
