/*
 * Turns run ids into journals and markers in one directory, and decides which account stands
 * behind a journal. OpenJournalPlace yields the directory descriptor, and the functions that touch
 * files work by name relative to such a descriptor. ListRuns admits only names that pass IsRunId
 * and sorts them with OlderRun, and FindLatest walks that list past the undone runs. A journal is
 * read in a fixed order: OpenJournal, then JournalAuthor on the open descriptor, then the reader.
 * No state is kept between calls; results go to out parameters, and failures come back as error
 * numbers.
 */
#include "lib/record/runs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>
#include <vector>

#include "lib/system/account.hpp"
#include "lib/system/errors.hpp"
#include "lib/time/civil.hpp"
#include "lib/tree/entries.hpp"

namespace backup_rename {
namespace {

constexpr std::string_view kJournalSuffix = ".journal";
constexpr std::string_view kUndoneSuffix = ".undone";

constexpr int kDirectoryOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Makes the directory (0700) when it is missing. One it made is synced in
// its parent (W1, rename_group.hpp): a journal made durable in it must not
// lose its directory to a power cut.
[[nodiscard]] int MakeDirectory(const std::string& path) {
  // EEXIST is success even if the name is not a directory; the open with O_DIRECTORY that follows
  // in OpenOwnDirectory refuses that case.
  if (::mkdir(path.c_str(), 0700) != 0) return errno == EEXIST ? 0 : errno;
  // Needs an absolute path: "/var/lib/backup-rename" gives the parent "/var/lib", and "/x" gives
  // "/" instead of an empty string.
  const std::size_t slash = path.rfind('/');
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  const UniqueFd dir(
      RetryOnEintr([&] { return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!dir.valid()) return errno;
  return ::fsync(dir.get()) == 0 ? 0 : errno;
}

[[nodiscard]] int OpenOwnDirectory(const std::string& path, bool create, UniqueFd& out) {
  if (create) {
    if (const int err = MakeDirectory(path); err != 0) return err;
  }
  out = UniqueFd(RetryOnEintr([&] { return ::open(path.c_str(), kDirectoryOpen); }));
  return out.valid() ? 0 : errno;
}

// The user's home, from the password database: the environment's HOME is
// the caller's to set.
[[nodiscard]] int HomeOf(uid_t uid, std::string& home) {
  Account account;
  if (const int err = AccountOf(uid, account); err != 0) return err;
  // An entry without an absolute home would make the journals' path depend on the working
  // directory, so it counts as no home at all.
  if (!account.home.starts_with('/')) return ENOENT;
  home = std::move(account.home);
  return 0;
}

// ~/.local/state/backup-rename, its missing parents made 0700 as well.
[[nodiscard]] int OpenUserPlace(uid_t uid, bool create, JournalPlace& place) {
  std::string home;
  if (const int err = HomeOf(uid, home); err != 0) {
    place.path = "~/" + std::string(kUserJournalDir);
    return err;
  }
  place.path = home;
  // Appends one component per pass: home/.local, then home/.local/state, then the full path. The
  // first two are made here when create is set; the last has an empty rest and is left to
  // OpenOwnDirectory, which makes and opens it.
  for (std::string_view rest = kUserJournalDir; !rest.empty();) {
    const std::size_t slash = rest.find('/');
    place.path.append("/").append(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (!rest.empty() && create) {
      if (const int err = MakeDirectory(place.path); err != 0) return err;
    }
  }
  if (const int err = OpenOwnDirectory(place.path, create, place.dir); err != 0) return err;
  struct stat st {};
  if (::fstat(place.dir.get(), &st) != 0) return errno;
  // Checked on the open descriptor, so the answer is about the directory that will be used,
  // whatever the path names by then.
  return st.st_uid == uid ? 0 : kForeignDirectory;
}

[[nodiscard]] bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr std::size_t kIdBaseSize = 16;  // 20231114T221320Z

// The counter of a run id: 1 for none.
[[nodiscard]] std::uint64_t Counter(std::string_view id) {
  // Expects an id that IsRunId accepts: the digits start after the 16 characters and the "-", so
  // "20231114T221320Z-12" gives 12. At most four digits follow, so the conversion cannot overflow
  // and its result is not looked at.
  if (id.size() <= kIdBaseSize) return 1;
  std::uint64_t counter = 0;
  const std::string_view digits = id.substr(kIdBaseSize + 1);
  static_cast<void>(std::from_chars(digits.data(), digits.data() + digits.size(), counter));
  return counter;
}

}  // namespace

int OpenJournalPlace(bool create, JournalPlace& place) {
  const uid_t uid = ::geteuid();
  place.path = std::string(kJournalDir);
  if (uid == 0) return OpenOwnDirectory(place.path, create, place.dir);
  // Another user's journals go where only that user can write.
  UniqueFd shared(RetryOnEintr([] { return ::open(kJournalDir.data(), kDirectoryOpen); }));
  struct stat st {};
  // Taken only if this user owns it. Missing, unreadable or another's, it is passed over without
  // an error, and create then applies to the user's own directory alone.
  if (shared.valid() && ::fstat(shared.get(), &st) == 0 && st.st_uid == uid) {
    place.dir = std::move(shared);
    return 0;
  }
  return OpenUserPlace(uid, create, place);
}

// Cuts the fields out of the fixed-width date text by position. For 1700000000, "2023-11-14
// 22:13:20" becomes "20231114T221320Z", and nth 2 adds "-2".
std::string RunIdFor(std::int64_t seconds, int nth) {
  const DateText date = CivilDateText(seconds);  // YYYY-MM-DD hh:mm:ss
  const std::string_view d(date.data(), date.size());
  std::string id;
  id.append(d.substr(0, 4)).append(d.substr(5, 2)).append(d.substr(8, 2)).push_back('T');
  id.append(d.substr(11, 2)).append(d.substr(14, 2)).append(d.substr(17, 2)).push_back('Z');
  if (nth > 1) id.append("-").append(std::to_string(nth));
  return id;
}

std::string JournalFileName(std::string_view id) { return std::string(id).append(kJournalSuffix); }

std::string UndoneFileName(std::string_view id) { return std::string(id).append(kUndoneSuffix); }

std::string StartTimeText(std::int64_t seconds) {
  const DateText date = CivilDateText(seconds);
  return std::string(date.data(), date.size()).append(" UTC");
}

// Checks the shape alone, not the calendar: eight digits, 'T', six digits, 'Z', then an optional
// counter from 2 to 9999. Counter and OlderRun rely on this shape.
bool IsRunId(std::string_view id) {
  if (id.size() < kIdBaseSize || !AllDigits(id.substr(0, 8)) || id[8] != 'T' ||
      !AllDigits(id.substr(9, 6)) || id[15] != 'Z') {
    return false;
  }
  if (id.size() == kIdBaseSize) return true;
  // One spelling for each run: no leading zero, and no "-1" (the first run
  // in a second has no counter).
  const std::string_view counter = id.substr(kIdBaseSize + 1);
  // AllDigits refuses an empty counter, so it must come before counter[0] is read.
  return id[kIdBaseSize] == '-' && AllDigits(counter) && counter.size() <= 4 && counter[0] != '0' &&
         counter != "1";
}

bool OlderRun(std::string_view a, std::string_view b) {
  const std::string_view baseA = a.substr(0, kIdBaseSize);
  const std::string_view baseB = b.substr(0, kIdBaseSize);
  if (baseA != baseB) return baseA < baseB;  // fixed-width digits
  // Compared as numbers: as text "-10" would sort before "-2". Equal ids give false both ways, as
  // std::sort requires of its ordering.
  return Counter(a) < Counter(b);
}

int ListRuns(int dirfd, std::vector<std::string>& ids) {
  // A directory of its own: the caller's descriptor keeps its offset.
  const UniqueFd dir(RetryOnEintr([&] { return ::openat(dirfd, ".", kDirectoryOpen); }));
  if (!dir.valid()) return errno;
  ids.clear();
  const int err = ForEachEntry(dir.get(), [&ids](const struct dirent64& d) {
    const std::string_view name(d.d_name);
    if (name.ends_with(kJournalSuffix)) {
      const std::string_view id = name.substr(0, name.size() - kJournalSuffix.size());
      if (IsRunId(id)) ids.emplace_back(id);
    }
    return true;
  });
  if (err != 0) return err;
  // The arguments are swapped to put the newest first, the order FindLatest depends on.
  std::sort(ids.begin(), ids.end(),
            [](const std::string& a, const std::string& b) { return OlderRun(b, a); });
  return 0;
}

int OpenJournal(int dirfd, std::string_view id, UniqueFd& out) {
  const std::string name = JournalFileName(id);
  // Examined first, so that nothing but a regular file is ever opened.
  struct stat before {};
  if (::fstatat(dirfd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISREG(before.st_mode)) return kNotARegularFile;
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  UniqueFd fd(RetryOnEintr([&] { return ::openat(dirfd, name.c_str(), kFlags | O_NOATIME); }));
  // O_NOATIME is the owner's (or CAP_FOWNER's) to ask for.
  if (!fd.valid() && errno == EPERM) {
    fd = UniqueFd(RetryOnEintr([&] { return ::openat(dirfd, name.c_str(), kFlags); }));
  }
  if (!fd.valid()) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  // Asked again of the open file, since the name may have been given to another file after the
  // first look. O_NONBLOCK keeps the open from hanging if that is a FIFO.
  if (!S_ISREG(st.st_mode)) return kNotARegularFile;
  out = std::move(fd);
  return 0;
}

int JournalAuthor(int dirfd, int fd, uid_t& author) {
  struct stat file {};
  struct stat dir {};
  if (::fstat(fd, &file) != 0 || ::fstat(dirfd, &dir) != 0) return errno;
  constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
  if ((file.st_mode & kOthersWrite) != 0 || (dir.st_mode & kOthersWrite) != 0) {
    return kUntrustedJournal;
  }
  // Whoever owns the directory can replace the file, so both owners count. File 0 and directory
  // 1000 give 1000, as do file 1000 and directory 0; 1000 and 1001 are refused, and 0 with 0 gives
  // root.
  if (file.st_uid != 0 && dir.st_uid != 0 && file.st_uid != dir.st_uid) return kUntrustedJournal;
  author = file.st_uid != 0 ? file.st_uid : dir.st_uid;
  return 0;
}

namespace {

[[nodiscard]] int OpenRunJournal(int dirfd, std::string_view id, RunJournal& out) {
  // Set before anything can fail, so that out names the run even when its journal cannot be
  // opened.
  out.id = id;
  if (const int err = OpenJournal(dirfd, id, out.fd); err != 0) return err;
  return JournalAuthor(dirfd, out.fd.get(), out.author);
}

}  // namespace

int ReadRunJournal(int dirfd, std::string_view id, RunJournal& out) {
  if (const int err = OpenRunJournal(dirfd, id, out); err != 0) return err;
  return out.journal.Read(out.fd.get());
}

int ReadRunJournalOf(int dirfd, std::string_view id, uid_t author, const Identity& root,
                     RunJournal& out) {
  out.id = id;
  if (const int err = OpenJournal(dirfd, id, out.fd); err != 0) return err;
  return ReadOpenedRunJournalOf(dirfd, author, root, out);
}

int ReadOpenedRunJournalOf(int dirfd, uid_t author, const Identity& root, RunJournal& run) {
  if (const int err = JournalAuthor(dirfd, run.fd.get(), run.author); err != 0) return err;
  // Checked before it is read: another account's journal is not even read.
  if (run.author != author) return kUntrustedJournal;
  if (const int err = run.journal.Read(run.fd.get()); err != 0) return err;
  // hasHeader comes first, so header() is not asked of a journal without one.
  return run.journal.hasHeader() && run.journal.header().root == root ? 0 : kNotAJournal;
}

bool IsUndone(int dirfd, std::string_view id) {
  const std::string marker = UndoneFileName(id);
  struct stat st {};
  // The marker's presence is the whole message; its content is not read. A link or directory of
  // that name does not count, nor does a marker that cannot be examined.
  return ::fstatat(dirfd, marker.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

int MarkUndone(int dirfd, std::string_view id) {
  const std::string name = UndoneFileName(id);
  const UniqueFd fd(RetryOnEintr([&] {
    // Without O_EXCL, marking a run twice succeeds, and a repeat after a failed sync syncs both
    // again.
    return ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    0600);
  }));
  if (!fd.valid()) return errno;
  return ::fsync(fd.get()) == 0 && ::fsync(dirfd) == 0 ? 0 : errno;
}

int FindLatest(int dirfd,
               const std::function<int(std::string_view id, bool& left)>& hasSomethingLeft,
               std::string& id) {
  std::vector<std::string> ids;
  id.clear();
  if (const int err = ListRuns(dirfd, ids); err != 0) return err;
  for (const std::string& candidate : ids) {
    // Skipped before the callback, so an undone run whose journal cannot be read does not end the
    // search.
    if (IsUndone(dirfd, candidate)) continue;
    bool left = false;
    // Both outcomes stop at this candidate: with something left err is 0, otherwise id names the
    // run that failed.
    if (const int err = hasSomethingLeft(candidate, left); err != 0 || left) {
      id = candidate;
      return err;
    }
  }
  return 0;
}

}  // namespace backup_rename
