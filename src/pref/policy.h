// The policy module's face inside the library: the file in force, and the
// snapshot of it that the store (and the cache beside it) takes.
//
// The snapshot is made once per version of the file and shared: every
// Preference constructed while the file is unchanged takes the same one. An
// open pays one lstat of the path for it, with a policy file or without; the
// file is read again only when its identity changed, or while its last
// change is too recent to tell an in-place rewrite from no change at all
// (see kRacyMargin). All functions may be called from any thread.

#ifndef ORVEX_PREF_POLICY_H_
#define ORVEX_PREF_POLICY_H_

#include <json/value.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "orvex/policy.h"

namespace orvex {
namespace pref {
namespace internal {

// The path of the policy file in force: ORVEX_PREFERENCE_POLICY when it is
// set and not empty (secure_getenv), else kPolicyPath. A watcher of the
// policy watches this file's directory.
std::string PolicyPath();

// What the store does with one field under a policy.
struct FieldRule {
  bool has_default;   // false: no default (a flag that reads as false)
  int default_value;  // the default, 0 or 1 for a flag; 0 when there is none
  bool locked;        // reads as the default whatever the file holds

  // The value a locked field reads as: its default, or 0 (false) without one.
  int locked_value() const { return has_default ? default_value : 0; }
  bool operator==(const FieldRule& other) const {
    return has_default == other.has_default && default_value == other.default_value &&
           locked == other.locked;
  }
};

// One version of the policy file as the library uses it. Immutable.
struct PolicySnapshot {
  PolicyReport report;
  // One rule per field of Preference::Fields(), in its order: the compiled
  // defaults and no locks unless a policy is in force.
  std::vector<FieldRule> rules;
  // Whether the rules are the compiled ones (no policy, an ignored one, or
  // one that restates the compiled defaults): the store then works as if
  // there were no policy at all.
  bool compiled = true;
};

// A file's last change must be at least this much older than the moment its
// bytes were read for the parse to be trusted while its identity (device,
// inode, size, owner, mode, mtime and ctime to the nanosecond) is unchanged.
// File timestamps advance in ticks (a jiffy, or a whole second on some file
// systems): a rewrite within the tick of the read could keep every stamp,
// and only a read after the tick is over can tell. Git's index calls such
// entries "racy" and re-checks them the same way.
inline constexpr std::chrono::seconds kRacyMargin{2};

// The snapshot for a Preference constructed now. Logs one line, in the
// failure check's format, the first time the process finds a version of the
// file that it ignores. Keeps errno; never throws but std::bad_alloc.
std::shared_ptr<const PolicySnapshot> CurrentPolicy();

// CurrentPolicy, and `*lasting`: whether its answer stands until the file at
// the path, or the way to it, changes, so that a watcher of the policy may
// take it again without a look; false after a failure to look at the file or
// to read it, which may pass with no change to tell.
std::shared_ptr<const PolicySnapshot> CurrentPolicy(bool* lasting);

// CurrentPolicy as if the realtime clock read `now`, so that tests can show
// when a parse is reused without waiting for the margin to pass.
std::shared_ptr<const PolicySnapshot> CurrentPolicyAt(const struct timespec& now);

// The snapshot of `report`, a report of the policy in force that
// CurrentPolicy (or PolicyInForce) gave, for a caller that judged changes by
// that report and stores them under the same rules however the file changes
// meanwhile: the snapshot last made for the same report, and no look at the
// file. Keeps errno; never throws but std::bad_alloc.
std::shared_ptr<const PolicySnapshot> SnapshotOf(const PolicyReport& report);

// The rules without a policy: the compiled defaults, nothing locked.
const std::vector<FieldRule>& CompiledRules();

// The first member of `changes` that would give a locked field another
// value: one that the field's validators refuse, or one that reads as
// anything but the locked value. Empty when there is none. A change to the
// locked value itself is allowed, so that a caller may hand back a whole
// document it read; it leaves the stored value alone.
std::string LockedConflict(const Json::Value& changes, const std::vector<FieldRule>& rules);

// Whether `key` names a field that `rules` lock.
bool IsLockedField(const std::string& key, const std::vector<FieldRule>& rules);

}  // namespace internal
}  // namespace pref
}  // namespace orvex

#endif  // ORVEX_PREF_POLICY_H_
