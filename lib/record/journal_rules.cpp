/*
 * Holds a journal's records to the numbered rules, one at a time, with just enough running state
 * to judge the next one. Take hands each payload to the method for its type, which decodes it,
 * tests it and then moves the counters on. Records must come in file order, header first, since
 * directory ids, rename numbers and group bounds are worked out from the records taken before.
 */
#include "lib/record/journal_rules.hpp"

namespace backup_rename {
namespace {

constexpr RuleCheck kTaken{};

[[nodiscard]] constexpr RuleCheck Breaks(Rule rule) { return RuleCheck{rule, false}; }
[[nodiscard]] constexpr RuleCheck Beyond(Rule rule) { return RuleCheck{rule, true}; }

}  // namespace

RuleCheck JournalRules::Take(std::string_view payload, std::uint64_t offset, std::uint64_t end) {
  if (!hasHeader_) return TakeHeader(payload);
  if (finished_) return Breaks(3);
  const char type = payload.empty() ? '\0' : payload[0];
  // A 'G' or an 'E' ends the group before it rather than joining it.
  if (inGroup_ && type != 'G' && type != 'E' && offset - group_.start > kMaxGroupBytes) {
    return Breaks(10);
  }
  // A span closed by an earlier 'G' must not be told again for this record; TakeGroup sets it
  // anew.
  closed_.reset();
  RuleCheck check = Breaks(2);
  switch (type) {
    case 'G': check = TakeGroup(payload, offset, end); break;
    case 'D': check = TakeDirectory(payload); break;
    case 'R': check = TakeRename(payload); break;
    case 'F': check = TakeRefusal(payload); break;
    case 'S': check = TakeStanding(payload); break;
    case 'E':
      if (!DecodeEnd(payload)) return Breaks(2);
      // inGroup_ stays set and group_.end stays at the group's last record, so CloseGroup can
      // still return the last group after the end.
      finished_ = true;
      ++records_;
      return kTaken;  // not a record of the group
    default: return Breaks(2);
  }
  if (!check.taken()) return check;
  ++records_;
  if (inGroup_) group_.end = end;
  return kTaken;
}

RuleCheck JournalRules::TakeHeader(std::string_view payload) {
  if (!Decode(payload, header_)) return Breaks(1);
  hasHeader_ = true;
  // The root takes id 0 with an empty path, so the first 'D' must have id 1.
  pathSizes_.push_back(0);
  kept_ = kDirectoryKeep;
  records_ = 1;
  return kTaken;
}

RuleCheck JournalRules::TakeGroup(std::string_view payload, std::uint64_t offset,
                                  std::uint64_t end) {
  GroupRecord g;
  if (!Decode(payload, g)) return Breaks(2);
  if (g.firstRename != renames_) return Breaks(5);
  // The old group's span has to be taken out before group_ is overwritten.
  closed_ = CloseGroup();
  inGroup_ = true;
  holds_ = false;
  group_ = GroupSpan{offset, end};
  groupFirst_ = renames_;
  refusedInGroup_.clear();
  return kTaken;
}

RuleCheck JournalRules::TakeDirectory(std::string_view payload) {
  DirectoryRecord d;
  if (!Decode(payload, d)) return Breaks(2);
  if (!inGroup_) return Breaks(4);
  if (d.id != pathSizes_.size()) return Breaks(6);  // its parent is lower (IsValid)
  const std::uint32_t parent = pathSizes_[d.parent];
  // The separator counts except right below the root: a 3-byte name under a 5-byte path makes 9,
  // under the root 3.
  const std::size_t pathSize = parent + (parent == 0 ? 0 : 1) + d.name.size();
  if (pathSize > kMaxRelativePath) return Beyond(11);
  const std::size_t cost = kDirectoryKeep + d.name.size();
  if (kept_ + cost > kMaxKeptBytes) return Beyond(12);
  pathSizes_.push_back(static_cast<std::uint32_t>(pathSize));
  kept_ += cost;
  directory_ = std::move(d);
  return kTaken;
}

RuleCheck JournalRules::TakeRename(std::string_view payload) {
  RenameRecord r;
  if (!Decode(payload, r)) return Breaks(2);
  if (!inGroup_) return Breaks(4);
  if (r.directory >= pathSizes_.size()) return Breaks(7);
  // Tested last, because Holds adds to kept_ and a refused record must leave that count as it was.
  if (!Holds()) return Beyond(12);
  ++renames_;
  refusedInGroup_.push_back(false);
  return kTaken;
}

RuleCheck JournalRules::TakeRefusal(std::string_view payload) {
  RefusalRecord f;
  if (!Decode(payload, f)) return Breaks(2);
  if (!inGroup_) return Breaks(4);
  if (f.rename < groupFirst_ || f.rename >= renames_) return Breaks(8);
  // With groupFirst_ 10 and renames_ 13, refusals of 10 to 12 pass, and 11 is at index 1.
  const auto at = static_cast<std::size_t>(f.rename - groupFirst_);
  if (refusedInGroup_[at]) return Breaks(8);
  refusedInGroup_[at] = true;
  ++refused_;
  return kTaken;
}

// Both runs walked the tree in the same order, so each base's ranges come
// in its order, without overlapping.
RuleCheck JournalRules::TakeStanding(std::string_view payload) {
  StandingRecord s;
  if (header_.version < kFirstStandingVersion || !Decode(payload, s)) return Breaks(2);
  if (!inGroup_) return Breaks(4);
  const auto at = standingNext_.find(s.base);
  if (at == standingNext_.end() && standingNext_.size() >= kMaxStandingBases) return Breaks(9);
  // After a range with first 0 and count 5, one of the same base may start at 5 but not at 4.
  if (at != standingNext_.end() && s.first < at->second) return Breaks(9);
  if (!Holds()) return Beyond(12);
  standingNext_[s.base] = s.first + s.count;
  // Only a forged journal could pass the counter's range; it is held at
  // its top.
  standing_ = s.count > UINT64_MAX - standing_ ? UINT64_MAX : standing_ + s.count;
  return kTaken;
}

bool JournalRules::Holds() {
  if (holds_) return true;
  if (kept_ + kGroupKeep > kMaxKeptBytes) return false;
  kept_ += kGroupKeep;
  holds_ = true;
  return true;
}

std::optional<GroupSpan> JournalRules::CloseGroup() {
  // Read before the flags are cleared; a second call in a row returns nothing.
  const bool holds = inGroup_ && holds_;
  inGroup_ = false;
  holds_ = false;
  return holds ? std::optional(group_) : std::nullopt;
}

}  // namespace backup_rename
