// backup-rename-undo: takes a run of backup-rename back, from its journal.
//
//   backup-rename-undo                 lists the runs, newest first
//   backup-rename-undo RUN             shows what undoing RUN would do
//   backup-rename-undo --apply RUN     does it
//   backup-rename-undo --refused RUN   lists the renames RUN refused
//   backup-rename-undo --refused --faults RUN   only those whose new name was free
//
// A file goes back to its old name only where the run left it: the same
// inode under its new name, in the same directory, reached as the tool
// reaches it (from the held root, no link followed; lib/tree/store.hpp). Nothing
// is ever replaced; what changed since the run is left as it is and listed
// with the reason (revert.hpp). A journal that another account could have
// written is applied with that account's rights alone (lib/record/runs.hpp).

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "later.hpp"
#include "lib/record/journal_reader.hpp"
#include "lib/record/runs.hpp"
#include "lib/system/errors.hpp"
#include "lib/system/fd.hpp"
#include "lib/text/output.hpp"
#include "lib/text/text.hpp"
#include "refused.hpp"
#include "revert.hpp"
#include "rights.hpp"
#include "version.hpp"

namespace {

using backup_rename::ErrorMessage;
using backup_rename::JournalReader;
using backup_rename::Print;
using backup_rename::PrintError;
using backup_rename::Shown;
using backup_rename::UniqueFd;

constexpr backup_rename::VersionLine kVersion("backup-rename-undo");
constexpr std::string_view kUsage =
    "usage: backup-rename-undo [RUN | --apply RUN | --refused [--faults] RUN]\n"
    "       backup-rename-undo --help | --version\n"
    "\n"
    "Without arguments, lists the runs of backup-rename, newest first. With RUN (an\n"
    "id from that list, or \"latest\", the newest run with something left to undo),\n"
    "shows what undoing that run would do; with --apply, does it. With --refused,\n"
    "lists every rename RUN refused (\"latest\": the newest run) and which the run\n"
    "before it refused too; with --faults, only those refused for another reason than\n"
    "a taken name.\n";

// Every status means one thing.
constexpr int kNothingLeft = 0;    // nothing of the run is left to undo
constexpr int kSomethingLeft = 1;  // files the run renamed cannot go back; each is listed
constexpr int kBadArguments = 2;   // bad arguments, no such run, or no run left to undo
constexpr int kCannotAccess = 3;   // a journal or its directory cannot be read, trusted or written

int Complain(int status, const std::string& text) {
  PrintError("backup-rename-undo: " + text + "\n");
  return status;
}

// One run's journal, opened and read through.
struct Run {
  UniqueFd fd;
  JournalReader journal;
};

[[nodiscard]] int ReadRun(int dirfd, std::string_view id, Run& run) {
  if (const int err = backup_rename::OpenJournal(dirfd, id, run.fd); err != 0) return err;
  return run.journal.Read(run.fd.get());
}

// Reads a run and what is left of it in the store, for the listing: later
// holds the runs listed before it, and takes it too where addToLater is
// set. Returns 0 or the error number.
[[nodiscard]] int Survey(int dirfd, std::string_view id, Run& run, undo::Tally& tally,
                         undo::LaterRuns& later, bool addToLater) {
  tally = {};
  if (const int err = ReadRun(dirfd, id, run); err != 0) return err;
  if (!run.journal.hasHeader()) return 0;
  std::string failed;
  if (const int err = later.Resolve(dirfd, run.journal, addToLater ? id : "", failed); err != 0) {
    return err;
  }
  return undo::Revert(run.journal, &later, false, false, tally);
}

// What a journal's end says of its run: nothing where it finished.
[[nodiscard]] std::string EndText(const JournalReader& journal) {
  switch (journal.end()) {
    case backup_rename::JournalEnd::kFinished: return "";
    case backup_rename::JournalEnd::kCutShort: return ", cut short";
    case backup_rename::JournalEnd::kStopped:
      return ", " + backup_rename::JournalStopText(journal.stop());
  }
  return "";
}

int List(int dirfd) {
  std::vector<std::string> ids;
  if (const int err = backup_rename::ListRuns(dirfd, ids); err != 0) {
    return Complain(kCannotAccess, "cannot list the runs: " + ErrorMessage(err));
  }
  // The runs listed so far, not undone: the later runs of the next. One
  // that cannot be read is listed so, and passed over here.
  undo::LaterRuns later;
  // A journal that cannot be read past one of its records is listed, and
  // the listing ends with its status: what its run left is not known.
  int status = kNothingLeft;
  for (const std::string& id : ids) {
    Run run;
    undo::Tally tally;
    std::string line = id + "  ";
    // A run undone, or the oldest, is no later run of one to come.
    const bool addToLater = &id != &ids.back() && !backup_rename::IsUndone(dirfd, id);
    if (const int err = Survey(dirfd, id, run, tally, later, addToLater); err != 0) {
      Print(line + "unreadable: " + ErrorMessage(err) + "\n");
      continue;
    }
    if (!run.journal.hasHeader()) {
      Print(line + "stopped before it wrote anything: nothing to undo\n");
      continue;
    }
    const std::size_t left = undo::Left(tally, false);
    line += backup_rename::StartTimeText(run.journal.header().startSeconds) + "  " +
            backup_rename::ZoneText(run.journal.header()) + "  recorded " +
            std::to_string(tally.made) + ", left to undo " + std::to_string(left);
    if (left != 0) line += " (can be undone " + std::to_string(tally.undone) + ")";
    line += EndText(run.journal);
    if (run.journal.end() == backup_rename::JournalEnd::kStopped) status = kCannotAccess;
    if (backup_rename::IsUndone(dirfd, id)) line += ", undone";
    Print(line + "\n");
  }
  return status;
}

// The run that "latest" names: the newest that has something left. One
// that cannot be read stops the search, or an older night would be undone
// in its place. Returns 0 with its id, or the status to end with.
[[nodiscard]] int FindLatest(int dirfd, std::string& id) {
  const int err = backup_rename::FindLatest(
      dirfd,
      [dirfd](std::string_view candidate, bool& left) {
        // Only whether anything is left counts (every newer run has
        // nothing left): what later runs hold is for the undo to say.
        Run run;
        undo::Tally tally;
        int err = ReadRun(dirfd, candidate, run);
        if (err == 0 && run.journal.hasHeader()) {
          err = undo::Revert(run.journal, nullptr, false, false, tally, true);
        }
        // A private directory left is the run's too: only its undo tidies it.
        // What a journal holds past its stop is not known: it may be left.
        left = undo::Left(tally, false) != 0 || tally.untidy != 0 ||
               run.journal.end() == backup_rename::JournalEnd::kStopped;
        return err;
      },
      id);
  if (err != 0) {
    return Complain(kCannotAccess, "cannot read run " + Shown(id) + ": " + ErrorMessage(err));
  }
  return id.empty() ? Complain(kBadArguments, "no run left to undo") : 0;
}

// The files that nothing but their inode number told from a later file
// given the same number, and why.
[[nodiscard]] std::string InodeOnlyLine(const Run& run, const std::string& id, std::size_t count) {
  const std::uint64_t version = run.journal.header().version;
  return "run " + id + ": " + std::to_string(count) + " checked by their inode number alone: " +
         (version < backup_rename::kFirstBirthVersion
              ? "its journal (format version " + std::to_string(version) +
                    ") records no birth times\n"
              : std::string("their file system gave no birth time\n"));
}

// Shows or makes the undo of one run, later resolved for it. Returns
// kNothingLeft, kSomethingLeft or kCannotAccess.
[[nodiscard]] int Undo(const Run& run, const undo::LaterRuns& later, const std::string& id,
                       bool apply) {
  undo::Tally tally;
  if (run.journal.hasHeader()) {
    if (const int err = undo::Revert(run.journal, &later, true, apply, tally); err != 0) {
      return Complain(kCannotAccess, "cannot undo run " + Shown(id) + ": " + ErrorMessage(err));
    }
  }
  if (tally.inodeOnly != 0) Print(InodeOnlyLine(run, id, tally.inodeOnly));
  Print("run " + id + ": " + (apply ? "undone: " : "to undo: ") + std::to_string(tally.undone) +
        ", already under their old names: " + std::to_string(tally.already) +
        ", cannot be undone: " + std::to_string(tally.blocked + tally.gone) +
        ", left to undo: " + std::to_string(undo::Left(tally, apply)) + "\n");
  // What it recorded past its stop is not known, so neither is whether
  // anything of it is left: never nothing, and never marked undone.
  if (run.journal.end() == backup_rename::JournalEnd::kStopped) {
    return Complain(kCannotAccess, "run " + id + ": " +
                                       backup_rename::JournalStopText(run.journal.stop()) +
                                       "; what it recorded after that was not undone");
  }
  return tally.blocked == 0 ? kNothingLeft : kSomethingLeft;
}

// --refused, --refused --faults, and --refused --facts.
int ListRefused(int dirfd, std::string_view arg, std::string_view option) {
  std::string failed;
  const int err = undo::ListRefused(dirfd, arg, option == "--facts", failed, option == "--faults");
  if (err == ENOENT) return Complain(kBadArguments, "no such run: " + Shown(failed));
  if (err != 0) {
    return Complain(kCannotAccess, "cannot read run " + Shown(failed) + ": " + ErrorMessage(err));
  }
  return kNothingLeft;
}

int UndoRun(int dirfd, std::string_view arg, bool apply) {
  std::string id(arg);
  if (arg == "latest") {
    if (const int status = FindLatest(dirfd, id); status != 0) return status;
  } else if (!backup_rename::IsRunId(arg)) {
    return Complain(kBadArguments, "no such run: " + Shown(arg));
  }
  Run run;
  if (const int err = ReadRun(dirfd, id, run); err != 0) {
    if (err == ENOENT) return Complain(kBadArguments, "no such run: " + Shown(arg));
    return Complain(kCannotAccess, "cannot read run " + Shown(id) + ": " + ErrorMessage(err));
  }
  // What the runs after it renamed, read before any rights are given up.
  undo::LaterRuns later;
  std::string failed;
  int err = later.Load(dirfd, id, failed);
  if (err == 0) err = later.Resolve(dirfd, run.journal, "", failed);
  if (err == backup_rename::kLaterRunsBeyondBounds) {
    return Complain(kCannotAccess, "cannot undo run " + Shown(id) + ": " + ErrorMessage(err));
  }
  if (err != 0) {
    return Complain(kCannotAccess, "cannot read run " + Shown(failed) + ": " + ErrorMessage(err));
  }
  uid_t author = ::geteuid();
  if (apply) {
    if (const int err = backup_rename::JournalAuthor(dirfd, run.fd.get(), author); err != 0) {
      return Complain(kCannotAccess, "cannot undo run " + Shown(id) + ": " + ErrorMessage(err));
    }
  }
  int status = kCannotAccess;
  if (const int err = undo::WithRightsOf(
          author, undo::TimeBound(run.journal.renames()),
          [&] { return Undo(run, later, id, apply); }, status);
      err != 0) {
    return Complain(kCannotAccess, "cannot undo run " + Shown(id) + ": " + ErrorMessage(err));
  }
  // Marked only when nothing of it is left, after its renames back are
  // durable: "latest" then names the run before it.
  if (apply && status == kNothingLeft) {
    if (const int err = backup_rename::MarkUndone(dirfd, id); err != 0) {
      return Complain(kCannotAccess, "cannot mark run " + id + " undone: " + ErrorMessage(err));
    }
  }
  return status;
}

// --refused RUN, with --facts or --faults or neither.
[[nodiscard]] bool IsRefusedListing(const std::vector<std::string_view>& args) {
  if (args.size() < 2 || args[0] != "--refused") return false;
  return args.size() == 2 || (args.size() == 3 && (args[1] == "--facts" || args[1] == "--faults"));
}

}  // namespace

int main(int argc, char** argv) {
  backup_rename::RestoreSigpipe();
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  try {
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "--version")) {
      Print(args[0] == "--help" ? std::string(kUsage) : std::string(kVersion) + "\n");
      return kNothingLeft;
    }
    const bool list = args.empty();
    const bool show = args.size() == 1 && !args[0].starts_with("-");
    const bool apply = args.size() == 2 && args[0] == "--apply";
    const bool refused = IsRefusedListing(args);
    if (!list && !show && !apply && !refused) {
      PrintError(kUsage);
      return kBadArguments;
    }
    backup_rename::JournalPlace place;
    if (const int err = backup_rename::OpenJournalPlace(false, place); err != 0) {
      if (err != ENOENT) {
        return Complain(kCannotAccess, Shown(place.path) + ": " + ErrorMessage(err));
      }
      if (list) return kNothingLeft;  // no run has been journalled
      return Complain(kBadArguments, args.back() == "latest" && !refused
                                         ? std::string("no run left to undo")
                                         : "no such run: " + Shown(args.back()));
    }
    if (list) return List(place.dir.get());
    if (refused) return ListRefused(place.dir.get(), args.back(), args.size() == 3 ? args[1] : "");
    return UndoRun(place.dir.get(), args.back(), apply);
  } catch (const std::bad_alloc&) {
    return Complain(kCannotAccess, ErrorMessage(ENOMEM));
  } catch (const std::exception& e) {
    return Complain(kCannotAccess, e.what());
  }
}
