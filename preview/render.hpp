// The preview's report: how the run was made, the renames, the refusals as
// the tool printed them, its standard output, and a summary, each under a
// "== title" line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/record/journal_reader.hpp"
#include "lib/record/night.hpp"
#include "run.hpp"
#include "unit.hpp"

namespace preview {

struct Counts {
  std::optional<std::size_t> seen;         // non-directory entries; nothing: no store
  std::optional<std::size_t> notReached;   // of them, past a walk that stopped
  std::optional<std::size_t> copiedBytes;  // file data the overlay copied, if measured
  std::string linkFallback;                // the store's file system, where it has no
                                           // RENAME_NOREPLACE; empty elsewhere
};

// Where the user and the zone came from, as the report's first lines say.
struct Origin {
  const UnitSettings& unit;
  const RunAs& runAs;
  bool tzFromEnvironment;  // without a unit: whether TZ was set here
};

// How far the report can vouch for tonight: the night as the unit would
// judge it, and the doubts that keep the list from being a promise.
struct Outlook {
  const backup_rename::NightVerdict& verdict;
  const std::vector<std::string>& doubts;  // none: the list is what the night does
  std::string_view out;                    // the tool's two streams, whole
  std::string_view err;
  const std::string& journalPath;  // the run's journal, in the scratch
};

inline const std::string kRenamesTitle = "renames tonight's run would make (old -> new)";
inline const std::string kUncertainRenamesTitle =
    "renames made in the overlay, which tonight's run may not all make (old -> new)";

// The report, from the run's journal (read through already, by the check)
// and its output.
void Render(const backup_rename::JournalReader& journal, const ToolRun& run, const Origin& origin,
            const Counts& counts, const Outlook& outlook);

void Print(const std::string& text);

}  // namespace preview
