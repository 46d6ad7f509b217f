// A program of the package's, built against the installed library only.
#include <iostream>

#include <orvex/error.h>
#include <orvex/json_helpers.h>
#include <orvex/preference.h>
#include <unistd.h>

int main() {
  using orvex::pref::Preference;
  Json::Value changes = Preference::DefaultPreference();
  changes["max_history_num"] = 50;
  try {
    Preference prefs(getuid());
    prefs.ApplyData(changes).Save();
    std::cout << prefs.Get<int>("max_history_num") << ' '
              << orvex::JsonArr2Vec<std::string>(orvex::Vec2JsonArr<std::string>({"ok"}))[0] << '\n';
  } catch (const orvex::Error& e) {
    std::cerr << "error " << e.code() << ": " << e.what() << '\n';
    return 1;
  }
}
