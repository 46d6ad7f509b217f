// The store: its engine (store.h: the file's location, the one open, the
// snapshot of an open, the transactions under the user's lock) and
// Preference, a facade over it.
//
// Where a Preference keeps what Save and the reads need of its open. The
// object's layout is the three members callers were built with, and its
// first string stays empty. What the open gave beside the document (the
// account, the errno of a file left unread, the policy it took) lives in a
// process-wide table keyed by the object's address: entered as the last step
// of the constructor, so that a constructor that throws leaves nothing
// behind, and erased by the destructor. The address is a sound key because a
// Preference is neither copied nor moved (both are deleted, and the library
// never copies one), so no second object can stand for the same open, and an
// address is reused only after the destructor has erased its entry. The
// table is split by address into shards, each with its own lock, so that
// objects made and dropped on many threads at once seldom meet there. The
// reads take a shard's lock only while some object in the process took a
// policy that changes anything (a count kept beside the table); without one
// a Get reads the compiled rules and touches no shared state. Re-deriving
// what Save needs at Save's time was the other way: it would read the file
// again, and could not know what the constructor had left unread.

#include "orvex/preference.h"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/failure_check.h"
#include "common/json_read.h"
#include "common/sdk/user.h"
#include "orvex/json_helpers.h"
#include "orvex/mutex.h"
#include "orvex/preference_snapshot.h"
#include "orvex/thread_annotations.h"
#include "pref/file_location.h"
#include "pref/load.h"
#include "pref/policy.h"
#include "pref/schema.h"
#include "pref/store.h"

namespace orvex {
namespace pref {
namespace {

using internal::FieldRule;
using internal::Load;
using internal::PolicySnapshot;
using internal::Store;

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

// The reason of 1108: the field and whose rule it is, so that a person who
// reads only the log line knows that no user's file can change it.
std::string LockedReason(const std::string& key) {
  return key + " is locked by the administrator's policy";
}

// Takes the lock of the user's directory `directory`, opened and trusted for
// the account, and where other machines share it `*machines` too, both within
// `timeout`, or logs and throws: 1105 for a directory that could not be
// opened or is not trusted, 1109 for a lock held past `timeout`.
void LockPreferences(Directory& directory, const struct stat& opened,
                     orvex::internal::MachineLock* machines, std::chrono::milliseconds timeout) {
  errno = directory.error();
  ORVEX_FAIL_IF(!directory.ok(), Error::kPreferenceSaveFailed, "Preference directory error");
  const auto deadline = orvex::internal::DeadlineAfter(timeout);
  int error = 0;
  bool locked = directory.Lock(timeout);
  if (locked) {
    locked = machines->Take(directory, opened, deadline, &error);
  } else {
    error = directory.error();
  }
  // A busy lock is a state, not a system failure: the line carries no errno.
  errno = error == EWOULDBLOCK ? 0 : error;
  ORVEX_FAIL_IF(!locked && error == EWOULDBLOCK, Error::kPreferenceBusy,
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
  // unrepaired. Under `policy`, or the policy in force now when it is null.
  LockedFile(unsigned int uid, std::chrono::milliseconds timeout, Json::Value* stored = nullptr,
             Preference::OverLimit over_limit = Preference::OverLimit::kRefuse,
             std::shared_ptr<const PolicySnapshot> policy = nullptr)
      : uid_(uid),
        path_(Store::FilePath(uid)),
        caller_errno_(errno),
        policy_(policy != nullptr ? std::move(policy) : internal::CurrentPolicy()),
        directory_(orvex::internal::OpenedDirectory::Open(internal::DirectoryOf(path_), &uid_,
                                                          &directory_stat_)) {
    LockPreferences(directory_, directory_stat_, &machines_, timeout);
    load_ = internal::LoadIn(directory_, {&policy_->rules, false, stored, &file_stat_});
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
    // The directory was opened for this one write, and the file at the name
    // is the one loaded under the lock, unless the load found none.
    orvex::internal::KnownBeforeWrite known;
    known.unread = true;
    if (load_.identity.inode != 0) known.at_name = &file_stat_;
    ORVEX_FAIL_IF(!orvex::internal::WriteJsonIn(directory_, internal::kPreferenceFileName, document,
                                                {uid_, kPreferenceGroup}, !load_.KeepsOwner(uid_),
                                                kMaxPreferenceFileSize, known),
                  Error::kPreferenceSaveFailed, "Save preference error");
    errno = caller_errno_;
  }

 private:
  const uid_t uid_;
  const std::string path_;
  const int caller_errno_;
  const std::shared_ptr<const PolicySnapshot> policy_;
  struct stat directory_stat_ = {};  // filled as directory_ is opened
  Directory directory_;
  struct stat file_stat_ = {};             // of the file the load opened
  orvex::internal::MachineLock machines_;  // let go before the directory's
  Load load_;
};

// Creates the preference file `pref_path` of account `uid` with `*data`, the
// default document, when there is still no document under the lock; a
// document that an Update wrote meanwhile is taken into `*data` instead.
// Returns the Opened::unread_errno of a file found there that was not read,
// or 0.
// Throws 802 for a directory that is not trusted.
int CreatePreferenceFile(const std::string& pref_path, unsigned int uid,
                         const std::vector<FieldRule>& rules, Json::Value* data) {
  // The new file is written through the directory opened once and trusted,
  // and handed to the user by its descriptor before it gets its name. A
  // directory that somebody else could have filled is not written into.
  struct stat opened = {};
  Directory directory(
      orvex::internal::OpenedDirectory::Open(internal::DirectoryOf(pref_path), &uid, &opened));
  errno = directory.error();
  ORVEX_FAIL_IF(directory.error() == EPERM, Error::kPreferenceDirFailed);
  // A busy lock means a writer is making the file right now. A failed
  // creation is not reported either way: the object works from memory.
  orvex::internal::MachineLock machines;
  int busy = 0;
  if (!directory.ok() || !directory.Lock(std::chrono::milliseconds(0)) ||
      !machines.Take(directory, opened, std::chrono::steady_clock::now(), &busy)) {
    return 0;
  }
  Load load = internal::LoadIn(directory, {&rules});
  switch (load.status) {
    case JsonFileStatus::kLoaded:
      data->swap(load.document);
      return 0;
    case JsonFileStatus::kReadError:
    case JsonFileStatus::kTooLarge:
      return load.status == JsonFileStatus::kTooLarge ? internal::Store::kOverLimit : load.error;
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

// What a Preference keeps of its open beside the object: the account its
// file belongs to, the errno of a load that left the file unread, and the
// policy it took when that policy changes anything (null otherwise). See the
// top of this file.
struct Kept {
  uid_t uid = 0;
  int unread_errno = 0;
  std::shared_ptr<const PolicySnapshot> policy;
};

class KeptTable {
 public:
  void Add(const Preference* object, Kept kept) {
    const bool has_rules = kept.policy != nullptr;
    Shard& shard = ShardOf(object);
    LockMutex lock(shard.mutex);
    shard.kept[object] = std::move(kept);
    if (has_rules) with_rules_.fetch_add(1, std::memory_order_release);
  }

  void Remove(const Preference* object) {
    Shard& shard = ShardOf(object);
    LockMutex lock(shard.mutex);
    const auto found = shard.kept.find(object);
    if (found == shard.kept.end()) return;
    if (found->second.policy != nullptr) with_rules_.fetch_sub(1, std::memory_order_relaxed);
    shard.kept.erase(found);
  }

  // What `object` keeps. REQUIRES: `object` is constructed and not destroyed.
  Kept Of(const Preference* object) const {
    const Shard& shard = ShardOf(object);
    LockMutex lock(shard.mutex);
    const auto found = shard.kept.find(object);
    return found != shard.kept.end() ? found->second : Kept();
  }

  // The policy `object` took, or null for the compiled rules: without an
  // object under a policy, no read takes a lock.
  std::shared_ptr<const PolicySnapshot> PolicyOf(const Preference* object) const {
    if (with_rules_.load(std::memory_order_acquire) == 0) return nullptr;
    return Of(object).policy;
  }

 private:
  // Objects made and dropped on many threads at once each take the lock of
  // their own shard, so that opens on many cores do not wait for each other
  // here.
  static constexpr std::size_t kShards = 64;
  struct alignas(64) Shard {
    mutable Mutex mutex;
    std::unordered_map<const Preference*, Kept> kept ORVEX_GUARDED_BY(mutex);
  };

  Shard& ShardOf(const Preference* object) { return shards_[Index(object)]; }
  const Shard& ShardOf(const Preference* object) const { return shards_[Index(object)]; }
  static std::size_t Index(const Preference* object) {
    // Objects are at least 8-byte aligned and often allocated in runs: the
    // bits above the alignment spread neighbours over the shards.
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(object);
    return static_cast<std::size_t>((address >> 4) ^ (address >> 10)) % kShards;
  }

  std::array<Shard, kShards> shards_;
  std::atomic<int> with_rules_{0};
};

// Never destroyed: objects of other static storage may outlive it.
KeptTable& Table() {
  static KeptTable* const table = new KeptTable;
  return *table;
}

// The rules of the policy `object` took.
const std::vector<FieldRule>& RulesOf(const std::shared_ptr<const PolicySnapshot>& policy) {
  return policy != nullptr ? policy->rules : internal::CompiledRules();
}

// The keys of the schema's fields as strings, in its order, made once: a
// snapshot reads every field by its key.
const std::vector<std::string>& FieldKeys() {
  static const std::vector<std::string>* const keys = [] {
    auto* made = new std::vector<std::string>;
    for (const FieldSpec& field : internal::SchemaFields()) made->push_back(field.key);
    return made;
  }();
  return *keys;
}

// The default document under `policy`, made once for each policy on each
// thread and then copied, which costs a third of making it.
const Json::Value& DefaultsUnder(const std::shared_ptr<const PolicySnapshot>& policy) {
  thread_local std::shared_ptr<const PolicySnapshot> made_for;
  thread_local Json::Value defaults;
  if (made_for != policy) {
    defaults = internal::DefaultDocument(policy->rules);
    made_for = policy;
  }
  return defaults;
}

// The 1107 check looks its key up under this name, as its logged text says.
const auto& kValidFields = Preference::kValidFields;

}  // namespace

namespace internal {

std::string Store::FilePath(unsigned int uid) {
  // The platform may leave errno set on success (a mkdir of a directory that
  // is there): a lookup that succeeds leaves it as the caller had it.
  const int caller_errno = errno;
  const sdk::User user(uid);
  std::string path = FileIn(user.GetPreferenceDir());
  errno = caller_errno;
  return path;
}

PreferenceView::FileAction Store::ActionOf(const Load& load) {
  if (load.Unread()) return PreferenceView::FileAction::kLeave;
  switch (load.status) {
    case JsonFileStatus::kLoaded:
      return PreferenceView::FileAction::kNone;
    case JsonFileStatus::kMissing:
      return PreferenceView::FileAction::kCreate;
    default:
      return PreferenceView::FileAction::kReplace;
  }
}

Store::Opened Store::Open(unsigned int uid, const std::string& path) {
  return Open(uid, path, CurrentPolicy());
}

Store::Opened Store::Open(unsigned int uid, const std::string& path,
                          std::shared_ptr<const PolicySnapshot> policy) {
  // Loading and creating the file is no failure of the caller's: errno is
  // left as the caller had it, so that a later failure check does not print a
  // cause that has nothing to do with it.
  const int caller_errno = errno;
  Opened opened{Load(), std::move(policy), 0};
  opened.load = LoadFile(path, {&opened.policy->rules});
  switch (ActionOf(opened.load)) {
    case PreferenceView::FileAction::kNone:
      break;
    case PreferenceView::FileAction::kLeave:
      // The file exists but was not read: writing over it would destroy the
      // user's preferences, so no writer will.
      opened.unread_errno =
          opened.load.status == JsonFileStatus::kTooLarge ? kOverLimit : opened.load.error;
      break;
    case PreferenceView::FileAction::kCreate:
    case PreferenceView::FileAction::kReplace:
      opened.unread_errno =
          CreatePreferenceFile(path, uid, opened.policy->rules, &opened.load.document);
      break;
  }
  errno = caller_errno;
  return opened;
}

Store::Opened Store::Read(const std::string& path, Json::Value* stored) {
  // A read leaves errno as the caller had it, as the constructor does.
  const int caller_errno = errno;
  Opened opened{Load(), CurrentPolicy(), 0};
  opened.load = LoadFile(path, {&opened.policy->rules, true, stored});
  if (opened.load.Unread()) {
    opened.unread_errno =
        opened.load.status == JsonFileStatus::kTooLarge ? kOverLimit : opened.load.error;
  }
  errno = caller_errno;
  return opened;
}

std::shared_ptr<const PreferenceSnapshot> Store::SnapshotOf(const std::string& path, Opened opened,
                                                            Json::Value stored) {
  const std::vector<FieldRule>& rules = opened.policy->rules;
  std::shared_ptr<PreferenceSnapshot> snapshot(new PreferenceSnapshot);
  PreferenceSnapshot& made = *snapshot;
  made.path_ = path;
  made.status_ = opened.load.status;
  made.read_error_ = opened.load.status == JsonFileStatus::kReadError ? opened.load.error : 0;
  made.problem_ = std::move(opened.load.problem);
  made.action_ = ActionOf(opened.load);
  made.stored_.swap(stored);
  made.document_.swap(opened.load.document);
  made.typed_ = made.document_.isObject();
  for (size_t i = 0; i < kFieldCount; ++i) {
    const std::string& key = FieldKeys()[i];
    if (opened.load.Repaired(i)) made.repaired_.push_back(key);
    if (made.typed_) {
      made.ints_[i] = ReadField<int>(made.document_, key, rules[i]);
      made.bools_[i] = ReadField<bool>(made.document_, key, rules[i]);
    }
  }
  try {
    made.all_data_ = Effective(made.document_, rules);
  } catch (const Json::LogicError& error) {
    made.all_data_failed_ = true;
    made.all_data_error_ = error.what();
  }
  made.defaults_ = DefaultsUnder(opened.policy);
  made.policy_ = std::move(opened.policy);
  return snapshot;
}

int Store::Get(const std::string& __field) {
  const int index = FieldIndex(__field);
  if (__builtin_expect(index >= 0, 1)) return index;
  ORVEX_FAIL_IF(kValidFields.find(__field) == kValidFields.end(), Error::kPreferenceNoSuchField,
                __field, kStoreLabel);
  return -1;
}

}  // namespace internal

std::string Preference::FilePath(unsigned int uid) { return Store::FilePath(uid); }

Preference::Preference(unsigned int uid) : Preference(uid, FilePath(uid), nullptr) {}

Preference::Preference(unsigned int uid, std::string pref_path, ReadOutcome* read)
    : pref_path_(std::move(pref_path)) {
  Store::Opened opened = Store::Open(uid, pref_path_);
  data_.swap(opened.load.document);
  if (read != nullptr) {
    // What was created here was not read: its identity is the next load's.
    if (opened.load.status == JsonFileStatus::kLoaded) {
      read->device = opened.load.identity.device;
      read->inode = opened.load.identity.inode;
    }
    read->cleanly = opened.unread_errno == 0;
    read->over_limit = opened.unread_errno == Store::kOverLimit;
  }
  // Last, so that an object whose construction threw leaves nothing behind.
  Table().Add(this, {uid, opened.unread_errno,
                     opened.policy->compiled ? nullptr : std::move(opened.policy)});
}

Preference::~Preference() { Table().Remove(this); }

Json::Value Preference::GetAllData() {
  const std::shared_ptr<const PolicySnapshot> policy = Table().PolicyOf(this);
  internal::FillDefaults(&data_, RulesOf(policy));
  if (policy == nullptr) return data_;
  return internal::Effective(data_, policy->rules);
}

Json::Value Preference::Defaults() const {
  return internal::DefaultDocument(RulesOf(Table().PolicyOf(this)));
}

bool Preference::IsLocked(const std::string& key) const {
  return internal::IsLockedField(key, RulesOf(Table().PolicyOf(this)));
}

Preference& Preference::Save() {
  const Kept kept = Table().Of(this);
  // What could not be read is never replaced by what was not read.
  const bool over_limit = kept.unread_errno == Store::kOverLimit;
  if (kept.unread_errno != 0) errno = over_limit ? EFBIG : kept.unread_errno;
  ORVEX_FAIL_IF(kept.unread_errno != 0, Error::kPreferenceSaveFailed,
                over_limit ? internal::OverLimitReason() : std::string("Save preference error"));
  const Directory directory(internal::DirectoryOf(pref_path_), &kept.uid);
  // Held to the reader's limit, so that no Save makes a file the next open
  // would refuse and replace (EINVAL or EFBIG then). The directory is opened
  // for this one write.
  orvex::internal::KnownBeforeWrite known;
  known.unread = true;
  const bool written =
      directory.ok() && orvex::internal::WriteJsonIn(directory, internal::kPreferenceFileName,
                                                     data_, {kept.uid, kPreferenceGroup}, false,
                                                     kMaxPreferenceFileSize, known);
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
  const std::shared_ptr<const PolicySnapshot> policy = Table().PolicyOf(this);
  const std::string locked =
      policy != nullptr ? internal::LockedConflict(changes, policy->rules) : std::string();
  // A lock is a rule of the admin's, not a failure of the system's.
  if (!locked.empty()) errno = 0;
  ORVEX_FAIL_IF(!locked.empty(), Error::kPreferenceFieldLocked, LockedReason(locked));
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    const std::string key = MemberKey(it);
    if (policy == nullptr || !internal::IsLockedField(key, policy->rules)) data_[key] = *it;
  }
  ORVEX_FAIL_IF(!ValidateData(data_), Error::kPreferenceInvalidData, JsonToString(changes),
                kStoreLabel);
  return *this;
}

template <typename T>
T Preference::Get(const std::string& __field) const {
  const int index = Store::Get(__field);
  return Store::Read<T>(data_, __field, index, RulesOf(Table().PolicyOf(this)));
}

template int Preference::Get<int>(const std::string& __field) const;
template bool Preference::Get<bool>(const std::string& __field) const;

Json::Value Preference::Update(
    unsigned int uid, const std::function<Json::Value(const Json::Value& current)>& make_changes,
    std::chrono::milliseconds lock_timeout) {
  return Store::Update(uid, make_changes, lock_timeout);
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
  return Store::Reset(uid, lock_timeout, over_limit);
}

Json::Value Preference::Replace(unsigned int uid, const Json::Value& document,
                                std::chrono::milliseconds lock_timeout) {
  return Store::Replace(uid, document, lock_timeout);
}

Json::Value Preference::Replace(unsigned int uid, const Json::Value& document,
                                std::chrono::milliseconds lock_timeout,
                                const PolicyReport& policy) {
  return Store::Replace(uid, document, lock_timeout, internal::SnapshotOf(policy));
}

namespace internal {

Json::Value Store::Update(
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

Json::Value Store::Reset(unsigned int uid, std::chrono::milliseconds lock_timeout,
                         Preference::OverLimit over_limit) {
  const LockedFile file(uid, lock_timeout, nullptr, over_limit);
  const Json::Value defaults = internal::DefaultDocument(file.rules());
  Json::Value document = defaults;
  KeepLockedValues(file.load(), file.rules(), false, &document);
  file.Write(document);
  return internal::Effective(defaults, file.rules());
}

Json::Value Store::Replace(unsigned int uid, const Json::Value& document,
                           std::chrono::milliseconds lock_timeout,
                           std::shared_ptr<const PolicySnapshot> policy) {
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

  const LockedFile file(uid, lock_timeout, nullptr, Preference::OverLimit::kRefuse,
                        std::move(policy));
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

}  // namespace internal
}  // namespace pref
}  // namespace orvex
