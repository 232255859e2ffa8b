/*
 * Tallies a run's journal in one pass, telling collisions from faults by errno alone.
 */
#include "lib/record/refusals.hpp"

#include <algorithm>
#include <cerrno>

#include "lib/record/journal_reader.hpp"

namespace backup_rename {

bool IsCollision(int err) { return err == EEXIST; }

void AddFault(int err, RefusalCounts& counts) {
  ++counts.other;
  const bool known = counts.otherByReason.contains(err);
  // Only a new reason is folded into 0: with 32 held, a 33rd errno adds the key 0, so the map
  // never passes 33 entries.
  if (!known && counts.otherByReason.size() >= kMaxFaultReasons) err = 0;
  ++counts.otherByReason[err];
}

int CountRefusals(const JournalReader& journal, RefusalCounts& counts) {
  counts = {};
  // Standing refusals have no rename record, so the pass below cannot count them again.
  counts.collisions = journal.standing();  // each a taken name
  return journal.ForEachRename(false, [&counts](const JournalRename& rename, const std::string&) {
    if (rename.err == 0) {
      ++counts.renamed;
    } else if (IsCollision(rename.err)) {
      ++counts.collisions;
    } else {
      AddFault(rename.err, counts);
    }
  });
}

}  // namespace backup_rename
