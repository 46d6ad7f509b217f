// The store's engine: where a user's file is, the one open of it (load,
// repair, the creation of a missing file), the snapshot of what an open
// gives, and the transactions under the user's lock. Preference is a facade
// over it, the view and the cache take their snapshots from it, so that one
// place decides what a file reads as and what happens to it.
//
// It is implemented in preference.cc, the store's source since its first
// build: the lines of its checks name that file, and admins' log rules match
// them. All functions may be called from any thread.

#ifndef ORVEX_PREF_STORE_H_
#define ORVEX_PREF_STORE_H_

#include <json/value.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "orvex/preference.h"
#include "orvex/preference_snapshot.h"
#include "orvex/preference_view.h"
#include "pref/load.h"
#include "pref/policy.h"

namespace orvex {
namespace pref {
namespace internal {

class Store {
 public:
  // What one open found and did.
  struct Opened {
    Load load;  // its document is what a new Preference holds
    std::shared_ptr<const PolicySnapshot> policy;
    // The errno of a file that is there but was not read, or kOverLimit for
    // one over kMaxPreferenceFileSize; 0 when the file was read, or was not
    // there to keep. Nothing is ever written over such a file.
    int unread_errno = 0;
  };

  // The unread_errno of a file over kMaxPreferenceFileSize: negative, so
  // that no errno of a read is ever taken for it.
  static constexpr int kOverLimit = -EFBIG;

  // The path of user `uid`'s preference file. Throws 801 or 802.
  static std::string FilePath(unsigned int uid);

  // The constructor's open of account `uid`'s file at `path`, under the
  // policy in force now: a file that is missing, no regular file or no JSON
  // is created with the default document (unless a writer holds the lock and
  // makes it now; what it wrote is then taken). Keeps errno. Throws 802 for a
  // directory that is not trusted.
  static Opened Open(unsigned int uid, const std::string& path);
  // The same open under `policy`, a snapshot that CurrentPolicy gave, for a
  // caller that knows it is still the one in force.
  static Opened Open(unsigned int uid, const std::string& path,
                     std::shared_ptr<const PolicySnapshot> policy);

  // The same load without a write: what Open would find. With `stored`, the
  // document as read, unrepaired. Keeps errno; never throws but
  // std::bad_alloc.
  static Opened Read(const std::string& path, Json::Value* stored);

  // What a Preference constructed now does to a file whose load gave `load`.
  static PreferenceView::FileAction ActionOf(const Load& load);

  // The snapshot of `opened`, the open of `path`; `stored` as Read gave it.
  static std::shared_ptr<const PreferenceSnapshot> SnapshotOf(const std::string& path,
                                                              Opened opened,
                                                              Json::Value stored = Json::Value());

  // The field that a Get<T> of `__field` reads: its index in the schema, or
  // -1 for the empty key (known, and never a field). Logs and throws Error
  // 1107 for a key outside the schema: the one check of every reader's Get,
  // whose line names the function Get.
  static int Get(const std::string& __field);

  // Get<T> of field `index` (from Get above) of `data` under `rules`.
  template <typename T>
  static T Read(const Json::Value& data, const std::string& key, int index,
                const std::vector<FieldRule>& rules) {
    return ReadField<T>(data, key, index >= 0 ? rules[static_cast<size_t>(index)] : FieldRule{});
  }

  // The transactions of Preference::Update, Reset and Replace, with their
  // contracts and errors.
  static Json::Value Update(
      unsigned int uid, const std::function<Json::Value(const Json::Value& current)>& make_changes,
      std::chrono::milliseconds lock_timeout);
  static Json::Value Reset(unsigned int uid, std::chrono::milliseconds lock_timeout,
                           Preference::OverLimit over_limit);
  // Replace stores under `policy` (a snapshot of a report the caller judged
  // the document by), or under the policy in force when it is null.
  static Json::Value Replace(unsigned int uid, const Json::Value& document,
                             std::chrono::milliseconds lock_timeout,
                             std::shared_ptr<const PolicySnapshot> policy = nullptr);
};

}  // namespace internal
}  // namespace pref
}  // namespace orvex

#endif  // ORVEX_PREF_STORE_H_
