#include "revert.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/record/journal_format.hpp"
#include "lib/system/errors.hpp"
#include "lib/system/fd.hpp"
#include "lib/system/held_signals.hpp"
#include "lib/text/output.hpp"
#include "lib/text/text.hpp"
#include "lib/tree/birth.hpp"
#include "lib/tree/move.hpp"
#include "lib/tree/private_dir.hpp"
#include "lib/tree/store.hpp"

namespace undo {
namespace {

using backup_rename::JournalReader;
using backup_rename::JournalRename;
using backup_rename::UniqueFd;

// What undoing one rename finds.
enum class Finding {
  kUndoable,       // the file is under its new name: move it back
  kTwoNames,       // under both names (a move stopped between link and unlink)
  kAlreadyUndone,  // under its old name only
  kBlocked,        // under its new name, but it cannot go back; see the reason
  kGone,           // not under its new name: nothing of the run is left there
};

// A directory below the root that is no longer there: its files are gone
// with it. One replaced, or a link in its place, may still hold the run's
// files elsewhere, and a root that is missing or replaced (a store not
// mounted) may come back, so those are kept as left to undo.
[[nodiscard]] bool MeansGone(int err, bool rootReached) { return rootReached && err == ENOENT; }

// The lines of the renames, written a block at a time. For as long as it
// lives the signals that end a run and can wait (SIGTERM, SIGINT, SIGHUP)
// are held, and let through only once the lines gathered are out, between
// two directories; a SIGKILL loses at most a block, whose renames back a
// new undo finds made. Made before any other hold of those signals (the
// moves'), so that letting them through never undoes another's hold.
class Lines {
 public:
  // Without lines to print, nothing is held.
  explicit Lines(bool print) : print_(print) {
    if (print_) held_.emplace();
  }
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;
  ~Lines() { Flush(); }

  void Add(std::string_view line) {
    block_.append(line);
    if (block_.size() >= kBlockSize) Flush();
  }
  void Flush() {
    if (!block_.empty()) backup_rename::Print(block_);
    block_.clear();
  }
  // Writes what is gathered, then lets a signal that waited end the undo.
  void LetThrough() {
    Flush();
    if (!print_) return;
    held_.reset();
    held_.emplace();
  }

 private:
  static constexpr std::size_t kBlockSize = std::size_t{64} << 10;
  bool print_;
  std::string block_;
  std::optional<backup_rename::HeldSignals> held_;
};

// Reaches the run's directories from the held root, as the tool did, one at
// a time, and makes what it changed durable once, before it is done. Only
// an undo that is applied tidies what it reaches: listing and showing
// change nothing.
class Reacher {
 public:
  Reacher(const JournalReader& journal, bool apply, Lines& lines)
      : journal_(journal), apply_(apply), lines_(lines) {
    if (const int err = store_.OpenRoot(); err != 0) {
      rootError_ = err;
      return;
    }
    backup_rename::Identity root;
    if (const int err = backup_rename::IdentityOf(store_.root(), root); err != 0) {
      rootError_ = err;
    } else if (root != journal.header().root) {
      rootError_ = backup_rename::kRootReplaced;
    }
  }

  // The directory of the rename, at relative, in fd. Returns 0 or the
  // reason it cannot be reached.
  [[nodiscard]] int Reach(const JournalRename& rename, const std::string& relative, int& fd) {
    if (!reached_ || rename.directory != directory_) {
      Leave();  // before the descriptor of the directory left goes
      reached_ = true;
      directory_ = rename.directory;
      error_ = rootError_ != 0
                   ? rootError_
                   : store_.Reopen(relative, journal_.DirectoryIdentity(directory_), dirfd_);
      if (error_ == backup_rename::kDirectoryReplaced) {
        error_ = backup_rename::kDirectoryReplacedSinceRun;
      }
      // What a cut-short move left in its private directory goes back
      // first; what cannot stays there, and shows as not found. Without
      // apply, it is looked at where it is (Pinned).
      if (error_ == 0 && apply_) static_cast<void>(backup_rename::TidyPrivateDir(dirfd_.get()));
      pinned_.Close();
      pinnedLooked_ = false;
      pinnedThere_ = !apply_ && error_ == 0 &&
                     backup_rename::IsPrivateDir(dirfd_.get(), backup_rename::kPrivateDirName);
      if (pinnedThere_) ++untidy_;
    }
    fd = dirfd_.get();
    return error_;
  }

  // The private directory a cut-short move left in the directory reached,
  // opened to be looked in, or -1: only without apply, which has put its
  // files back already.
  [[nodiscard]] int Pinned() {
    if (pinnedThere_ && !pinnedLooked_) {
      pinnedLooked_ = true;
      pinned_ = UniqueFd(backup_rename::RetryOnEintr([&] {
        return ::openat(dirfd_.get(), backup_rename::kPrivateDirName.data(),
                        backup_rename::kPrivateFlags);
      }));
    }
    return pinned_.get();
  }
  // Directories reached that hold such a private directory.
  [[nodiscard]] std::size_t untidy() const { return untidy_; }

  // A rename back was made in the directory reached: its file system is
  // synced before the undo is done.
  void Changed() {
    const dev_t changedDev = dev();
    for (const auto& [changed, fd] : changedFs_) {
      if (changed == changedDev) return;
    }
    UniqueFd fd(
        backup_rename::RetryOnEintr([&] { return ::fcntl(dirfd_.get(), F_DUPFD_CLOEXEC, 3); }));
    if (!fd.valid() && syncError_ == 0) syncError_ = errno;
    if (fd.valid()) changedFs_.emplace_back(changedDev, std::move(fd));
  }
  [[nodiscard]] backup_rename::Mover& mover() { return mover_; }
  [[nodiscard]] dev_t dev() const { return journal_.DirectoryIdentity(directory_).dev; }
  [[nodiscard]] bool rootReached() const { return rootError_ == 0; }

  // Makes every rename back durable; returns the first error, which alone
  // decides whether the undo is durable.
  [[nodiscard]] int Finish() {
    Leave();
    SyncChanged();
    return syncError_;
  }

 private:
  // The moves in the directory reached are over: its lines go out, then
  // the signals held meanwhile are let through.
  void Leave() {
    mover_.Leave();
    lines_.LetThrough();
  }

  // Syncs each file system changed, once, at the end. This is the one sync
  // the undo's durability needs: the run's marker, which says nothing of
  // it is left, is written only after it (MarkUndone), so a power cut never
  // leaves a run marked undone with renames back lost. Nothing before it
  // needs to be durable: a rename back lost to a cut leaves the file under
  // its new name, which the run's own journal records and the next undo
  // puts back. syncfs commits the file system's journal on ext4 (jbd2) and
  // xfs (a log force), which holds every rename back made before it, and
  // is the one call that promises all of a file system, however many
  // directories changed. Only the first error is kept.
  void SyncChanged() {
    for (const auto& [dev, fd] : changedFs_) {
      if (::syncfs(fd.get()) != 0 && syncError_ == 0) syncError_ = errno;
    }
    changedFs_.clear();
  }

  const JournalReader& journal_;
  bool apply_;
  Lines& lines_;
  backup_rename::Store store_;
  backup_rename::Mover mover_;
  int rootError_ = 0;
  bool reached_ = false;
  std::uint64_t directory_ = 0;
  UniqueFd dirfd_;
  UniqueFd pinned_;
  bool pinnedThere_ = false;
  bool pinnedLooked_ = false;
  std::size_t untidy_ = 0;
  int error_ = 0;
  // A descriptor on each file system changed: one for each mount of the
  // store, at most.
  std::vector<std::pair<dev_t, UniqueFd>> changedFs_;
  int syncError_ = 0;
};

// What a name holds in dirfd, not following a link. Returns 0, or ENOENT
// when there is no such entry, or another error number. A name too long
// for the file system names no entry: a rename to it was refused.
[[nodiscard]] int Look(int dirfd, const std::string& name, backup_rename::Examined& seen) {
  const int err = backup_rename::ExamineBirth(dirfd, name.c_str(), seen);
  return err == ENAMETOOLONG ? ENOENT : err;
}

// The same, where a name that is not there may be in the private directory
// pinned (-1 for none): the applied undo puts it back first, never over
// another.
[[nodiscard]] int LookOrPinned(int dirfd, int pinned, const std::string& name,
                               backup_rename::Examined& seen) {
  const int err = Look(dirfd, name, seen);
  return err == ENOENT && pinned >= 0 ? Look(pinned, name, seen) : err;
}

// Whether what a name holds is the file the run renamed: its inode, never
// a directory (the walk renames none, and an inode keeps its type), and
// born when the file was, where both times are known. A later file given
// the freed inode number is not. Sets inodeOnly where the inode was all
// there was to compare.
[[nodiscard]] bool IsRenamedFile(const backup_rename::Examined& seen, const JournalRename& rename,
                                 bool& inodeOnly) {
  if (seen.ino != rename.ino || seen.isDirectory) return false;
  if (!rename.birth.known || !seen.birth.known) {
    inodeOnly = true;
    return true;
  }
  return seen.birth == rename.birth;
}

// What the old name holds, once the new name is known to hold the file:
// undoable where it holds nothing, the file's second name where it is the
// file too (a move stopped between link and unlink), else in the way.
[[nodiscard]] Finding FindUnderOld(int dirfd, int pinned, const JournalRename& rename, int& reason,
                                   bool& inodeOnly) {
  backup_rename::Examined seen;
  const int err = LookOrPinned(dirfd, pinned, rename.from, seen);
  if (err == ENOENT) return Finding::kUndoable;
  if (err != 0) {
    reason = err;
    return Finding::kBlocked;  // cannot tell: kept as left
  }
  if (IsRenamedFile(seen, rename, inodeOnly)) return Finding::kTwoNames;
  reason = backup_rename::kOldNameTaken;
  return Finding::kBlocked;
}

// Where the file of one rename is now, looking at its new name first, where
// the journal says it is. With oldUnseen, a file found there is taken as
// undoable without a look at its old name: the move back, which never
// replaces, is that look (UndoOldUnseen). Sets reason for kBlocked and kGone,
// and inodeOnly where the file was told by its inode number alone.
[[nodiscard]] Finding Find(int dirfd, int pinned, const JournalRename& rename, bool oldUnseen,
                           int& reason, bool& inodeOnly) {
  backup_rename::Examined newSeen;
  const int newErr = LookOrPinned(dirfd, pinned, rename.to, newSeen);
  if (newErr != 0 && newErr != ENOENT) {
    reason = newErr;
    return Finding::kBlocked;  // cannot tell: kept as left
  }
  if (newErr == 0 && IsRenamedFile(newSeen, rename, inodeOnly)) {
    return oldUnseen ? Finding::kUndoable : FindUnderOld(dirfd, pinned, rename, reason, inodeOnly);
  }
  backup_rename::Examined oldSeen;
  const int oldErr = LookOrPinned(dirfd, pinned, rename.from, oldSeen);
  if (oldErr != 0 && oldErr != ENOENT) {
    reason = oldErr;
    return Finding::kBlocked;
  }
  if (oldErr == 0 && IsRenamedFile(oldSeen, rename, inodeOnly)) return Finding::kAlreadyUndone;
  reason = newErr != 0                 ? backup_rename::kGone
           : newSeen.ino == rename.ino ? backup_rename::kNotTheRenamedFile
                                       : backup_rename::kNewNameHoldsAnother;
  return Finding::kGone;
}

// A file that would go back, where a later run renamed it or another file
// to or from its names: it stays, as that run's (gone) or until that run
// is undone (blocked). Sets reason and run. Where the old name was not
// looked at, it is first, so that one in the way is said as without apply.
[[nodiscard]] Finding AfterLaterRuns(const LaterRuns* later, const backup_rename::Identity& dir,
                                     int dirfd, const JournalRename& rename, Finding finding,
                                     bool oldUnseen, int& reason, bool& inodeOnly,
                                     std::string_view& run) {
  if (later == nullptr || (finding != Finding::kUndoable && finding != Finding::kTwoNames)) {
    return finding;
  }
  const LaterFinding found = later->Find(dir, rename);
  if (found.kind == LaterFinding::kNone) return finding;
  if (oldUnseen && finding == Finding::kUndoable) {
    finding = FindUnderOld(dirfd, -1, rename, reason, inodeOnly);
    if (finding == Finding::kBlocked) return finding;
  }
  run = found.run;
  if (found.kind == LaterFinding::kSame) {
    reason = backup_rename::kMadeByLaterRun;
    return Finding::kGone;
  }
  reason = backup_rename::kRenamedByLaterRun;
  return Finding::kBlocked;
}

// The line for one rename: "new -> old", and what stands in the way, with
// the later run that does where one does.
[[nodiscard]] std::string Line(const std::string& relative, const JournalRename& rename,
                               Finding finding, int reason, std::string_view run) {
  std::string line = backup_rename::Shown(backup_rename::FullPath(relative, rename.to)) + " -> " +
                     backup_rename::Shown(backup_rename::FullPath(relative, rename.from));
  if (finding == Finding::kAlreadyUndone) line += ": already under its old name";
  if (finding == Finding::kBlocked || finding == Finding::kGone) {
    line += ": cannot be undone: " + backup_rename::ErrorMessage(reason);
  }
  if (!run.empty()) line += " (run " + std::string(run) + ")";
  return line + "\n";
}

// Puts one file back. Returns 0 or the reason it stays.
[[nodiscard]] int Undo(backup_rename::Mover& mover, int dirfd, dev_t dev,
                       const JournalRename& rename, Finding finding) {
  if (finding == Finding::kTwoNames) {
    // The old name holds the file already; the new one is the extra link,
    // removed only once it is checked to be the file's.
    return mover.RemoveExtraName(dirfd, rename.ino, rename.to.c_str(), rename.from.c_str());
  }
  const int err = mover.Move(dirfd, dev, rename.ino, rename.to.c_str(), rename.from.c_str());
  return err == EEXIST ? backup_rename::kOldNameTaken : err;
}

// Puts one file back that was found under its new name, its old name not
// looked at: the move, which never replaces, finds whether that is taken,
// and only then is it looked at, for the file's own second name. Sets
// finding to what stays where it cannot go back.
[[nodiscard]] int UndoOldUnseen(backup_rename::Mover& mover, int dirfd, dev_t dev,
                                const JournalRename& rename, Finding& finding, bool& inodeOnly) {
  int reason = Undo(mover, dirfd, dev, rename, finding);
  if (reason != backup_rename::kOldNameTaken || finding != Finding::kUndoable) return reason;
  const Finding underOld = FindUnderOld(dirfd, -1, rename, reason, inodeOnly);
  if (underOld == Finding::kTwoNames) {
    finding = underOld;
    return Undo(mover, dirfd, dev, rename, finding);
  }
  // Taken at the move and free again since: left for the next undo.
  return underOld == Finding::kUndoable ? backup_rename::kOldNameTaken : reason;
}

}  // namespace

int Revert(const JournalReader& journal, const LaterRuns* later, bool print, bool apply,
           Tally& tally, bool untilLeft) {
  tally = Tally{};
  Lines lines(print);
  Reacher reacher(journal, apply, lines);
  const int readErr = journal.ForEachRenameWhile(
      true, [&](const JournalRename& rename, const std::string& relative) {
        if (rename.err != 0) return true;  // refused: the run changed nothing here
        ++tally.made;
        int dirfd = -1;
        bool inodeOnly = false;
        int reason = reacher.Reach(rename, relative, dirfd);
        // The applied undo looks at the new name alone: its move answers
        // for the old one (UndoOldUnseen).
        const bool oldUnseen = apply;
        Finding finding = reason == 0
                              ? Find(dirfd, reacher.Pinned(), rename, oldUnseen, reason, inodeOnly)
                          : MeansGone(reason, reacher.rootReached()) ? Finding::kGone
                                                                     : Finding::kBlocked;
        std::string_view run;
        finding = AfterLaterRuns(later, journal.DirectoryIdentity(rename.directory), dirfd, rename,
                                 finding, oldUnseen, reason, inodeOnly, run);
        if (apply && (finding == Finding::kUndoable || finding == Finding::kTwoNames)) {
          reason = UndoOldUnseen(reacher.mover(), dirfd, reacher.dev(), rename, finding, inodeOnly);
          if (reason == 0) {
            reacher.Changed();
          } else {
            finding = Finding::kBlocked;
          }
        }
        if (inodeOnly) ++tally.inodeOnly;
        switch (finding) {
          case Finding::kUndoable:
          case Finding::kTwoNames: ++tally.undone; break;
          case Finding::kAlreadyUndone: ++tally.already; break;
          case Finding::kBlocked: ++tally.blocked; break;
          case Finding::kGone: ++tally.gone; break;
        }
        if (print) lines.Add(Line(relative, rename, finding, reason, run));
        tally.untidy = reacher.untidy();
        return !untilLeft || (Left(tally, apply) == 0 && tally.untidy == 0);
      });
  const int syncErr = reacher.Finish();
  return readErr != 0 ? readErr : syncErr;
}

}  // namespace undo
