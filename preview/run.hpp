// Running the real backup-rename, the one installed beside the preview, in
// the sandbox, and collecting what it printed.
#pragma once

#include <string>

namespace preview {

struct ToolRun {
  std::string out;
  std::string err;
  int status = -1;
  int signal = 0;
};

// The tool beside this program; refuses to run without one.
[[nodiscard]] std::string FindTool();

// Runs it to its end. It dies with the preview (PR_SET_PDEATHSIG).
[[nodiscard]] ToolRun RunTool(const std::string& tool);

}  // namespace preview
