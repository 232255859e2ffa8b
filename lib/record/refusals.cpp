#include "lib/record/refusals.hpp"

#include <algorithm>
#include <cerrno>

#include "lib/record/journal_reader.hpp"

namespace backup_rename {

bool IsCollision(int err) { return err == EEXIST; }

void AddFault(int err, RefusalCounts& counts) {
  ++counts.other;
  const bool known = counts.otherByReason.contains(err);
  if (!known && counts.otherByReason.size() >= kMaxFaultReasons) err = 0;
  ++counts.otherByReason[err];
}

int CountRefusals(const JournalReader& journal, RefusalCounts& counts) {
  counts = {};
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

bool WalksBefore(std::string_view a, std::string_view b) {
  // Names hold no NUL: "/" as 0 ranks below all their bytes.
  const auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&rank](char x, char y) { return rank(x) < rank(y); });
}

}  // namespace backup_rename
