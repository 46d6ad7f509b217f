// What the library's other modules may read of a Preference's members.

#ifndef ORVEX_PREF_PREFERENCE_ACCESS_H_
#define ORVEX_PREF_PREFERENCE_ACCESS_H_

#include <string>

#include "orvex/preference.h"

namespace orvex {
namespace pref {

struct PreferenceAccess {
  // The path the object loaded its document from.
  static const std::string& Path(const Preference& prefs);

  // Whether the load read the file, or found none to keep: false when the
  // file was there but could not be read, so the document is only defaults.
  static bool LoadedCleanly(const Preference& prefs);
};

}  // namespace pref
}  // namespace orvex

#endif  // ORVEX_PREF_PREFERENCE_ACCESS_H_
