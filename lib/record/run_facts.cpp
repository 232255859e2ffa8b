#include "lib/record/run_facts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/record/journal_format.hpp"
#include "lib/record/journal_reader.hpp"
#include "lib/record/refusals.hpp"
#include "lib/record/runs.hpp"
#include "lib/record/standing.hpp"
#include "lib/system/fd.hpp"
#include "lib/tree/identity.hpp"
#include "lib/tree/store.hpp"

namespace backup_rename {
namespace {

[[nodiscard]] int TakeEnd(int dirfd, const RunJournal& run, RunFacts& facts) {
  struct stat st {};
  if (::fstat(run.fd.get(), &st) != 0) return errno;
  facts.id = run.id;
  facts.hasHeader = run.journal.hasHeader();
  facts.finished = run.journal.finished();
  facts.undone = IsUndone(dirfd, run.id);
  facts.zone = facts.hasHeader ? ComparableZone(run.journal.header()) : std::string();
  facts.journalBytes = static_cast<std::uint64_t>(st.st_size);
  if (run.journal.end() == JournalEnd::kStopped) {
    facts.stopsAt = run.journal.stop().record;
    facts.stopText = JournalStopText(run.journal.stop());
  }
  return 0;
}

// Counts run's refusals, each matched against before's.
[[nodiscard]] int CountAgainst(int dirfd, const RunJournal& run, const RunJournal* before,
                               RunFacts& facts, std::string& failed) {
  // Each refusal is of one rename recorded in full, or of none (standing).
  facts.counts.renamed = run.journal.renames() - run.journal.refused();
  return ForEachRefusalAgainst(
      dirfd, run, before,
      [&](const Refusal& r, bool again) {
        if (!IsCollision(r.err)) {
          AddFault(r.err, facts.counts);
        } else if (++facts.counts.collisions; !again) {
          ++facts.newCollisions;
        }
      },
      failed);
}

// The renames of a run cut short that stand made: each recorded and not
// refused whose entry is under its new name with its inode, in its
// directory reached from the held root as the run reached it. A group
// recorded whose sync failed was never made; a run killed in a group made
// part of it.
[[nodiscard]] int CountMade(const JournalReader& journal, std::uint64_t& made) {
  made = 0;
  Store store;
  if (const int err = store.OpenRoot(); err != 0) return err;
  Identity root;
  if (const int err = IdentityOf(store.root(), root); err != 0) return err;
  if (!(root == journal.header().root)) return 0;  // another store: none of these made
  UniqueFd held;
  std::optional<std::uint64_t> heldDirectory;
  return journal.ForEachRename(false, [&](const JournalRename& r, const std::string& relative) {
    if (r.err != 0) return;
    if (heldDirectory != r.directory) {
      heldDirectory = r.directory;
      if (store.Reopen(relative, journal.DirectoryIdentity(r.directory), held) != 0) held = {};
    }
    struct stat st {};
    if (held.valid() && ::fstatat(held.get(), r.to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_ino == r.ino) {
      ++made;
    }
  });
}

}  // namespace

std::string ComparableZone(const HeaderRecord& header) { return ZoneText(header); }

int ReadRunEnd(int dirfd, std::string_view id, RunFacts& facts) {
  RunJournal run;
  if (const int err = ReadRunJournal(dirfd, id, run); err != 0) return err;
  return TakeEnd(dirfd, run, facts);
}

int NewestZone(int dirfd, std::string& id, std::string& zone) {
  std::vector<std::string> ids;
  id.clear();
  zone.clear();
  if (const int err = ListRuns(dirfd, ids); err != 0) return err;
  for (const std::string& run : ids) {
    if (IsUndone(dirfd, run)) continue;
    RunFacts facts;
    if (const int err = ReadRunEnd(dirfd, run, facts); err != 0) {
      id = run;
      return err;
    }
    if (!facts.hasHeader) continue;
    id = run;
    zone = facts.zone;
    return 0;
  }
  return 0;
}

int ReadRunFacts(int dirfd, std::string_view id, RunFacts& facts, std::string& failed) {
  failed = std::string(id);
  RunJournal run;
  if (const int err = ReadRunJournal(dirfd, id, run); err != 0) return err;
  if (const int err = TakeEnd(dirfd, run, facts); err != 0) return err;
  if (!run.journal.hasHeader()) return 0;
  std::uint64_t made = 0;
  const int madeErr = run.journal.finished() ? 0 : CountMade(run.journal, made);
  // Compared with the run its standing refusals may refer to.
  std::vector<std::string> ids;
  if (const int err = ListRuns(dirfd, ids); err != 0) return err;
  const auto self = std::find(ids.begin(), ids.end(), run.id);
  const std::span<const std::string> older(self == ids.end() ? ids.end() : self + 1, ids.end());
  RunJournal earlier;
  const bool hasEarlier = FindRunBefore(dirfd, older, run.journal.header(), run.author, earlier);
  if (hasEarlier) facts.compared = earlier.id;
  if (const int err = CountAgainst(dirfd, run, hasEarlier ? &earlier : nullptr, facts, failed);
      err != 0) {
    return err;
  }
  if (!run.journal.finished()) facts.counts.renamed = madeErr == 0 ? made : 0;
  return 0;
}

}  // namespace backup_rename
