#include "orvex/preference_view.h"

#include <cerrno>
#include <string>
#include <utility>

#include "common/failure_check.h"
#include "orvex/preference.h"
#include "pref/load.h"
#include "pref/policy.h"
#include "pref/schema.h"

namespace orvex {
namespace pref {
namespace {

using internal::FieldRule;
using internal::Load;

// What the constructor does with a file that gave `load`.
PreferenceView::FileAction ActionOf(const Load& load) {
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

// The rules of the policy snapshot a view holds.
const std::vector<FieldRule>& RulesOf(const std::shared_ptr<const void>& policy) {
  return static_cast<const internal::PolicySnapshot*>(policy.get())->rules;
}

}  // namespace

PreferenceView::PreferenceView() = default;
PreferenceView::PreferenceView(PreferenceView&&) noexcept = default;
PreferenceView& PreferenceView::operator=(PreferenceView&&) noexcept = default;
PreferenceView::~PreferenceView() = default;

PreferenceView::PreferenceView(unsigned int uid)
    : PreferenceView(OfFile(Preference::FilePath(uid))) {}

PreferenceView PreferenceView::OfFile(const std::string& path) {
  // A read leaves errno as the caller had it, as the constructor does.
  const int caller_errno = errno;
  PreferenceView view;
  view.path_ = path;
  const std::shared_ptr<const internal::PolicySnapshot> policy = internal::CurrentPolicy();
  view.policy_ = policy;
  Load load = internal::LoadFile(path, {&policy->rules, true, &view.stored_});
  view.status_ = load.status;
  view.read_error_ = load.error;
  view.problem_ = std::move(load.problem);
  view.action_ = ActionOf(load);
  for (std::size_t i = 0; i < internal::kFieldCount; ++i) {
    if (load.Repaired(i)) view.repaired_.push_back(internal::SchemaFields()[i].key);
  }
  view.document_.swap(load.document);
  errno = caller_errno;
  return view;
}

Json::Value PreferenceView::GetAllData() const {
  return internal::Effective(document_, RulesOf(policy_));
}

Json::Value PreferenceView::Defaults() const { return internal::DefaultDocument(RulesOf(policy_)); }

bool PreferenceView::IsLocked(const std::string& key) const {
  return internal::IsLockedField(key, RulesOf(policy_));
}

template <typename T>
T PreferenceView::Get(const std::string& key) const {
  ORVEX_FAIL_IF(Preference::kValidFields.find(key) == Preference::kValidFields.end(),
                Error::kPreferenceNoSuchField, key);
  const int index = internal::FieldIndex(key);
  const FieldRule rule =
      index >= 0 ? RulesOf(policy_)[static_cast<std::size_t>(index)] : FieldRule{};
  return internal::ReadField<T>(document_, key, rule);
}

template int PreferenceView::Get<int>(const std::string& key) const;
template bool PreferenceView::Get<bool>(const std::string& key) const;

}  // namespace pref
}  // namespace orvex
