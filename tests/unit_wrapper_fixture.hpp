// The unit wrapper's tests share how the wrapper is run and its closing line.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "harness.hpp"

#ifndef BACKUP_RENAME_CHECKED
#error "BACKUP_RENAME_CHECKED must name the wrapper under test"
#endif

namespace harness {

// The wrapper's closing line after a run that was not clean.
inline std::string NotClean(const std::string& what) {
  return "<3>backup-rename: the run was not clean: " + what + "\n";
}

class UnitWrapperTest : public Sandbox {
 protected:
  // Runs the wrapper on the tool, as the unit does; nobody may read a copy.
  static RunResult RunChecked(bool unprivileged = false) {
    const std::string copy = std::string(kMountPoint) + "/.checked";
    if (::access(copy.c_str(), F_OK) != 0) {
      MakeFile(copy, ReadFile(BACKUP_RENAME_CHECKED));
      EXPECT_EQ(::chmod(copy.c_str(), 0755), 0);
    }
    return RunTool({.tz = "UTC", .unprivileged = unprivileged, .wrapper = {"/bin/sh", copy}});
  }
};

}  // namespace harness
