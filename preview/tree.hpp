// Counting the entries of a tree as the tool walks it: each directory
// reached from the held root without following a link (lib/tree/store.hpp), one
// directory open at a time, so that any depth the tool reaches is counted
// under the usual limit of 1,024 descriptors, in memory bounded by the
// directories on one path.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>

#include "lib/tree/store.hpp"

namespace preview {

struct TreeCount {
  std::size_t files = 0;        // non-directory entries, whiteouts included
  std::size_t directories = 0;  // below the root
  std::size_t whiteouts = 0;    // character devices 0:0
  std::string firstWhiteout;    // relative to the root
  bool complete = true;         // false: a directory or entry could not be read
  std::size_t notReached = 0;   // files at or past where the walk stopped
};

// Whether an entry is a whiteout: a character device 0:0.
[[nodiscard]] bool IsWhiteout(const struct stat& st);

// Counts every entry below the store's root; with stoppedAt (the directory
// the walk stopped at below the root, as printed; "" for the root), also
// those the walk did not reach: that directory's and every one after it in
// walk order (the walk goes back up and stops at every level).
[[nodiscard]] TreeCount CountTree(backup_rename::Store& store,
                                  const std::optional<std::string>& stoppedAt);

}  // namespace preview
