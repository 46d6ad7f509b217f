// The preferences of one user of the Orvex file-search package: one JSON
// object, kept in the file "Orvex" of the user's private preference directory.
//
//   orvex::pref::Preference prefs(uid);          // load, or create with defaults
//   if (prefs.Get<bool>("enable_history")) { ... }
//   Json::Value changes;
//   changes["max_history_num"] = 50;
//   prefs.ApplyData(changes).Save();             // validate, then write
//
//   Preference::Update(uid, [](const Json::Value& current) {
//     Json::Value changes;                       // read, change and write under
//     changes["max_history_num"] = current["max_history_num"].asInt() + 1;
//     return changes;                            // the user's lock: no writer
//   });                                          // loses another's change
//
// What the two ways of writing guarantee, on threads and across processes:
// - A Preference has no lock: callers that share one between threads
//   serialise every call on it, Get included. Separate objects, also for the
//   same user and in separate processes, are independent in memory.
// - Save writes the object's whole document without looking at the file: the
//   last Save decides the file, and a change that another writer made after
//   this object was loaded is lost.
// - Update reads, changes and writes under the user's lock, which every
//   Update of that user takes, in any thread or process: updates are applied
//   one after another, each to the document the previous one left, and none
//   is lost. Save does not take the lock, so a Save can still overwrite an
//   Update's result; writers that must not lose changes all use Update.
// - Every write is atomic: a reader, or a writer killed at any moment, sees
//   or leaves the old document or the new one, whole.
// The schema (kValidFields and the field table) is built at load time and only
// read afterwards, so the static members are safe on any thread.
//
// The administrator's policy (<orvex/policy.h>) may replace the compiled
// defaults and lock fields. Each object takes the policy in force when it is
// constructed, and all its answers come from that one policy; an object
// constructed after the file changed sees the new one. Update and Reset take
// the policy in force when they are called. Without a policy file everything
// below reads as if the policy did not exist: "the default" is the compiled
// one. With one, "the default" of a field is the policy's where it gives one,
// and a locked field:
// - reads as its locked value (its default, or false for a flag without one)
//   in Get, GetAllData and Update's documents, whatever the file holds;
// - keeps in the file what the user had stored, so that lifting the lock
//   gives the user's own choice back: no write of the library changes it;
// - may not be changed to another value: ApplyData and Update throw Error
//   1108 (kPreferenceFieldLocked), logged, its reason naming the field
//   ("max_fragment_num is locked by the administrator's policy"), and
//   change nothing. A change to the value the field is locked to is
//   accepted and leaves the stored value alone, so that a caller may hand
//   back a whole document it read.
//
// What a caller must catch so that no user can stop it: Error, for every
// failure the library reports, and Json::Exception, which GetAllData and
// ApplyData throw for a file that holds JSON but no object (a user can write
// "[]" into their own file; Get reports it as Error 120). Update and Reset
// never throw it: they replace such a file. Otherwise only std::bad_alloc.

#ifndef ORVEX_PREFERENCE_H_
#define ORVEX_PREFERENCE_H_

#include <json/value.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "orvex/error.h"
#include "orvex/export.h"
#include "orvex/json_file.h"
#include "orvex/mutex.h"
#include "orvex/schema.h"

namespace orvex {
namespace pref {

// A user's preference file larger than this is not read (the five fields
// take a few hundred bytes), so that no user's file can make an open cost
// another user, or the daemon, more than a few milliseconds and megabytes.
// The limit bounds a reader's cost; it passes no verdict on the document: such
// a file is treated as one that cannot be read. Every reader leaves it as it
// is and answers from the default document; every writer refuses to replace
// it (Error 1105, its reason naming the limit), but Reset when told to with
// OverLimit::kReplace. Default: 16 KiB.
inline constexpr off_t kMaxPreferenceFileSize = 16 << 10;

struct PolicyReport;  // <orvex/policy.h>

class ORVEX_EXPORT Preference {
 public:
  // A validator accepts a value by returning true.
  using FieldValidator = std::function<bool(const Json::Value&)>;

  // The range validators. Each converts with asJsonType<T> and checks nothing
  // else: in kValidFields each stands behind isJsonType<int>. Provided for int.
  struct Validator {
    template <typename T>
    static bool MaxHistoryNum(const Json::Value& value);  // 0 <= value <= 200
    template <typename T>
    static bool MaxSnippetNum(const Json::Value& value);  // 1 <= value <= 250
  };

  // Field key to the validators its value must pass, in order. Six entries:
  // the five fields and the empty key, whose list is empty (IsValidField still
  // refuses the empty key).
  static const std::map<std::string, std::vector<FieldValidator>> kValidFields;

  // The five fields in document order: enable_history, max_history_num,
  // hide_orvex_index_prompt, hide_searchnow_index_prompt, max_fragment_num.
  static const std::vector<FieldSpec>& Fields();

  // A new default document: {"enable_history": false, "max_history_num": 100,
  // "max_fragment_num": 100}. The two prompt flags have no default. These are
  // the compiled defaults, whatever the policy says; Defaults() gives the
  // ones an object works with.
  static Json::Value DefaultPreference();

  // The default of field `key` converted to T (provided for int): 100 for the
  // two limits, 0 for enable_history, and 0 for a field without a default or a
  // key outside the schema.
  template <typename T>
  static T DefaultPreference(const std::string& key);

  // Whether `data` has member `field`, `field` is a non-empty key of the schema,
  // and the member passes every validator of the field. Neither throws nor logs.
  bool IsValidField(const Json::Value& data, const std::string& field) const;

  // Whether `value` passes every validator of field `key`: what IsValidField
  // checks of one member, without a document or an object. False for a key
  // outside the schema and for the empty key. Neither throws nor logs.
  static bool IsValidValue(const std::string& key, const Json::Value& value);

  // Whether every member of `data` passes IsValidField. Absent fields are not
  // required, so an empty object (or a value without members) is valid.
  bool ValidateData(const Json::Value& data) const;

  // Opens the preferences of user `uid`: looks the account up through the
  // platform, takes the policy in force, reads the file, and repairs in memory
  // every known field whose value is invalid (it takes the default, or null
  // for a field without one; unknown keys are kept). A file that is missing,
  // not a regular file or not JSON is replaced by the default document (the
  // policy's defaults over the compiled ones), handed to the user (owner uid,
  // group 100, mode 0600 whatever the umask); a file that exists but cannot
  // be read for a passing reason (EIO, EACCES, ...), or is larger than
  // kMaxPreferenceFileSize, is left alone, the object starts from the
  // default document, and Save will refuse to write over what it never read.
  // A failed creation is not reported.
  //
  // Throws Error 801 (no account; not logged) or 802 (no preference directory,
  // or one that has to be written into but belongs to another account or is
  // writable by group or others; logged).
  // REQUIRES: the calling thread does not hold sdk::SDKMutex().
  explicit Preference(unsigned int uid) ORVEX_EXCLUDES(sdk::SDKMutex());
  ~Preference();

  Preference(const Preference&) = delete;
  Preference& operator=(const Preference&) = delete;

  // Adds every default field that the document lacks (in memory only), then
  // returns a copy of the document, in which every locked field holds its
  // locked value. A locked field that the document lacks is not added to it:
  // a later Save writes nothing the user did not choose for it.
  //
  // A file may hold a JSON value that is no object (an array, a number): it
  // is loaded as it is, Get then throws Error 120, and GetAllData and
  // ApplyData throw the JSON library's Json::LogicError, since such a value
  // has no named members to add or set.
  Json::Value GetAllData();

  // Writes the document to the file, atomically and durably, through the
  // user's directory opened once and trusted (owned by the account or root,
  // writable by nobody else). A file that is replaced keeps its owner and
  // mode; a new one is the user's (group 100, mode 0600). Throws Error 1105
  // "Save preference error", logged with errno's text, when the write fails,
  // when the directory is not trusted (EPERM), and when the constructor could
  // not read the file (its errno): what was never read is never replaced.
  // For a file the constructor found over kMaxPreferenceFileSize the reason
  // names the limit instead, and errno's text is EFBIG's. Nor is a file
  // replaced by one that its next read would refuse: a document holding a
  // string or member name that is not UTF-8, a number that is not finite or
  // more than kMaxJsonDepth arrays and objects nested in one another
  // (EINVAL), or whose text passes kMaxPreferenceFileSize (EFBIG). The old
  // file is then untouched. Save does not take the user's lock.
  Preference& Save();

  // Sets each member of `changes` in the document (a copy replaces the whole
  // former value; null is stored, not removed), then validates the whole
  // document. Throws Error 1106, logged, whose reason is the text of `changes`,
  // when it is invalid; the changes stay applied. Throws Error 1108, logged,
  // whose reason names the field, before anything is applied, when a change would
  // give a locked field another value (see above). The file is not written.
  Preference& ApplyData(const Json::Value& changes);

  // The value of field `__field`, for T = int or bool. A field that the
  // document lacks, or whose value fails the type test, gives the field's
  // default (false for flags without one); a locked field gives its locked
  // value. Throws Error 1107, logged, for a key outside the schema, and Error
  // 120 when the document is not a JSON object and the field is not locked.
  // Changes nothing: any number of threads may call the const members of one
  // object at once while none calls another member.
  template <typename T>
  T Get(const std::string& __field) const;

  // The default document this object works with: DefaultPreference() with
  // the defaults of the policy it took at construction put over it. It is
  // what a new file holds, what Reset writes, and what a repair takes from.
  Json::Value Defaults() const;

  // Whether the policy this object took locks field `key`. False for a key
  // outside the schema.
  bool IsLocked(const std::string& key) const;

  // Changes user `uid`'s stored preferences so that no concurrent writer's
  // change is lost: under the user's exclusive lock, loads the file afresh
  // (with the constructor's repairs), calls `make_changes` with that document
  // with the defaults filled in, sets the members of the changes it returns
  // as ApplyData does, validates, writes the file durably and lets the lock
  // go. Returns the saved document with the defaults filled in. Both
  // documents show locked fields at their locked values, as GetAllData does.
  //
  // All or nothing: when anything fails, the file keeps its old document.
  // - The changes must be a JSON object whose keys are fields of the schema
  //   (null too is no object), and every field of the result must be valid:
  //   otherwise Error 1106, logged like ApplyData's, its reason the text of
  //   the changes. Keys outside the schema that the file already holds are
  //   kept as they are and do not make the update fail (the empty key, which
  //   the schema knows but never accepts, is repaired to null as by the
  //   constructor).
  // - Error 1106 too when the document to be written is one that its next
  //   read would refuse, whose text passes kMaxPreferenceFileSize (a file
  //   near the limit that a change makes longer); the reason says so, with
  //   the limit ("the document's text is 16386 bytes, past the limit of
  //   16384 bytes").
  // - Error 1108 (kPreferenceFieldLocked), logged, its reason naming the
  //   field, when a change would give a locked field another value.
  // - Error 1109 (kPreferenceBusy), logged, when another writer held the lock
  //   past `lock_timeout`. The lock's holder may be the user herself, for as
  //   long as she likes: each update of her preferences then waits the whole
  //   timeout, others' do not. A daemon serving many users passes a short one
  //   (a few ms, or zero to try once) so that she cannot occupy its threads;
  //   see docs/library-guide.md.
  // - Error 1105, logged with errno's text, when the directory cannot be
  //   opened or locked, the file exists but cannot be read (EIO, EACCES, ...:
  //   writing would destroy what could not be read), or the write fails; and
  //   when the file is over kMaxPreferenceFileSize, its reason naming the
  //   limit ("Preference file over the limit of 16384 bytes").
  // - Error 801 or 802 like the constructor.
  // - An exception from `make_changes` passes through unchanged.
  // A file that is missing, not a regular file, not JSON, or JSON but no
  // object starts from the default document, and the update replaces it with
  // a file handed to the user (owner uid, group 100), as the constructor
  // would. A file that is replaced keeps its owner and mode when it belongs
  // to the account, to root or to the calling process's user; one of another
  // account's (a link to his file, a file given to him) gives way to a file
  // handed to the user, as a new one is. So do Reset and Replace.
  //
  // REQUIRES: the calling thread does not hold sdk::SDKMutex(), and
  // `make_changes` does not update the same user (it would wait for a lock
  // its own caller holds, and fail with 1109).
  static Json::Value Update(
      unsigned int uid, const std::function<Json::Value(const Json::Value& current)>& make_changes,
      std::chrono::milliseconds lock_timeout = kDefaultLockTimeout) ORVEX_EXCLUDES(sdk::SDKMutex());

  // Update with fixed changes: sets the members of `changes` in the stored
  // document, with the same rules and errors.
  static Json::Value Update(unsigned int uid, const Json::Value& changes,
                            std::chrono::milliseconds lock_timeout = kDefaultLockTimeout)
      ORVEX_EXCLUDES(sdk::SDKMutex());

  // Update of the one field `key`: sets it to `value` in the stored document,
  // with the same rules and errors (1106 for a key outside the schema or an
  // invalid value, 1108 for a locked field), so that a caller changes one
  // value in one line:
  //   Preference::Update(uid, "max_history_num", 50);
  static Json::Value Update(unsigned int uid, const std::string& key, const Json::Value& value,
                            std::chrono::milliseconds lock_timeout = kDefaultLockTimeout)
      ORVEX_EXCLUDES(sdk::SDKMutex());

  // Replaces user `uid`'s stored document with the default document, under
  // the user's lock: every other key goes, also those outside the schema.
  // The one exception is a valid value the file holds of a locked field: it
  // stays, since the user could not have changed it and gets it back when the
  // lock is lifted. Returns the default document as the reads show it (locked
  // fields at their locked values). A file that is replaced keeps its owner
  // and mode as under Update; a new one is the user's. Throws like Update:
  // 1109, 1105 (a file over kMaxPreferenceFileSize included), 801, 802.
  static Json::Value Reset(unsigned int uid,
                           std::chrono::milliseconds lock_timeout = kDefaultLockTimeout)
      ORVEX_EXCLUDES(sdk::SDKMutex());

  // What Reset does with a file over kMaxPreferenceFileSize.
  enum class OverLimit {
    kRefuse = 0,   // Error 1105, as every writer: the file keeps what nobody read
    kReplace = 1,  // replaced, unread, by the default document, handed to the
                   // user (owner uid, group 100, mode 0600): the explicit
                   // choice of an administrator, who tells whoever asked for it
  };

  // Reset, and with kReplace also of a file over kMaxPreferenceFileSize: no
  // value of it is kept, locked ones included, since none was read. With
  // kRefuse it is the Reset above. Any other file is reset alike either way.
  static Json::Value Reset(unsigned int uid, std::chrono::milliseconds lock_timeout,
                           OverLimit over_limit) ORVEX_EXCLUDES(sdk::SDKMutex());

  // Replaces user `uid`'s stored document with `document`, whole, under the
  // user's lock, as Update does its changes: the restore of a document that
  // an earlier read of the file gave, such as a backup taken on another
  // server. Nothing of the old document is kept, and every member of
  // `document` is, also keys outside the schema (a newer version of the
  // package may own them). Returns the document as stored, without the
  // defaults filled in: reading the file back gives it again.
  //
  // All or nothing: when anything fails, the file keeps its old document.
  // - `document` must be a JSON object whose fields of the schema are all
  //   valid: otherwise Error 1106, logged, whose reason names the first
  //   invalid field (or says that the document is no object). The empty key,
  //   which the schema knows but never accepts, is stored as null, as the
  //   constructor repairs it.
  // - Error 1106 too, logged, for a document that its next read would
  //   refuse: a string or member name that is not UTF-8, a number that is
  //   not finite, more than kMaxJsonDepth arrays and objects nested in one
  //   another, or a text past kMaxPreferenceFileSize. The reason says what,
  //   where and the limit ("a string holds bytes that are not UTF-8 (byte 4
  //   is 0xe9), at /note").
  // - Error 1109, 1105, 801 or 802 as for Update; a file that exists but
  //   cannot be read (EIO, EACCES, ...) or is over kMaxPreferenceFileSize is
  //   not replaced (1105).
  // A file that is replaced keeps its owner and mode as under Update; a new
  // one, or one that replaces what was no regular file or no JSON, is the
  // user's (owner uid, group 100, mode 0600).
  //
  // REQUIRES: the calling thread does not hold sdk::SDKMutex().
  static Json::Value Replace(unsigned int uid, const Json::Value& document,
                             std::chrono::milliseconds lock_timeout = kDefaultLockTimeout)
      ORVEX_EXCLUDES(sdk::SDKMutex());

  // Replace under `policy`, a report that PolicyInForce() gave, rather than
  // under the policy in force at the call: a caller that judged many
  // documents by one report (LockedConflict) stores each by the same rules,
  // also when the policy file changes meanwhile, and no call looks at that
  // file. The locks are the report's, which a caller that can write the
  // user's file could escape anyway; every read still answers from the
  // policy in force when it reads. Otherwise as above.
  static Json::Value Replace(unsigned int uid, const Json::Value& document,
                             std::chrono::milliseconds lock_timeout, const PolicyReport& policy)
      ORVEX_EXCLUDES(sdk::SDKMutex());

  // The path of user `uid`'s preference file, found as the constructor finds
  // it, without reading the file. Throws Error 801 or 802 like the constructor.
  static std::string FilePath(unsigned int uid) ORVEX_EXCLUDES(sdk::SDKMutex());

 private:
  // What a load read. Kept for the binary interface: nothing calls the
  // constructor below since the cache keeps snapshots.
  struct ReadOutcome {
    dev_t device = 0;
    ino_t inode = 0;          // 0: no file was read (none, or the load created it)
    bool cleanly = false;     // false: the file exists but could not be read
    bool over_limit = false;  // it is not read, being over kMaxPreferenceFileSize
  };

  // The constructor for a caller that has looked the account up and holds
  // its file's path. `*read`, when given, says what was read.
  Preference(unsigned int uid, std::string pref_path, ReadOutcome* read);

  std::string unused_;  // always empty; what Save needs of the load is kept beside
                        // the object (see preference.cc)
  std::string pref_path_;
  JsonDocument data_;
};

}  // namespace pref
}  // namespace orvex

#endif  // ORVEX_PREFERENCE_H_
