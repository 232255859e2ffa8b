// backup-rename-preview: shows what backup-rename would do to the store now,
// and cannot change it.
//
// It runs the real backup-rename, the one installed beside it, never a
// second implementation of its rule, on a copy-on-write view of the store
// in a private, read-only mount namespace (sandbox.hpp). The run journals
// its renames into scratch space there, as it journals every run; the
// journal is then checked against what the overlay's upper layer says
// changed (check.hpp) and shown (render.hpp).

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "failure.hpp"
#include "lib/record/journal_reader.hpp"
#include "lib/record/night.hpp"
#include "lib/record/refusals.hpp"
#include "lib/record/run_facts.hpp"
#include "lib/record/runs.hpp"
#include "lib/system/errors.hpp"
#include "lib/text/output.hpp"
#include "lib/tree/store.hpp"
#include "render.hpp"
#include "run.hpp"
#include "sandbox.hpp"
#include "tree.hpp"
#include "version.hpp"

namespace preview {
namespace {

constexpr backup_rename::VersionLine kVersion("backup-rename-preview");

constexpr std::string_view kHelp =
    "usage: backup-rename-preview [--help | --version]\n"
    "\n"
    "Shows what backup-rename would do to /data/mongobackupdata/storage now: every\n"
    "rename it would make, every rename it would refuse, its own output, and a\n"
    "summary. It runs the real backup-rename on a private copy-on-write overlay of\n"
    "the store and never writes the store, as backup-rename.service would run it\n"
    "(its User=, Group= and TZ) where that unit is loaded; elsewhere as root, with\n"
    "TZ passed on as it is. Needs root.\n";

// The run tonight's zone is checked against, as the unit's program finds
// it: the newest of the host's runs not undone. None where the journals
// cannot be read.
struct ZoneBefore {
  std::string id;
  std::string zone;
};

[[nodiscard]] ZoneBefore ReadZoneBefore() {
  ZoneBefore before;
  backup_rename::JournalPlace place;
  if (backup_rename::OpenJournalPlace(false, place) != 0 ||
      backup_rename::NewestZone(place.dir.get(), before.id, before.zone) != 0) {
    return {};
  }
  return before;
}

// The unit's program runs nothing on a night whose zone is none or not the
// run before's: the preview says so in the verdict.
void ApplyZoneRule(const backup_rename::JournalReader& journal, std::string_view err,
                   const ZoneBefore& before, backup_rename::NightVerdict& verdict) {
  if (!journal.hasHeader()) return;
  const backup_rename::TonightsZone zone{.tz = journal.header().tz,
                                         .file = journal.header().zoneFile,
                                         .missing = backup_rename::CountErrors(err).noZone};
  std::string refusal = backup_rename::ZoneRefusal(zone, before.id, before.zone, std::nullopt);
  if (refusal.empty()) return;
  verdict.clean = false;
  verdict.what = std::move(refusal);
}

int Preview() {
  RequireRoot();
  const std::string tool = FindTool();
  const UnitSettings unit = ReadUnit();
  const ZoneBefore zoneBefore = ReadZoneBefore();
  const RunAs runAs = RunAsFor(unit);
  const bool tzHere = std::getenv("TZ") != nullptr;
  const std::string journalDoubt = PrepareJournalDir();
  EnterReadOnlyNamespace();
  const FreeSpace journalSpace = JournalDirSpace();  // the host's, before the scratch covers it
  const Overlay overlay = OpenStore();
  // Counted before the scratch is made, for its size; counted again after
  // the run for the summary, since the account may change the store.
  const TreeCount before = overlay.mounted() ? CountStore(overlay, std::nullopt) : TreeCount{};
  const ScratchNeed need = ScratchNeedFor(before.files, before.directories);
  RequireMemoryFor(need);
  const Held scratch = MountScratch(need);
  RequireMetacopy(scratch);
  MountStoreOverlay(overlay, scratch);
  const FreeSpace storeSpace =
      overlay.mounted() ? FreeSpaceOf(overlay.lower.fd.get()) : FreeSpace{};
  MountJournalScratch(runAs.uid, runAs.gid);
  const bool counted = storeSpace.known && storeSpace.inodes != 0;
  const ToolRun run =
      RunTool(tool, runAs, unit,
              ToolTimeBound(counted ? storeSpace.inodes - storeSpace.freeInodes : 0, counted));
  SealAfterRun(overlay);
  RequireScratchLeft(scratch, need);
  std::string journalPath;
  const backup_rename::UniqueFd journalFile = OpenRunJournal(journalPath);
  backup_rename::JournalReader journal;
  ReadRunJournal(journalFile.get(), journal);
  const MappedStream out(run.out.get());
  const MappedStream err(run.err.get());
  // Where the walk stopped, below the root as printed: the files from
  // there on are not reached.
  std::optional<std::string> stoppedAt;
  if (const auto stop = backup_rename::WalkStoppedAt(out.view())) {
    const std::string root(backup_rename::kBackupRoot);
    if (stop->directory == root) {
      stoppedAt = "";
    } else if (stop->directory.starts_with(root + "/")) {
      stoppedAt = stop->directory.substr(root.size() + 1);
    }
  }
  std::optional<std::size_t> seen;
  std::optional<std::size_t> notReached;
  if (overlay.mounted()) {
    CheckAgainstUpper(journal, scratch);
    const TreeCount count = CountStore(overlay, stoppedAt);
    seen = count.files;
    if (stoppedAt) notReached = count.notReached;
  }
  struct stat journalStat {};
  if (::fstat(journalFile.get(), &journalStat) != 0)
    DieErrno(kNotExact, "examine the run's journal");
  // Root run by hand gets the reserved blocks; a unit's run never does.
  const bool reserved = runAs.uid == 0 && !unit.loaded;
  std::vector<std::string> doubts = SpaceDoubts(
      journal, static_cast<std::uint64_t>(journalStat.st_size), storeSpace, journalSpace, reserved);
  if (!journalDoubt.empty()) doubts.insert(doubts.begin(), journalDoubt);
  backup_rename::RefusalCounts refusals;
  if (const int e = backup_rename::CountRefusals(journal, refusals); e != 0) {
    DieWith(kNotExact, "read the run's journal", e);
  }
  backup_rename::NightVerdict verdict =
      backup_rename::JudgeNight(run.status, out.view(), err.view(), refusals);
  ApplyZoneRule(journal, err.view(), zoneBefore, verdict);
  Render(journal, run, Origin{unit, runAs, tzHere},
         Counts{seen, notReached, DataBytes(scratch.fd.get()), overlay.linkFallback},
         Outlook{verdict, doubts, out.view(), err.view(), journalPath});
  if (!doubts.empty()) {
    static_cast<void>(std::fflush(stdout));
    backup_rename::PrintError(
        "backup-rename-preview: the list is not a promise: " + doubts.front() + "\n");
    return kNotExact;
  }
  return verdict.clean ? 0 : kNotClean;
}

}  // namespace
}  // namespace preview

int main(int argc, char** argv) {
  using preview::Print;
  if (argc > 1) {
    const std::string_view arg = argv[1];
    if (argc == 2 && (arg == "--help" || arg == "--version")) {
      Print(std::string(arg == "--help" ? preview::kHelp : preview::kVersion) +
            (arg == "--help" ? "" : "\n"));
      return 0;
    }
    static_cast<void>(std::fputs(std::string(preview::kHelp).c_str(), stderr));
    return preview::kUsage;
  }
  try {
    const int status = preview::Preview();
    static_cast<void>(std::fflush(stdout));
    return status;
  } catch (const preview::Failure& failure) {
    static_cast<void>(std::fflush(stdout));
    std::string line = "backup-rename-preview: " + failure.message();
    if (failure.err() != 0) line += ": " + backup_rename::ErrorMessage(failure.err());
    backup_rename::PrintError(line + "\n");
    return failure.status();
  }
}
