// The rules a journal keeps, numbered once, and the one validator that
// holds a journal to them: the writer runs it on each record before it
// appends it, and writes no record it refuses (W3, rename_group.hpp); the
// reader runs it on each record it reads. So the writer never writes what
// its reader would stop at.
//
// What a reader takes, record by record, in order:
//   R1  The first record is a header ('H') of a version from
//       kOldestReadVersion to kJournalVersion, whole and valid
//       (journal_format.hpp, IsValid).
//   R2  Every later record is a 'G', 'D', 'R', 'F', 'S' or 'E' record,
//       whole and valid as its type says; an 'S' only from
//       kFirstStandingVersion on.
//   R3  Nothing follows the end ('E').
//   R4  'D', 'R', 'F' and 'S' records stand in a group: after a 'G'.
//   R5  A 'G' names the number of the next rename: the count of 'R'
//       records before it.
//   R6  A 'D' has the next directory id (1, 2, ... in order; 0 is the
//       root), and a parent recorded before it.
//   R7  An 'R' names a directory recorded before it.
//   R8  An 'F' names a rename of its own group recorded before it, and no
//       rename is refused twice. (Not in their numbers' order: a rename
//       that stood since an earlier run and is tried again is recorded at
//       the commit, after the renames of its group that follow it.)
//   R9  An 'S' range starts at or after the end of the range before it of
//       the same base; a journal names at most kMaxStandingBases bases.
//   R10 Every record of a group starts within kMaxGroupBytes of its 'G'.
// The reader's bounds: a journal past them is refused whole
// (kJournalBeyondBounds), for the reader keeps what they count.
//   R11 A directory's path below the root is at most kMaxRelativePath
//       bytes: a deeper one is none the tool can open.
//   R12 What the reader keeps of the directories (kDirectoryKeep and the
//       name of each) and of the groups that hold renames or standing
//       refusals (kGroupKeep each) is at most kMaxKeptBytes together.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/record/journal_format.hpp"
#include "lib/tree/store.hpp"

namespace backup_rename {

// The reader's keep: the run's directories and groups. A store's night of
// renames in a million directories of 24-byte names, or in four million
// groups, stays within it.
inline constexpr std::size_t kMaxKeptBytes = std::size_t{64} << 20;
inline constexpr std::size_t kDirectoryKeep = 40;  // and its name
inline constexpr std::size_t kGroupKeep = 16;
// The longest path below the root that the tool can open (store.cpp).
inline constexpr std::size_t kMaxRelativePath = PATH_MAX - kBackupRoot.size() - 2;

// A rule's number, as above; 0 for none.
using Rule = int;

// What the validator made of one record.
struct RuleCheck {
  Rule broken = 0;       // the rule it breaks, 0 when it is taken
  bool bounded = false;  // the rule broken is one of the reader's bounds
  [[nodiscard]] bool taken() const { return broken == 0; }
};

// A group as the reader keeps it: where its records are in the file.
struct GroupSpan {
  std::uint64_t start = 0;  // offset of its 'G' record
  std::uint64_t end = 0;    // of the end of its last record
};

class JournalRules {
 public:
  // Checks the record whose frame starts at offset and ends at end, and
  // takes it where it keeps every rule; where it does not, nothing
  // changes. The decoded header and directory are kept for the caller.
  [[nodiscard]] RuleCheck Take(std::string_view payload, std::uint64_t offset, std::uint64_t end);

  // The group read last, closed: where it holds renames or standing
  // refusals, its span (its keep is counted at its first such record).
  [[nodiscard]] std::optional<GroupSpan> CloseGroup();
  // The same, for the group a 'G' just taken closed.
  [[nodiscard]] const std::optional<GroupSpan>& closed() const { return closed_; }

  [[nodiscard]] bool hasHeader() const { return hasHeader_; }
  [[nodiscard]] const HeaderRecord& header() const { return header_; }
  // The 'D' record taken last.
  [[nodiscard]] const DirectoryRecord& directory() const { return directory_; }
  [[nodiscard]] bool finished() const { return finished_; }
  [[nodiscard]] std::uint64_t records() const { return records_; }
  [[nodiscard]] std::uint64_t renames() const { return renames_; }
  [[nodiscard]] std::uint64_t refused() const { return refused_; }
  [[nodiscard]] std::uint64_t standing() const { return standing_; }
  [[nodiscard]] std::uint64_t directories() const { return pathSizes_.size(); }
  // The length of a directory's path below the root ("" for the root).
  [[nodiscard]] std::uint32_t pathSize(std::uint64_t directory) const {
    return pathSizes_[directory];
  }

 private:
  [[nodiscard]] RuleCheck TakeHeader(std::string_view payload);
  [[nodiscard]] RuleCheck TakeGroup(std::string_view payload, std::uint64_t offset,
                                    std::uint64_t end);
  [[nodiscard]] RuleCheck TakeDirectory(std::string_view payload);
  [[nodiscard]] RuleCheck TakeRename(std::string_view payload);
  [[nodiscard]] RuleCheck TakeRefusal(std::string_view payload);
  [[nodiscard]] RuleCheck TakeStanding(std::string_view payload);
  // Counts the open group's keep at its first rename or standing record.
  [[nodiscard]] bool Holds();

  bool hasHeader_ = false;
  bool finished_ = false;
  HeaderRecord header_;
  DirectoryRecord directory_;
  std::uint64_t records_ = 0;
  std::uint64_t renames_ = 0;
  std::uint64_t refused_ = 0;
  std::uint64_t standing_ = 0;
  // Deques, not vectors: growing one never holds two copies at once.
  std::deque<std::uint32_t> pathSizes_;  // by directory id; [0] is the root
  std::size_t kept_ = 0;
  bool inGroup_ = false;
  bool holds_ = false;  // the open group holds renames or standing refusals
  GroupSpan group_;
  std::optional<GroupSpan> closed_;
  std::uint64_t groupFirst_ = 0;
  std::vector<bool> refusedInGroup_;                                // by rename, from groupFirst_
  std::map<std::string, std::uint64_t, std::less<>> standingNext_;  // by base
};

}  // namespace backup_rename
