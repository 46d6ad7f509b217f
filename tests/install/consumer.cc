// A program of the package's, built against the installed library only: it
// includes every public header, so that each compiles from the installed tree,
// and uses the store through them.
#include <orvex/accounts.h>
#include <orvex/error.h>
#include <orvex/export.h>
#include <orvex/failure_check.h>
#include <orvex/json_file.h>
#include <orvex/json_helpers.h>
#include <orvex/mutex.h>
#include <orvex/policy.h>
#include <orvex/preference.h>
#include <orvex/preference_cache.h>
#include <orvex/preference_snapshot.h>
#include <orvex/preference_view.h>
#include <orvex/preference_watcher.h>
#include <orvex/schema.h>
#include <orvex/thread_annotations.h>
#include <orvex/version.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

int main() {
  using orvex::pref::Preference;
  Json::Value changes = Preference::DefaultPreference();
  changes["max_history_num"] = 50;
  try {
    orvex::Mutex mutex;
    const orvex::LockMutex lock(mutex);
    Preference prefs(getuid());
    prefs.ApplyData(changes).Save();
    Json::Value on_disk;
    if (orvex::ReadJsonFile(Preference::FilePath(getuid()), &on_disk) !=
        orvex::JsonFileStatus::kLoaded) {
      std::cerr << "the saved file does not read back\n";
      return 1;
    }
    if (std::strlen(orvex::kVersion) == 0) return 1;
    // A check of the program's own: it logs its line, then throws.
    try {
      ORVEX_FAIL_IF(on_disk.isObject(), orvex::Error::kPreferenceInvalidData, "a consumer's check");
      return 1;
    } catch (const orvex::Error& e) {
      if (e.code() != orvex::Error::kPreferenceInvalidData || e.reason() != "a consumer's check") {
        return 1;
      }
    }
    std::cout << on_disk["max_history_num"].asInt() << ' '
              << orvex::JsonArr2Vec<std::string>(orvex::Vec2JsonArr<std::string>({"ok"}))[0]
              << '\n';
  } catch (const orvex::Error& e) {
    std::cerr << "error " << e.code() << ": " << e.what() << '\n';
    return 1;
  }
}
