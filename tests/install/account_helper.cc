// A program of the package that asks the platform for its user's preference
// directory through the account helper, inline in the package's header, built
// against the installed library and SDK: it prints the directory, or the code
// of the Error that the helper's failure check threw.
#include <unistd.h>

#include <iostream>

#include "common/sdk/user.h"

int main() {
  try {
    std::cout << orvex::sdk::User(getuid()).GetPreferenceDir() << '\n';
  } catch (const orvex::Error& e) {
    std::cout << "error " << e.code() << '\n';
  }
}
