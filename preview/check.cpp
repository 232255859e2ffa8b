/*
 * Decides whether the preview may present its list as exact, and how far tonight's run might
 * differ from it. The caller opens the run's journal, reads it whole into a JournalReader, then
 * hands that reader to the check against the upper layer and to the space estimate. Both walk the
 * renames anew and skip those with an error, since a refused rename changes nothing on disk. A
 * mismatch or failed read ends the preview with kNotExact through the Die functions, while a
 * shortage of space is only returned as sentences.
 */
#include "check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "failure.hpp"
#include "lib/record/runs.hpp"
#include "lib/text/text.hpp"
#include "lib/tree/entries.hpp"
#include "lib/tree/store.hpp"
#include "tree.hpp"

namespace preview {
namespace {

using backup_rename::Shown;
using backup_rename::UniqueFd;

enum class Trace { kNone, kWhiteout, kEntry };

// What the upper layer holds under a name: nothing, a whiteout (the name
// went away) or an entry that is no directory (it came).
[[nodiscard]] Trace TraceOf(int dir, const std::string& name) {
  struct stat st {};
  // A closed directory or any failed examination counts as no trace. The caller expects a whiteout
  // or an entry, so either case fails its check instead of passing unnoticed.
  if (dir < 0 || backup_rename::ExamineEntry(dir, name.c_str(), st) != 0) return Trace::kNone;
  if (IsWhiteout(st)) return Trace::kWhiteout;
  // A directory is no trace, because the upper layer also holds the parent directories of whatever
  // changed.
  return S_ISDIR(st.st_mode) ? Trace::kNone : Trace::kEntry;
}

}  // namespace

UniqueFd OpenRunJournal(std::string& path) {
  const std::string dirPath(backup_rename::kJournalDir);
  // O_NOFOLLOW with O_DIRECTORY makes the open fail if a link stands in the directory's place.
  const UniqueFd dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) DieErrno(kNotExact, "open " + dirPath);
  std::vector<std::string> ids;
  if (const int err = backup_rename::ListRuns(dir.get(), ids); err != 0) {
    DieWith(kNotExact, "list " + dirPath, err);
  }
  // None and several are both refused: with two journals there would be no telling which one
  // describes this run.
  if (ids.size() != 1) Die(kNotExact, "the run left no journal of its renames");
  UniqueFd file;
  if (const int err = backup_rename::OpenJournal(dir.get(), ids.front(), file); err != 0) {
    DieWith(kNotExact, "open the run's journal", err);
  }
  // Set only on success, since each failure above leaves by throwing.
  path = dirPath + "/" + backup_rename::JournalFileName(ids.front());
  return file;
}

namespace {

// Rounds up to whole blocks: with blocks of 4096, 4096 bytes give 1, 4097 give 2 and 0 give 0.
// blockSize must not be zero, and the sum must fit in 64 bits.
[[nodiscard]] std::uint64_t BlocksFor(std::uint64_t bytes, std::uint64_t blockSize) {
  return (bytes + blockSize - 1) / blockSize;
}

// The directory blocks the journal's renames may need: for each run of
// renames in one directory, one, and one for each block's worth of their
// new names' entries.
[[nodiscard]] std::uint64_t RenameBlocks(const backup_rename::JournalReader& journal,
                                         std::uint64_t blockSize) {
  std::uint64_t blocks = 0;
  std::uint64_t runBytes = 0;
  std::uint64_t directory = 0;
  bool inRun = false;
  const int err =
      journal.ForEachRename(false, [&](const backup_rename::JournalRename& r, const std::string&) {
        // Skipped before the directory is compared, so a refused rename neither adds bytes nor
        // splits a run.
        if (r.err != 0) return;
        // A change of directory closes the run before it. A directory met again later starts a new
        // run with its own extra block, which errs on the high side.
        if (inRun && r.directory != directory) {
          blocks += 1 + BlocksFor(runBytes, blockSize);
          runBytes = 0;
        }
        inRun = true;
        directory = r.directory;
        // Rounds each entry up to a multiple of 4: a 20-byte name takes 28 bytes, a 9-byte name 17
        // and so 20. With blocks of 4096, 300 renames to 20-byte names in one directory make 8400
        // bytes, which is 3 blocks, plus 1.
        runBytes += (8 + r.to.size() + 3) / 4 * 4;
      });
  if (err != 0) DieWith(kNotExact, "read the run's journal", err);
  // The last run has no change of directory after it to close it, so it is added here. Without a
  // successful rename the result is 0, which SpaceDoubts takes as nothing to check for renames.
  return inRun ? blocks + 1 + BlocksFor(runBytes, blockSize) : blocks;
}

// One doubt about a file system that needs `needed` blocks and an inode:
// none, no free blocks, no free inodes, or too few blocks.
void AddDoubt(std::vector<std::string>& doubts, const std::string& subject, std::uint64_t usable,
              std::uint64_t needed, const FreeSpace& fs, const std::string& whose,
              const std::string& what, const std::string& promise) {
  // The first case that holds wins, so one call adds at most one sentence. Inodes are judged only
  // where the file system reports a total, as a total of 0 would make its free count of 0 look
  // like a shortage.
  if (usable == 0) {
    doubts.push_back(subject + " has no free blocks (" + whose + ")" + promise);
  } else if (fs.inodes != 0 && fs.freeInodes == 0) {
    doubts.push_back(subject + " has no free inodes" + promise);
  } else if (usable < needed) {
    doubts.push_back(std::string(subject)
                         .append(" has ")
                         .append(std::to_string(usable))
                         .append(" free blocks (")
                         .append(whose)
                         .append("), fewer than ")
                         .append(what)
                         .append(" may need (")
                         .append(std::to_string(needed))
                         .append(")")
                         .append(promise));
  }
}

}  // namespace

std::vector<std::string> SpaceDoubts(const backup_rename::JournalReader& journal,
                                     std::uint64_t journalBytes, const FreeSpace& store,
                                     const FreeSpace& journalDir, bool reservedBlocks) {
  std::vector<std::string> doubts;
  const auto usable = [&](const FreeSpace& fs) {
    return reservedBlocks ? fs.freeBlocks : fs.availBlocks;
  };
  const std::string whose = reservedBlocks ? "for root, reserved blocks included"
                                           : "for tonight's run, which gets no reserved blocks";
  const std::uint64_t renameBlocks = store.known ? RenameBlocks(journal, store.blockSize) : 0;
  // The extra block means that even an empty journal needs one.
  const std::uint64_t journalBlocks =
      journalDir.known ? BlocksFor(journalBytes, journalDir.blockSize) + 1 : 0;
  // Device numbers are compared only when both file systems are known. When shared, both needs
  // draw on the same free blocks and must be added up: 4 blocks for renames and a journal of 10000
  // bytes (3 + 1 blocks of 4096) need 8, though each alone might fit in 5.
  const bool shared = store.known && journalDir.known && store.device == journalDir.device;
  const std::string journals(backup_rename::kJournalDir);
  // No renames, or an unknown store, leaves only the journal to find room for, even if it lies on
  // the store's file system.
  if (renameBlocks > 0) {
    AddDoubt(doubts, "the store's file system", usable(store),
             renameBlocks + (shared ? journalBlocks : 0), store, whose,
             shared ? "its renames and the journal" : "its renames",
             ": tonight's run may refuse renames listed here (no space left on device), so the "
             "list is not a promise");
  } else if (journalDir.known) {
    AddDoubt(doubts,
             (shared ? "the store's file system, which holds " : "the file system of ") + journals,
             usable(journalDir), journalBlocks, journalDir, whose, "the journal",
             ": tonight's run may find no room for its journal, and then renames nothing or "
             "stops part-way, so the list is not a promise");
  }
  // Reached with renames to make and a journal on another file system, so the journal is judged by
  // itself. The other cases have already counted it above, and it is never doubted twice.
  if (renameBlocks > 0 && journalDir.known && !shared) {
    AddDoubt(doubts, "the file system of " + journals, usable(journalDir), journalBlocks,
             journalDir, whose, "the journal",
             ": tonight's run may find no room for its journal, and then renames nothing or "
             "stops part-way, so the list is not a promise");
  }
  return doubts;
}

void ReadRunJournal(int fd, backup_rename::JournalReader& journal) {
  if (const int err = journal.Read(fd); err != 0) DieWith(kNotExact, "read the run's journal", err);
  // A stop is reported before the general test below, so that its own reason is shown. substr(4)
  // drops the first four characters of that text, which must be at least that long.
  if (journal.end() == backup_rename::JournalEnd::kStopped) {
    Die(kNotExact, "the run's " + backup_rename::JournalStopText(journal.stop()).substr(4));
  }
  if (!journal.hasHeader() || !journal.finished())
    Die(kNotExact, "the run's journal was cut short");
}

// Each rename the journal says was made must have left a whiteout under its
// old name and an entry under its new one. The tool never renames a file
// twice (a new name is settled), so these traces are all distinct, and the
// upper layer holding no other entry means nothing else changed.
void CheckAgainstUpper(const backup_rename::JournalReader& journal, const Held& scratch) {
  backup_rename::Store upper{UniqueFd(
      ::open(scratch.Path("upper").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))};
  if (upper.root() < 0) DieErrno(kNotExact, "open the overlay's upper layer in " + scratch.label);
  std::size_t made = 0;
  // None where the run changed nothing in that directory.
  UniqueFd dir;
  std::uint64_t opened = 0;
  bool any = false;
  const int err = journal.ForEachRename(
      false, [&](const backup_rename::JournalRename& r, const std::string& relative) {
        if (r.err != 0) return;
        // The first rename must open its directory even if its number is 0, the starting value of
        // opened, hence the flag.
        if (!any || r.directory != opened) {
          any = true;
          opened = r.directory;
          // Closed first, so that if the next directory cannot be opened, the names are not looked
          // up in the previous one. The result can then be ignored: TraceOf finds nothing through
          // a closed descriptor and the check below fails.
          dir.Close();
          static_cast<void>(upper.OpenDirectory(relative, dir));
        }
        ++made;
        for (const auto& [name, trace] :
             {std::pair{&r.from, Trace::kWhiteout}, std::pair{&r.to, Trace::kEntry}}) {
          if (TraceOf(dir.get(), *name) != trace) {
            Die(kNotExact, "a journalled rename left no trace: " +
                               Shown(backup_rename::FullPath(relative, *name)));
          }
        }
      });
  if (err != 0) DieWith(kNotExact, "read the run's journal", err);
  const TreeCount count = CountTree(upper, std::nullopt);
  // An incomplete count could miss the very entry that shows an unobserved change, so it cannot be
  // compared.
  if (!count.complete) {
    Die(kNotExact, "cannot read the whole of the overlay's upper layer in " + scratch.label);
  }
  // Whiteouts count as files here, so each rename explains two: 3 renames explain 6 names, and a
  // seventh means something else changed.
  if (count.files != 2 * made) {
    Die(kNotExact, "unobserved change: the overlay's upper layer holds " +
                       std::to_string(count.files) + " changed names, the journal's " +
                       std::to_string(made) + " renames explain " + std::to_string(2 * made));
  }
}

TreeCount CountStore(const Overlay& overlay, const std::optional<std::string>& stoppedAt) {
  // Opened anew, not duplicated: a copy would share the directory's offset,
  // and the store is counted twice.
  UniqueFd root(backup_rename::RetryOnEintr(
      [&] { return ::openat(overlay.lower.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!root.valid()) DieErrno(kNotExact, "read the store");
  backup_rename::Store store{std::move(root)};
  // Unlike the upper layer's count, this one is returned even if part of the store could not be
  // read.
  TreeCount count = CountTree(store, stoppedAt);
  if (count.whiteouts != 0) {
    Die(kNotExact, "the store holds a whiteout (a character device 0:0) at " +
                       Shown(backup_rename::FullPath("", count.firstWhiteout)) +
                       ": the overlay hides such a name, which the real run sees, so its list "
                       "could differ from the run's");
  }
  return count;
}

}  // namespace preview
