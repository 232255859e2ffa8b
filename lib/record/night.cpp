/*
 * Turns what a night's run left behind (exit status, output, error lines and the journal's refusal
 * counts) into a verdict: clean, or a one-line text of what went wrong. CountErrors folds the
 * error lines into counts and flags, and JudgeNight weighs those with the rest, asking
 * WalkStoppedAt where the walk broke off when the output is not the expected one. ZoneRefusal
 * stands apart: it compares tonight's time zone with the one before and returns the reason not to
 * run, or an empty string.
 */
#include "lib/record/night.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/record/journal_format.hpp"
#include "lib/record/refusals.hpp"
#include "lib/record/run_facts.hpp"
#include "lib/system/errors.hpp"
#include "lib/text/messages.hpp"
#include "lib/text/text.hpp"

namespace backup_rename {
namespace {

// The records of text as awk reads them: split at line ends, a last piece
// without one kept.
template <typename Each>
void ForEachRecord(std::string_view text, Each each) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Without a line end, end is npos and substr gives the whole rest. "a\n" is one record, not
    // two, and an empty text has none.
    each(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The count of a line "<kMoreRefusedStart>N<kMoreRefusedEnd>...", or 0.
[[nodiscard]] std::uint64_t MoreRefused(std::string_view line) {
  if (!line.starts_with(kMoreRefusedStart)) return 0;
  const std::string_view rest = line.substr(kMoreRefusedStart.size());
  std::size_t digits = 0;
  std::uint64_t more = 0;
  // Twenty digits or more could wrap: no count of the tool's is that long.
  for (; digits < rest.size() && digits < 19 && rest[digits] >= '0' && rest[digits] <= '9';
       ++digits) {
    more = more * 10 + static_cast<std::uint64_t>(rest[digits] - '0');
  }
  // The end text must follow the digits directly, so a number cut off before it counts as 0. A
  // line that really says 0 looks the same to the caller as one of another shape.
  return digits > 0 && rest.substr(digits).starts_with(kMoreRefusedEnd) ? more : 0;
}

[[nodiscard]] std::string StatusWhat(int status) {
  if (status < 0) return std::string(kNoStatusWhat);
  // A status above 128 is read as the shell's 128 plus the signal number: 137 is told as signal 9.
  // 128 itself is told as a plain status, and 0 gives an empty text, which JudgeNight's add skips.
  if (status > 128) return std::string(kSignalWhat).append(std::to_string(status - 128));
  if (status != 0) return std::string(kStatusWhat).append(std::to_string(status));
  return {};
}

// "N renames refused", and where the journal sorted them, ": REASON n, ..."
// with the commonest reason first, then the command that lists them where
// the run is known.
[[nodiscard]] std::string FaultsWhat(std::uint64_t faults, const RefusalCounts* sorted,
                                     std::string_view run) {
  std::string what =
      faults == 1 ? std::string(kOneRefusedWhat) : std::to_string(faults).append(kRefusedWhatEnd);
  if (sorted == nullptr || sorted->otherByReason.empty()) return what;
  std::vector<std::pair<int, std::uint64_t>> reasons(sorted->otherByReason.begin(),
                                                     sorted->otherByReason.end());
  // Stable, so reasons with equal counts keep the order they have in otherByReason and the same
  // counts give the same text.
  std::stable_sort(reasons.begin(), reasons.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  const char* separator = ": ";
  for (const auto& [err, count] : reasons) {
    what.append(separator)
        .append(err == 0 ? std::string("other reasons") : ErrorMessage(err))
        .append(" ")
        .append(std::to_string(count));
    separator = ", ";
  }
  if (!run.empty()) {
    what.append(" (list them: backup-rename-undo --refused --faults ").append(run).append(")");
  }
  return what;
}

}  // namespace

// Takes a line's start and end apart, so a caller need not hold the middle of a long one; only the
// zone test looks at end. A failed rename adds 1 and a "more refused" line adds its N. A line that
// is neither sets others, which by itself keeps the night from being clean. The flags are only
// ever set here, so one counts can be carried through many lines.
void CountErrorLine(std::string_view start, std::string_view end, ErrorCounts& counts) {
  const std::uint64_t more = MoreRefused(start);
  if (start.starts_with(kRenameFailedStart)) {
    ++counts.refused;
  } else if (more == 0) {
    counts.others = true;
  }
  counts.refused += more;
  counts.noJournal = counts.noJournal || start.starts_with(kNoJournalStart);
  counts.journalStopped = counts.journalStopped || start.starts_with(kJournalStoppedStart);
  counts.noZone = counts.noZone || (start.starts_with(kNoZoneStart) && end.ends_with(kNoZoneEnd));
}

ErrorCounts CountErrors(std::string_view err) {
  ErrorCounts counts;
  ForEachRecord(err, [&counts](std::string_view line) { CountErrorLine(line, line, counts); });
  return counts;
}

// The first line is "<start>DIR, err=ERROR " and the last ends with ERROR,
// so ERROR is the longest common end of the two and DIR what comes before
// its ", err=". Nothing when the output is not of that shape.
std::optional<WalkStop> WalkStoppedAt(std::string_view out) {
  std::size_t records = 0;
  std::string_view first;
  std::string_view last;
  ForEachRecord(out, [&](std::string_view record) {
    if (records++ == 0) first = record;
    last = record;
  });
  // With a single record, first and last would be the same text and match in full, so two are
  // needed.
  if (records < 2 || !first.starts_with(kListingFailedStart)) return std::nullopt;
  first.remove_prefix(kListingFailedStart.size());
  if (!first.ends_with(' ')) return std::nullopt;
  first.remove_suffix(1);
  std::size_t n = 0;
  // Example: with "a/b, err=Denied" left of the first line and "x: Denied" as the last, the match
  // runs back over "Denied" and stops at '=' against ' ', so n is 6 and DIR is "a/b".
  while (n < first.size() && n < last.size() &&
         first[first.size() - 1 - n] == last[last.size() - 1 - n]) {
    ++n;
  }
  constexpr std::string_view kErr = ", err=";
  // The size is tested first because the subtraction in the next line is unsigned and would wrap.
  if (first.size() < n + kErr.size() ||
      first.substr(first.size() - n - kErr.size(), kErr.size()) != kErr) {
    return std::nullopt;
  }
  return WalkStop{std::string(first.substr(0, first.size() - n - kErr.size())),
                  std::string(first.substr(first.size() - n))};
}

std::string ZoneRefusal(const TonightsZone& tonight, std::string_view before,
                        std::string_view beforeZone, const std::optional<std::string>& accepted) {
  constexpr std::string_view kNotRun = ", so backup-rename was not run";
  if (tonight.missing) {
    return "TZ=" + Shown(tonight.tz.value_or("")) + " names no time zone" + std::string(kNotRun) +
           "; set TZ to a zone of /usr/share/zoneinfo, or TZ=UTC where UTC is meant";
  }
  if (!tonight.tz && tonight.file.empty()) {
    return "TZ is unset and the host has no /etc/localtime" + std::string(kNotRun) +
           "; set TZ=UTC in the unit where UTC is meant";
  }
  HeaderRecord header;
  header.tz = tonight.tz;
  header.zoneFile = tonight.file;
  const std::string zone = ComparableZone(header);
  // With no earlier run or no zone known for it there is nothing to compare, and the run may go
  // ahead.
  if (before.empty() || beforeZone.empty() || zone == beforeZone) return {};
  const std::string value = tonight.tz ? *tonight.tz : std::string("unset");
  // The acceptance must name tonight's own value, or "unset" where TZ is not set. One left at UTC
  // does not let a later change to another zone through.
  if (accepted && *accepted == value) return {};
  return std::string(kZoneChangedWhat) + std::string(before) + " (" + std::string(beforeZone) +
         "); this run's is " + zone + std::string(kNotRun) +
         "; where the change is meant, run the unit once with " + std::string(kAcceptZoneVariable) +
         "=" + Shown(value) + " (systemctl set-environment " + std::string(kAcceptZoneVariable) +
         "=" + Shown(value) + ")";
}

NightVerdict JudgeNight(const NightInput& night) {
  const std::string done = std::string(kDoneMessage) + "\n";
  const bool kept = night.notKept.empty();
  const bool outDone = kept && night.outWhole && night.out == done;
  const ErrorCounts& counts = night.errors;
  NightVerdict verdict;
  std::uint64_t faults = counts.refused;
  const RefusalCounts* sorted = nullptr;
  // The journal's split is used only where it adds up to the refusals the error lines tell. With 7
  // told, 3 collisions and 4 others give 4 faults; a journal that sums to 6 is set aside and all 7
  // are faults.
  if (night.journal && night.journal->collisions + night.journal->other == counts.refused) {
    sorted = &*night.journal;
    faults = night.journal->other;
    verdict.collisions = night.journal->collisions;
  }
  verdict.faults = faults;
  // Collisions are not tested: a night whose only refusals are taken names is clean, with their
  // number still in the verdict.
  if (outDone && night.status == 0 && !counts.others && faults == 0 && night.zoneChanged.empty() &&
      night.journalUnreadable.empty()) {
    verdict.clean = true;
    return verdict;
  }
  std::string& what = verdict.what;
  const auto add = [&what](std::string_view part) {
    // Empty parts are skipped, so the calls below can pass texts that may be empty without leaving
    // a stray "; ".
    if (part.empty()) return;
    if (!what.empty()) what.append("; ");
    what.append(part);
  };
  if (!night.zoneChanged.empty()) add(std::string(kZoneChangedWhat).append(night.zoneChanged));
  if (counts.noZone) add(kZoneWhat);
  // Without a journal the walk never started; what was not kept says
  // nothing of it either.
  if (!outDone && !counts.noJournal && kept) {
    // Only the first kWrapperKeptBytes of the output are searched, so in a longer one the piece
    // before the cut serves as the last line.
    const std::optional<WalkStop> stop = WalkStoppedAt(night.out.substr(0, kWrapperKeptBytes));
    add(stop ? std::string(kStoppedAtWhat) + stop->directory + ": " + stop->error
             : std::string(kUnfinishedWhat));
  }
  if (faults != 0) add(FaultsWhat(faults, sorted, night.run));
  // On a night that failed, its taken names are said beside its faults.
  if (verdict.collisions != 0) {
    add(std::to_string(verdict.collisions)
            .append(verdict.collisions == 1 ? " taken name" : " taken names"));
  }
  if (counts.noJournal) add(kNoJournalWhat);
  if (counts.journalStopped) add(kJournalStoppedWhat);
  add(night.journalUnreadable);
  // A missing status is left out where notKept already says what was lost; a known one is told
  // either way.
  if (night.status >= 0 || kept) add(StatusWhat(night.status));
  add(night.notKept);
  // Reached, for example, when status and output are fine but an error line of no known kind set
  // others: the verdict is not clean, so it must still say something.
  if (what.empty()) add(kNotAloneWhat);
  return verdict;
}

// For a caller that holds both texts whole. With run empty, the text leaves out the command that
// lists the refusals.
NightVerdict JudgeNight(int status, std::string_view out, std::string_view err,
                        const std::optional<RefusalCounts>& journal) {
  return JudgeNight(NightInput{.status = status,
                               .out = out,
                               .outWhole = true,
                               .errors = CountErrors(err),
                               .journal = journal,
                               .run = {},
                               .zoneChanged = {},
                               .journalUnreadable = {},
                               .notKept = {}});
}

}  // namespace backup_rename
