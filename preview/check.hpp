// What the run did, from its own journal, checked against the overlay's
// upper layer, which holds exactly what the run changed: a whiteout for
// every name that went away, an entry for every name that came. If the two
// disagree, the preview says so and shows nothing as certain. The journal
// is read one group at a time, so memory stays bounded, as the tool's does.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "lib/fd.hpp"
#include "lib/journal_reader.hpp"
#include "sandbox.hpp"

namespace preview {

// The one journal the run left in the journal's scratch, opened.
[[nodiscard]] backup_rename::UniqueFd OpenRunJournal();

// Reads the journal through; fails (kNotExact) unless it is whole.
void ReadRunJournal(int fd, backup_rename::JournalReader& journal);

// Fails (kNotExact) unless the upper layer holds exactly what the
// journal's renames changed.
void CheckAgainstUpper(const backup_rename::JournalReader& journal, const Held& scratch);

// Counts the non-directory entries of the real store, without following a
// link. Fails (kNotExact) when it holds a whiteout (a character device 0:0,
// which any account may make): the overlay hides such a name, which the
// real run sees, so the list could differ from the run's. A directory that
// cannot be read counts for nothing: the tool's output says what it could
// not read.
[[nodiscard]] std::size_t CountStore(const Overlay& overlay);

}  // namespace preview
