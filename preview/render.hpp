// The preview's report: the renames, the refusals, the tool's own output,
// and a summary, each under a "== title" line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "check.hpp"
#include "run.hpp"

namespace preview {

struct Counts {
  std::size_t seen = 0;         // non-directory entries of the store
  std::size_t copiedBytes = 0;  // file data the overlay copied
};

void Render(const std::vector<RenameCall>& calls, const ToolRun& run, const Counts& counts);

void Print(const std::string& text);

}  // namespace preview
