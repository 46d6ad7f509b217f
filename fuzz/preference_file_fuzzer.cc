// Arbitrary bytes as a user's preference file, through the store as a daemon
// uses it: the constructor's load and repair, GetAllData, every typed Get,
// ApplyData and Save, on real files through the SDK stand-in. Besides
// crashes and sanitizer reports it traps on a broken promise: the file and
// the same bytes as text read alike, the library's text of a loaded document
// reads back equal, a repaired document holds only valid fields (or null for
// a flag without a default), a saved document reads back equal, the read
// that never writes leaves the bytes alone and answers as the store does, and
// a loaded document is the one the JSON library's own reader builds.

#include <fcntl.h>
#include <json/reader.h>
#include <json/value.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_env.h"
#include "orvex/error.h"
#include "orvex/json_file.h"
#include "orvex/preference.h"
#include "orvex/preference_view.h"

namespace {

using orvex::Error;
using orvex::pref::Preference;
constexpr unsigned kUid = FuzzAccount::kUid;

void Put(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) abort();
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  close(fd);
}

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

std::string Contents(const std::string& path) {
  std::string bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) abort();
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) bytes.append(buffer, n);
  close(fd);
  return bytes;
}

// GetAllData of a reader, or null where it throws for a document that is no
// object.
template <typename Reader>
Json::Value AllOf(Reader& reader) {
  try {
    return reader.GetAllData();
  } catch (const Json::LogicError&) {
    return Json::Value();
  }
}

// Get<T> of a reader as text, or the error's code.
template <typename T, typename Reader>
std::string GetOf(const Reader& reader, const std::string& key) {
  try {
    return std::to_string(reader.template Get<T>(key));
  } catch (const Error& e) {
    return "error " + std::to_string(e.code());
  }
}

// The JSON library's reader as the library sets it up for standard JSON.
bool LibraryReaderParse(const char* begin, const char* end, Json::Value* value) {
  static const std::unique_ptr<Json::CharReader> reader([] {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder.settings_["strictRoot"] = false;
    builder.settings_["rejectDupKeys"] = false;
    builder.settings_["skipBom"] = false;
    builder.settings_["stackLimit"] = orvex::kMaxJsonDepth + 1;
    return builder.newCharReader();
  }());
  try {
    return reader->parse(begin, end, value, nullptr);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const FuzzAccount setup;
  unlink(setup.file.c_str());
  Put(setup.file, data, size);
  Json::Value as_read;
  const orvex::JsonFileStatus status = orvex::ReadJsonFile(setup.file, &as_read);
  const bool loadable = status == orvex::JsonFileStatus::kLoaded;

  // One reader: the same bytes as text give the same answer and document,
  // a refusal says why, and what the library writes of a document is a
  // standard text of the same document.
  Json::Value as_text;
  std::string error;
  Require(orvex::ParseJsonText(std::string(reinterpret_cast<const char*>(data), size), &as_text,
                               &error) == status);
  Require(loadable ? error.empty() && as_text == as_read : !error.empty());
  if (loadable) {
    const char* begin = reinterpret_cast<const char*>(data);
    if (size >= 3 && std::memcmp(begin, "\xEF\xBB\xBF", 3) == 0) begin += 3;
    Json::Value by_library_reader;
    Require(
        LibraryReaderParse(begin, reinterpret_cast<const char*>(data) + size, &by_library_reader) &&
        by_library_reader == as_read);
    Json::Value rewritten;
    Require(orvex::ParseJsonText(orvex::JsonToString(as_read), &rewritten) ==
                orvex::JsonFileStatus::kLoaded &&
            rewritten == as_read);
  }

  const orvex::pref::PreferenceView view(kUid);
  Require(Contents(setup.file) == std::string(reinterpret_cast<const char*>(data), size));
  Preference prefs(kUid);
  for (const auto& field : Preference::kValidFields) {
    Require(GetOf<int>(view, field.first) == GetOf<int>(prefs, field.first));
    Require(GetOf<bool>(view, field.first) == GetOf<bool>(prefs, field.first));
  }
  Require(AllOf(view) == AllOf(prefs));
  if (size > static_cast<size_t>(orvex::pref::kMaxPreferenceFileSize)) {
    // Not read, so never replaced: Save refuses it.
    try {
      prefs.Save();
      Require(false);
    } catch (const Error& e) {
      Require(e.code() == Error::kPreferenceSaveFailed);
    }
    Require(Contents(setup.file) == std::string(reinterpret_cast<const char*>(data), size));
    return 0;
  }
  Json::Value all;
  try {
    all = prefs.GetAllData();
  } catch (const Json::LogicError&) {
    // Only a document that is no object has no members to add defaults to.
    Require(loadable && !as_read.isObject() && !as_read.isNull());
    return 0;
  }
  Require(all.isObject());
  for (const auto& field : Preference::kValidFields) {
    if (field.first.empty() || !all.isMember(field.first)) continue;
    Require(prefs.IsValidField(all, field.first) || all[field.first].isNull());
  }
  // On an object every key of the schema reads, defaulted where needed.
  for (const auto& field : Preference::kValidFields) {
    prefs.Get<int>(field.first);
    prefs.Get<bool>(field.first);
  }

  // The document itself as changes (a no-op when it is valid), one valid
  // change, then the save, which must read back equal.
  try {
    prefs.ApplyData(all);
  } catch (const Error& e) {
    Require(e.code() == Error::kPreferenceInvalidData);
  }
  Json::Value change;
  change["max_history_num"] = static_cast<int>(size % 201);
  try {
    prefs.ApplyData(change);
  } catch (const Error& e) {
    Require(e.code() == Error::kPreferenceInvalidData);
  }
  prefs.Save();
  Json::Value saved;
  Require(orvex::ReadJsonFile(setup.file, &saved) == orvex::JsonFileStatus::kLoaded);
  Require(saved == prefs.GetAllData());
  return 0;
}
