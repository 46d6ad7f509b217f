// A read of one user's preferences that never writes: it answers what a
// Preference constructed at that moment would answer, and says what that
// constructor would do to the file, without creating, repairing, replacing
// or locking anything.
//
//   orvex::pref::PreferenceView view(uid);
//   if (view.Get<bool>("enable_history")) { ... }
//   if (view.action() == PreferenceView::FileAction::kCreate) { ... }
//
// A view and a Preference of the same file agree on every answer. The view
// keeps what it read, as a PreferenceSnapshot (snapshot()); it never looks
// at the file again.
//
// A view has no lock: callers that share one between threads serialise
// their calls; its const members may be called from any number of threads
// at once.

#ifndef ORVEX_PREFERENCE_VIEW_H_
#define ORVEX_PREFERENCE_VIEW_H_

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "orvex/export.h"
#include "orvex/json_file.h"
#include "orvex/mutex.h"

namespace orvex {
namespace pref {

class PreferenceSnapshot;

class ORVEX_EXPORT PreferenceView {
 public:
  // What a Preference constructed now would do to the file.
  enum class FileAction {
    kNone = 0,     // read it as it is; repairs, if any, stay in memory
    kCreate = 1,   // no file: it would be created with the default document
    kReplace = 2,  // not a regular file or not JSON: replaced by the
                   // default document
    kLeave = 3,    // it exists but could not be read (EIO, EACCES, ...), or
                   // it is over kMaxPreferenceFileSize (status() kTooLarge):
                   // left alone; the answers are those of the default document
  };

  // Reads user `uid`'s preferences as the Preference constructor would,
  // under the administrator's policy in force now. Throws Error 801 (no
  // account; not logged) or 802 (no preference directory; logged), like the
  // constructor. A directory that the platform makes on the way is the
  // platform's; nothing in it is touched.
  // REQUIRES: the calling thread does not hold sdk::SDKMutex().
  explicit PreferenceView(unsigned int uid) ORVEX_EXCLUDES(sdk::SDKMutex());

  // Reads the document in the file at `path` as if it were a user's
  // preference file: the same reader, the same repairs, the same policy. No
  // account is looked up. Never throws but std::bad_alloc.
  static PreferenceView OfFile(const std::string& path);

  PreferenceView(PreferenceView&&) noexcept;
  PreferenceView& operator=(PreferenceView&&) noexcept;
  ~PreferenceView();

  // The file that was read.
  const std::string& path() const { return path_; }

  // What the read found, its errno for kReadError (else 0), and, for every
  // status but kLoaded, one line that a person can act on ("no such file",
  // "line 3, column 14: a number has a leading zero", the text of errno).
  JsonFileStatus status() const { return status_; }
  int read_error() const { return read_error_; }
  const std::string& problem() const { return problem_; }

  // What the constructor would do to the file, and which fields of the
  // schema it would repair in memory (their stored values fail the field's
  // validators), in the schema's order. Keys outside the schema are never
  // repaired: they stay as they are, and they make ValidateData false.
  FileAction action() const { return action_; }
  const std::vector<std::string>& repaired_fields() const { return repaired_; }

  // The document as the file holds it: null unless status() is kLoaded.
  const Json::Value& stored() const { return stored_; }

  // The document as a new Preference holds it once constructed: the stored
  // one repaired in memory, or the default document where the constructor
  // would create or replace the file or could not read it. It may be a JSON
  // value that is no object, when the file holds one.
  const Json::Value& document() const { return document_; }

  // Preference::GetAllData of a new Preference: the document with the
  // defaults filled in and the locked fields at their locked values. Throws
  // Json::LogicError for a document that is no object, as GetAllData does.
  Json::Value GetAllData() const;

  // Preference::Get<T> of a new Preference, for T = int or bool, with its
  // errors: 1107, logged, for a key outside the schema, and 120 for a
  // document that is no object (unless the field is locked).
  template <typename T>
  T Get(const std::string& key) const;

  // Preference::Defaults and Preference::IsLocked under the policy that was
  // in force when the view read the file.
  Json::Value Defaults() const;
  bool IsLocked(const std::string& key) const;

  // The read as one immutable value (<orvex/preference_snapshot.h>), every
  // answer above its own, to keep or to share between threads.
  std::shared_ptr<const PreferenceSnapshot> snapshot() const;

 private:
  PreferenceView();

  std::string path_;
  JsonFileStatus status_ = JsonFileStatus::kMissing;
  int read_error_ = 0;
  std::string problem_;
  FileAction action_ = FileAction::kCreate;
  std::vector<std::string> repaired_;
  Json::Value stored_;
  Json::Value document_;
  std::shared_ptr<const void> policy_;  // the PreferenceSnapshot of the read
};

}  // namespace pref
}  // namespace orvex

#endif  // ORVEX_PREFERENCE_VIEW_H_
