#include "refused.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <span>
#include <vector>

#include "lib/record/journal_reader.hpp"
#include "lib/record/refusals.hpp"
#include "lib/record/runs.hpp"
#include "lib/record/standing.hpp"
#include "lib/system/errors.hpp"
#include "lib/system/fd.hpp"
#include "lib/text/output.hpp"
#include "lib/text/text.hpp"
#include "lib/tree/store.hpp"

namespace undo {
namespace {

using backup_rename::Shown;

using Run = backup_rename::RunJournal;

// Lines are gathered up to this size before they are written.
constexpr std::size_t kPrintBatch = std::size_t{64} << 10;

// What a run's refusals come to beside the run before's.
struct Tally {
  backup_rename::RefusalCounts counts;
  std::uint64_t newCollisions = 0;
};

// Hands each refusal of run to each, with whether before (the run before
// that can serve, backup_rename::CanServe) refused the same one, and
// counts them. Returns 0 or the error number, with failed the run's id.
template <typename Each>
[[nodiscard]] int MatchRefusals(int dirfd, const Run& run, const Run* before, Tally& tally,
                                std::string& failed, Each each) {
  // Each refusal is of one rename recorded in full, or of none (standing).
  tally.counts.renamed = run.journal.renames() - run.journal.refused();
  return backup_rename::ForEachRefusalAgainst(
      dirfd, run, before,
      [&](const backup_rename::Refusal& r, bool again) {
        if (!backup_rename::IsCollision(r.err)) {
          ++tally.counts.other;
        } else if (++tally.counts.collisions; !again) {
          ++tally.newCollisions;
        }
        each(r, again);
      },
      failed);
}

[[nodiscard]] std::string ZoneOf(const Run& run) {
  return run.journal.hasHeader() ? backup_rename::ZoneText(run.journal.header()) : "-";
}

// The record a journal cannot be read past, 0 where there is none.
[[nodiscard]] std::uint64_t StopsAt(const Run& run) {
  return run.journal.end() == backup_rename::JournalEnd::kStopped ? run.journal.stop().record : 0;
}

// The facts of run: before is the run just before it, whose zone the
// wrapper compares, and compared the one its new collisions are counted
// against.
[[nodiscard]] int PrintFacts(int dirfd, const Run& run, const Run* before, const Run* compared,
                             std::string& failed) {
  Tally tally;
  if (run.journal.hasHeader()) {
    const int err = MatchRefusals(dirfd, run, compared, tally, failed,
                                  [](const backup_rename::Refusal&, bool) {});
    if (err != 0) return err;
  }
  struct stat st {};
  if (::fstat(run.fd.get(), &st) != 0) {
    failed = run.id;
    return errno;
  }
  const auto flag = [](bool b) { return b ? " 1\n" : " 0\n"; };
  std::string text =
      "run " + run.id + "\nheader" + flag(run.journal.hasHeader()) + "finished" +
      flag(run.journal.finished()) + "stops_at_record " + std::to_string(StopsAt(run)) +
      "\nundone" + flag(backup_rename::IsUndone(dirfd, run.id)) + "zone " + ZoneOf(run) +
      "\njournal_bytes " + std::to_string(st.st_size) + "\nrenamed " +
      std::to_string(tally.counts.renamed) + "\ncollisions " +
      std::to_string(tally.counts.collisions) + "\nother " + std::to_string(tally.counts.other) +
      "\nnew_collisions " + std::to_string(tally.newCollisions) + "\n";
  if (before != nullptr) {
    text += "before " + before->id + "\nbefore_zone " + ZoneOf(*before) + "\n";
  }
  backup_rename::Print(text);
  return 0;
}

// The refusals of run, each marked where before (the run before that can
// serve) refused it too; with faultsOnly, those not of a taken name alone.
[[nodiscard]] int PrintRefusals(int dirfd, const Run& run, const Run* before, std::string& failed,
                                bool faultsOnly) {
  Tally tally;
  std::string batch;
  if (run.journal.hasHeader()) {
    const std::string alsoText =
        before != nullptr ? " (refused by run " + before->id + " too)\n" : std::string("\n");
    const int err = MatchRefusals(dirfd, run, before, tally, failed,
                                  [&](const backup_rename::Refusal& r, bool again) {
                                    if (faultsOnly && backup_rename::IsCollision(r.err)) return;
                                    batch.append(Shown(backup_rename::FullPath(r.relative, r.from)))
                                        .append(" -> ")
                                        .append(Shown(backup_rename::FullPath(r.relative, r.to)))
                                        .append(": ")
                                        .append(backup_rename::ErrorMessage(r.err))
                                        .append(again ? alsoText : "\n");
                                    if (batch.size() >= kPrintBatch) {
                                      backup_rename::Print(batch);
                                      batch.clear();
                                    }
                                  });
    if (err != 0) {
      backup_rename::Print(batch);
      return err;
    }
  }
  const std::uint64_t refused = tally.counts.collisions + tally.counts.other;
  batch += "run " + run.id + ": " + std::to_string(refused) +
           (refused == 1 ? " rename refused" : " renames refused") + ", " +
           std::to_string(tally.counts.collisions) + " of them because the new name is taken (" +
           std::to_string(tally.newCollisions) + " new " +
           (before != nullptr ? "since run " + before->id
                              : std::string("(no run before to compare with)")) +
           ")";
  if (run.journal.end() == backup_rename::JournalEnd::kStopped) {
    batch += "; " + backup_rename::JournalStopText(run.journal.stop());
    backup_rename::Print(batch + "\n");
    failed = run.id;
    return backup_rename::kJournalStopsEarly;
  }
  if (!run.journal.finished()) batch += "; the run was cut short";
  backup_rename::Print(batch + "\n");
  return 0;
}

}  // namespace

int ListRefused(int dirfd, std::string_view arg, bool facts, std::string& failed, bool faultsOnly) {
  failed = std::string(arg);
  if (arg != "latest" && !backup_rename::IsRunId(arg)) return ENOENT;
  std::vector<std::string> ids;  // newest first
  if (const int err = backup_rename::ListRuns(dirfd, ids); err != 0) return err;
  std::size_t at = 0;
  if (arg != "latest") {
    while (at < ids.size() && ids[at] != arg) ++at;
  }
  if (at == ids.size()) return ENOENT;
  Run run;
  failed = ids[at];
  if (const int err = backup_rename::ReadRunJournal(dirfd, ids[at], run); err != 0) return err;
  Run before;
  const bool hasBefore = at + 1 < ids.size();
  if (hasBefore) {
    failed = ids[at + 1];
    if (const int err = backup_rename::ReadRunJournal(dirfd, ids[at + 1], before); err != 0) {
      return err;
    }
  }
  // The run before that can serve: the one just before, mostly, read once.
  const Run* compared = nullptr;
  Run older;
  if (run.journal.hasHeader() && hasBefore) {
    const backup_rename::HeaderRecord& header = run.journal.header();
    if (backup_rename::CanServe(dirfd, before, header, run.author)) {
      compared = &before;
    } else if (backup_rename::FindRunBefore(dirfd, std::span(ids).subspan(at + 2), header,
                                            run.author, older)) {
      compared = &older;
    }
  }
  failed = run.id;
  const Run* previous = hasBefore ? &before : nullptr;
  return facts ? PrintFacts(dirfd, run, previous, compared, failed)
               : PrintRefusals(dirfd, run, compared, failed, faultsOnly);
}

}  // namespace undo
