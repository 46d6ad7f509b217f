// What one load of one user's preference file gives, under one policy, as
// one immutable value: every answer of a Preference constructed at that
// moment, and what that load found and did to the file.
//
//   std::shared_ptr<const orvex::pref::PreferenceSnapshot> prefs = cache.Snapshot(uid);
//   if (prefs->Get<bool>("enable_history")) {
//     Limit(prefs->Get<int>("max_history_num"));   // the same file as the line above
//   }
//
// All of a snapshot's answers come from one document: two fields read through
// one snapshot are a pair that the file held together. A snapshot never looks
// at the file again; a newer one is the source's (PreferenceCache::Snapshot)
// to give. Immutable: any number of threads may share one and call any member
// at once, without a lock. A Get costs no system call and no allocation.

#ifndef ORVEX_PREFERENCE_SNAPSHOT_H_
#define ORVEX_PREFERENCE_SNAPSHOT_H_

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "orvex/export.h"
#include "orvex/json_file.h"
#include "orvex/preference_view.h"

namespace orvex {
namespace pref {
namespace internal {
class Store;
}  // namespace internal

class ORVEX_EXPORT PreferenceSnapshot {
 public:
  using FileAction = PreferenceView::FileAction;

  PreferenceSnapshot(const PreferenceSnapshot&) = delete;
  PreferenceSnapshot& operator=(const PreferenceSnapshot&) = delete;
  ~PreferenceSnapshot();

  // Preference::Get<T>, for T = int or bool, with its errors: Error 1107,
  // logged, for a key outside the schema, and 120 for a document that is no
  // object (unless the field is locked).
  template <typename T>
  T Get(const std::string& key) const;

  // Preference::GetAllData: the document with the defaults filled in and the
  // locked fields at their locked values. Throws Json::LogicError for a
  // document that is no object, as GetAllData does.
  const Json::Value& GetAllData() const;

  // Preference::Defaults and Preference::IsLocked under the policy the load
  // took.
  const Json::Value& Defaults() const;
  bool IsLocked(const std::string& key) const;

  // The file that was read.
  const std::string& path() const;

  // What the read found, its errno for kReadError (else 0), and, for every
  // status but kLoaded, one line that a person can act on.
  JsonFileStatus status() const;
  int read_error() const;
  const std::string& problem() const;

  // What a Preference constructed by this load does (or did) to the file, and
  // the fields of the schema it repairs in memory, in the schema's order.
  FileAction action() const;
  const std::vector<std::string>& repaired_fields() const;

  // The document as the file holds it: null unless status() is kLoaded, and
  // unless the source kept it (PreferenceView does; a cache does not).
  const Json::Value& stored() const;

  // The document as a new Preference holds it once constructed: the stored
  // one repaired in memory, or the default document.
  const Json::Value& document() const;

 private:
  friend class internal::Store;
  PreferenceSnapshot();

  static constexpr int kFields = 5;

  // Each field as Get<int> and Get<bool> read it, when `typed_`: the document
  // is an object, so that no read of a field can fail.
  int ints_[kFields] = {};
  bool bools_[kFields] = {};
  bool typed_ = false;
  std::shared_ptr<const void> policy_;  // the policy the load took

  std::string path_;
  JsonFileStatus status_ = JsonFileStatus::kMissing;
  int read_error_ = 0;
  std::string problem_;
  FileAction action_ = FileAction::kCreate;
  std::vector<std::string> repaired_;
  Json::Value stored_;
  Json::Value document_;
  Json::Value all_data_;        // GetAllData's answer, unless it throws
  std::string all_data_error_;  // what it throws with, when it does
  bool all_data_failed_ = false;
  Json::Value defaults_;
};

}  // namespace pref
}  // namespace orvex

#endif  // ORVEX_PREFERENCE_SNAPSHOT_H_
