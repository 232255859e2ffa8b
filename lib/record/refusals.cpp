#include "lib/record/refusals.hpp"

#include <algorithm>
#include <cerrno>

#include "lib/record/journal_reader.hpp"

namespace backup_rename {

bool IsCollision(int err) { return err == EEXIST; }

int CountRefusals(const JournalReader& journal, RefusalCounts& counts) {
  counts = {};
  counts.collisions = journal.standing();  // each a taken name
  return journal.ForEachRename(false, [&counts](const JournalRename& rename, const std::string&) {
    if (rename.err == 0) {
      ++counts.renamed;
    } else if (IsCollision(rename.err)) {
      ++counts.collisions;
    } else {
      ++counts.other;
    }
  });
}

}  // namespace backup_rename
