// What the run did, from its own journal, checked against the overlay's
// upper layer, which holds exactly what the run changed: a whiteout for
// every name that went away, an entry for every name that came. If the two
// disagree, the preview says so and shows nothing as certain. The journal
// is read one group at a time, so memory stays bounded, as the tool's does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/record/journal_reader.hpp"
#include "lib/system/fd.hpp"
#include "sandbox.hpp"
#include "tree.hpp"

namespace preview {

// The one journal the run left in the journal's scratch, opened; its path
// (in the scratch, which the host never sees) into path.
[[nodiscard]] backup_rename::UniqueFd OpenRunJournal(std::string& path);

// Reads the journal through; fails (kNotExact) unless it is whole.
void ReadRunJournal(int fd, backup_rename::JournalReader& journal);

// Fails (kNotExact) unless the upper layer holds exactly what the
// journal's renames changed.
void CheckAgainstUpper(const backup_rename::JournalReader& journal, const Held& scratch);

// Where the night may find no room that the overlay had: the real store's
// file system, and the real journal directory's, against what the run in
// the overlay used. A rename may need a new directory block; it is counted
// conservatively: for each run of renames in one directory, one block, and
// one more for each block's worth of their new names' entries (8 bytes and
// the name, rounded up to 4, as ext4 stores them). The journal needs its
// own size in blocks, one more, and an inode. Blocks are counted as the
// night's account may use them: root run by hand gets the reserved ones
// (f_bfree), a unit never does (f_bavail): its User= account does not, and
// its CapabilityBoundingSet= keeps CAP_SYS_RESOURCE even from root. Each
// doubt is one sentence; none where there is room.
[[nodiscard]] std::vector<std::string> SpaceDoubts(const backup_rename::JournalReader& journal,
                                                   std::uint64_t journalBytes,
                                                   const FreeSpace& store,
                                                   const FreeSpace& journalDir,
                                                   bool reservedBlocks);

// Counts the non-directory entries of the real store, without following a
// link. Fails (kNotExact) when it holds a whiteout (a character device 0:0,
// which any account may make): the overlay hides such a name, which the
// real run sees, so the list could differ from the run's. A directory that
// cannot be read counts for nothing: the tool's output says what it could
// not read. With stoppedAt, also those past where the walk stopped
// (CountTree).
[[nodiscard]] TreeCount CountStore(const Overlay& overlay,
                                   const std::optional<std::string>& stoppedAt);

}  // namespace preview
