#include "pref/load.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "common/json_read.h"
#include "orvex/preference.h"
#include "pref/file_location.h"

namespace orvex {
namespace pref {
namespace internal {
namespace {

// The value a field of the schema takes when it is repaired or filled in: its
// default under `rule`, or null for a field without one.
Json::Value DefaultValueOf(const FieldSpec& field, const FieldRule& rule) {
  if (!rule.has_default) return Json::Value();
  return TypedValue(field, rule.default_value);
}

// The member of `data` that holds `field`, or nullptr.
const Json::Value* MemberOf(const Json::Value& data, const FieldSpec& field) {
  return data.find(field.key, field.key + std::strlen(field.key));
}

// Loads the file `name` of the directory `dirfd` (AT_FDCWD: a path).
Load LoadAt(int dirfd, const std::string& name, const LoadRequest& request) {
  Json::Value read;
  struct stat opened = {};
  Load load;
  load.status =
      orvex::internal::ReadJsonAt(dirfd, name, &read, request.explain ? &load.problem : nullptr,
                                  &opened, kMaxPreferenceFileSize);
  if (load.status == JsonFileStatus::kReadError) load.error = errno != 0 ? errno : EIO;
  if (load.status == JsonFileStatus::kTooLarge) load.error = EFBIG;
  if (opened.st_ino != 0) {
    load.identity = FileIdentity::Of(opened);
    if (request.opened != nullptr) *request.opened = opened;
  }
  if (load.status != JsonFileStatus::kLoaded) {
    load.document = DefaultDocument(*request.rules);
    return load;
  }
  if (request.stored != nullptr) *request.stored = read;
  load.is_object = read.isObject();
  load.document.swap(read);
  load.repaired = RepairFields(&load.document, *request.rules);
  return load;
}

}  // namespace

bool Load::KeepsOwner(uid_t account) const {
  const uid_t owner = identity.owner;
  return KeepsDocument() && (owner == account || owner == 0 || owner == geteuid());
}

std::string OverLimitReason() {
  return "Preference file over the limit of " + std::to_string(kMaxPreferenceFileSize) + " bytes";
}

Load LoadFile(const std::string& path, const LoadRequest& request) {
  return LoadAt(AT_FDCWD, path, request);
}

Load LoadIn(const Directory& directory, const LoadRequest& request) {
  return LoadAt(directory.fd(), kPreferenceFileName, request);
}

unsigned RepairFields(Json::Value* data, const std::vector<FieldRule>& rules) {
  if (!data->isObject()) return 0;  // positions of an array are no field keys
  unsigned repaired = 0;
  // Replacing a member's value leaves the walk's iterators valid.
  const auto last = data->end();
  for (auto it = data->begin(); it != last; ++it) {
    const char* end = nullptr;
    const char* key = it.memberName(&end);
    if (key == end) {
      // The empty key is in kValidFields with no validator, yet no value of
      // it is ever valid.
      *it = Json::Value();
      continue;
    }
    const int index = FieldIndex(std::string_view(key, static_cast<std::size_t>(end - key)));
    if (index < 0) continue;
    const std::size_t field = static_cast<std::size_t>(index);
    if (Accepts(field, *it)) continue;
    *it = DefaultValueOf(SchemaFields()[field], rules[field]);
    repaired |= 1u << field;
  }
  return repaired;
}

Json::Value DefaultDocument(const std::vector<FieldRule>& rules) {
  Json::Value defaults;
  const std::vector<FieldSpec>& fields = SchemaFields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (rules[i].has_default) defaults[fields[i].key] = DefaultValueOf(fields[i], rules[i]);
  }
  return defaults;
}

void FillDefaults(Json::Value* data, const std::vector<FieldRule>& rules) {
  const std::vector<FieldSpec>& fields = SchemaFields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (rules[i].has_default && !rules[i].locked && MemberOf(*data, fields[i]) == nullptr) {
      (*data)[fields[i].key] = DefaultValueOf(fields[i], rules[i]);
    }
  }
}

Json::Value Effective(Json::Value data, const std::vector<FieldRule>& rules) {
  FillDefaults(&data, rules);
  const std::vector<FieldSpec>& fields = SchemaFields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (rules[i].locked) data[fields[i].key] = TypedValue(fields[i], rules[i].locked_value());
  }
  return data;
}

}  // namespace internal
}  // namespace pref
}  // namespace orvex
