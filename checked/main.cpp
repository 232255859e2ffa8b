// backup-rename-checked: runs backup-rename for its systemd unit (and the
// cron example), so that monitoring sees a night that was not clean. The
// tool's own exit status is 0 after a walk that stopped, and journald
// would log its lines at priority info; here a night is judged whole
// (JudgeNight, lib/record/night.hpp) from the tool's status, the whole of
// its standard output (never searched, so no name can forge success),
// every line of its standard error and the run's journal, read through the
// project's reader:
//
// - a clean night passes the closing line on and exits 0; refusals whose
//   new name is taken (collisions, a standing condition of the store's
//   naming) go out at notice, with one line at warning that counts them;
// - any other night logs standard error at warning and standard output at
//   error (the closing line itself at info), then one line at error says
//   what happened, and exits 1, so that the unit fails.
//
// The night's figures go to node exporter's textfile directory where it
// exists (figures.hpp).
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checked/capture.hpp"
#include "checked/figures.hpp"
#include "checked/journald.hpp"
#include "checked/zone.hpp"
#include "lib/record/night.hpp"
#include "lib/record/run_facts.hpp"
#include "lib/record/runs.hpp"
#include "lib/system/errors.hpp"
#include "lib/text/messages.hpp"
#include "lib/text/output.hpp"
#include "lib/text/text.hpp"
#include "version.hpp"

#ifndef BACKUP_RENAME_TOOL
#error "BACKUP_RENAME_TOOL must name the installed backup-rename"
#endif

namespace checked {
namespace {

using backup_rename::RunFacts;

constexpr std::string_view kDefaultTextfileDir = "/var/lib/prometheus/node-exporter";
constexpr backup_rename::VersionLine kVersion("backup-rename-checked");
constexpr std::string_view kHelp =
    "Usage: backup-rename-checked [TOOL]\n"
    "Runs backup-rename (or TOOL) as its systemd unit does, judges the night and exits 1\n"
    "where it was not clean. See backup-rename-checked(8).\n";

[[nodiscard]] std::int64_t Now() {
  timespec ts{};
  static_cast<void>(::clock_gettime(CLOCK_REALTIME, &ts));
  return ts.tv_sec;
}

void SayNotClean(std::string_view what) {
  Say(AtPriority(3, std::string(backup_rename::kNotCleanStart).append(what)));
}

// The runs as the journals' directory lists them, newest first; none where
// it cannot be opened or read (then no journal of the night is read, and
// every refusal counts as a fault).
struct Runs {
  backup_rename::JournalPlace place;
  std::vector<std::string> ids;
};

[[nodiscard]] Runs ListedRuns() {
  Runs runs;
  if (backup_rename::OpenJournalPlace(false, runs.place) != 0 ||
      backup_rename::ListRuns(runs.place.dir.get(), runs.ids) != 0) {
    runs.ids.clear();
  }
  return runs;
}

// The run before tonight's, as it stood before the tool ran.
struct Before {
  std::string id;
  std::optional<RunFacts> facts;  // nothing where its journal could not be read
};

[[nodiscard]] Before RunBefore() {
  Before before;
  const Runs runs = ListedRuns();
  if (runs.ids.empty()) return before;
  before.id = runs.ids.front();
  RunFacts facts;
  if (backup_rename::ReadRunEnd(runs.place.dir.get(), before.id, facts) == 0) before.facts = facts;
  return before;
}

// Tonight's run: the newest, where it is not the run before.
struct Tonight {
  std::string id;
  std::optional<RunFacts> facts;
  std::string unreadable;  // where its journal could not be read, or not whole: why
};

[[nodiscard]] Tonight ReadTonight(const Before& before) {
  Tonight night;
  const Runs runs = ListedRuns();
  if (runs.ids.empty() || runs.ids.front() == before.id) return night;
  night.id = runs.ids.front();
  RunFacts facts;
  std::string failed;
  const int err = backup_rename::ReadRunFacts(runs.place.dir.get(), night.id, facts, failed);
  if (err != 0) {
    night.unreadable = "the rename journal of run " + failed +
                       " cannot be read: " + backup_rename::ErrorMessage(err);
    return night;
  }
  // What it recorded past that record is not known: not clean.
  if (facts.stopsAt != 0) {
    night.unreadable =
        "the run's " + facts.stopText.substr(4) + " (backup-rename-undo lists the runs)";
  }
  night.facts = facts;
  return night;
}

// The zone the night is checked against: the newest run not undone.
struct ZoneBefore {
  std::string id;
  std::string zone;
  bool changeAccepted = false;  // tonight's differs, and kAcceptZoneVariable lets it
};

// Where tonight's zone is not the run before's: both said. The check
// before the run refuses that already; this one holds where the zone file
// changed while the tool ran.
[[nodiscard]] std::string ZoneChanged(const ZoneBefore& before, const Tonight& night) {
  if (!night.facts || before.id.empty() || before.changeAccepted) return {};
  const std::string& zone = night.facts->zone;
  if (zone.empty() || before.zone.empty() || zone == before.zone) return {};
  return before.id + " (" + before.zone + "); this run's is " + zone;
}

// Tonight's zone, checked against the run before's before anything is
// renamed. Returns why the tool must not run, or "".
[[nodiscard]] std::string CheckZone(ZoneBefore& before) {
  backup_rename::TonightsZone zone;
  std::string failedPath;
  if (const int err = SettleTonightsZone(zone, failedPath); err != 0) {
    return "cannot read zone file " + backup_rename::Shown(failedPath) + ": " +
           backup_rename::ErrorMessage(err) + ", so backup-rename was not run";
  }
  backup_rename::JournalPlace place;
  if (const int err = backup_rename::OpenJournalPlace(false, place); err != 0 && err != ENOENT) {
    return "cannot read the rename journals (" + backup_rename::Shown(place.path) + ": " +
           backup_rename::ErrorMessage(err) +
           ") to check the time zone, so backup-rename was not run";
  }
  if (place.dir.valid()) {
    if (const int err = backup_rename::NewestZone(place.dir.get(), before.id, before.zone);
        err != 0) {
      return "cannot read run " + before.id +
             " to check the time zone: " + backup_rename::ErrorMessage(err) +
             ", so backup-rename was not run";
    }
  }
  const char* set = std::getenv(std::string(backup_rename::kAcceptZoneVariable).c_str());
  const std::optional<std::string> accepted =
      set != nullptr ? std::optional<std::string>(set) : std::nullopt;
  std::string refusal = backup_rename::ZoneRefusal(zone, before.id, before.zone, accepted);
  before.changeAccepted =
      refusal.empty() &&
      !backup_rename::ZoneRefusal(zone, before.id, before.zone, std::nullopt).empty();
  return refusal;
}

// A run before cut short (a power cut, a kill) and not undone: its renames
// may not be what the night meant.
// Its journal cannot be read past one of its records: said too. The advice
// to undo it names --apply only where the undo's dry run says all of it
// can go back now (status 0; a later night may have made or rely on some
// of its renames).
void SayCutShort(const Before& before, const std::string& tool) {
  if (!before.facts || !before.facts->hasHeader || before.facts->finished || before.facts->undone) {
    return;
  }
  if (before.facts->stopsAt != 0) {
    Say("<4>backup-rename: the journal of the run before, " + before.id +
        ", cannot be read past record " + std::to_string(before.facts->stopsAt) +
        "; see: backup-rename-undo\n");
    return;
  }
  const std::string undo = UndoBeside(tool);
  if (RunQuietly(undo, {before.id}) == 0) {
    Say("<4>backup-rename: the run before, " + before.id +
        ", was cut short (its journal has no end); undo it with: backup-rename-undo --apply " +
        before.id + "\n");
    return;
  }
  Say("<4>backup-rename: the run before, " + before.id +
      ", was cut short (its journal has no end); not all of it can be undone now, see what "
      "stays and why with: backup-rename-undo " +
      before.id + "\n");
}

void SayCollisions(const backup_rename::NightVerdict& verdict, const Tonight& night) {
  if (verdict.collisions == 0 || !night.facts) return;
  const std::string since = night.facts->compared.empty()
                                ? std::string("(no run before to compare with)")
                                : "since run " + night.facts->compared;
  Say("<4>backup-rename: " + std::to_string(verdict.collisions) +
      (verdict.collisions == 1 ? " rename refused" : " renames refused") +
      " because the new name is taken, " + std::to_string(night.facts->newCollisions) +
      " of them new " + since + "; list them: backup-rename-undo --refused " + night.id + "\n");
}

// Where they cannot be written, the night says so; as it starts, the end
// will.
void SayFigures(const Figures& figures, bool say = true) {
  const char* set = std::getenv("BACKUP_RENAME_TEXTFILE_DIR");
  const std::string dir = set != nullptr && *set != '\0' ? set : std::string(kDefaultTextfileDir);
  const int err = WriteFigures(dir, figures);
  if (err == 0 || err == ENOENT || err == ENOTDIR || !say) return;
  Say("<4>backup-rename: cannot write the night's figures in " + dir + ": " +
      backup_rename::ErrorMessage(err) + "\n");
}

[[nodiscard]] int Checked(const std::string& tool) {
  const std::int64_t started = Now();
  SayFigures(Figures{.started = started, .ended = started, .finished = false}, false);
  ZoneBefore zoneBefore;
  if (const std::string refusal = CheckZone(zoneBefore); !refusal.empty()) {
    SayFigures(Figures{.started = started, .ended = Now(), .walkStopped = true});
    SayNotClean(refusal);
    return 1;
  }
  const Before before = RunBefore();
  const Captured run = RunCaptured(tool);
  if (!run.ran) {
    SayFigures(Figures{.started = started, .ended = Now(), .walkStopped = true});
    SayNotClean(run.notKept);
    return 1;
  }
  const std::int64_t ended = Now();
  const Tonight night = ReadTonight(before);
  const backup_rename::NightVerdict verdict = backup_rename::JudgeNight(backup_rename::NightInput{
      .status = run.status,
      .out = run.out,
      .outWhole = run.outMore == 0,
      .errors = run.errors,
      .journal = night.facts ? std::optional(night.facts->counts) : std::nullopt,
      .run = night.id,
      .zoneChanged = ZoneChanged(zoneBefore, night),
      .journalUnreadable = night.unreadable,
      .notKept = run.notKept});
  const bool outDone = run.notKept.empty() && run.outMore == 0 &&
                       run.out == std::string(backup_rename::kDoneMessage) + "\n";
  // The journal's sorting is taken only where its count is the printed one.
  const bool sorted = night.facts && night.facts->counts.collisions + night.facts->counts.other ==
                                         run.errors.refused;
  const Figures figures{.started = started,
                        .ended = ended,
                        .clean = verdict.clean,
                        .renamed = night.facts ? night.facts->counts.renamed : 0,
                        .collisions = verdict.collisions,
                        .faults = verdict.faults,
                        .newCollisions = sorted ? night.facts->newCollisions : 0,
                        .walkStopped = !outDone,
                        .journalBytes = night.facts ? night.facts->journalBytes : 0};

  SayCutShort(before, tool);
  const int errPriority = verdict.clean ? 5 : 4;
  Say(AtPriority(errPriority, run.err));
  if (run.errMore != 0) {
    Say("<" + std::to_string(errPriority) + ">backup-rename: " + std::to_string(run.errMore) +
        " more bytes of standard error not kept\n");
  }
  // A clean night ends with the closing line; any other, with what
  // happened.
  if (verdict.clean) {
    SayCollisions(verdict, night);
    SayFigures(figures);
    Say(run.out);
    return 0;
  }
  if (outDone) {
    Say(run.out);
  } else {
    Say(AtPriority(3, run.out));
    if (run.outMore != 0) {
      Say("<3>backup-rename: " + std::to_string(run.outMore) +
          " more bytes of standard output not kept\n");
    }
  }
  SayCollisions(verdict, night);
  SayFigures(figures);
  SayNotClean(verdict.what);
  return 1;
}

}  // namespace
}  // namespace checked

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "--version")) {
    backup_rename::Print(args[0] == "--help" ? std::string(checked::kHelp)
                                             : std::string(checked::kVersion) + "\n");
    return 0;
  }
  if (args.size() > 1 || (args.size() == 1 && args[0].starts_with("-"))) {
    backup_rename::PrintError(checked::kHelp);
    return 2;
  }
  try {
    return checked::Checked(args.empty() ? std::string(BACKUP_RENAME_TOOL) : std::string(args[0]));
  } catch (const std::bad_alloc&) {
    checked::SayNotClean("the wrapper ran out of memory");
  } catch (const std::exception& e) {
    checked::SayNotClean(std::string("the wrapper failed: ") + e.what());
  }
  return 1;
}
