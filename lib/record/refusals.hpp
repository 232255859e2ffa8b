// A run's refused renames, sorted into the two kinds a night is judged by:
// a collision (the new name is taken, by a file or by another rename of
// the same night) is a standing condition of the store's naming; any other
// refusal is a fault of that night.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>

namespace backup_rename {

class JournalReader;

[[nodiscard]] bool IsCollision(int err);

// Past this many reasons, the rest of a run's faults are counted under 0.
inline constexpr std::size_t kMaxFaultReasons = 32;

struct RefusalCounts {
  std::uint64_t renamed = 0;  // recorded and not refused
  std::uint64_t collisions = 0;
  std::uint64_t other = 0;
  std::map<int, std::uint64_t> otherByReason;  // by errno; 0: reasons past kMaxFaultReasons
};

// Counts one refusal that is not a collision.
void AddFault(int err, RefusalCounts& counts);

// Counts the run's renames and refusals from its journal. Returns 0 or the
// error number.
[[nodiscard]] int CountRefusals(const JournalReader& journal, RefusalCounts& counts);

}  // namespace backup_rename
