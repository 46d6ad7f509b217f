// A snapshot is filled in once, by the store's engine (Store::SnapshotOf),
// and never changed: its members need no lock. Get answers a field from the
// typed values the engine read out of the document with the store's own
// ReadField, so that a hit is the key's position and one load; what the
// typed values cannot answer (the empty key, a document that is no object)
// goes to the same ReadField and the same checks as Preference::Get.

#include "orvex/preference_snapshot.h"

#include <string>
#include <vector>

#include "pref/load.h"
#include "pref/policy.h"
#include "pref/schema.h"
#include "pref/store.h"

namespace orvex {
namespace pref {
namespace {

static_assert(internal::kFieldCount == 5, "a snapshot keeps five typed fields");

const std::vector<internal::FieldRule>& RulesOf(const std::shared_ptr<const void>& policy) {
  return static_cast<const internal::PolicySnapshot*>(policy.get())->rules;
}

template <typename T>
T TypedAt(const int* ints, const bool* bools, int index);

template <>
int TypedAt<int>(const int* ints, const bool*, int index) {
  return ints[index];
}

template <>
bool TypedAt<bool>(const int*, const bool* bools, int index) {
  return bools[index];
}

}  // namespace

PreferenceSnapshot::PreferenceSnapshot() = default;
PreferenceSnapshot::~PreferenceSnapshot() = default;

template <typename T>
T PreferenceSnapshot::Get(const std::string& key) const {
  const int index = internal::FieldIndex(key);
  if (__builtin_expect(index >= 0 && typed_, 1)) return TypedAt<T>(ints_, bools_, index);
  return internal::Store::Read<T>(document_, key, internal::Store::Get(key), RulesOf(policy_));
}

template int PreferenceSnapshot::Get<int>(const std::string& key) const;
template bool PreferenceSnapshot::Get<bool>(const std::string& key) const;

const Json::Value& PreferenceSnapshot::GetAllData() const {
  // Each caller gets its own exception, as from its own Preference.
  if (all_data_failed_) throw Json::LogicError(all_data_error_);
  return all_data_;
}

const Json::Value& PreferenceSnapshot::Defaults() const { return defaults_; }

bool PreferenceSnapshot::IsLocked(const std::string& key) const {
  return internal::IsLockedField(key, RulesOf(policy_));
}

const std::string& PreferenceSnapshot::path() const { return path_; }
JsonFileStatus PreferenceSnapshot::status() const { return status_; }
int PreferenceSnapshot::read_error() const { return read_error_; }
const std::string& PreferenceSnapshot::problem() const { return problem_; }
PreferenceSnapshot::FileAction PreferenceSnapshot::action() const { return action_; }
const std::vector<std::string>& PreferenceSnapshot::repaired_fields() const { return repaired_; }
const Json::Value& PreferenceSnapshot::stored() const { return stored_; }
const Json::Value& PreferenceSnapshot::document() const { return document_; }

}  // namespace pref
}  // namespace orvex
