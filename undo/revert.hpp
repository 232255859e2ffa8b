// Taking one run's renames back: where each file is now, and the move that
// puts it back, never over anything.
#pragma once

#include <cstddef>
#include <string>

#include "lib/journal.hpp"

namespace undo {

// How many of a run's renames were (or would be) undone, and how many not.
struct Tally {
  std::size_t made = 0;  // renames the run made
  std::size_t undoable = 0;
  std::size_t alreadyUndone = 0;
  std::size_t kept = 0;
};

// Goes through the run's renames in reverse order; prints each when print is
// set, and makes the undo when apply is set.
[[nodiscard]] Tally Revert(const backup_rename::Journal& journal, bool print, bool apply);

}  // namespace undo
