// backup-rename: give every timestamped backup file under the backup root a
// name that carries the local date and time of its stamp.
//
//   full-1700000000.tar.gz  ->  full-2023-11-14 22:13:20.gz   (TZ=UTC)
//
// The tree is written by a less-privileged account while this runs as root,
// so no name in it is trusted: the root is held open, every directory below
// it is reached from there without following a link (lib/store.hpp), every
// rename is made inside the directory that was listed, and every path
// printed has its control bytes escaped. Every rename is written to the
// run's journal before it is made (lib/journal.hpp), so that
// backup-rename-undo can take the run back.
//
// Layout of this file, top to bottom: output and the messages, the renaming
// rule (RenameByTimestamp), the directory listing, the directory being
// walked, the walk (GetAllFile) and the entry point (main).

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/entries.hpp"
#include "lib/fd.hpp"
#include "lib/journal.hpp"
#include "lib/store.hpp"
#include "lib/text.hpp"
#include "lib/zone.hpp"

namespace {

using backup_rename::AppendShown;
using backup_rename::Identity;
using backup_rename::JournalWriter;
using backup_rename::kBackupRoot;
using backup_rename::LocalZone;
using backup_rename::RetryOnEintr;
using backup_rename::Store;
using backup_rename::SystemMessage;
using backup_rename::UniqueFd;

constexpr std::string_view kDoneMessage = "备份文件命名成功";

// A failure of the walk: what was done, to which path, and the error number.
// It becomes text only where it is printed.
struct Error {
  std::string_view operation;  // "open", "readdirent" or "lstat"; empty: no error
  std::string path;
  int errnum = 0;

  [[nodiscard]] explicit operator bool() const { return !operation.empty(); }
};

// ---------------------------------------------------------------------------
// Output and the messages

// Writes the whole text in as few write(2) calls as the kernel allows: one,
// in practice. Returns 0 or the error number.
[[nodiscard]] int WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = RetryOnEintr([&] { return ::write(fd, text.data(), text.size()); });
    if (n < 0) return errno;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Standard output: the outcome is not examined. A closed stream loses the
// text, and a broken pipe ends the process by SIGPIPE.
void Print(std::string_view text) { static_cast<void>(WriteAll(STDOUT_FILENO, text)); }

// Standard error: a line that cannot be written is lost, and the walk goes
// on. A reader that went away must not end the run, so SIGPIPE is held back
// for this write and a pending one is taken off again.
void PrintError(std::string_view text) {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t previous;
  if (::sigprocmask(SIG_BLOCK, &pipeOnly, &previous) != 0) return;
  if (WriteAll(STDERR_FILENO, text) == EPIPE) {
    const timespec now{};
    static_cast<void>(RetryOnEintr([&] { return ::sigtimedwait(&pipeOnly, nullptr, &now); }));
  }
  static_cast<void>(::sigprocmask(SIG_SETMASK, &previous, nullptr));
}

[[nodiscard]] std::string ErrorText(const Error& err) {
  std::string text(err.operation);
  text.push_back(' ');
  AppendShown(text, err.path);
  text.append(": ").append(SystemMessage(err.errnum));
  return text;
}

// The level whose directory could not be listed.
[[nodiscard]] std::string ListingFailedLine(std::string_view pathname, const Error& err) {
  std::string line = "读取文件目录失败，pathname=";
  AppendShown(line, pathname);
  return line.append(", err=").append(ErrorText(err)).append(" \n");
}

// Each level above it, on the way out: no line end, as the walk has always
// printed it.
[[nodiscard]] std::string SubdirectoryFailedText(std::string_view fullname, const Error& err) {
  std::string text = "读取文件目录失败,fullname=";
  AppendShown(text, fullname);
  return text.append(", err=").append(ErrorText(err));
}

[[nodiscard]] std::string RenameFailedLine(std::string_view fullname, std::string_view renamefile,
                                           int errnum) {
  std::string line = "重命名文件失败，fullname=";
  AppendShown(line, fullname);
  line.append(", renamefile=");
  AppendShown(line, renamefile);
  return line.append(", err=").append(SystemMessage(errnum)).append("\n");
}

// After the first kShownRefusals refused renames, the rest are counted:
// the tree's writer must not be able to make a night's output grow without
// bound. The journal still records every one.
constexpr std::uint64_t kShownRefusals = 1000;

[[nodiscard]] std::string MoreRefusedLine(std::uint64_t more, std::string_view journalPath) {
  std::string line = "backup-rename: " + std::to_string(more) + " more refused renames not shown";
  if (!journalPath.empty()) {
    line.append("; the rename journal ");
    AppendShown(line, journalPath);
    line.append(" records every one");
  }
  return line.append("\n");
}

[[nodiscard]] std::string NoJournalLine(std::string_view path, int errnum) {
  std::string line = "backup-rename: no rename journal: ";
  AppendShown(line, path);
  return line.append(": ")
      .append(SystemMessage(errnum))
      .append("; this run's renames cannot be undone\n");
}

// ---------------------------------------------------------------------------
// The renaming rule

constexpr std::size_t kStampDigits = 10;
constexpr std::size_t kDateTextSize = 19;  // YYYY-MM-DD hh:mm:ss
using DateText = std::array<char, kDateTextSize>;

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

void PutDigits(char* out, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// The local date and time of a Unix time, as "YYYY-MM-DD hh:mm:ss".
[[nodiscard]] DateText FormatLocalTime(std::int64_t unixTime, const LocalZone& zone) {
  using namespace std::chrono;
  const sys_seconds local = sys_seconds{seconds{unixTime}} + zone.OffsetAt(unixTime);
  const sys_days day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};

  DateText text;
  char* out = text.data();
  PutDigits(out, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
  out[4] = '-';
  PutDigits(out + 5, static_cast<unsigned>(ymd.month()), 2);
  out[7] = '-';
  PutDigits(out + 8, static_cast<unsigned>(ymd.day()), 2);
  out[10] = ' ';
  PutDigits(out + 11, static_cast<unsigned>(hms.hours().count()), 2);
  out[13] = ':';
  PutDigits(out + 14, static_cast<unsigned>(hms.minutes().count()), 2);
  out[16] = ':';
  PutDigits(out + 17, static_cast<unsigned>(hms.seconds().count()), 2);
  return text;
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
// The directory listing

struct DirEntry {
  // The name's first 16 bytes as two big-endian numbers, zero-padded: most
  // comparisons in the sort end with them, without touching the names.
  std::uint64_t keyHigh;
  std::uint64_t keyLow;
  std::uint64_t ino;     // as the listing reported it, for the journal
  std::uint32_t offset;  // of the name in Listing::names
  std::uint16_t length;  // a name has at most 255 bytes
  bool isDir;
};

[[nodiscard]] std::uint64_t BigEndianKey(std::string_view bytes) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    key = key << 8 | (i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0U);
  }
  return key;
}

// One directory, read completely and sorted.
struct Listing {
  std::string names;  // every name, back to back, each ended by a NUL
  std::vector<DirEntry> entries;

  [[nodiscard]] std::string_view Name(const DirEntry& e) const {
    return {names.data() + e.offset, e.length};
  }
  [[nodiscard]] const char* CName(const DirEntry& e) const { return names.data() + e.offset; }

  // Unsigned bytes, a prefix first. Names hold no NUL byte, so the padded
  // keys order as the names do, and equal keys mean equal first 16 bytes.
  [[nodiscard]] bool Less(const DirEntry& a, const DirEntry& b) const {
    if (a.keyHigh != b.keyHigh) return a.keyHigh < b.keyHigh;
    if (a.keyLow != b.keyLow) return a.keyLow < b.keyLow;
    return Name(a) < Name(b);  // string_view compares with memcmp
  }

  void Add(std::string_view name, std::uint64_t ino, bool isDir) {
    if (names.size() + name.size() > UINT32_MAX) throw std::bad_alloc();
    entries.push_back(DirEntry{
        BigEndianKey(name), BigEndianKey(name.substr(std::min<std::size_t>(8, name.size()))), ino,
        static_cast<std::uint32_t>(names.size()), static_cast<std::uint16_t>(name.size()), isDir});
    names.append(name).push_back('\0');
  }
};

// Reads the open directory at pathname completely and sorts it by unsigned
// bytes. An entry whose type the file system did not report is examined;
// one that vanished first is skipped without a word.
[[nodiscard]] Error ListDirectory(int dirfd, const std::string& pathname, Listing& listing) {
  Error err;
  const int readErr = backup_rename::ForEachEntry(dirfd, [&](const struct dirent64& d) {
    const std::string_view name(d.d_name);
    bool isDir = d.d_type == DT_DIR;
    if (d.d_type == DT_UNKNOWN) {
      struct stat st {};
      const int examined = backup_rename::ExamineEntry(dirfd, d.d_name, st);
      if (examined == ENOENT) return true;
      if (examined != 0) {
        err = Error{"lstat", pathname + "/" + std::string(name), examined};
        return false;
      }
      isDir = S_ISDIR(st.st_mode);
    }
    listing.Add(name, d.d_ino, isDir);
    return true;
  });
  if (readErr != 0) return Error{"readdirent", pathname, readErr};
  if (err) return err;
  std::sort(listing.entries.begin(), listing.entries.end(),
            [&listing](const DirEntry& a, const DirEntry& b) { return listing.Less(a, b); });
  return {};
}

// ---------------------------------------------------------------------------
// The directory being walked

// The directory whose entries are being handled. Renames are made relative
// to its descriptor, so that each is made in the directory that was listed
// and needs no lookup of the whole path.
//
// Every directory is reached by its path from the held root, not from its
// parent's descriptor: the walk's depth is then bounded by PATH_MAX alone,
// without one open descriptor per level. So the cursor releases its
// directory before the walk descends into a subdirectory, and a later file
// reaches it again, which succeeds only if the same directory is found. The
// root is the store's, held for the whole run, and never released.
class DirCursor {
 public:
  DirCursor(Store& store, std::string_view pathname)
      : store_(store),
        isRoot_(pathname == kBackupRoot),
        relative_(isRoot_ ? std::string_view{} : pathname.substr(kBackupRoot.size() + 1)) {}

  // Opens the directory and notes which one it is. Returns 0 or the error
  // number.
  [[nodiscard]] int Open() {
    if (isRoot_) {
      if (const int err = store_.OpenRoot(); err != 0) return err;
      fd_ = store_.root();
    } else {
      if (const int err = store_.OpenBelow(relative_, owned_); err != 0) return err;
      fd_ = owned_.get();
    }
    known_ = backup_rename::IdentityOf(fd_, identity_) == 0;
    return 0;
  }

  // The open directory, right after Open.
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] std::string_view relative() const { return relative_; }
  // Zero when it could not be learnt; the directory is then never reached
  // again.
  [[nodiscard]] Identity identity() const { return known_ ? identity_ : Identity{}; }

  // Closes the directory before the walk descends into a subdirectory.
  void Release() {
    if (isRoot_) return;
    owned_.Close();
    fd_ = -1;
    reachError_ = 0;  // the next file tries again
  }

  // The descriptor in fd, the directory reached again if it was released.
  // Returns 0 or the error number (kDirectoryReplaced when another
  // directory is found at its path).
  [[nodiscard]] int Reach(int& fd) {
    if (fd_ < 0 && reachError_ == 0) {
      reachError_ =
          known_ ? store_.Reopen(relative_, identity_, owned_) : backup_rename::kDirectoryReplaced;
      if (reachError_ == 0) fd_ = owned_.get();
    }
    fd = fd_;
    return reachError_;
  }

 private:
  Store& store_;
  bool isRoot_;
  std::string relative_;  // "" for the root
  UniqueFd owned_;
  int fd_ = -1;
  Identity identity_;
  bool known_ = false;
  int reachError_ = 0;
};

// ---------------------------------------------------------------------------
// The walk

// A rename the walk is about to make in the current directory.
struct PlannedRename {
  std::size_t entry;     // in the listing
  std::size_t newName;   // offset in Walk::newNames, NUL-terminated there
  std::uint64_t record;  // the journal's number for it
};

// Journal records are written once for a batch of at most this many bytes
// of new names, never once per rename.
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;

struct Walk {
  Store& store;
  const LocalZone& zone;
  JournalWriter& journal;
  backup_rename::Mover mover;
  bool journalReported = false;  // its failure is told once
  std::uint64_t refused = 0;
  std::string renamefile;  // space for the new paths, reused from file to file
  std::string newNames;    // the batch's new names
  std::vector<PlannedRename> planned;
};

// A journal that cannot be written leaves the renames as they would be
// without one, and says so once.
void CheckJournal(Walk& walk, int err, std::string_view path) {
  if (err == 0 || walk.journalReported) return;
  walk.journalReported = true;
  PrintError(NoJournalLine(path, err));
}

// Renames every timestamped file among the run of non-directory entries
// that starts at first, up to the next directory or the batch's bound, and
// returns where the run ended. The renames are written to the journal
// before any of them is made; a refused one is reported on standard error,
// and the file keeps its name. fullname holds the directory's path and "/"
// up to base.
[[nodiscard]] std::size_t RenameByTimestamp(Walk& walk, DirCursor& dir, const Listing& fis,
                                            std::size_t first, std::string& fullname,
                                            std::size_t base) {
  walk.planned.clear();
  walk.newNames.clear();
  std::size_t next = first;
  for (; next < fis.entries.size() && !fis.entries[next].isDir; ++next) {
    if (walk.newNames.size() >= kBatchBytes) break;
    fullname.resize(base);
    fullname.append(fis.Name(fis.entries[next]));
    const FileName name = SplitFileName(fullname);
    if (!RenamedPath(fullname, name, walk.zone, walk.renamefile)) continue;
    walk.planned.push_back(PlannedRename{next, walk.newNames.size(), 0});
    walk.newNames.append(std::string_view(walk.renamefile).substr(name.start)).push_back('\0');
  }
  if (walk.planned.empty()) return next;

  JournalWriter& journal = walk.journal;
  if (journal.active()) {
    journal.Directory(dir.relative(), dir.identity());
    for (PlannedRename& p : walk.planned) {
      const DirEntry& e = fis.entries[p.entry];
      p.record = journal.Rename(e.ino, fis.Name(e), walk.newNames.c_str() + p.newName);
    }
    CheckJournal(walk, journal.Flush(), journal.path());
  }

  for (const PlannedRename& p : walk.planned) {
    const DirEntry& e = fis.entries[p.entry];
    const char* newName = walk.newNames.c_str() + p.newName;
    int dirfd = -1;
    int err = dir.Reach(dirfd);
    if (err == 0) err = walk.mover.Move(dirfd, dir.identity().dev, fis.CName(e), newName);
    if (err == 0) continue;
    fullname.resize(base);
    fullname.append(fis.Name(e));
    walk.renamefile.assign(fullname, 0, base).append(newName);
    if (++walk.refused <= kShownRefusals) {
      PrintError(RenameFailedLine(fullname, walk.renamefile, err));
    }
    journal.Refused(p.record, err);
  }
  return next;
}

// Walks pathname depth-first in name order, renaming every timestamped file.
// Stops at the first directory that cannot be listed and reports it at every
// level on the way back up. Returns the error that stopped it, or none.
[[nodiscard]] Error GetAllFile(Walk& walk, const std::string& pathname) {
  DirCursor dir(walk.store, pathname);
  Listing fis;
  const int openErr = dir.Open();
  // A non-directory in a directory's place is refused at the open now, and
  // is reported as it always was: the directory could not be read.
  Error err = openErr == ENOTDIR ? Error{"readdirent", pathname, openErr}
              : openErr != 0     ? Error{"open", pathname, openErr}
                                 : ListDirectory(dir.fd(), pathname, fis);
  if (err) {
    Print(ListingFailedLine(pathname, err));
    return err;
  }

  std::string fullname = pathname + "/";
  const std::size_t base = fullname.size();
  for (std::size_t i = 0; i < fis.entries.size();) {
    const DirEntry& fi = fis.entries[i];
    if (!fi.isDir) {
      i = RenameByTimestamp(walk, dir, fis, i, fullname, base);
      continue;
    }
    fullname.resize(base);
    fullname.append(fis.Name(fi));
    dir.Release();
    if (Error temp = GetAllFile(walk, fullname)) {
      Print(SubdirectoryFailedText(fullname, temp));
      return temp;
    }
    ++i;
  }
  return {};
}

// The journal's header: when the run started, the zone it uses, and the
// root it renames in.
[[nodiscard]] backup_rename::JournalHeader JournalHeaderFor(const Store& store,
                                                            std::optional<std::string> tz,
                                                            const LocalZone& zone) {
  backup_rename::JournalHeader header;
  timespec now{};
  static_cast<void>(::clock_gettime(CLOCK_REALTIME, &now));
  header.startSeconds = now.tv_sec;
  header.startNanoseconds = static_cast<std::uint32_t>(now.tv_nsec);
  header.tz = std::move(tz);
  header.zoneFile = zone.file();
  if (store.root() >= 0) static_cast<void>(backup_rename::IdentityOf(store.root(), header.root));
  return header;
}

// A broken pipe on standard output must end the run at once, whatever was
// inherited.
void RestoreSigpipe() {
  static_cast<void>(::signal(SIGPIPE, SIG_DFL));
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  static_cast<void>(::sigprocmask(SIG_UNBLOCK, &set, nullptr));
}

// A failure of the process itself: status 2 and a message on standard error.
int Fail(std::string_view what) {
  PrintError(std::string("backup-rename: ").append(what).append("\n"));
  return 2;
}

}  // namespace

// Arguments are ignored: the root is fixed and nothing is configurable.
int main() {
  RestoreSigpipe();
  try {
    std::optional<std::string> tz;
    if (const char* value = std::getenv("TZ")) tz = value;  // before the zone settles it
    LocalZone zone;
    std::string zoneFailure;
    if (const int err = backup_rename::SettleLocalZone(zone, zoneFailure); err != 0) {
      return Fail("cannot read zone file " + backup_rename::Shown(zoneFailure) + ": " +
                  SystemMessage(err));
    }
    Store store;
    static_cast<void>(store.OpenRoot());  // the walk reports a failure
    JournalWriter journal;
    Walk walk{store, zone, journal, {}, false, 0, {}, {}, {}};
    std::string journalPath;
    const int journalErr =
        journal.Create(JournalHeaderFor(store, std::move(tz), zone), journalPath);
    CheckJournal(walk, journalErr, journalPath);

    const Error err = GetAllFile(walk, std::string(kBackupRoot));
    CheckJournal(walk, journal.Finish(), journal.path());
    if (walk.refused > kShownRefusals) {
      PrintError(MoreRefusedLine(walk.refused - kShownRefusals,
                                 walk.journalReported ? std::string_view{} : journal.path()));
    }
    if (err) {
      Print(ErrorText(err) + "\n");
    } else {
      Print(std::string(kDoneMessage) + "\n");
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return Fail("cannot allocate memory");
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}
