// A night judged as the unit's wrapper judges it, from what backup-rename
// printed (lib/text/messages.hpp) and its journal's count of refusals: the
// preview foretells a night by it, and the tests hold the wrapper to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/record/refusals.hpp"

namespace backup_rename {

// Where the walk stopped, read from its standard output as the wrapper
// reads it: the directory and the error, as printed.
struct WalkStop {
  std::string directory;
  std::string error;
};
[[nodiscard]] std::optional<WalkStop> WalkStoppedAt(std::string_view out);

// A night as the unit's wrapper judges it.
struct NightVerdict {
  bool clean = false;
  std::string what;              // where not clean: the parts after kNotCleanStart
  std::uint64_t collisions = 0;  // where the journal sorted the refusals
};

// Judges a run from its exit status (128 + N for signal N, as a shell
// gives it; negative: unknown), what it printed and its journal's count of
// refusals (nothing: no journal of this run could be read), exactly as
// contrib/systemd/backup-rename-checked.in does. The journal's count is
// taken only where it is the count the tool printed; otherwise every
// refusal counts as a fault, as the lines alone cannot tell which is not.
[[nodiscard]] NightVerdict JudgeNight(int status, std::string_view out, std::string_view err,
                                      const std::optional<RefusalCounts>& journal);

}  // namespace backup_rename
