// The preview's report: the renames, the refusals, the tool's own output,
// and a summary, each under a "== title" line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "run.hpp"

namespace preview {

struct Counts {
  std::optional<std::size_t> seen;         // non-directory entries; nothing: no store
  std::optional<std::size_t> copiedBytes;  // file data the overlay copied, if measured
};

void Render(const std::vector<RenameCall>& calls, const ToolRun& run, const Counts& counts);

void Print(const std::string& text);

}  // namespace preview
