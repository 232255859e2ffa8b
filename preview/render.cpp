/*
 * Prints the preview's whole report to standard output: how the run is made, the renames, the
 * tool's two streams and a summary. Render drives it, and expects a journal already read and known
 * to have a header. Its one walk over the journal prints each rename and counts renamed and
 * refused, so the summary, which needs those counts, comes last. Nothing here changes the verdict
 * or the doubts, which arrive already decided.
 */
#include "render.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "check.hpp"
#include "failure.hpp"
#include "lib/record/journal_reader.hpp"
#include "lib/record/runs.hpp"
#include "lib/system/errors.hpp"
#include "lib/text/messages.hpp"
#include "lib/text/text.hpp"
#include "lib/tree/store.hpp"

namespace preview {
namespace {

// Cut from the front of a zone file's path, so that /usr/share/zoneinfo/Europe/Berlin is shown as
// Europe/Berlin.
constexpr std::string_view kZoneDir = "/usr/share/zoneinfo/";

void Title(const std::string& title) { Print("== " + title + "\n"); }

// Copies a stream to standard output, a line end added if its last line
// has none.
void CopyOut(std::string_view text) {
  static_cast<void>(std::fwrite(text.data(), 1, text.size(), stdout));
  if (!text.empty() && text.back() != '\n') Print("\n");
}

// The tool's standard error, but for the line that names the journal it
// wrote in the scratch, which the host never sees: that line says instead
// where tonight's run will record them.
void CopyErrorsOut(std::string_view err, const std::string& journalPath) {
  std::string_view rest = err;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // The line keeps its line end, so copying it adds none, except after a last line that lacks
    // one.
    const std::string_view line = end == std::string_view::npos ? rest : rest.substr(0, end + 1);
    rest.remove_prefix(line.size());
    if (line.starts_with(backup_rename::kMoreRefusedStart)) {
      std::uint64_t more = 0;
      std::size_t at = backup_rename::kMoreRefusedStart.size();
      while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
        // Builds the number digit by digit: "12" gives 1, then 1 * 10 + 2.
        more = more * 10 + static_cast<std::uint64_t>(line[at++] - '0');
      }
      // The number serves to rebuild the whole line with this run's journal path, and only an
      // exact match is replaced. A line that merely starts the same way, such as one with another
      // path, is copied unchanged.
      if (line == backup_rename::MoreRefusedLine(more, journalPath)) {
        // Keeps the start of the line with its digits as the tool wrote them, and replaces what
        // follows.
        Print(std::string(line.substr(0, at)) + std::string(backup_rename::kMoreRefusedEnd) +
              "; tonight's run records every one in a new journal of its own in " +
              std::string(backup_rename::kJournalDir) + "\n");
        continue;
      }
    }
    CopyOut(line);
  }
}

// Names the account and why it was chosen. With User=backup and Group=ops in the unit, the line
// reads "user: backup (User=backup of backup-rename.service, Group=ops)", if the run's account is
// also named backup.
[[nodiscard]] std::string UserLine(const Origin& origin) {
  std::string line = "user: " + origin.runAs.user;
  if (!origin.unit.loaded) return line + " (no backup-rename.service is loaded: as this preview)\n";
  if (origin.unit.user.empty()) return line + " (backup-rename.service sets no User=)\n";
  line += " (User=" + origin.unit.user + " of backup-rename.service";
  if (!origin.unit.group.empty()) line += ", Group=" + origin.unit.group;
  return line + ")\n";
}

// The zone the run used, from its journal's header, and where its TZ came
// from.
[[nodiscard]] std::string ZoneLine(const backup_rename::HeaderRecord& header,
                                   const Origin& origin) {
  const std::string& file = header.zoneFile;
  // An empty zone file means the run used UTC.
  std::string zone = file.empty() ? "UTC" : file;
  if (zone.starts_with(kZoneDir)) zone.erase(0, kZoneDir.size());
  const std::string from = origin.unit.loaded         ? " from backup-rename.service"
                           : origin.tzFromEnvironment ? " from this preview's environment"
                                                      : "";
  std::string line = "zone: " + backup_rename::Shown(zone) + " (";
  // An absent TZ differs from an empty one: absent, the line says that none is set and gives the
  // zone file if there is one; empty, it goes on to the cases below.
  if (!header.tz) {
    line += origin.unit.loaded ? "backup-rename.service sets no TZ" : "TZ unset";
    return line + (file.empty() ? ")\n" : ": " + backup_rename::Shown(file) + ")\n");
  }
  const std::string tz = "TZ=" + backup_rename::Shown(*header.tz);
  std::string_view name = *header.tz;
  // A leading colon is allowed before a zone's name in TZ, so it is dropped for the test below but
  // still printed.
  if (name.starts_with(':')) name.remove_prefix(1);
  // A TZ of Nowhere that led to no file is shown as zone UTC with a note that it names no zone
  // file. An empty TZ and UTC itself need no file, so they get no such note.
  if (file.empty() && !name.empty() && name != "UTC") return line + tz + " names no zone file)\n";
  return line + tz + from + ")\n";
}

}  // namespace

// Writes by length, so a zero byte in the text does not cut it short. Output is buffered by stdio
// and a failed write goes unreported here.
void Print(const std::string& text) {
  static_cast<void>(std::fwrite(text.data(), 1, text.size(), stdout));
}

void Render(const backup_rename::JournalReader& journal, const ToolRun& run, const Origin& origin,
            const Counts& counts, const Outlook& outlook) {
  const std::string root(backup_rename::kBackupRoot);
  std::size_t renamed = 0;
  std::size_t refused = 0;
  Title("how tonight's run is made");
  Print(UserLine(origin) + ZoneLine(journal.header(), origin));
  Title(outlook.doubts.empty() ? kRenamesTitle : kUncertainRenamesTitle);
  std::string line;  // one at a time: a batch's lines may hold long paths
  const int err = journal.ForEachRename(
      false, [&](const backup_rename::JournalRename& r, const std::string& relative) {
        if (r.err != 0) {
          ++refused;
          return;
        }
        line.clear();
        backup_rename::AppendShown(line, backup_rename::FullPath(relative, r.from));
        line += " -> ";
        backup_rename::AppendShown(line, backup_rename::FullPath(relative, r.to));
        line += "\n";
        Print(line);
        ++renamed;
      });
  // Part of the list may already be printed by now; the throw keeps a summary with incomplete
  // counts from following it.
  if (err != 0) DieWith(kNotExact, "read the run's journal", err);
  Title("refused renames, with their reasons (backup-rename's standard error)");
  CopyErrorsOut(outlook.err, outlook.journalPath);
  Title("backup-rename's standard output");
  CopyOut(outlook.out);

  std::string summary;
  // Without a value the store was not mounted and nothing was counted, so the lines on files left
  // alone and not reached are dropped too.
  if (counts.seen) {
    summary += "files in the store: " + std::to_string(*counts.seen) + "\n";
  } else {
    summary += "no store: " + root +
               " is missing or no directory, so nothing would be renamed (the tool's output says "
               "why)\n";
  }
  summary += "renamed: " + std::to_string(renamed) + "\n";
  summary += "refused: " + std::to_string(refused) + "\n";
  if (counts.seen) {
    const std::size_t past = counts.notReached.value_or(0);
    // With 10 files seen, 3 renamed, 2 refused and 1 not reached, 4 were left alone. The store is
    // counted after the run and may have changed since, so the sum can exceed the files seen;
    // std::min then gives 0 where the unsigned subtraction would wrap around.
    summary += "left alone: " +
               std::to_string(*counts.seen - std::min(*counts.seen, renamed + refused + past)) +
               "\n";
    // Tests for a value, not for more than 0: a walk that stopped with no files past it still gets
    // its line.
    if (counts.notReached) {
      summary += "not reached: " + std::to_string(past) + " (the walk stopped before them)\n";
    }
  }
  summary += "exit status of backup-rename: " + std::to_string(run.status) + "\n";
  summary += "file data copied into the overlay: " +
             (counts.copiedBytes ? std::to_string(*counts.copiedBytes) + " bytes\n"
                                 : std::string("could not be measured\n"));
  if (!counts.linkFallback.empty()) {
    summary += "the store is on " + counts.linkFallback +
               ", which has no RENAME_NOREPLACE: the real run moves each file there through "
               "a private directory, by hard links\n";
  }
  // Collisions soften the wording only on a clean night. On one that is not clean, the reason in
  // verdict.what is printed instead.
  if (outlook.verdict.clean && outlook.verdict.collisions != 0) {
    summary += "as the unit judges a night: clean, with a warning: " +
               std::to_string(outlook.verdict.collisions) +
               " refused because the new name is taken, which the store's naming makes every "
               "night and is no fault of it\n";
  } else if (outlook.verdict.clean) {
    summary +=
        "as the unit judges a night: clean (exit status 0, standard output the closing line "
        "alone, nothing on standard error)\n";
  } else {
    summary +=
        "as the unit judges a night: not clean, so the unit would fail: " + outlook.verdict.what +
        "\n";
  }
  // Doubts are listed beside the verdict, so a night can be judged clean and still be uncertain.
  for (const std::string& doubt : outlook.doubts) summary += "not certain: " + doubt + "\n";
  Title("summary");
  Print(summary);
}

}  // namespace preview
