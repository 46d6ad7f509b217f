// Where a user's preferences live: the file "Orvex" directly inside the
// directory that the platform gives for the account. Every module that names
// the file or splits its path takes it from here.

#ifndef ORVEX_PREF_FILE_LOCATION_H_
#define ORVEX_PREF_FILE_LOCATION_H_

#include <string>

namespace orvex {
namespace pref {
namespace internal {

// The preference file's name inside the user's directory.
inline constexpr char kPreferenceFileName[] = "Orvex";

// The path of the preference file in `directory`: one separator and the
// name, appended without normalising the directory's text (a trailing
// separator gives two).
inline std::string FileIn(const std::string& directory) {
  return directory + "/" + kPreferenceFileName;
}

// The directory of a preference file's path, as FileIn was given it.
inline std::string DirectoryOf(const std::string& file_path) {
  return file_path.substr(0, file_path.rfind('/'));
}

}  // namespace internal
}  // namespace pref
}  // namespace orvex

#endif  // ORVEX_PREF_FILE_LOCATION_H_
