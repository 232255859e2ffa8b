// Running the real backup-rename, the one installed beside the preview, in
// the sandbox, as the unit would run it, and keeping what it printed.
#pragma once

#include <string>

#include "lib/fd.hpp"
#include "unit.hpp"

namespace preview {

// Who runs the tool: the unit's User= and Group= where it sets them.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string user = "root";
};

// Resolves the unit's user and group; root when it sets none.
[[nodiscard]] RunAs RunAsFor(const UnitSettings& unit);

// The tool's two streams, each in a memory file of its own (never in this
// process's memory), and how it ended.
struct ToolRun {
  backup_rename::UniqueFd out;
  backup_rename::UniqueFd err;
  int status = -1;
};

// The tool beside this program; refuses to run without one.
[[nodiscard]] std::string FindTool();

// Runs it to its end, as runAs, with the unit's TZ where a unit is loaded
// (unset when it sets none), or this program's own TZ. It dies with the
// preview (PR_SET_PDEATHSIG).
[[nodiscard]] ToolRun RunTool(const std::string& tool, const RunAs& runAs,
                              const UnitSettings& unit);

}  // namespace preview
