// What the run did, from its own journal, checked against the overlay's
// upper layer, which holds exactly what the run changed: a whiteout for
// every name that went away, an entry for every name that came. If the two
// disagree, the preview says so and shows nothing as certain.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "sandbox.hpp"

namespace preview {

// One rename the run made or was refused.
struct RenameCall {
  int err = 0;
  std::string dir;  // relative to the store's root: "" or "db/x"
  std::string from;
  std::string to;
};

// The renames of the run, from the one journal in the journal's scratch.
[[nodiscard]] std::vector<RenameCall> ReadRunJournal();

// Fails (kNotExact) unless the upper layer holds exactly what the renames
// made changed.
void CheckAgainstUpper(const std::vector<RenameCall>& calls, const Held& scratch);

// Non-directory entries of the real store, not following links. A directory
// that cannot be read counts for nothing: the tool's output says what it
// could not read.
[[nodiscard]] std::size_t CountFiles(const Held& store);

[[nodiscard]] std::string Join(const std::string& dir, const std::string& name);

}  // namespace preview
