#include "support/tool_copy.h"

#include <sys/stat.h>

#include <sstream>

namespace orvex {
namespace testing {

ReachableToolCopy::ReachableToolCopy(const std::string& tool, const std::string& libraries) {
  chmod(dir_.path().c_str(), 0755);
  Copy(tool);
  std::istringstream list(libraries);
  for (std::string library; std::getline(list, library, ':');) Copy(library);
  for (std::string folder = dir_.path(); !folder.empty();
       folder = folder.substr(0, folder.find_last_of('/'))) {
    if ((StatOf(folder).st_mode & S_IXOTH) == 0) {
      closed_ = folder + " is closed to other accounts";
      break;
    }
  }
}

std::vector<std::string> ReachableToolCopy::Command(std::vector<std::string> prefix) const {
  prefix.insert(prefix.end(), {"env", "LD_LIBRARY_PATH=" + dir_.path(), dir_.Child("orvex-pref")});
  return prefix;
}

// Under the name it is loaded by (a library's soname link is followed).
void ReachableToolCopy::Copy(const std::string& path) {
  const std::string copy = dir_.Child(path.substr(path.find_last_of('/') + 1));
  WriteFileBytes(copy, ReadFileBytes(path));
  chmod(copy.c_str(), 0755);
}

}  // namespace testing
}  // namespace orvex
