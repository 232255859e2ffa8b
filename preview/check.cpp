#include "check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "failure.hpp"
#include "lib/entries.hpp"
#include "lib/runs.hpp"
#include "lib/store.hpp"
#include "lib/text.hpp"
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
  if (dir < 0 || backup_rename::ExamineEntry(dir, name.c_str(), st) != 0) return Trace::kNone;
  if (IsWhiteout(st)) return Trace::kWhiteout;
  return S_ISDIR(st.st_mode) ? Trace::kNone : Trace::kEntry;
}

}  // namespace

UniqueFd OpenRunJournal(std::string& path) {
  const std::string dirPath(backup_rename::kJournalDir);
  const UniqueFd dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) DieErrno(kNotExact, "open " + dirPath);
  std::vector<std::string> ids;
  if (const int err = backup_rename::ListRuns(dir.get(), ids); err != 0) {
    DieWith(kNotExact, "list " + dirPath, err);
  }
  if (ids.size() != 1) Die(kNotExact, "the run left no journal of its renames");
  UniqueFd file;
  if (const int err = backup_rename::OpenJournal(dir.get(), ids.front(), file); err != 0) {
    DieWith(kNotExact, "open the run's journal", err);
  }
  path = dirPath + "/" + ids.front() + std::string(backup_rename::kJournalSuffix);
  return file;
}

namespace {

[[nodiscard]] std::uint64_t BlocksFor(std::uint64_t bytes, std::uint64_t blockSize) {
  return (bytes + blockSize - 1) / blockSize;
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
  // The renames' blocks, in runs of one directory.
  std::uint64_t renameBlocks = 0;
  if (store.known) {
    std::uint64_t runBytes = 0;
    std::uint64_t directory = 0;
    bool inRun = false;
    const auto closeRun = [&] {
      if (inRun) renameBlocks += 1 + BlocksFor(runBytes, store.blockSize);
      runBytes = 0;
    };
    const int err = journal.ForEachRename(
        false, [&](const backup_rename::JournalRename& r, const std::string&) {
          if (r.err != 0) return;
          if (!inRun || r.directory != directory) {
            closeRun();
            inRun = true;
            directory = r.directory;
          }
          runBytes += (8 + r.to.size() + 3) / 4 * 4;
        });
    if (err != 0) DieWith(kNotExact, "read the run's journal", err);
    closeRun();
  }
  const std::uint64_t journalBlocks =
      journalDir.known ? BlocksFor(journalBytes, journalDir.blockSize) + 1 : 0;
  const bool shared = store.known && journalDir.known && store.device == journalDir.device;
  if (store.known && renameBlocks > 0) {
    const std::uint64_t needed = renameBlocks + (shared ? journalBlocks : 0);
    const std::string full = "the store's file system has ";
    const std::string promise =
        ": tonight's run may refuse renames listed here (no space left on device), so the list "
        "is not a promise";
    if (usable(store) == 0) {
      doubts.push_back(full + "no free blocks (" + whose + ")" + promise);
    } else if (store.inodes != 0 && store.freeInodes == 0) {
      doubts.push_back(full + "no free inodes" + promise);
    } else if (usable(store) < needed) {
      doubts.push_back(full + std::to_string(usable(store)) + " free blocks (" + whose +
                       "), fewer than its renames may need (" + std::to_string(needed) +
                       ": one for each run of renames in a directory, one for each block of "
                       "their new names" +
                       (shared ? ", and the journal's" : "") + ")" + promise);
    }
  }
  if (journalDir.known && !shared) {
    const std::string full =
        "the file system of " + std::string(backup_rename::kJournalDir) + " has ";
    const std::string promise =
        ": tonight's run may find no room for its journal, and then renames nothing or stops "
        "part-way, so the list is not a promise";
    if (usable(journalDir) < journalBlocks) {
      doubts.push_back(full + std::to_string(usable(journalDir)) + " free blocks (" + whose +
                       "), fewer than the journal may need (" + std::to_string(journalBlocks) +
                       ")" + promise);
    } else if (journalDir.inodes != 0 && journalDir.freeInodes == 0) {
      doubts.push_back(full + "no free inodes" + promise);
    }
  } else if (shared && renameBlocks == 0 && journalDir.known) {
    // No rename, but the journal still needs its room there.
    const std::string full = "the store's file system, which holds " +
                             std::string(backup_rename::kJournalDir) + ", has ";
    const std::string promise =
        ": tonight's run may find no room for its journal, so the list is not a promise";
    if (usable(journalDir) < journalBlocks) {
      doubts.push_back(full + std::to_string(usable(journalDir)) + " free blocks (" + whose +
                       "), fewer than the journal may need (" + std::to_string(journalBlocks) +
                       ")" + promise);
    } else if (journalDir.inodes != 0 && journalDir.freeInodes == 0) {
      doubts.push_back(full + "no free inodes" + promise);
    }
  }
  return doubts;
}

void ReadRunJournal(int fd, backup_rename::JournalReader& journal) {
  if (const int err = journal.Read(fd); err != 0) DieWith(kNotExact, "read the run's journal", err);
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
        if (!any || r.directory != opened) {
          any = true;
          opened = r.directory;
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
  const TreeCount count = CountTree(upper);
  if (!count.complete) {
    Die(kNotExact, "cannot read the whole of the overlay's upper layer in " + scratch.label);
  }
  if (count.files != 2 * made) {
    Die(kNotExact, "unobserved change: the overlay's upper layer holds " +
                       std::to_string(count.files) + " changed names, the journal's " +
                       std::to_string(made) + " renames explain " + std::to_string(2 * made));
  }
}

std::size_t CountStore(const Overlay& overlay) {
  const int copy = ::fcntl(overlay.lower.fd.get(), F_DUPFD_CLOEXEC, 3);
  if (copy < 0) DieErrno(kNotExact, "read the store");
  backup_rename::Store store{UniqueFd(copy)};
  const TreeCount count = CountTree(store);
  if (count.whiteouts != 0) {
    Die(kNotExact, "the store holds a whiteout (a character device 0:0) at " +
                       Shown(backup_rename::FullPath("", count.firstWhiteout)) +
                       ": the overlay hides such a name, which the real run sees, so its list "
                       "could differ from the run's");
  }
  return count.files;
}

}  // namespace preview
