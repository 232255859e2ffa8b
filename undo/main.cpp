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

// Reads a run and what is left of it in the store, for the listing, or for
// "latest" (untilLeft: only whether anything is). Returns 0 or the error
// number.
[[nodiscard]] int Survey(int dirfd, std::string_view id, Run& run, undo::Tally& tally,
                         bool untilLeft = false) {
  tally = {};
  if (const int err = ReadRun(dirfd, id, run); err != 0) return err;
  return run.journal.hasHeader() ? undo::Revert(run.journal, false, false, tally, untilLeft) : 0;
}

int List(int dirfd) {
  std::vector<std::string> ids;
  if (const int err = backup_rename::ListRuns(dirfd, ids); err != 0) {
    return Complain(kCannotAccess, "cannot list the runs: " + ErrorMessage(err));
  }
  for (const std::string& id : ids) {
    Run run;
    undo::Tally tally;
    std::string line = id + "  ";
    if (const int err = Survey(dirfd, id, run, tally); err != 0) {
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
    if (!run.journal.finished()) line += ", cut short";
    if (backup_rename::IsUndone(dirfd, id)) line += ", undone";
    Print(line + "\n");
  }
  return kNothingLeft;
}

// The run that "latest" names: the newest that has something left. One
// that cannot be read stops the search, or an older night would be undone
// in its place. Returns 0 with its id, or the status to end with.
[[nodiscard]] int FindLatest(int dirfd, std::string& id) {
  const int err = backup_rename::FindLatest(
      dirfd,
      [dirfd](std::string_view candidate, bool& left) {
        Run run;
        undo::Tally tally;
        const int err = Survey(dirfd, candidate, run, tally, true);
        // A private directory left is the run's too: only its undo tidies it.
        left = undo::Left(tally, false) != 0 || tally.untidy != 0;
        return err;
      },
      id);
  if (err != 0) {
    return Complain(kCannotAccess, "cannot read run " + Shown(id) + ": " + ErrorMessage(err));
  }
  return id.empty() ? Complain(kBadArguments, "no run left to undo") : 0;
}

// Shows or makes the undo of one run. Returns kNothingLeft, kSomethingLeft
// or kCannotAccess.
[[nodiscard]] int Undo(const Run& run, const std::string& id, bool apply) {
  undo::Tally tally;
  if (run.journal.hasHeader()) {
    if (const int err = undo::Revert(run.journal, true, apply, tally); err != 0) {
      return Complain(kCannotAccess, "cannot undo run " + Shown(id) + ": " + ErrorMessage(err));
    }
  }
  Print("run " + id + ": " + (apply ? "undone: " : "to undo: ") + std::to_string(tally.undone) +
        ", already under their old names: " + std::to_string(tally.already) +
        ", cannot be undone: " + std::to_string(tally.blocked + tally.gone) +
        ", left to undo: " + std::to_string(undo::Left(tally, apply)) + "\n");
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
  uid_t author = ::geteuid();
  if (apply) {
    if (const int err = backup_rename::JournalAuthor(dirfd, run.fd.get(), author); err != 0) {
      return Complain(kCannotAccess, "cannot undo run " + Shown(id) + ": " + ErrorMessage(err));
    }
  }
  int status = kCannotAccess;
  if (const int err = undo::WithRightsOf(
          author, undo::TimeBound(run.journal.renames()), [&] { return Undo(run, id, apply); },
          status);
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
