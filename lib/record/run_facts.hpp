// What the unit's program reads of a run's journal: whether the run ended,
// its zone, and its refusals sorted into collisions and faults, those the
// run before refused too told apart; in memory bounded as the reader and
// the refusals' listing bound it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/record/refusals.hpp"

namespace backup_rename {

struct RunFacts {
  std::string id;
  bool hasHeader = false;  // false: the run wrote nothing whole
  bool finished = false;
  bool undone = false;
  std::string zone;  // its comparable zone; "" without a header
  std::uint64_t journalBytes = 0;
  // Where its journal cannot be read past one of its records: that one
  // (journal_reader.hpp), said as JournalStopText says it.
  std::uint64_t stopsAt = 0;
  std::string stopText;
  RefusalCounts counts;             // renamed: the renames made, where the run was cut short
  std::uint64_t newCollisions = 0;  // collisions the run compared with did not refuse
  std::string compared;             // that run: the newest before it that can serve; "" for none
};

// The zone a run's header names, in the form two runs' zones are compared
// in.
struct HeaderRecord;
[[nodiscard]] std::string ComparableZone(const HeaderRecord& header);

// The newest run of the journals in dirfd that counts as the run before
// tonight's for its zone: not undone, with a header. Sets id and zone, both
// "" where there is none. Returns 0 or the error number, with id the run
// that could not be read.
[[nodiscard]] int NewestZone(int dirfd, std::string& id, std::string& zone);

// Reads the run id of the journals in dirfd through: its end, its zone,
// whether it was undone. Returns 0 or the error number.
[[nodiscard]] int ReadRunEnd(int dirfd, std::string_view id, RunFacts& facts);

// The same and its refusals, matched against those of the newest run
// before it that can serve (FindRunBefore, standing.hpp), as the tool's
// standing refusals refer to it. Returns 0 or the error number, with
// failed the run whose journal could not be read.
[[nodiscard]] int ReadRunFacts(int dirfd, std::string_view id, RunFacts& facts,
                               std::string& failed);

}  // namespace backup_rename
