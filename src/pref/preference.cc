#include "orvex/preference.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/failure_check.h"
#include "common/sdk/user.h"
#include "orvex/json_helpers.h"
#include "pref/preference_access.h"
#include "pref/file_location.h"
#include "pref/policy.h"

namespace orvex {
namespace pref {
namespace {

using internal::FieldRule;
using internal::PolicySnapshot;

const std::string kEnableHistory = "enable_history";
const std::string kMaxHistoryNum = "max_history_num";
const std::string kHideOrvexIndexPrompt = "hide_orvex_index_prompt";
const std::string kHideSearchnowIndexPrompt = "hide_searchnow_index_prompt";
const std::string kMaxFragmentNum = "max_fragment_num";

// The bounds and defaults of the two limits, shared by the validators and by
// the field table.
constexpr int kMaxHistoryNumLow = 0;
constexpr int kMaxHistoryNumHigh = 200;
constexpr int kMaxFragmentNumLow = 1;
constexpr int kMaxFragmentNumHigh = 250;
constexpr int kLimitDefault = 100;

// The group that a newly created file is handed to.
constexpr gid_t kPreferenceGroup = 100;

// The name of the member an iterator stands on: its key, or its position as
// text in an array.
std::string MemberKey(const Json::ValueConstIterator& it) {
  return it.index() == static_cast<Json::ArrayIndex>(-1) ? it.name() : std::to_string(it.index());
}

// Whether `value` passes every validator of a field.
bool Passes(const std::vector<Preference::FieldValidator>& validators, const Json::Value& value) {
  for (const Preference::FieldValidator& accepts : validators) {
    if (!accepts(value)) return false;
  }
  return true;
}

// The default a field reads as, found by key without building the default
// document: a read is on the hot path of every search. The keys are held with
// their lengths, so that most keys are told apart without comparing bytes.
int DefaultOf(const std::string& key) {
  struct KeyDefault {
    std::string_view key;
    int value;
  };
  static const std::vector<KeyDefault> defaults = [] {
    std::vector<KeyDefault> table;
    for (const FieldSpec& field : Preference::Fields())
      table.push_back({field.key, field.default_value});
    return table;
  }();
  const std::string_view wanted = key;
  for (const KeyDefault& entry : defaults) {
    if (entry.key == wanted) return entry.value;
  }
  return 0;
}

// The position of field `key` in the field table, or -1 for a key outside it
// (the empty key included), found the way DefaultOf finds a default.
int FieldIndex(const std::string& key) {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> table;
    for (const FieldSpec& field : Preference::Fields()) table.push_back(field.key);
    return table;
  }();
  const std::string_view wanted = key;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == wanted) return static_cast<int>(i);
  }
  return -1;
}

// A field's value of `number` in the form the store writes it.
Json::Value TypedValue(const FieldSpec& field, int number) {
  return field.kind == FieldKind::kFlag ? Json::Value(number != 0) : Json::Value(number);
}

// The value a field of the schema takes when it is repaired or filled in: its
// default under `rule` (the compiled one without a policy), or null for a
// field without one.
Json::Value DefaultValueOf(const FieldSpec& field, const FieldRule& rule) {
  if (!rule.has_default) return Json::Value();
  return TypedValue(field, rule.default_value);
}

// The default document under `rules`: DefaultPreference() without a policy.
Json::Value DefaultDocument(const std::vector<FieldRule>& rules) {
  Json::Value defaults;
  const std::vector<FieldSpec>& fields = Preference::Fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (rules[i].has_default) defaults[fields[i].key] = DefaultValueOf(fields[i], rules[i]);
  }
  return defaults;
}

// Replaces every invalid value of a key of the schema with its default under
// `rules` (null for the flags without one, and for the empty key, which is
// known but never valid). Keys outside the schema stay as they are.
void RepairFields(Json::Value* data, const std::vector<FieldRule>& rules) {
  if (!data->isObject()) return;  // positions of an array are no field keys
  const std::vector<FieldSpec>& fields = Preference::Fields();
  for (auto it = data->begin(); it != data->end(); ++it) {
    const auto entry = Preference::kValidFields.find(it.name());
    if (entry == Preference::kValidFields.end()) continue;
    if (!entry->first.empty() && Passes(entry->second, *it)) continue;
    Json::Value repaired;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (entry->first == fields[i].key) repaired = DefaultValueOf(fields[i], rules[i]);
    }
    *it = repaired;
  }
}

// The member of `data` that holds `field`, or nullptr.
const Json::Value* MemberOf(const Json::Value& data, const FieldSpec& field) {
  return data.find(field.key, field.key + std::char_traits<char>::length(field.key));
}

// Adds every default field that the object `data` lacks, locked ones aside:
// what the file holds of a locked field stays the user's own.
void FillDefaults(Json::Value* data, const std::vector<FieldRule>& rules) {
  const std::vector<FieldSpec>& fields = Preference::Fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (rules[i].has_default && !rules[i].locked && MemberOf(*data, fields[i]) == nullptr) {
      (*data)[fields[i].key] = DefaultValueOf(fields[i], rules[i]);
    }
  }
}

// Sets every locked field of `data` to the value it is locked to: what the
// reads show, never what is written.
void ShowLocks(Json::Value* data, const std::vector<FieldRule>& rules) {
  const std::vector<FieldSpec>& fields = Preference::Fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (rules[i].locked) (*data)[fields[i].key] = TypedValue(fields[i], rules[i].locked_value());
  }
}

// The document as the reads show it: defaults filled in, locks shown.
Json::Value Effective(Json::Value data, const std::vector<FieldRule>& rules) {
  FillDefaults(&data, rules);
  ShowLocks(&data, rules);
  return data;
}

// Whether `key` names a field that `rules` lock.
bool IsLockedField(const std::string& key, const std::vector<FieldRule>& rules) {
  const int index = FieldIndex(key);
  return index >= 0 && rules[static_cast<size_t>(index)].locked;
}

// The first member of `changes` that would change a locked field: a value
// that the field's validators refuse, or one that reads as anything but the
// value the field is locked to. Empty when there is none. A change to the
// locked value itself is allowed, so that a caller may hand back a whole
// document it read; it leaves the stored value alone.
std::string LockedConflict(const Json::Value& changes, const std::vector<FieldRule>& rules) {
  if (!changes.isObject()) return std::string();
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    const std::string key = it.name();
    const int index = FieldIndex(key);
    if (index < 0 || !rules[static_cast<size_t>(index)].locked) continue;
    const FieldSpec& field = Preference::Fields()[static_cast<size_t>(index)];
    const int locked = rules[static_cast<size_t>(index)].locked_value();
    const bool same = Passes(Preference::kValidFields.at(key), *it) &&
                      (field.kind == FieldKind::kFlag ? asJsonType<bool>(*it) == (locked != 0)
                                                      : asJsonType<int>(*it) == locked);
    if (!same) return key;
  }
  return std::string();
}

// What Save needs of the constructor: the account the file belongs to, and
// the errno of a load that failed for a passing reason (0 when the file was
// read, or was not there to keep). It lives in the object's first string,
// which the layout has carried from the start, so that the object's size
// never changed; eight bytes stay inside the string without an allocation.
struct LoadState {
  std::uint32_t uid = 0;
  std::int32_t unread_errno = 0;
};

// The policy the object took at construction follows the LoadState in the
// same string, when it changes anything: a byte with a bit for each field
// that has a default, a byte with a bit for each locked field, and each
// field's default in a byte of its own (the flags and the limits' ranges fit
// in one). With five fields that is 15 bytes, which a short string still
// holds without an allocation; without a policy the string is the eight
// bytes it always was. A copy of the rules rather than a reference to the
// policy keeps every read of the object free of shared state.
constexpr size_t kRulesOffset = sizeof(LoadState);
static_assert(kMaxHistoryNumLow >= 0 && kMaxHistoryNumHigh <= 255 && kMaxFragmentNumLow >= 0 &&
                  kMaxFragmentNumHigh <= 255,
              "a field's default is kept in one byte");

std::string EncodeState(const LoadState& state, const PolicySnapshot& policy) {
  std::string bytes(reinterpret_cast<const char*>(&state), sizeof(state));
  if (policy.compiled) return bytes;
  unsigned defaults = 0;
  unsigned locks = 0;
  std::string values;
  for (size_t i = 0; i < policy.rules.size(); ++i) {
    if (policy.rules[i].has_default) defaults |= 1u << i;
    if (policy.rules[i].locked) locks |= 1u << i;
    values += static_cast<char>(static_cast<unsigned char>(policy.rules[i].default_value));
  }
  bytes += static_cast<char>(defaults);
  bytes += static_cast<char>(locks);
  return bytes + values;
}

// Whether the state carries rules of a policy.
bool HasRules(const std::string& bytes) { return bytes.size() > kRulesOffset; }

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
  for (size_t i = 0; i < Preference::Fields().size(); ++i) rules.push_back(RuleAt(bytes, i));
  return rules;
}

LoadState DecodeState(const std::string& bytes) {
  LoadState state;
  if (bytes.size() >= sizeof(state)) std::memcpy(&state, bytes.data(), sizeof(state));
  return state;
}

using internal::DirectoryOf;
constexpr const char* kBareFileName = internal::kPreferenceFileName;

// Creates the preference file `pref_path` of account `uid` with `*data` when
// there is still no document under the lock; a document that an Update wrote
// meanwhile is taken into `*data` instead. Returns the errno of a read that
// failed on the way, or 0. Throws 802, logged, for a directory not trusted.
int CreatePreferenceFile(const std::string& pref_path, unsigned int uid, Json::Value* data) {
  // The new file is written through the directory opened once and trusted,
  // and handed to the user by its descriptor before it gets its name. A
  // directory that somebody else could have filled is not written into.
  Directory directory(DirectoryOf(pref_path), &uid);
  errno = directory.error();
  ORVEX_FAIL_IF(directory.error() == EPERM, Error::kPreferenceDirFailed);
  // A busy lock means a writer is making the file right now. A failed
  // creation is not reported either way: the object works from memory.
  if (!directory.ok() || !directory.Lock(std::chrono::milliseconds(0))) return 0;
  Json::Value stored;
  switch (directory.Read(kBareFileName, &stored)) {
    case JsonFileStatus::kLoaded:
      data->swap(stored);
      return 0;
    case JsonFileStatus::kReadError:
      return errno != 0 ? errno : EIO;
    default:
      directory.Write(kBareFileName, *data, {uid, kPreferenceGroup}, true);
      return 0;
  }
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

// Whether `changes` may be applied by Update: an object whose every key is a
// field of the schema.
bool ChangesOnlyFields(const Json::Value& changes) {
  if (!changes.isObject()) return false;
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    bool known = false;
    for (const FieldSpec& field : Preference::Fields()) known = known || it.name() == field.key;
    if (!known) return false;
  }
  return true;
}

// Whether every field of the schema that `data` holds is valid; other keys
// are not looked at.
bool FieldsValid(const Json::Value& data) {
  for (const FieldSpec& field : Preference::Fields()) {
    const Json::Value* member = MemberOf(data, field);
    if (member != nullptr && !Passes(Preference::kValidFields.at(field.key), *member)) return false;
  }
  return true;
}

// Copies into `*document` the valid values that the file in `directory` holds
// of the locked fields: a reset leaves them to the user, for when the lock
// is lifted. A file that cannot be read has none to keep.
void KeepLockedValues(const Directory& directory, const std::vector<FieldRule>& rules,
                      Json::Value* document) {
  bool any_locked = false;
  for (const FieldRule& rule : rules) any_locked = any_locked || rule.locked;
  if (!any_locked) return;
  Json::Value stored;
  if (directory.Read(kBareFileName, &stored) != JsonFileStatus::kLoaded || !stored.isObject()) {
    return;
  }
  const std::vector<FieldSpec>& fields = Preference::Fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    const Json::Value* member = MemberOf(stored, fields[i]);
    if (rules[i].locked && member != nullptr &&
        Passes(Preference::kValidFields.at(fields[i].key), *member)) {
      (*document)[fields[i].key] = *member;
    }
  }
}

// Get of an object whose policy changes anything, out of line, so that the
// read without a policy stays as small as it was.
template <typename T>
[[gnu::noinline]] T ReadUnderRules(const std::string& state, const Json::Value& data,
                                   const std::string& key) {
  const int index = FieldIndex(key);
  const FieldRule rule =
      index >= 0 ? RuleAt(state, static_cast<size_t>(index)) : FieldRule{false, 0, false};
  // A locked field reads as its locked value whatever the document holds.
  if (rule.locked) return static_cast<T>(rule.locked_value());
  T result = static_cast<T>(rule.default_value);
  GetJsonValue<T>(result, data, key, false);
  return result;
}

}  // namespace

template <typename T>
bool Preference::Validator::MaxHistoryNum(const Json::Value& value) {
  const T n = asJsonType<T>(value);
  return kMaxHistoryNumLow <= n && n <= kMaxHistoryNumHigh;
}

template <typename T>
bool Preference::Validator::MaxSnippetNum(const Json::Value& value) {
  const T n = asJsonType<T>(value);
  return kMaxFragmentNumLow <= n && n <= kMaxFragmentNumHigh;
}

template bool Preference::Validator::MaxHistoryNum<int>(const Json::Value& value);
template bool Preference::Validator::MaxSnippetNum<int>(const Json::Value& value);

const std::map<std::string, std::vector<Preference::FieldValidator>> Preference::kValidFields = {
    {kEnableHistory, {isJsonType<bool>}},
    {kMaxHistoryNum, {isJsonType<int>, Validator::MaxHistoryNum<int>}},
    {kHideOrvexIndexPrompt, {isJsonType<bool>}},
    {kHideSearchnowIndexPrompt, {isJsonType<bool>}},
    {kMaxFragmentNum, {isJsonType<int>, Validator::MaxSnippetNum<int>}},
    {"", {}},
};

const std::vector<FieldSpec>& Preference::Fields() {
  static const std::vector<FieldSpec> fields = {
      {kEnableHistory.c_str(), FieldKind::kFlag, 0, 1, true, 0, "record the search history"},
      {kMaxHistoryNum.c_str(), FieldKind::kInteger, kMaxHistoryNumLow, kMaxHistoryNumHigh, true,
       kLimitDefault, "how many searches the history keeps"},
      {kHideOrvexIndexPrompt.c_str(), FieldKind::kFlag, 0, 1, false, 0,
       "do not offer to index folders for Orvex search"},
      {kHideSearchnowIndexPrompt.c_str(), FieldKind::kFlag, 0, 1, false, 0,
       "do not offer to index folders for Search Now"},
      {kMaxFragmentNum.c_str(), FieldKind::kInteger, kMaxFragmentNumLow, kMaxFragmentNumHigh, true,
       kLimitDefault, "how many matching text fragments a result shows"},
  };
  return fields;
}

Json::Value Preference::DefaultPreference() {
  Json::Value defaults;
  for (const FieldSpec& field : Fields()) {
    if (field.has_default) defaults[field.key] = TypedValue(field, field.default_value);
  }
  return defaults;
}

template <typename T>
T Preference::DefaultPreference(const std::string& key) {
  Json::Value defaults = DefaultPreference();
  return asJsonType<T>(defaults[key]);
}

template int Preference::DefaultPreference<int>(const std::string& key);

bool Preference::IsValidField(const Json::Value& data, const std::string& field) const {
  if (field.empty()) return false;
  const auto entry = kValidFields.find(field);
  if (entry == kValidFields.end()) return false;
  // Only an object has named members; the JSON library's member test would
  // throw for an array or a scalar.
  const Json::Value* member =
      data.isObject() ? data.find(field.data(), field.data() + field.size()) : nullptr;
  return member != nullptr && Passes(entry->second, *member);
}

bool Preference::ValidateData(const Json::Value& data) const {
  // IsValidField of every member, with each member taken from the walk rather
  // than looked up again by its key. Positions of an array are no keys of the
  // schema.
  if (!data.isObject()) return !data.isArray() || data.empty();
  for (auto it = data.begin(); it != data.end(); ++it) {
    const char* end = nullptr;
    const char* key = it.memberName(&end);
    if (key == end) return false;  // the empty key is never a valid field
    const auto entry = kValidFields.find(std::string(key, end));
    if (entry == kValidFields.end() || !Passes(entry->second, *it)) return false;
  }
  return true;
}

std::string Preference::FilePath(unsigned int uid) {
  // The platform may leave errno set on success (a mkdir of a directory that
  // is there): a lookup that succeeds leaves it as the caller had it.
  const int caller_errno = errno;
  const sdk::User user(uid);
  std::string path = internal::FileIn(user.GetPreferenceDir());
  errno = caller_errno;
  return path;
}

Preference::Preference(unsigned int uid) : pref_path_(FilePath(uid)) {
  // Loading and creating the file is no failure of the caller's: errno is
  // left as the caller had it, so that a later failure check does not print a
  // cause that has nothing to do with it.
  const int caller_errno = errno;
  // The policy in force now is this object's for its whole life.
  const std::shared_ptr<const PolicySnapshot> policy = internal::CurrentPolicy();
  LoadState state;
  state.uid = uid;
  switch (ReadJsonFile(pref_path_, &data_)) {
    case JsonFileStatus::kLoaded:
      break;
    case JsonFileStatus::kReadError:
      // The file exists but could not be read this time: writing over it
      // would destroy the user's preferences, so Save will refuse to.
      state.unread_errno = errno != 0 ? errno : EIO;
      data_ = DefaultDocument(policy->rules);
      break;
    case JsonFileStatus::kMissing:
    case JsonFileStatus::kNotRegular:
    case JsonFileStatus::kTooLarge:
    case JsonFileStatus::kNotJson:
      data_ = DefaultDocument(policy->rules);
      state.unread_errno = CreatePreferenceFile(pref_path_, uid, &data_);
      break;
  }
  state_ = EncodeState(state, *policy);
  errno = caller_errno;
  RepairFields(&data_, policy->rules);
}

Preference::~Preference() = default;

Json::Value Preference::GetAllData() {
  if (!HasRules(state_)) {
    FillDefaults(&data_, internal::CompiledRules());
    return data_;
  }
  const std::vector<FieldRule> rules = RulesOf(state_);
  FillDefaults(&data_, rules);
  Json::Value data = data_;
  ShowLocks(&data, rules);
  return data;
}

Json::Value Preference::Defaults() const { return DefaultDocument(RulesOf(state_)); }

bool Preference::IsLocked(const std::string& key) const {
  const int index = FieldIndex(key);
  return index >= 0 && RuleAt(state_, static_cast<size_t>(index)).locked;
}

Preference& Preference::Save() {
  const LoadState state = DecodeState(state_);
  // What could not be read is never replaced by what was not read.
  if (state.unread_errno != 0) errno = state.unread_errno;
  ORVEX_FAIL_IF(state.unread_errno != 0, Error::kPreferenceSaveFailed, "Save preference error");
  const Directory directory(DirectoryOf(pref_path_), &state.uid);
  const bool written =
      directory.ok() && directory.Write(kBareFileName, data_, {state.uid, kPreferenceGroup}, false);
  if (!written) {
    if (!directory.ok()) errno = directory.error();
    // The document's write to its path, named as it always was in the line.
    orvex::internal::ReportFailure(
        errno, __FILE__, __LINE__, __func__, "!data_.toFile(pref_path_)", [] {
          return orvex::internal::Failure(Error::kPreferenceSaveFailed, "Save preference error");
        });
  }
  return *this;
}

Preference& Preference::ApplyData(const Json::Value& changes) {
  // Without a policy that changes anything, the object has no rules to ask.
  const bool has_rules = HasRules(state_);
  const std::vector<FieldRule> rules = has_rules ? RulesOf(state_) : std::vector<FieldRule>();
  const std::string locked = has_rules ? LockedConflict(changes, rules) : std::string();
  // A lock is a rule of the admin's, not a failure of the system's.
  if (!locked.empty()) errno = 0;
  ORVEX_FAIL_IF(!locked.empty(), Error::kPreferenceFieldLocked, locked);
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    const std::string key = MemberKey(it);
    if (!has_rules || !IsLockedField(key, rules)) data_[key] = *it;
  }
  ORVEX_FAIL_IF(!ValidateData(data_), Error::kPreferenceInvalidData, JsonToString(changes));
  return *this;
}

Json::Value Preference::Update(
    unsigned int uid, const std::function<Json::Value(const Json::Value& current)>& make_changes,
    std::chrono::milliseconds lock_timeout) {
  const std::string path = FilePath(uid);
  const int caller_errno = errno;
  const std::shared_ptr<const PolicySnapshot> policy = internal::CurrentPolicy();
  const std::vector<FieldRule>& rules = policy->rules;

  Directory directory(DirectoryOf(path), &uid);
  LockPreferences(directory, lock_timeout);

  Json::Value data;
  const JsonFileStatus status = directory.Read(kBareFileName, &data);
  ORVEX_FAIL_IF(status == JsonFileStatus::kReadError, Error::kPreferenceSaveFailed,
                "Read preference error");
  // A document that is no object holds no preferences to keep: it is replaced
  // like a file that is not JSON, rather than meet changes it has no members for.
  const bool replaces = status != JsonFileStatus::kLoaded || !data.isObject();
  if (replaces) data = DefaultDocument(rules);
  RepairFields(&data, rules);
  errno = caller_errno;

  const Json::Value changes = make_changes(Effective(data, rules));
  // An invalid change is no failure of the system's: its line carries no errno.
  errno = 0;
  ORVEX_FAIL_IF(!ChangesOnlyFields(changes), Error::kPreferenceInvalidData, JsonToString(changes));
  const std::string locked = LockedConflict(changes, rules);
  ORVEX_FAIL_IF(!locked.empty(), Error::kPreferenceFieldLocked, locked);
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    if (!IsLockedField(it.name(), rules)) data[it.name()] = *it;
  }
  ORVEX_FAIL_IF(!FieldsValid(data), Error::kPreferenceInvalidData, JsonToString(changes));

  // What replaces a file that was no document is handed to the user, as the
  // constructor's creation would; a document that was read keeps its owner.
  ORVEX_FAIL_IF(!directory.Write(kBareFileName, data, {uid, kPreferenceGroup}, replaces),
                Error::kPreferenceSaveFailed, "Save preference error");
  errno = caller_errno;
  return Effective(std::move(data), rules);
}

Json::Value Preference::Update(unsigned int uid, const Json::Value& changes,
                               std::chrono::milliseconds lock_timeout) {
  return Update(
      uid, [&changes](const Json::Value&) { return changes; }, lock_timeout);
}

Json::Value Preference::Reset(unsigned int uid, std::chrono::milliseconds lock_timeout) {
  const std::string path = FilePath(uid);
  const int caller_errno = errno;
  const std::shared_ptr<const PolicySnapshot> policy = internal::CurrentPolicy();
  Directory directory(DirectoryOf(path), &uid);
  LockPreferences(directory, lock_timeout);
  const Json::Value defaults = DefaultDocument(policy->rules);
  Json::Value document = defaults;
  KeepLockedValues(directory, policy->rules, &document);
  errno = caller_errno;
  ORVEX_FAIL_IF(!directory.Write(kBareFileName, document, {uid, kPreferenceGroup}, false),
                Error::kPreferenceSaveFailed, "Save preference error");
  errno = caller_errno;
  return Effective(defaults, policy->rules);
}

const std::string& PreferenceAccess::Path(const Preference& prefs) { return prefs.pref_path_; }

bool PreferenceAccess::LoadedCleanly(const Preference& prefs) {
  return DecodeState(prefs.state_).unread_errno == 0;
}

Json::Value Preference::Replace(unsigned int uid, const Json::Value& document,
                                std::chrono::milliseconds lock_timeout) {
  // Checked before the lock is taken: an invalid document waits for nobody.
  // An invalid document is no failure of the system's: its line has no errno.
  const int caller_errno = errno;
  errno = 0;
  ORVEX_FAIL_IF(!document.isObject(), Error::kPreferenceInvalidData,
                "the document is not a JSON object");
  for (const FieldSpec& field : Fields()) {
    const Json::Value* member = MemberOf(document, field);
    ORVEX_FAIL_IF(member != nullptr && !Passes(kValidFields.at(field.key), *member),
                  Error::kPreferenceInvalidData,
                  std::string(field.key) + ": " + JsonToString(*member));
  }
  Json::Value data = document;
  RepairFields(&data, internal::CompiledRules());  // only the empty key can still need it
  errno = caller_errno;

  const std::string path = FilePath(uid);
  Directory directory(DirectoryOf(path), &uid);
  LockPreferences(directory, lock_timeout);
  Json::Value old;
  const JsonFileStatus status = directory.Read(kBareFileName, &old);
  ORVEX_FAIL_IF(status == JsonFileStatus::kReadError, Error::kPreferenceSaveFailed,
                "Read preference error");
  ORVEX_FAIL_IF(!directory.Write(kBareFileName, data, {uid, kPreferenceGroup},
                                 status != JsonFileStatus::kLoaded),
                Error::kPreferenceSaveFailed, "Save preference error");
  errno = caller_errno;
  return data;
}

template <typename T>
T Preference::Get(const std::string& __field) const {
  ORVEX_FAIL_IF(kValidFields.find(__field) == kValidFields.end(), Error::kPreferenceNoSuchField,
                __field);
  if (__builtin_expect(HasRules(state_), 0)) return ReadUnderRules<T>(state_, data_, __field);
  // What a field reads as when the document lacks it or holds a value of the
  // wrong type: its default, false for a flag without one.
  T result = static_cast<T>(DefaultOf(__field));
  GetJsonValue<T>(result, data_, __field, false);
  return result;
}

template int Preference::Get<int>(const std::string& __field) const;
template bool Preference::Get<bool>(const std::string& __field) const;

}  // namespace pref
}  // namespace orvex
