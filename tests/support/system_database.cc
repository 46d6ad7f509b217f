#include "support/system_database.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include "support/test_env.h"

namespace orvex {
namespace testing {

SystemDatabase::SystemDatabase() {
  if (!HasPrivateMounts() || MountTmpfs("/etc", "mode=0755") != 0) return;
  mounted_ = true;
  WriteFileBytes("/etc/nsswitch.conf", "passwd: files\ngroup: files\n");
  Write("");
  unsetenv("QELO_PASSWD_FILE");
}

SystemDatabase::~SystemDatabase() {
  if (mounted_) Unmount("/etc");
}

void SystemDatabase::Write(const std::string& passwd) const {
  WriteFileBytes("/etc/passwd.new", passwd);
  ASSERT_EQ(rename("/etc/passwd.new", "/etc/passwd"), 0);
}

}  // namespace testing
}  // namespace orvex
