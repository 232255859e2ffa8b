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
// with the reason (revert.hpp).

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
#include "revert.hpp"
#include "version.hpp"

namespace {

using backup_rename::Journal;
using backup_rename::RetryOnEintr;
using backup_rename::Shown;
using backup_rename::SystemMessage;
using backup_rename::UniqueFd;

constexpr backup_rename::VersionLine kVersion("backup-rename-undo");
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

void Print(std::string_view text) {
  static_cast<void>(std::fwrite(text.data(), 1, text.size(), stdout));
}

void PrintError(std::string_view text) {
  static_cast<void>(std::fwrite(text.data(), 1, text.size(), stderr));
}

// The journals' directory and one run's journal in it.
struct Run {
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

// Whether the run was undone: its marker stands beside its journal.
[[nodiscard]] bool IsUndone(int dirfd, const std::string& id) {
  const std::string marker = id + std::string(backup_rename::kUndoneSuffix);
  struct stat st {};
  return ::fstatat(dirfd, marker.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Reads one run. Returns 0 or the error number.
[[nodiscard]] int ReadRun(int dirfd, const std::string& id, Run& run) {
  const std::string name = id + std::string(backup_rename::kJournalSuffix);
  const UniqueFd fd(RetryOnEintr(
      [&] { return ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd.valid()) return errno;
  if (const int err = backup_rename::ReadJournal(fd.get(), run.journal, run.hasHeader); err != 0) {
    return err;
  }
  run.undone = IsUndone(dirfd, id);
  return 0;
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
    const undo::Tally tally = undo::Revert(run.journal, false, false);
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
    if (arg == "latest" ? !IsUndone(dirfd, id) : arg == id) {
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
  const undo::Tally tally = run.hasHeader ? undo::Revert(run.journal, true, apply) : undo::Tally{};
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
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "--version")) {
      Print(args[0] == "--help" ? std::string(kUsage) : std::string(kVersion) + "\n");
      return 0;
    }
    if (::geteuid() != 0) {
      PrintError("backup-rename-undo: needs root: the journals are root's, and so is the store\n");
      return kBadArguments;
    }
    if (args.empty()) return List();
    if (args.size() == 1 && !args[0].starts_with("-")) return UndoRun(args[0], false);
    if (args.size() == 2 && args[0] == "--apply") return UndoRun(args[1], true);
    PrintError(kUsage);
    return kBadArguments;
  } catch (const std::exception& e) {
    PrintError(std::string("backup-rename-undo: ") + e.what() + "\n");
    return kBadArguments;
  }
}
