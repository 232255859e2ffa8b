// backup-rename-undo: takes a run of backup-rename back, from its journal.
//
//   backup-rename-undo                 lists the runs, newest first
//   backup-rename-undo RUN             shows what undoing RUN would do
//   backup-rename-undo --apply RUN     does it
//
// A file goes back to its old name only where the run left it: the same
// inode under its new name, in the same directory, reached as the tool
// reaches it (from the held root, no link followed; lib/store.hpp). Nothing
// is ever replaced; what changed since the run is left as it is and listed
// with the reason.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fd.hpp"
#include "lib/journal.hpp"
#include "lib/store.hpp"
#include "lib/text.hpp"

namespace {

using backup_rename::Journal;
using backup_rename::JournalRename;
using backup_rename::RetryOnEintr;
using backup_rename::Shown;
using backup_rename::Store;
using backup_rename::SystemMessage;
using backup_rename::UniqueFd;

constexpr std::string_view kVersion = "backup-rename-undo 1.0.0";
constexpr std::string_view kUsage =
    "usage: backup-rename-undo [RUN | --apply RUN]\n"
    "       backup-rename-undo --help | --version\n"
    "\n"
    "Without arguments, lists the runs of backup-rename, newest first. With RUN (an\n"
    "id from that list, or \"latest\", the newest run not yet undone), shows what\n"
    "undoing that run would do; with --apply, does it. Needs root.\n";

constexpr int kAllUndone = 0;
constexpr int kSomeKept = 1;
constexpr int kBadArguments = 2;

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

void PrintError(std::string_view text) {
  static_cast<void>(std::fwrite(text.data(), 1, text.size(), stderr));
}

// What undoing one rename finds.
enum class Finding {
  kUndoable,       // the file is under its new name: move it back
  kTwoNames,       // under both names (a move stopped between link and unlink)
  kAlreadyUndone,  // under its old name only
  kKept,           // left as it is; see the reason
};

// The journals' directory and one run's journal in it.
struct Run {
  std::string id;
  Journal journal;
  bool hasHeader = false;
  bool undone = false;
};

[[nodiscard]] int OpenJournalDir(UniqueFd& out) {
  out = UniqueFd(RetryOnEintr([] {
    return ::open(backup_rename::kJournalDir.data(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  return out.valid() ? 0 : errno;
}

[[nodiscard]] bool Exists(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Reads one run. Returns 0 or the error number.
[[nodiscard]] int ReadRun(int dirfd, const std::string& id, Run& run) {
  run.id = id;
  const std::string name = id + std::string(backup_rename::kJournalSuffix);
  const UniqueFd fd(RetryOnEintr(
      [&] { return ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd.valid()) return errno;
  if (const int err = backup_rename::ReadJournal(fd.get(), run.journal, run.hasHeader); err != 0) {
    return err;
  }
  run.undone = Exists(dirfd, id + std::string(backup_rename::kUndoneSuffix));
  return 0;
}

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

// Puts one file back. Returns 0 or the reason it stays.
[[nodiscard]] int Undo(int dirfd, const JournalRename& rename, Finding finding) {
  if (finding == Finding::kTwoNames) {
    // The old name holds the file already; the new one is the extra link.
    return RetryOnEintr([&] { return ::unlinkat(dirfd, rename.to.c_str(), 0); }) == 0 ? 0 : errno;
  }
  const int err = backup_rename::MoveNoReplace(dirfd, rename.to.c_str(), rename.from.c_str());
  return err == EEXIST ? kOldNameTaken : err;
}

struct Tally {
  std::size_t made = 0;  // renames the run made
  std::size_t undoable = 0;
  std::size_t alreadyUndone = 0;
  std::size_t kept = 0;
};

[[nodiscard]] std::string FullPath(const Journal& journal, const JournalRename& rename,
                                   const std::string& name) {
  std::string path(backup_rename::kBackupRoot);
  const std::string& dir = journal.directories[rename.directory].relative;
  if (!dir.empty()) path.append("/").append(dir);
  return path.append("/").append(name);
}

// Goes through the run's renames in reverse order; prints each when print is
// set, and makes the undo when apply is set.
[[nodiscard]] Tally Walk(const Journal& journal, bool print, bool apply) {
  Tally tally;
  Reacher reacher(journal);
  for (auto it = journal.renames.rbegin(); it != journal.renames.rend(); ++it) {
    const JournalRename& rename = *it;
    if (rename.err != 0) continue;  // refused: the run changed nothing here
    ++tally.made;
    int dirfd = -1;
    int reason = reacher.Reach(rename, dirfd);
    Finding finding = Finding::kKept;
    if (reason == 0) finding = Find(dirfd, rename, reason);
    if (apply && (finding == Finding::kUndoable || finding == Finding::kTwoNames)) {
      reason = Undo(dirfd, rename, finding);
      if (reason != 0) finding = Finding::kKept;
    }
    std::string line = Shown(FullPath(journal, rename, rename.to)) + " -> " +
                       Shown(FullPath(journal, rename, rename.from));
    switch (finding) {
      case Finding::kUndoable:
      case Finding::kTwoNames: ++tally.undoable; break;
      case Finding::kAlreadyUndone:
        ++tally.alreadyUndone;
        line += ": already under its old name";
        break;
      case Finding::kKept:
        ++tally.kept;
        line += ": cannot be undone: " + ReasonText(reason);
        break;
    }
    if (print) Print(line + "\n");
  }
  return tally;
}

[[nodiscard]] std::string StartTime(const backup_rename::JournalHeader& header) {
  const std::time_t t = header.startSeconds;
  std::tm tm{};
  char text[32] = "?";
  if (::gmtime_r(&t, &tm) != nullptr) {
    static_cast<void>(std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm));
  }
  return text;
}

[[nodiscard]] std::string ZoneText(const backup_rename::JournalHeader& header) {
  std::string text = header.tz ? "TZ=" + Shown(*header.tz) : std::string("TZ unset");
  return text + " (" + (header.zoneFile.empty() ? "UTC" : Shown(header.zoneFile)) + ")";
}

int List() {
  UniqueFd dir;
  if (const int err = OpenJournalDir(dir); err != 0) {
    if (err != ENOENT) {
      PrintError("backup-rename-undo: " + std::string(backup_rename::kJournalDir) + ": " +
                 SystemMessage(err) + "\n");
      return kBadArguments;
    }
    return kAllUndone;  // no run has been journalled
  }
  std::vector<std::string> ids;
  if (const int err = backup_rename::ListJournals(dir.get(), ids); err != 0) {
    PrintError("backup-rename-undo: list " + std::string(backup_rename::kJournalDir) + ": " +
               SystemMessage(err) + "\n");
    return kBadArguments;
  }
  for (const std::string& id : ids) {
    Run run;
    std::string line = Shown(id) + "  ";
    if (const int err = ReadRun(dir.get(), id, run); err != 0) {
      Print(line + "unreadable: " + SystemMessage(err) + "\n");
      continue;
    }
    if (!run.hasHeader) {
      Print(line + "stopped before it wrote anything: nothing to undo\n");
      continue;
    }
    const Tally tally = Walk(run.journal, false, false);
    line += StartTime(run.journal.header) + "  " + ZoneText(run.journal.header) + "  renamed " +
            std::to_string(tally.made) + ", can be undone " + std::to_string(tally.undoable);
    if (!run.journal.finished) line += ", cut short";
    if (run.undone) line += ", undone";
    Print(line + "\n");
  }
  return kAllUndone;
}

// The id that RUN names: itself, or for "latest" the newest run not undone.
[[nodiscard]] std::optional<std::string> Resolve(int dirfd, std::string_view arg) {
  std::vector<std::string> ids;
  if (backup_rename::ListJournals(dirfd, ids) != 0) return std::nullopt;
  for (const std::string& id : ids) {
    if (arg == "latest" ? !Exists(dirfd, id + std::string(backup_rename::kUndoneSuffix))
                        : arg == id) {
      return id;
    }
  }
  return std::nullopt;
}

[[nodiscard]] int MarkUndone(int dirfd, const std::string& id) {
  const std::string name = id + std::string(backup_rename::kUndoneSuffix);
  const UniqueFd fd(RetryOnEintr([&] {
    return ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  }));
  if (!fd.valid()) return errno;
  return ::fsync(fd.get()) == 0 && ::fsync(dirfd) == 0 ? 0 : errno;
}

int UndoRun(std::string_view arg, bool apply) {
  UniqueFd dir;
  std::optional<std::string> id;
  Run run;
  if (OpenJournalDir(dir) == 0) id = Resolve(dir.get(), arg);
  if (!id || ReadRun(dir.get(), *id, run) != 0) {
    PrintError("backup-rename-undo: no such run: " + Shown(arg) + "\n");
    return kBadArguments;
  }
  const Tally tally = run.hasHeader ? Walk(run.journal, true, apply) : Tally{};
  const std::string done = apply ? "undone: " : "to undo: ";
  Print("run " + Shown(*id) + ": " + done + std::to_string(tally.undoable) +
        ", already under their old names: " + std::to_string(tally.alreadyUndone) +
        ", cannot be undone: " + std::to_string(tally.kept) + "\n");
  if (apply) {
    if (const int err = MarkUndone(dir.get(), *id); err != 0) {
      PrintError("backup-rename-undo: cannot mark run " + Shown(*id) +
                 " undone: " + SystemMessage(err) + "\n");
      return kSomeKept;
    }
  }
  return tally.kept == 0 ? kAllUndone : kSomeKept;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  try {
    if (args.empty()) return List();
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "--version")) {
      Print(args[0] == "--help" ? std::string(kUsage) : std::string(kVersion) + "\n");
      return 0;
    }
    if (::geteuid() != 0) {
      PrintError("backup-rename-undo: needs root: the journals are root's, and so is the store\n");
      return kBadArguments;
    }
    if (args.size() == 1 && !args[0].starts_with("-")) return UndoRun(args[0], false);
    if (args.size() == 2 && args[0] == "--apply") return UndoRun(args[1], true);
    PrintError(kUsage);
    return kBadArguments;
  } catch (const std::exception& e) {
    PrintError(std::string("backup-rename-undo: ") + e.what() + "\n");
    return kBadArguments;
  }
}
