// Taking one run's renames back: where each file is now, and the move that
// puts it back, never over anything.
#pragma once

#include <cstddef>

#include "later.hpp"
#include "lib/record/journal_reader.hpp"

namespace undo {

// What undoing a run found, rename by rename.
struct Tally {
  std::size_t made = 0;     // renames the run made
  std::size_t undone = 0;   // moved back (or, without apply, that would be)
  std::size_t already = 0;  // under their old names already
  std::size_t blocked = 0;  // under their new names, and cannot be moved back
  std::size_t gone = 0;     // no longer under their new names: nothing to do
  // Found by their inode number alone, with no birth time to tell them
  // from a later file given the same number: the journal is older than
  // births, or the file system keeps none.
  std::size_t inodeOnly = 0;
  // Without apply: directories that hold what a cut-short move left in its
  // private directory, which only an applied undo tidies.
  std::size_t untidy = 0;
};

// What is left of the run in the store: files still under their new names.
[[nodiscard]] inline std::size_t Left(const Tally& tally, bool applied) {
  return tally.blocked + (applied ? 0 : tally.undone);
}

// Goes through the run's renames newest first; prints each when print is
// set, and makes the undo when apply is set, every file system it changed
// synced before it returns; with untilLeft, only up to the first rename
// left to undo (or directory left untidy). A file that would go back stays
// where a later run (later, resolved for this run; none when null) made
// its rename too, which that run's undo takes back (gone), or renamed
// another file to or from its names (left, until that run is undone).
// Returns 0 or the error number of reading the journal or of a sync.
[[nodiscard]] int Revert(const backup_rename::JournalReader& journal, const LaterRuns* later,
                         bool print, bool apply, Tally& tally, bool untilLeft = false);

}  // namespace undo
