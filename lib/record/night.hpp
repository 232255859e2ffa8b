// A night judged as backup-rename-checked judges it, from what
// backup-rename printed (lib/text/messages.hpp) and its journal's count of
// refusals: the unit's program and the preview share this one judgement.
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

// What standard error's lines tell, counted a line at a time, so that a
// stream longer than what is kept of it is counted whole.
struct ErrorCounts {
  std::uint64_t refused = 0;
  bool others = false;  // a line that tells no refused rename
  bool noJournal = false;
  bool journalStopped = false;
  bool noZone = false;
};

// Counts one line of standard error (without its line end): start is its
// first bytes and end its last, both the whole line when it is short.
void CountErrorLine(std::string_view start, std::string_view end, ErrorCounts& counts);
[[nodiscard]] ErrorCounts CountErrors(std::string_view err);

// All a night is judged by. The parts the unit's program alone knows
// (the zone of the run before, its own capture, the journal's reading)
// are empty where they do not apply; the preview leaves them so.
struct NightInput {
  int status = -1;       // 128 + N for signal N; negative: unknown
  std::string_view out;  // standard output, as kept
  bool outWhole = true;  // nothing of standard output was dropped
  ErrorCounts errors;
  std::optional<RefusalCounts> journal;  // nothing: no journal of this run was read
  // This run's id, where the closing line may name the command that lists
  // its faults.
  std::string_view run;
  // Where the zone is not the run before's: "RUN (ZONE); this run's is ZONE".
  std::string zoneChanged;
  // Where this run's journal could not be read (or not whole): why.
  std::string journalUnreadable;
  // Where the program could not keep the run's output: why.
  std::string notKept;
};

// Tonight's zone, as the tool will settle it from the same TZ.
struct TonightsZone {
  std::optional<std::string> tz;  // nothing: TZ unset
  std::string file;               // the zone file chosen; empty: UTC
  bool missing = false;           // TZ asked for a zone and named none
};

// The unit's rule, checked before anything is renamed: a TZ that names no
// zone (TZ unset on a host without /etc/localtime among them), or a zone
// other than that of the newest run not undone (before, with its
// comparable zone), renames nothing that night. Returns why, with how to
// go on, or "" where the tool may run. accepted is the value of
// kAcceptZoneVariable: a change to exactly tonight's TZ value ("unset" for
// none) is let through.
inline constexpr std::string_view kAcceptZoneVariable = "BACKUP_RENAME_ACCEPT_ZONE";
[[nodiscard]] std::string ZoneRefusal(const TonightsZone& tonight, std::string_view before,
                                      std::string_view beforeZone,
                                      const std::optional<std::string>& accepted);

// A night as the unit's program judges it.
struct NightVerdict {
  bool clean = false;
  std::string what;              // where not clean: the parts after kNotCleanStart
  std::uint64_t collisions = 0;  // where the journal sorted the refusals
  std::uint64_t faults = 0;      // refusals that fail the night
};

// Judges a run from its exit status (128 + N for signal N, as a shell
// gives it; negative: unknown), what it printed and its journal's count of
// refusals (nothing: no journal of this run could be read). The journal's count is
// taken only where it is the count the tool printed; otherwise every
// refusal counts as a fault, as the lines alone cannot tell which is not.
[[nodiscard]] NightVerdict JudgeNight(const NightInput& night);
[[nodiscard]] NightVerdict JudgeNight(int status, std::string_view out, std::string_view err,
                                      const std::optional<RefusalCounts>& journal);

}  // namespace backup_rename
