// The unit program's tests share how it is run and its closing line.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.hpp"

#ifndef BACKUP_RENAME_CHECKED
#error "BACKUP_RENAME_CHECKED must name the wrapper under test"
#endif
#ifndef BACKUP_RENAME_UNDO
#error "BACKUP_RENAME_UNDO must name the undo the wrapper reads journals with"
#endif

namespace harness {

// The wrapper's closing line after a run that was not clean.
inline std::string NotClean(const std::string& what) {
  return "<3>backup-rename: the run was not clean: " + what + "\n";
}

// The closing line's part for faults the journal sorted: by reason, and
// the command that lists them.
inline std::string FaultsPart(const std::string& count, const std::string& reasons,
                              const std::string& run) {
  return count + ": " + reasons + " (list them: backup-rename-undo --refused --faults " + run + ")";
}

// The id of the newest run, from the undo's listing.
inline std::string NewestRun() {
  const RunResult r = RunTool({.binary = BACKUP_RENAME_UNDO});
  return r.out.substr(0, r.out.find(' '));
}

// Where the wrapper writes the night's figures in tests (it does only
// where the directory exists): never the host's node exporter directory.
inline const std::string kTextfileDir = std::string(kMountPoint) + "/.textfile";

class UnitWrapperTest : public Sandbox {
 public:
  // The program's command line, before the tool's path: a copy where every
  // account may run it, run with env's settings.
  static std::vector<std::string> Wrapper(const std::vector<std::string>& env = {}) {
    const std::string copy = std::string(kMountPoint) + "/.checked";
    if (::access(copy.c_str(), F_OK) != 0) {
      MakeFile(copy, ReadFile(BACKUP_RENAME_CHECKED));
      EXPECT_EQ(::chmod(copy.c_str(), 0755), 0);
    }
    std::vector<std::string> args{"/usr/bin/env", "BACKUP_RENAME_TEXTFILE_DIR=" + kTextfileDir};
    args.insert(args.end(), env.begin(), env.end());
    args.push_back(copy);
    return args;
  }

 protected:
  // Runs the wrapper on the tool, as the unit does, in UTC unless options
  // say otherwise; the undo stands beside the tool, as installed.
  static RunResult RunChecked(RunOptions options) {
    if (!options.tz) options.tz = "UTC";
    options.wrapper = Wrapper();
    if (options.unprivileged) static_cast<void>(ReachableCopy(BACKUP_RENAME_UNDO));
    return RunTool(options);
  }
  static RunResult RunChecked(bool unprivileged = false) {
    return RunChecked(RunOptions{.unprivileged = unprivileged});
  }
};

}  // namespace harness
