#include "revert.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "lib/fd.hpp"
#include "lib/store.hpp"
#include "lib/text.hpp"

namespace undo {
namespace {

using backup_rename::Journal;
using backup_rename::JournalRename;
using backup_rename::RetryOnEintr;
using backup_rename::Shown;
using backup_rename::Store;
using backup_rename::SystemMessage;
using backup_rename::UniqueFd;

// Reasons a rename is not undone, besides an error number.
constexpr int kRootReplaced = -100;
constexpr int kDirectoryReplaced = backup_rename::kDirectoryReplaced;
constexpr int kGone = -101;
constexpr int kNewNameHoldsAnother = -102;
constexpr int kOldNameTaken = -103;

[[nodiscard]] std::string ReasonText(int reason) {
  switch (reason) {
    case kRootReplaced: return "the store's root is not the one the run renamed in";
    case kDirectoryReplaced: return "its directory was replaced since the run";
    case kGone: return "renamed or removed since the run";
    case kNewNameHoldsAnother: return "its new name holds another file now";
    case kOldNameTaken: return "its old name is taken";
    default: return SystemMessage(reason);
  }
}

void Print(std::string_view text) {
  static_cast<void>(std::fwrite(text.data(), 1, text.size(), stdout));
}

// What undoing one rename finds.
enum class Finding {
  kUndoable,       // the file is under its new name: move it back
  kTwoNames,       // under both names (a move stopped between link and unlink)
  kAlreadyUndone,  // under its old name only
  kKept,           // left as it is; see the reason
};

// Reaches the run's directories from the held root, as the tool did, one at
// a time: the renames of a directory come in a row.
class Reacher {
 public:
  explicit Reacher(const Journal& journal) : journal_(journal) {
    if (const int err = store_.OpenRoot(); err != 0) {
      rootError_ = err;
      return;
    }
    backup_rename::Identity root;
    if (const int err = backup_rename::IdentityOf(store_.root(), root); err != 0) {
      rootError_ = err;
    } else if (root != journal.header.root) {
      rootError_ = kRootReplaced;
    }
  }

  // The directory of the rename in fd. Returns 0 or the reason it cannot be
  // reached.
  [[nodiscard]] int Reach(const JournalRename& rename, int& fd) {
    if (rootError_ != 0) return rootError_;
    if (rename.directory != index_) {
      index_ = rename.directory;
      const auto& dir = journal_.directories[index_];
      error_ = store_.Reopen(dir.relative, dir.identity, dirfd_);
    }
    fd = dirfd_.get();
    return error_;
  }

 private:
  const Journal& journal_;
  Store store_;
  int rootError_ = 0;
  std::size_t index_ = static_cast<std::size_t>(-1);
  UniqueFd dirfd_;
  int error_ = 0;
};

// The inode a name holds in dirfd, not following a link. Returns 0, or
// ENOENT when there is no such entry, or another error number.
[[nodiscard]] int InodeAt(int dirfd, const std::string& name, std::uint64_t& ino) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  ino = st.st_ino;
  return 0;
}

// Where the file of one rename is now. Sets reason for kKept.
[[nodiscard]] Finding Find(int dirfd, const JournalRename& rename, int& reason) {
  std::uint64_t newIno = 0;
  std::uint64_t oldIno = 0;
  const int newErr = InodeAt(dirfd, rename.to, newIno);
  const int oldErr = InodeAt(dirfd, rename.from, oldIno);
  for (const int err : {newErr, oldErr}) {
    if (err != 0 && err != ENOENT) {
      reason = err;
      return Finding::kKept;
    }
  }
  const bool underNew = newErr == 0 && newIno == rename.ino;
  const bool underOld = oldErr == 0 && oldIno == rename.ino;
  if (underNew && underOld) return Finding::kTwoNames;
  if (underOld) return Finding::kAlreadyUndone;
  if (underNew) {
    if (oldErr == 0) {
      reason = kOldNameTaken;
      return Finding::kKept;
    }
    return Finding::kUndoable;
  }
  reason = newErr == 0 ? kNewNameHoldsAnother : kGone;
  return Finding::kKept;
}

// The line for one rename: "new -> old", and what stands in the way.
[[nodiscard]] std::string Line(const Journal& journal, const JournalRename& rename, Finding finding,
                               int reason) {
  const std::string& dir = journal.directories[rename.directory].relative;
  std::string line = Shown(backup_rename::FullPath(dir, rename.to)) + " -> " +
                     Shown(backup_rename::FullPath(dir, rename.from));
  if (finding == Finding::kAlreadyUndone) line += ": already under its old name";
  if (finding == Finding::kKept) line += ": cannot be undone: " + ReasonText(reason);
  return line + "\n";
}

// Puts one file back. Returns 0 or the reason it stays.
[[nodiscard]] int Undo(backup_rename::Mover& mover, int dirfd, dev_t dev,
                       const JournalRename& rename, Finding finding) {
  if (finding == Finding::kTwoNames) {
    // The old name holds the file already; the new one is the extra link.
    return RetryOnEintr([&] { return ::unlinkat(dirfd, rename.to.c_str(), 0); }) == 0 ? 0 : errno;
  }
  const int err = mover.Move(dirfd, dev, rename.to.c_str(), rename.from.c_str());
  return err == EEXIST ? kOldNameTaken : err;
}

}  // namespace

Tally Revert(const Journal& journal, bool print, bool apply) {
  Tally tally;
  Reacher reacher(journal);
  backup_rename::Mover mover;
  for (auto it = journal.renames.rbegin(); it != journal.renames.rend(); ++it) {
    const JournalRename& rename = *it;
    if (rename.err != 0) continue;  // refused: the run changed nothing here
    ++tally.made;
    int dirfd = -1;
    int reason = reacher.Reach(rename, dirfd);
    Finding finding = Finding::kKept;
    if (reason == 0) finding = Find(dirfd, rename, reason);
    if (apply && (finding == Finding::kUndoable || finding == Finding::kTwoNames)) {
      reason =
          Undo(mover, dirfd, journal.directories[rename.directory].identity.dev, rename, finding);
      if (reason != 0) finding = Finding::kKept;
    }
    switch (finding) {
      case Finding::kUndoable:
      case Finding::kTwoNames: ++tally.undoable; break;
      case Finding::kAlreadyUndone: ++tally.alreadyUndone; break;
      case Finding::kKept: ++tally.kept; break;
    }
    if (print) Print(Line(journal, rename, finding, reason));
  }
  return tally;
}

}  // namespace undo
