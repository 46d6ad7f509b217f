// A view is the read of tools and reports, which look at files that they
// must leave as they found them (a user rewriting hers in place, a backup
// taken of a server that is in use), and the tool's name for a snapshot: it
// holds the snapshot the store's engine made of one read (in the member that
// once held the policy, so that the class keeps the size and layout callers
// were built with), and copies of the answers that its header reads inline.
// A view and a Preference agree on every answer because that one engine
// loads the file for both.

#include "orvex/preference_view.h"

#include <string>
#include <utility>

#include "orvex/preference_snapshot.h"
#include "pref/store.h"

namespace orvex {
namespace pref {
namespace {

const PreferenceSnapshot& SnapshotIn(const std::shared_ptr<const void>& held) {
  return *static_cast<const PreferenceSnapshot*>(held.get());
}

}  // namespace

PreferenceView::PreferenceView() = default;
PreferenceView::PreferenceView(PreferenceView&&) noexcept = default;
PreferenceView& PreferenceView::operator=(PreferenceView&&) noexcept = default;
PreferenceView::~PreferenceView() = default;

PreferenceView::PreferenceView(unsigned int uid)
    : PreferenceView(OfFile(internal::Store::FilePath(uid))) {}

PreferenceView PreferenceView::OfFile(const std::string& path) {
  Json::Value stored;
  internal::Store::Opened opened = internal::Store::Read(path, &stored);
  const std::shared_ptr<const PreferenceSnapshot> snapshot =
      internal::Store::SnapshotOf(path, std::move(opened), std::move(stored));
  PreferenceView view;
  view.path_ = snapshot->path();
  view.status_ = snapshot->status();
  view.read_error_ = snapshot->read_error();
  view.problem_ = snapshot->problem();
  view.action_ = snapshot->action();
  view.repaired_ = snapshot->repaired_fields();
  view.stored_ = snapshot->stored();
  view.document_ = snapshot->document();
  view.policy_ = snapshot;
  return view;
}

std::shared_ptr<const PreferenceSnapshot> PreferenceView::snapshot() const {
  return std::static_pointer_cast<const PreferenceSnapshot>(policy_);
}

Json::Value PreferenceView::GetAllData() const { return SnapshotIn(policy_).GetAllData(); }

Json::Value PreferenceView::Defaults() const { return SnapshotIn(policy_).Defaults(); }

bool PreferenceView::IsLocked(const std::string& key) const {
  return SnapshotIn(policy_).IsLocked(key);
}

template <typename T>
T PreferenceView::Get(const std::string& key) const {
  return SnapshotIn(policy_).Get<T>(key);
}

template int PreferenceView::Get<int>(const std::string& key) const;
template bool PreferenceView::Get<bool>(const std::string& key) const;

}  // namespace pref
}  // namespace orvex
