/*
 * Reads, checks and writes one user's preference file with direct system calls and JsonCpp. An
 * open resolves the uid to a path, reads and parses the file, then nulls the known fields that
 * fail their check; the getters and FloorApply work on the document that results. Saving goes
 * through a temporary and a rename. One reader and one writer, each built on first use, are shared
 * by the calls, so parses or saves must not overlap.
 */
#include "floors.h"

#include <fcntl.h>
#include <json/reader.h>
#include <json/writer.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include "orvex/policy.h"
#include "orvex/preference.h"
#include "qelosdk/qelosdk.h"

namespace orvex {
namespace bench {
namespace {

using pref::Preference;

Json::CharReader& Reader() {
  static const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  return *reader;
}

Json::StreamWriter& Writer() {
  static const std::unique_ptr<Json::StreamWriter> writer([] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return builder.newStreamWriter();
  }());
  return *writer;
}

const char* const kFields[] = {"enable_history", "max_history_num", "hide_orvex_index_prompt",
                               "hide_searchnow_index_prompt", "max_fragment_num"};

// The field's checks, found by name: the types and ranges of the schema.
bool Valid(const std::string& key, const Json::Value& value) {
  // The convertibility test comes first because asInt throws on a value such as a string. Null
  // converts to 0, so it passes here but fails the lower bound of 1 for max_fragment_num.
  if (key == "max_history_num")
    return value.isConvertibleTo(Json::intValue) && value.asInt() >= 0 && value.asInt() <= 200;
  if (key == "max_fragment_num")
    return value.isConvertibleTo(Json::intValue) && value.asInt() >= 1 && value.asInt() <= 250;
  // Any other name lands here, unknown ones included, so callers must check the name themselves.
  return value.isConvertibleTo(Json::booleanValue);
}

std::string PreferencePath(uid_t uid) {
  QELOUser* user = nullptr;
  // An empty path stands for a failed lookup; opening it fails, so FloorOpen then returns a null
  // document.
  if (QELOUserGetByUID(uid, &user) < 0) return std::string();
  const std::string name = user->name;
  QELOUserFree(user);
  char buffer[1024];
  if (QELOUserPreferenceDirGet(name.c_str(), buffer, sizeof(buffer)) < 0) return std::string();
  return std::string(buffer) + "/Orvex";
}

// Open, fstat, read and close of the file at `path`, and a parse with the
// reused reader; null when it cannot be read.
Json::Value ReadAndParse(const std::string& path) {
  Json::Value document;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return document;
  struct stat st;
  fstat(fd, &st);
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  const ssize_t n = read(fd, bytes.data(), bytes.size());
  close(fd);
  // Only the n bytes actually read are parsed, as the file may have shrunk since fstat.
  if (n >= 0) Reader().parse(bytes.data(), bytes.data() + n, &document, nullptr);
  return document;
}

}  // namespace

Json::Value FloorOpen(uid_t uid) {
  Json::Value document = ReadAndParse(PreferencePath(uid));
  for (const char* key : kFields) {
    const Json::Value* value = document.find(key, key + std::char_traits<char>::length(key));
    // The key stays, holding null, so later finds still see it: a stored max_history_num of 201
    // reads back through FloorGetInt as 0, not 100.
    if (value != nullptr && !Valid(key, *value)) document[key] = Json::Value();
  }
  return document;
}

Json::Value FloorOpenUnderPolicy(uid_t uid) {
  struct stat policy;
  lstat(pref::kPolicyPath, &policy);
  return FloorOpen(uid);
}

Json::Value FloorOpenWithoutPlatform(uid_t uid) {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  // getpwuid_r returns 0 with a null result for an unknown uid, hence both tests. The name it
  // finds lives in buffer.
  if (getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) != 0 || found == nullptr) {
    return Json::Value();
  }
  const char* root = getenv("QELO_PREFERENCE_ROOT");
  const std::string directory = std::string(root != nullptr ? root : "") + "/" + found->pw_name;
  struct stat st;
  if (lstat(directory.c_str(), &st) != 0) return Json::Value();
  lstat(pref::kPolicyPath, &st);
  return ReadAndParse(directory + "/Orvex");
}

void FloorCreate(uid_t uid) {
  const std::string path = PreferencePath(uid);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) close(fd);
  FloorSave(path, Preference::DefaultPreference());
  // Must follow the save, since the rename puts a new file, owned by this process, at the path.
  chown(path.c_str(), uid, 100);
}

bool FloorLookup(uid_t uid) {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  return getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr;
}

int FloorGetInt(const Json::Value& document, const std::string& key) {
  if (Preference::kValidFields.find(key) == Preference::kValidFields.end()) return 0;
  const Json::Value* value = document.find(key.data(), key.data() + key.size());
  // A known field that is absent gives 100, while an unknown name has already given 0.
  return value != nullptr ? value->asInt() : 100;
}

bool FloorGetBool(const Json::Value& document, const std::string& key) {
  if (Preference::kValidFields.find(key) == Preference::kValidFields.end()) return false;
  const Json::Value* value = document.find(key.data(), key.data() + key.size());
  return value != nullptr && value->asBool();
}

Json::Value FloorGetAllData(const Json::Value& document) {
  Json::Value all = document;
  for (const char* key : {"enable_history", "max_history_num", "max_fragment_num"}) {
    if (all.find(key, key + std::char_traits<char>::length(key)) == nullptr) {
      all[key] = Preference::DefaultPreference<int>(key);
    }
  }
  return all;
}

bool FloorApply(Json::Value& document, const Json::Value& changes) {
  // Changes go in before any check, so a false return leaves them in the document. The loop below
  // also covers members that were there before.
  for (auto it = changes.begin(); it != changes.end(); ++it) document[it.name()] = *it;
  for (auto it = document.begin(); it != document.end(); ++it) {
    if (Preference::kValidFields.find(it.name()) == Preference::kValidFields.end()) return false;
    if (!Valid(it.name(), *it)) return false;
  }
  return true;
}

bool FloorSave(const std::string& path, const Json::Value& document) {
  std::ostringstream text;
  Writer().write(document, &text);
  const std::string bytes = text.str();
  const std::string temporary = path + ".tmp";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A short write counts as failure. The fsync precedes the rename so that the final name never
  // refers to data not yet flushed.
  const bool written =
      write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && fsync(fd) == 0;
  close(fd);
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) return false;
  const std::string directory = path.substr(0, path.rfind('/'));
  const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Flushing the directory makes the rename itself durable. If this fails the result is false,
  // although the new file is already in place.
  const bool synced = dir >= 0 && fsync(dir) == 0;
  if (dir >= 0) close(dir);
  return synced;
}

}  // namespace bench
}  // namespace orvex
