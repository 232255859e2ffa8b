#include "render.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "check.hpp"
#include "failure.hpp"
#include "lib/errors.hpp"
#include "lib/journal_reader.hpp"
#include "lib/store.hpp"
#include "lib/text.hpp"

namespace preview {
namespace {

constexpr std::string_view kZoneDir = "/usr/share/zoneinfo/";

void Title(const std::string& title) { Print("== " + title + "\n"); }

// Copies a memory file to standard output, a line end added if its last
// line has none.
void CopyOut(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) DieErrno(kToolFailed, "read backup-rename's output");
  char buffer[65536];
  char last = '\n';
  for (;;) {
    const ssize_t n =
        backup_rename::RetryOnEintr([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n < 0) DieErrno(kToolFailed, "read backup-rename's output");
    if (n == 0) break;
    static_cast<void>(std::fwrite(buffer, 1, static_cast<std::size_t>(n), stdout));
    last = buffer[n - 1];
  }
  if (last != '\n') Print("\n");
}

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
  std::string zone = file.empty() ? "UTC" : file;
  if (zone.starts_with(kZoneDir)) zone.erase(0, kZoneDir.size());
  const std::string from = origin.unit.loaded         ? " from backup-rename.service"
                           : origin.tzFromEnvironment ? " from this preview's environment"
                                                      : "";
  std::string line = "zone: " + backup_rename::Shown(zone) + " (";
  if (!header.tz) {
    line += origin.unit.loaded ? "backup-rename.service sets no TZ" : "TZ unset";
    return line + (file.empty() ? ")\n" : ": " + backup_rename::Shown(file) + ")\n");
  }
  const std::string tz = "TZ=" + backup_rename::Shown(*header.tz);
  std::string_view name = *header.tz;
  if (name.starts_with(':')) name.remove_prefix(1);
  if (file.empty() && !name.empty() && name != "UTC") return line + tz + " names no zone file)\n";
  return line + tz + from + ")\n";
}

}  // namespace

void Print(const std::string& text) {
  static_cast<void>(std::fwrite(text.data(), 1, text.size(), stdout));
}

void Render(const backup_rename::JournalReader& journal, const ToolRun& run, const Origin& origin,
            const Counts& counts) {
  const std::string root(backup_rename::kBackupRoot);
  std::size_t renamed = 0;
  std::size_t refused = 0;
  Title("how tonight's run is made");
  Print(UserLine(origin) + ZoneLine(journal.header(), origin));
  Title("renames tonight's run would make (old -> new)");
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
  if (err != 0) DieWith(kNotExact, "read the run's journal", err);
  Title("refused renames, with their reasons (backup-rename's standard error)");
  CopyOut(run.err.get());
  Title("backup-rename's standard output");
  CopyOut(run.out.get());

  std::string summary;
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
    summary +=
        "left alone: " + std::to_string(*counts.seen - std::min(*counts.seen, renamed + refused)) +
        "\n";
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
  Title("summary");
  Print(summary);
}

}  // namespace preview
