// backup-rename: give every timestamped backup file under the backup root a
// name that carries the local date and time of its stamp.
//
//   full-1700000000.tar.gz  ->  full-2023-11-14 22:13:20.gz   (TZ=UTC)
//
// The tree is written by a less-privileged account while this runs as root,
// so no name in it is trusted: the root is held open, every directory below
// it is reached from there without following a link (lib/tree/store.hpp), every
// rename is made inside the directory that was listed, and every path
// printed has its control bytes escaped. No rename is made before its
// record is on stable storage in the run's journal, so that
// backup-rename-undo can take the run back; renames are made in groups, one
// sync for each, by the group that writes their records (the write-ahead
// rule: lib/record/rename_group.hpp).
//
// Layout of this file, top to bottom: the renaming rule
// (RenameByTimestamp), the walk (GetAllFile) and the entry point (main).

#include <sys/prctl.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "lib/record/journal_writer.hpp"
#include "lib/record/rename_group.hpp"
#include "lib/record/runs.hpp"
#include "lib/record/standing.hpp"
#include "lib/system/errors.hpp"
#include "lib/text/messages.hpp"
#include "lib/text/output.hpp"
#include "lib/text/text.hpp"
#include "lib/time/civil.hpp"
#include "lib/time/zone.hpp"
#include "lib/tree/listing.hpp"
#include "lib/tree/store.hpp"

namespace {

using backup_rename::DateText;
using backup_rename::Identity;
using backup_rename::JournalWriter;
using backup_rename::kBackupRoot;
using backup_rename::kDateTextSize;
using backup_rename::LocalZone;
using backup_rename::Print;
using backup_rename::PrintError;
using backup_rename::Store;
using backup_rename::WalkError;

// A run that could not do its job: no journal could be made or written, or
// the process itself failed. The reason is on standard error.
constexpr int kRunFailed = 2;

// After the first kShownRefusals refused renames, the rest are counted:
// the tree's writer must not be able to make a night's output grow without
// bound. The journal still records every one.
constexpr std::uint64_t kShownRefusals = 1000;

// ---------------------------------------------------------------------------
// The renaming rule

constexpr std::size_t kStampDigits = 10;

[[nodiscard]] constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Where the leftmost run of ten ASCII digits starts. A run starting anywhere
// in [i, i + 9] covers i + 9, so a non-digit there rules out ten starts at
// once, and the last non-digit below it rules out every start up to itself.
[[nodiscard]] std::optional<std::size_t> FindTimestamp(std::string_view text) {
  std::size_t i = 0;
  while (i + kStampDigits <= text.size()) {
    std::size_t j = i + kStampDigits;
    while (j > i && IsDigit(text[j - 1])) --j;
    if (j == i) return i;
    i = j;
  }
  return std::nullopt;
}

[[nodiscard]] std::int64_t ParseTimestamp(std::string_view digits) {
  std::int64_t value = 0;
  for (const char c : digits) value = value * 10 + (c - '0');
  return value;
}

// The local date and time of a Unix time, as "YYYY-MM-DD hh:mm:ss".
[[nodiscard]] DateText FormatLocalTime(std::int64_t unixTime, const LocalZone& zone) {
  return backup_rename::CivilDateText(unixTime + zone.OffsetAt(unixTime).count());
}

// Where the final component of a path starts, and its last "-" and last "."
// (npos where it has none).
struct FileName {
  std::size_t start = 0;
  std::size_t lastDash = std::string_view::npos;
  std::size_t lastDot = std::string_view::npos;
};

[[nodiscard]] FileName SplitFileName(std::string_view fullname) {
  const auto find = [&fullname](std::size_t from, char c) {
    const void* at = ::memrchr(fullname.data() + from, c, fullname.size() - from);
    return at == nullptr ? std::string_view::npos
                         : static_cast<std::size_t>(static_cast<const char*>(at) - fullname.data());
  };
  FileName name;
  const std::size_t slash = find(0, '/');
  name.start = slash == std::string_view::npos ? 0 : slash + 1;
  name.lastDash = find(name.start, '-');
  name.lastDot = find(name.start, '.');
  return name;
}

// Whether text is a date as the rule writes it: "YYYY-MM-DD hh:mm:ss".
[[nodiscard]] bool IsDateText(std::string_view text) {
  constexpr std::string_view kLayout = "dddd-dd-dd dd:dd:dd";
  if (text.size() != kLayout.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kLayout[i] == 'd' ? !IsDigit(text[i]) : text[i] != kLayout[i]) return false;
  }
  return true;
}

// Whether a file name already ends the way the rule ends a name: the name
// before its last "." (the whole name when it has none) ends with "-" and
// the date text. Every name the rule makes does; renaming such a file again
// would hand its name, which may still hold the stamp, to another file on
// the next night.
[[nodiscard]] bool IsSettled(std::string_view fullname, const FileName& name) {
  const std::size_t end = name.lastDot == std::string_view::npos ? fullname.size() : name.lastDot;
  const std::string_view stem = fullname.substr(name.start, end - name.start);
  return stem.size() > kDateTextSize && stem[stem.size() - kDateTextSize - 1] == '-' &&
         IsDateText(stem.substr(stem.size() - kDateTextSize));
}

// The new path for a timestamped file, written into renamefile: everything
// after the last "-" of its name becomes the local date text and the name's
// last extension. False when the file keeps its name: no stamp, no "-" in
// its own name (cutting at a directory's "-" would move the file out of its
// directory), or a name that is settled already.
[[nodiscard]] bool RenamedPath(std::string_view fullname, const FileName& name,
                               const LocalZone& zone, std::string& renamefile) {
  if (name.lastDash == std::string_view::npos || IsSettled(fullname, name)) return false;
  const std::optional<std::size_t> stamp = FindTimestamp(fullname);
  if (!stamp) return false;

  const std::int64_t backup = ParseTimestamp(fullname.substr(*stamp, kStampDigits));
  const DateText timestr = FormatLocalTime(backup, zone);
  const std::string_view suffix =
      name.lastDot == std::string_view::npos ? std::string_view{} : fullname.substr(name.lastDot);

  renamefile.assign(fullname.substr(0, name.lastDash + 1))
      .append(timestr.data(), timestr.size())
      .append(suffix);
  return true;
}

// ---------------------------------------------------------------------------
// The walk

// The walk's error as it is printed ("open /a/b: permission denied").
[[nodiscard]] std::string WalkErrorText(const WalkError& err) {
  return backup_rename::WalkErrorText(err.operation, err.path, err.err);
}

struct Walk {
  Store& store;
  const LocalZone& zone;
  // Records the renames and the directories on the walk's way down to
  // them, and makes them.
  backup_rename::RenameGroup group;
  std::uint64_t refused = 0;
  int journalErr = 0;      // the journal could not be written: the run stops
  std::string renamefile;  // space for the new paths, reused from file to file
};

// Makes the group's renames, after its records are durable; the refused
// ones are told on standard error.
void Commit(Walk& walk) {
  walk.journalErr = walk.group.Commit(
      [&walk](std::string_view relative, std::string_view from, std::string_view to, int err) {
        if (++walk.refused <= kShownRefusals) {
          PrintError(backup_rename::RenameFailedLine(backup_rename::FullPath(relative, from),
                                                     backup_rename::FullPath(relative, to), err));
        }
      });
}

// The directory being walked, where its files' births are looked up: held
// from its listing until the walk goes below it (a descriptor a level
// would add up over a deep tree), and opened again, checked to be the one
// listed, for a file that comes after a subdirectory.
struct WalkedDirectory {
  std::string_view relative;
  Identity identity;
  backup_rename::UniqueFd owned;  // none for the root, which the store holds
  bool reopen = false;

  [[nodiscard]] int Get(Store& store) {
    if (relative.empty()) return store.root();
    if (reopen) {
      reopen = false;
      static_cast<void>(store.Reopen(relative, identity, owned));  // -1: the birth is unknown
    }
    return owned.get();
  }
  void LetGo() {
    owned.Close();
    reopen = !relative.empty();
  }
};

// The renaming rule, applied to the file at fullname (its name starts at
// base), in the directory walked: when its path carries a stamp, its
// rename joins the group, to be made once its record is durable.
void RenameByTimestamp(Walk& walk, const std::string& fullname, WalkedDirectory& directory,
                       std::uint64_t ino) {
  const FileName name = SplitFileName(fullname);
  if (!RenamedPath(fullname, name, walk.zone, walk.renamefile)) return;
  walk.group.Add(directory.relative, directory.Get(walk.store), ino,
                 std::string_view(fullname).substr(name.start),
                 std::string_view(walk.renamefile).substr(name.start));
  if (walk.group.Due()) Commit(walk);
}

// Opens and lists the directory at pathname, and learns which it is. The
// directory below the root stays open in owned.
[[nodiscard]] WalkError ListPath(Walk& walk, const std::string& pathname,
                                 backup_rename::Listing& fis, Identity& identity,
                                 backup_rename::UniqueFd& owned) {
  const bool isRoot = pathname == kBackupRoot;
  const int openErr =
      isRoot
          ? walk.store.OpenRoot()
          : walk.store.OpenBelow(std::string_view(pathname).substr(kBackupRoot.size() + 1), owned);
  // A non-directory in a directory's place is refused at the open, and is
  // reported as it always was: the directory could not be read.
  if (openErr == ENOTDIR) return WalkError{"readdirent", pathname, openErr};
  if (openErr != 0) return WalkError{"open", pathname, openErr};
  const int fd = isRoot ? walk.store.root() : owned.get();
  if (backup_rename::IdentityOf(fd, identity) != 0) identity = Identity{};
  return backup_rename::ListDirectory(fd, pathname, fis);
}

// Walks pathname depth-first in name order, renaming every timestamped file.
// Stops at the first directory that cannot be listed and reports it at every
// level on the way back up. Returns the error that stopped it, or none; a
// journal that cannot be written stops it too (walk.journalErr).
[[nodiscard]] WalkError GetAllFile(Walk& walk, const std::string& pathname, std::string_view name) {
  backup_rename::Listing fis;
  WalkedDirectory directory;
  if (WalkError err = ListPath(walk, pathname, fis, directory.identity, directory.owned)) {
    Commit(walk);  // what came before it is done before it is told
    if (walk.journalErr != 0) return {};
    Print(backup_rename::ListingFailedLine(pathname, WalkErrorText(err)));
    return err;
  }
  if (walk.group.Due()) Commit(walk);
  if (walk.journalErr != 0) return {};

  walk.group.Enter(name, directory.identity);
  directory.relative = pathname == kBackupRoot
                           ? std::string_view{}
                           : std::string_view(pathname).substr(kBackupRoot.size() + 1);
  std::string fullname = pathname + "/";
  const std::size_t base = fullname.size();
  WalkError result;
  for (const backup_rename::DirEntry& fi : fis.entries) {
    fullname.resize(base);
    fullname.append(fis.Name(fi));
    if (fi.isDir) {
      directory.LetGo();
      if (WalkError temp = GetAllFile(walk, fullname, fis.Name(fi))) {
        Print(backup_rename::SubdirectoryFailedText(fullname, WalkErrorText(temp)));
        result = std::move(temp);
        break;
      }
    } else {
      RenameByTimestamp(walk, fullname, directory, fi.ino);
    }
    if (walk.journalErr != 0) break;
  }
  walk.group.Leave();
  return result;
}

// A failure of the process itself: a message on standard error.
int Fail(std::string_view what) {
  PrintError(std::string("backup-rename: ").append(what).append("\n"));
  return kRunFailed;
}

}  // namespace

// Arguments are ignored: the root is fixed and nothing is configurable.
int main() {
  // First of all: no other process of this account may trace this one, or
  // open its /proc entries (root, cwd, fd, mem), which would reach the
  // descriptors and the mount namespace it runs in (the preview's). Core
  // dumps go with it; nothing here needs them.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return Fail(backup_rename::ErrorMessage(errno));
  backup_rename::RestoreSigpipe();
  try {
    std::optional<std::string> tz;
    // Read before the zone settles it, and bounded as the journal records it:
    // a TZ of any length that names no zone gives UTC and its one line.
    if (const char* value = std::getenv("TZ")) tz = backup_rename::RecordedTz(value);
    LocalZone zone;
    std::string zoneFailure;
    if (const int err = backup_rename::SettleLocalZone(zone, zoneFailure); err != 0) {
      return Fail("cannot read zone file " + backup_rename::Shown(zoneFailure) + ": " +
                  backup_rename::ErrorMessage(err));
    }
    // A zone asked for and not found: the dates are UTC, and the night
    // says so (the unit's wrapper marks it not clean).
    if (zone.missing()) {
      PrintError(backup_rename::NoZoneLine(tz, zone.rejectedFile(), zone.rejectedWhy()));
    }
    Store store;
    static_cast<void>(store.OpenRoot());  // the walk reports a failure
    // No journal, no renames: a run that could not be undone is not made.
    JournalWriter journal;
    const backup_rename::HeaderRecord header =
        backup_rename::RunHeader(store.root(), std::move(tz), zone.file());
    if (const int err = journal.Create(header); err != 0) {
      PrintError(backup_rename::NoJournalLine(journal.path(), err));
      return kRunFailed;
    }
    // The refusals of the run before that may stand again tonight, their
    // journals kept from ageing out while this one refers to them. They are
    // read during the walk, in its order: the journals' directory and those
    // journals are held meanwhile, a few descriptors.
    backup_rename::StandingRefusals standing;
    if (backup_rename::JournalPlace place; OpenJournalPlace(false, place) == 0) {
      standing.Gather(place.dir.get(), journal.id(), header);
      standing.TouchBases(place.dir.get());
    }

    Walk walk{store, zone, {store, journal, &standing}, 0, 0, {}};
    const WalkError err = GetAllFile(walk, std::string(kBackupRoot), {});
    if (walk.journalErr == 0) Commit(walk);
    if (walk.journalErr == 0) walk.journalErr = journal.Finish();
    // Again once this journal is written: no base is older than it.
    if (backup_rename::JournalPlace place;
        !standing.empty() && OpenJournalPlace(false, place) == 0) {
      standing.TouchBases(place.dir.get());
    }
    if (walk.refused > kShownRefusals) {
      PrintError(backup_rename::MoreRefusedLine(walk.refused - kShownRefusals, journal.path()));
    }
    if (walk.journalErr != 0) {
      PrintError(backup_rename::JournalStoppedLine(journal.path(), walk.journalErr));
      return kRunFailed;
    }
    if (err) {
      Print(WalkErrorText(err) + "\n");
    } else {
      Print(std::string(backup_rename::kDoneMessage) + "\n");
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return Fail(backup_rename::ErrorMessage(ENOMEM));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}
