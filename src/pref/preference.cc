#include "orvex/preference.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/failure_check.h"
#include "common/json_read.h"
#include "common/sdk/user.h"
#include "orvex/json_helpers.h"
#include "pref/file_location.h"
#include "pref/load.h"
#include "pref/policy.h"
#include "pref/schema.h"

namespace orvex {
namespace pref {
namespace {

using internal::FieldRule;
using internal::Load;
using internal::PolicySnapshot;

// The group that a newly created file is handed to.
constexpr gid_t kPreferenceGroup = 100;

// The file label of the lines of Save, ApplyData's validation and Get: the
// name the store's first build gave this file, which admins' log rules
// match. The store's later checks name the source file as it is.
constexpr orvex::internal::FileLabel kStoreLabel{"preference"};

// The name of the member an iterator stands on: its key, or its position as
// text in an array.
std::string MemberKey(const Json::ValueConstIterator& it) {
  return it.index() == static_cast<Json::ArrayIndex>(-1) ? it.name() : std::to_string(it.index());
}

// What Save needs of the constructor: the account the file belongs to, and
// the errno of a load that failed for a passing reason, or kOverLimit for a
// file over the limit (0 when the file was read, or was not there to keep).
// It lives in the object's first string, which the layout has carried from
// the start, so that the object's size never changed; eight bytes stay
// inside the string without an allocation.
struct LoadState {
  std::uint32_t uid = 0;
  std::int32_t unread_errno = 0;
};

// The unread_errno of a file over kMaxPreferenceFileSize: negative, so that
// no errno of a read is ever taken for it.
constexpr std::int32_t kOverLimit = -EFBIG;

// The unread_errno that `load` leaves the object with.
std::int32_t UnreadErrno(const Load& load) {
  if (!load.Unread()) return 0;
  return load.status == JsonFileStatus::kTooLarge ? kOverLimit : load.error;
}

// The policy the object took at construction follows the LoadState in the
// same string, when it changes anything: a byte with a bit for each field
// that has a default, a byte with a bit for each locked field, and each
// field's default in a byte of its own (the flags and the limits' ranges fit
// in one). With five fields that is 15 bytes, which a short string still
// holds without an allocation; without a policy the string is the eight
// bytes it always was. A copy of the rules rather than a reference to the
// policy keeps every read of the object free of shared state.
constexpr size_t kRulesOffset = sizeof(LoadState);
static_assert(internal::kFieldCount <= 8, "the rules keep a bit per field in one byte");

std::string EncodeState(const LoadState& state, const PolicySnapshot& policy) {
  std::string bytes(reinterpret_cast<const char*>(&state), sizeof(state));
  if (policy.compiled) return bytes;
  unsigned defaults = 0;
  unsigned locks = 0;
  std::string values;
  for (size_t i = 0; i < policy.rules.size(); ++i) {
    if (policy.rules[i].has_default) defaults |= 1u << i;
    if (policy.rules[i].locked) locks |= 1u << i;
    // Every default passed its field's validators, so it lies in 0..250.
    values += static_cast<char>(static_cast<unsigned char>(policy.rules[i].default_value));
  }
  bytes += static_cast<char>(defaults);
  bytes += static_cast<char>(locks);
  return bytes + values;
}

// Whether the state carries rules of a policy.
bool HasRules(const std::string& bytes) { return bytes.size() > kRulesOffset; }

// The reason of 1108: the field and whose rule it is, so that a person who
// reads only the log line knows that no user's file can change it.
std::string LockedReason(const std::string& key) {
  return key + " is locked by the administrator's policy";
}

// The rule of the field at `index` that the object took.
FieldRule RuleAt(const std::string& bytes, size_t index) {
  if (!HasRules(bytes)) return internal::CompiledRules()[index];
  const auto byte = [&bytes](size_t at) { return static_cast<unsigned char>(bytes[at]); };
  return {((byte(kRulesOffset) >> index) & 1u) != 0, byte(kRulesOffset + 2 + index),
          ((byte(kRulesOffset + 1) >> index) & 1u) != 0};
}

std::vector<FieldRule> RulesOf(const std::string& bytes) {
  if (!HasRules(bytes)) return internal::CompiledRules();
  std::vector<FieldRule> rules;
  for (size_t i = 0; i < internal::kFieldCount; ++i) rules.push_back(RuleAt(bytes, i));
  return rules;
}

LoadState DecodeState(const std::string& bytes) {
  LoadState state;
  if (bytes.size() >= sizeof(state)) std::memcpy(&state, bytes.data(), sizeof(state));
  return state;
}

// Takes the lock of the user's directory `directory`, opened and trusted for
// the account, or logs and throws: 1105 for a directory that could not be
// opened or is not trusted, 1109 for a lock held past `timeout`.
void LockPreferences(Directory& directory, std::chrono::milliseconds timeout) {
  errno = directory.error();
  ORVEX_FAIL_IF(!directory.ok(), Error::kPreferenceSaveFailed, "Preference directory error");
  const bool locked = directory.Lock(timeout);
  // A busy lock is a state, not a system failure: the line carries no errno.
  errno = directory.error() == EWOULDBLOCK ? 0 : directory.error();
  ORVEX_FAIL_IF(!locked && directory.error() == EWOULDBLOCK, Error::kPreferenceBusy,
                "Preference lock held past the timeout");
  ORVEX_FAIL_IF(!locked, Error::kPreferenceSaveFailed, "Preference lock error");
}

// One rewrite of a user's file under the user's lock: the account looked
// up, the policy taken, the directory opened, trusted and locked, and the
// file loaded, each once. Every writer goes through it, so that all of them
// refuse a file they could not read and agree on who owns what they write.
// The caller's errno is what it finds again once the rewrite is done.
class LockedFile {
 public:
  // Throws Error 801 or 802 for the account; 1105, logged, for a directory
  // that cannot be opened or locked, for a file that exists but cannot be
  // read and for one over kMaxPreferenceFileSize (writing would destroy what
  // was never read), unless `over_limit` says to replace the latter; 1109 for
  // a lock held past `timeout`. With `stored`, the document as read,
  // unrepaired.
  LockedFile(unsigned int uid, std::chrono::milliseconds timeout, Json::Value* stored = nullptr,
             Preference::OverLimit over_limit = Preference::OverLimit::kRefuse)
      : uid_(uid),
        path_(Preference::FilePath(uid)),
        caller_errno_(errno),
        policy_(internal::CurrentPolicy()),
        directory_(internal::DirectoryOf(path_), &uid_) {
    LockPreferences(directory_, timeout);
    load_ = internal::LoadIn(directory_, {&policy_->rules, false, stored});
    errno = load_.error;
    ORVEX_FAIL_IF(load_.status == JsonFileStatus::kReadError, Error::kPreferenceSaveFailed,
                  "Read preference error");
    ORVEX_FAIL_IF(
        load_.status == JsonFileStatus::kTooLarge && over_limit != Preference::OverLimit::kReplace,
        Error::kPreferenceSaveFailed, internal::OverLimitReason());
    errno = caller_errno_;
  }

  const Load& load() const { return load_; }
  const std::vector<FieldRule>& rules() const { return policy_->rules; }
  int caller_errno() const { return caller_errno_; }

  // Writes `document` in place of the file, durably, owned as
  // Load::KeepsOwner says. Throws Error 1106, logged, whose reason says what
  // and the limit, for a document that no read would give back; 1105,
  // logged, when the write fails.
  void Write(const Json::Value& document) const {
    // What the next read would refuse, and replace, is never written. It is
    // the caller's document at fault, not the system: the line has no errno.
    const std::string refusal = orvex::internal::WriteRefusal(document, kMaxPreferenceFileSize);
    if (!refusal.empty()) errno = 0;
    ORVEX_FAIL_IF(!refusal.empty(), Error::kPreferenceInvalidData, refusal);
    ORVEX_FAIL_IF(!directory_.Write(internal::kPreferenceFileName, document,
                                    {uid_, kPreferenceGroup}, !load_.KeepsOwner(uid_)),
                  Error::kPreferenceSaveFailed, "Save preference error");
    errno = caller_errno_;
  }

 private:
  const uid_t uid_;
  const std::string path_;
  const int caller_errno_;
  const std::shared_ptr<const PolicySnapshot> policy_;
  Directory directory_;
  Load load_;
};

// Creates the preference file `pref_path` of account `uid` with `*data`, the
// default document, when there is still no document under the lock; a
// document that an Update wrote meanwhile is taken into `*data` instead.
// Returns the UnreadErrno of a file found there that was not read, or 0.
// Throws 802 for a directory that is not trusted.
int CreatePreferenceFile(const std::string& pref_path, unsigned int uid,
                         const std::vector<FieldRule>& rules, Json::Value* data) {
  // The new file is written through the directory opened once and trusted,
  // and handed to the user by its descriptor before it gets its name. A
  // directory that somebody else could have filled is not written into.
  Directory directory(internal::DirectoryOf(pref_path), &uid);
  errno = directory.error();
  ORVEX_FAIL_IF(directory.error() == EPERM, Error::kPreferenceDirFailed);
  // A busy lock means a writer is making the file right now. A failed
  // creation is not reported either way: the object works from memory.
  if (!directory.ok() || !directory.Lock(std::chrono::milliseconds(0))) return 0;
  Load load = internal::LoadIn(directory, {&rules});
  switch (load.status) {
    case JsonFileStatus::kLoaded:
      data->swap(load.document);
      return 0;
    case JsonFileStatus::kReadError:
    case JsonFileStatus::kTooLarge:
      return UnreadErrno(load);
    default:
      directory.Write(internal::kPreferenceFileName, *data, {uid, kPreferenceGroup}, true);
      return 0;
  }
}

// Whether `changes` may be applied by Update: an object whose every key is a
// field of the schema.
bool ChangesOnlyFields(const Json::Value& changes) {
  if (!changes.isObject()) return false;
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    if (internal::FieldIndex(it.name()) < 0) return false;
  }
  return true;
}

// Whether every field of the schema that `data` holds is valid; other keys
// are not looked at.
bool FieldsValid(const Json::Value& data) {
  for (size_t i = 0; i < internal::kFieldCount; ++i) {
    const char* key = internal::SchemaFields()[i].key;
    const Json::Value* member = data.find(key, key + std::strlen(key));
    if (member != nullptr && !internal::Accepts(i, *member)) return false;
  }
  return true;
}

// Puts into `*document` the valid values that the loaded file holds of the
// fields that the rules lock: no write changes a locked field's stored
// value, so that lifting the lock gives the user's own choice back. With
// `only_stored`, a locked field that the file did not hold validly goes from
// `*document` too (a restore does not make the locked value the user's).
void KeepLockedValues(const Load& load, const std::vector<FieldRule>& rules, bool only_stored,
                      Json::Value* document) {
  for (size_t i = 0; i < internal::kFieldCount; ++i) {
    if (!rules[i].locked) continue;
    const char* key = internal::SchemaFields()[i].key;
    const Json::Value* member = load.KeepsDocument() && !load.Repaired(i)
                                    ? load.document.find(key, key + std::strlen(key))
                                    : nullptr;
    if (member != nullptr) {
      (*document)[key] = *member;
    } else if (only_stored) {
      document->removeMember(key);
    }
  }
}

// Get of an object whose policy changes anything, out of line, so that the
// read without a policy stays as small as it was.
template <typename T>
[[gnu::noinline]] T ReadUnderRules(const std::string& state, const Json::Value& data,
                                   const std::string& key) {
  const int index = internal::FieldIndex(key);
  return internal::ReadField<T>(
      data, key, index >= 0 ? RuleAt(state, static_cast<size_t>(index)) : FieldRule{});
}

}  // namespace

std::string Preference::FilePath(unsigned int uid) {
  // The platform may leave errno set on success (a mkdir of a directory that
  // is there): a lookup that succeeds leaves it as the caller had it.
  const int caller_errno = errno;
  const sdk::User user(uid);
  std::string path = internal::FileIn(user.GetPreferenceDir());
  errno = caller_errno;
  return path;
}

Preference::Preference(unsigned int uid) : Preference(uid, FilePath(uid), nullptr) {}

Preference::Preference(unsigned int uid, std::string pref_path, ReadOutcome* read)
    : pref_path_(std::move(pref_path)) {
  // Loading and creating the file is no failure of the caller's: errno is
  // left as the caller had it, so that a later failure check does not print a
  // cause that has nothing to do with it.
  const int caller_errno = errno;
  // The policy in force now is this object's for its whole life.
  const std::shared_ptr<const PolicySnapshot> policy = internal::CurrentPolicy();
  Load load = internal::LoadFile(pref_path_, {&policy->rules});
  LoadState state;
  state.uid = uid;
  switch (load.status) {
    case JsonFileStatus::kLoaded:
      break;
    case JsonFileStatus::kReadError:
    case JsonFileStatus::kTooLarge:
      // The file exists but was not read: writing over it would destroy the
      // user's preferences, so Save will refuse to.
      state.unread_errno = UnreadErrno(load);
      break;
    case JsonFileStatus::kMissing:
    case JsonFileStatus::kNotRegular:
    case JsonFileStatus::kNotJson:
      state.unread_errno = CreatePreferenceFile(pref_path_, uid, policy->rules, &load.document);
      break;
  }
  data_.swap(load.document);
  state_ = EncodeState(state, *policy);
  if (read != nullptr) {
    // What was created here was not read: its identity is the next load's.
    if (load.status == JsonFileStatus::kLoaded) {
      read->device = load.identity.device;
      read->inode = load.identity.inode;
    }
    read->cleanly = state.unread_errno == 0;
    read->over_limit = state.unread_errno == kOverLimit;
  }
  errno = caller_errno;
}

Preference::~Preference() = default;

Json::Value Preference::GetAllData() {
  if (!HasRules(state_)) {
    internal::FillDefaults(&data_, internal::CompiledRules());
    return data_;
  }
  const std::vector<FieldRule> rules = RulesOf(state_);
  internal::FillDefaults(&data_, rules);
  return internal::Effective(data_, rules);
}

Json::Value Preference::Defaults() const { return internal::DefaultDocument(RulesOf(state_)); }

bool Preference::IsLocked(const std::string& key) const {
  const int index = internal::FieldIndex(key);
  return index >= 0 && RuleAt(state_, static_cast<size_t>(index)).locked;
}

Preference& Preference::Save() {
  const LoadState state = DecodeState(state_);
  // What could not be read is never replaced by what was not read.
  const bool over_limit = state.unread_errno == kOverLimit;
  if (state.unread_errno != 0) errno = over_limit ? EFBIG : state.unread_errno;
  ORVEX_FAIL_IF(state.unread_errno != 0, Error::kPreferenceSaveFailed,
                over_limit ? internal::OverLimitReason() : std::string("Save preference error"));
  const Directory directory(internal::DirectoryOf(pref_path_), &state.uid);
  // Held to the reader's limit, so that no Save makes a file the next open
  // would refuse and replace (EINVAL or EFBIG then).
  const bool written =
      directory.ok() &&
      orvex::internal::WriteJsonIn(directory, internal::kPreferenceFileName, data_,
                                   {state.uid, kPreferenceGroup}, false, kMaxPreferenceFileSize);
  if (!written) {
    if (!directory.ok()) errno = directory.error();
    // The document's write to its path, named as it always was in the line.
    orvex::internal::ReportFailure(
        errno, __FILE__, __LINE__, __func__, "!data_.toFile(pref_path_)", [] {
          return orvex::internal::Failure(Error::kPreferenceSaveFailed, "Save preference error",
                                          kStoreLabel);
        });
  }
  return *this;
}

Preference& Preference::ApplyData(const Json::Value& changes) {
  // Without a policy that changes anything, the object has no rules to ask.
  const bool has_rules = HasRules(state_);
  const std::vector<FieldRule> rules = has_rules ? RulesOf(state_) : std::vector<FieldRule>();
  const std::string locked = has_rules ? internal::LockedConflict(changes, rules) : std::string();
  // A lock is a rule of the admin's, not a failure of the system's.
  if (!locked.empty()) errno = 0;
  ORVEX_FAIL_IF(!locked.empty(), Error::kPreferenceFieldLocked, LockedReason(locked));
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    const std::string key = MemberKey(it);
    if (!has_rules || !internal::IsLockedField(key, rules)) data_[key] = *it;
  }
  ORVEX_FAIL_IF(!ValidateData(data_), Error::kPreferenceInvalidData, JsonToString(changes),
                kStoreLabel);
  return *this;
}

Json::Value Preference::Update(
    unsigned int uid, const std::function<Json::Value(const Json::Value& current)>& make_changes,
    std::chrono::milliseconds lock_timeout) {
  const LockedFile file(uid, lock_timeout);
  const std::vector<FieldRule>& rules = file.rules();
  // A document that is no object holds no preferences to keep: it is replaced
  // like a file that is not JSON, rather than meet changes it has no members for.
  Json::Value data =
      file.load().KeepsDocument() ? file.load().document : internal::DefaultDocument(rules);

  const Json::Value changes = make_changes(internal::Effective(data, rules));
  // An invalid change is no failure of the system's: its line carries no errno.
  errno = 0;
  ORVEX_FAIL_IF(!ChangesOnlyFields(changes), Error::kPreferenceInvalidData, JsonToString(changes));
  const std::string locked = internal::LockedConflict(changes, rules);
  ORVEX_FAIL_IF(!locked.empty(), Error::kPreferenceFieldLocked, LockedReason(locked));
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    if (!internal::IsLockedField(it.name(), rules)) data[it.name()] = *it;
  }
  ORVEX_FAIL_IF(!FieldsValid(data), Error::kPreferenceInvalidData, JsonToString(changes));
  errno = file.caller_errno();
  file.Write(data);
  return internal::Effective(std::move(data), rules);
}

Json::Value Preference::Update(unsigned int uid, const Json::Value& changes,
                               std::chrono::milliseconds lock_timeout) {
  return Update(
      uid, [&changes](const Json::Value&) { return changes; }, lock_timeout);
}

Json::Value Preference::Update(unsigned int uid, const std::string& key, const Json::Value& value,
                               std::chrono::milliseconds lock_timeout) {
  Json::Value changes(Json::objectValue);
  changes[key] = value;
  return Update(uid, changes, lock_timeout);
}

Json::Value Preference::Reset(unsigned int uid, std::chrono::milliseconds lock_timeout) {
  return Reset(uid, lock_timeout, OverLimit::kRefuse);
}

Json::Value Preference::Reset(unsigned int uid, std::chrono::milliseconds lock_timeout,
                              OverLimit over_limit) {
  const LockedFile file(uid, lock_timeout, nullptr, over_limit);
  const Json::Value defaults = internal::DefaultDocument(file.rules());
  Json::Value document = defaults;
  KeepLockedValues(file.load(), file.rules(), false, &document);
  file.Write(document);
  return internal::Effective(defaults, file.rules());
}

Json::Value Preference::Replace(unsigned int uid, const Json::Value& document,
                                std::chrono::milliseconds lock_timeout) {
  // Checked before the lock is taken: an invalid document waits for nobody.
  // An invalid document is no failure of the system's: its line has no errno.
  const int caller_errno = errno;
  errno = 0;
  ORVEX_FAIL_IF(!document.isObject(), Error::kPreferenceInvalidData,
                "the document is not a JSON object");
  for (size_t i = 0; i < internal::kFieldCount; ++i) {
    const char* key = internal::SchemaFields()[i].key;
    const Json::Value* member = document.find(key, key + std::strlen(key));
    ORVEX_FAIL_IF(member != nullptr && !internal::Accepts(i, *member),
                  Error::kPreferenceInvalidData, std::string(key) + ": " + JsonToString(*member));
  }
  errno = caller_errno;

  const LockedFile file(uid, lock_timeout);
  // A locked field keeps what the file holds, as under Update: a restore
  // that would give it another value is refused, and one that gives it the
  // locked value leaves the stored value alone.
  errno = 0;
  const std::string locked = internal::LockedConflict(document, file.rules());
  ORVEX_FAIL_IF(!locked.empty(), Error::kPreferenceFieldLocked, LockedReason(locked));
  Json::Value data = document;
  // Only the empty key can still need a repair: every field passed above.
  internal::RepairFields(&data, file.rules());
  KeepLockedValues(file.load(), file.rules(), true, &data);
  errno = caller_errno;
  file.Write(data);
  return data;
}

template <typename T>
T Preference::Get(const std::string& __field) const {
  ORVEX_FAIL_IF(kValidFields.find(__field) == kValidFields.end(), Error::kPreferenceNoSuchField,
                __field, kStoreLabel);
  if (__builtin_expect(HasRules(state_), 0)) return ReadUnderRules<T>(state_, data_, __field);
  // What a field reads as when the document lacks it or holds a value of the
  // wrong type: its default, false for a flag without one.
  T result = static_cast<T>(internal::CompiledDefault(__field));
  GetJsonValue<T>(result, data_, __field, false);
  return result;
}

template int Preference::Get<int>(const std::string& __field) const;
template bool Preference::Get<bool>(const std::string& __field) const;

}  // namespace pref
}  // namespace orvex
