#include "lib/record/run_facts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <optional>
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

// A run's journal, read through, and who wrote it: its standing refusals
// are taken only from journals of the same account.
struct OpenRun {
  std::string id;
  UniqueFd fd;
  JournalReader journal;
  uid_t author = 0;
};

[[nodiscard]] int ReadOpenRun(int dirfd, std::string_view id, OpenRun& run) {
  run.id = std::string(id);
  if (const int err = OpenJournal(dirfd, run.id, run.fd); err != 0) return err;
  if (const int err = JournalAuthor(dirfd, run.fd.get(), run.author); err != 0) return err;
  return run.journal.Read(run.fd.get());
}

[[nodiscard]] int TakeEnd(int dirfd, const OpenRun& run, RunFacts& facts) {
  struct stat st {};
  if (::fstat(run.fd.get(), &st) != 0) return errno;
  facts.id = run.id;
  facts.hasHeader = run.journal.hasHeader();
  facts.finished = run.journal.finished();
  facts.undone = IsUndone(dirfd, run.id);
  facts.zone = facts.hasHeader ? ComparableZone(run.journal.header()) : std::string();
  facts.journalBytes = static_cast<std::uint64_t>(st.st_size);
  return 0;
}

[[nodiscard]] std::string PathBelowRoot(std::string_view relative, std::string_view name) {
  return relative.empty() ? std::string(name) : std::string(relative).append("/").append(name);
}

// One refusal, kept past the next.
struct Kept {
  std::string path;
  std::string to;
  int err = 0;
};

// Counts run's refusals, each matched against before's (same old path, new
// name and reason): both are told in the walk's order (WalksBefore), so
// one pass over each finds every match where the store kept its order.
[[nodiscard]] int CountAgainst(int dirfd, const OpenRun& run, const OpenRun* before,
                               RunFacts& facts, std::string& failed) {
  std::optional<RunRefusals> earlier;
  if (before != nullptr && before->journal.hasHeader()) {
    earlier.emplace(dirfd, before->id, before->journal, before->author);
  }
  Kept last;
  int earlierErr = 0;
  const auto next = [&]() {
    Refusal r;
    bool end = false;
    if ((earlierErr = earlier->Next(r, end)) != 0 || end) return false;
    last = Kept{PathBelowRoot(r.relative, r.from), std::string(r.to), r.err};
    return true;
  };
  bool have = earlier && next();
  // Each refusal is of one rename recorded in full, or of none (standing).
  facts.counts.renamed = run.journal.renames() - run.journal.refused();
  const int err = ForEachRefusal(dirfd, run.id, run.journal, run.author, [&](const Refusal& r) {
    const std::string path = PathBelowRoot(r.relative, r.from);
    while (have && WalksBefore(last.path, path)) have = next();
    const bool again = have && last.path == path && last.to == r.to && last.err == r.err;
    if (!IsCollision(r.err)) {
      AddFault(r.err, facts.counts);
    } else if (++facts.counts.collisions; !again) {
      ++facts.newCollisions;
    }
    return true;
  });
  if (err != 0) {
    failed = run.id;
    return err;
  }
  while (have) have = next();
  if (earlierErr != 0) failed = before->id;
  return earlierErr;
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
  OpenRun run;
  if (const int err = ReadOpenRun(dirfd, id, run); err != 0) return err;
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

int ReadRunFacts(int dirfd, std::string_view id, std::string_view before, RunFacts& facts,
                 std::string& failed) {
  failed = std::string(id);
  OpenRun run;
  if (const int err = ReadOpenRun(dirfd, id, run); err != 0) return err;
  if (const int err = TakeEnd(dirfd, run, facts); err != 0) return err;
  if (!run.journal.hasHeader()) return 0;
  std::uint64_t made = 0;
  const int madeErr = run.journal.finished() ? 0 : CountMade(run.journal, made);
  OpenRun earlier;
  if (!before.empty()) {
    failed = std::string(before);
    if (const int err = ReadOpenRun(dirfd, before, earlier); err != 0) return err;
  }
  if (const int err = CountAgainst(dirfd, run, before.empty() ? nullptr : &earlier, facts, failed);
      err != 0) {
    return err;
  }
  if (!run.journal.finished()) facts.counts.renamed = madeErr == 0 ? made : 0;
  return 0;
}

}  // namespace backup_rename
