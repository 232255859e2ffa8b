#include "lib/tree/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/system/errors.hpp"
#include "lib/system/fd.hpp"
#include "lib/tree/entries.hpp"

namespace backup_rename {
namespace {

// Made 0500 and, once opened and seen to be the one made, set to 01700:
// the writer can neither look in nor change what is inside. The sticky bit
// tells it from another directory of this account's that the writer
// renamed to its name (root's lost+found), which is left alone; 0500 is
// one cut short before it was set. Where the file system keeps no modes
// (exfat, ntfs-3g without permissions), it has its parent's owner, group
// and mode, as every directory there has, and is taken as this program's:
// the writer may do as much in it as in its parent (kLikeParent).
constexpr mode_t kMadeMode = S_IRUSR | S_IXUSR;
constexpr mode_t kPrivateMode = S_ISVTX | S_IRWXU;

enum class Mark { kNone, kMade, kPrivate, kLikeParent };

[[nodiscard]] Mark MarkOf(const struct stat& st, int dirfd) {
  struct stat parent {};
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return Mark::kNone;
  const mode_t mode = st.st_mode & 07777;
  if (mode == kPrivateMode || mode == kMadeMode) {
    return mode == kMadeMode ? Mark::kMade : Mark::kPrivate;
  }
  const bool like = ::fstat(dirfd, &parent) == 0 && (parent.st_mode & 07777) == mode &&
                    parent.st_uid == st.st_uid && parent.st_gid == st.st_gid;
  return like ? Mark::kLikeParent : Mark::kNone;
}

// What a placeholder (see PrivateDir::TakeOut) links to: no file's name.
constexpr std::string_view kPlaceholder = "backup-rename placeholder";

}  // namespace

int PrivateDir::Make() {
  if (RetryOnEintr([&] { return ::mkdirat(dirfd_, kPrivateDirName.data(), kMadeMode); }) != 0) {
    if (errno != EEXIST) return errno;
    if (const int err = TidyPrivateDir(dirfd_); err != 0) return err;
    if (RetryOnEintr([&] { return ::mkdirat(dirfd_, kPrivateDirName.data(), kMadeMode); }) != 0) {
      return errno == EEXIST ? kPrivateDirTaken : errno;
    }
  }
  const int err = Adopt(true);
  // The one just made, not seen as this account's where the file system
  // shows every file as one account's (a mount's uid=, NFS's all_squash),
  // or not given its mode: the move cannot be made, and the directory goes
  // again (only while its name still holds the one adopted).
  if (err != 0) RemoveByName();
  return err;
}

int PrivateDir::Adopt(bool justMade) {
  fd_ = UniqueFd(
      RetryOnEintr([&] { return ::openat(dirfd_, kPrivateDirName.data(), kPrivateFlags); }));
  if (!fd_.valid()) return errno == ENOTDIR || errno == ELOOP ? kPrivateDirTaken : errno;
  struct stat st {};
  int err = ::fstat(fd_.get(), &st) == 0 ? 0 : errno;
  Mark mark = Mark::kNone;
  if (err == 0) {
    identity_ = Identity{st.st_dev, st.st_ino};
    mark = MarkOf(st, dirfd_);
    const bool ours =
        justMade ? mark == Mark::kMade || mark == Mark::kLikeParent : mark != Mark::kNone;
    if (!ours) err = kPrivateDirTaken;
    halfMade_ = !justMade && mark == Mark::kMade;  // one just made is marked below
  }
  if (err == 0 && justMade && mark == Mark::kMade &&
      RetryOnEintr([&] { return ::fchmod(fd_.get(), kPrivateMode); }) != 0) {
    err = errno;
  }
  if (err != 0) fd_.Close();  // not ours: never written
  return err;
}

bool PrivateDir::StillNamed() const {
  struct stat st {};
  return ExamineFresh(dirfd_, kPrivateDirName.data(), st) == 0 &&
         Identity{st.st_dev, st.st_ino} == identity_;
}

int PrivateDir::Drop(const char* name, const char* back) {
  struct stat st {};
  if (const int err = Examine(name, st); err != 0) return err == ENOENT ? 0 : err;
  if (IsPlaceholder(name, st)) return Unlink(name);
  if (S_ISDIR(st.st_mode) || st.st_nlink < 2) return PutBack(name, st, back);
  return Unlink(name);
}

int PrivateDir::PutBack(const char* name, const struct stat& st, const char* back) {
  const char* out = back != nullptr ? back : name;
  if (!S_ISDIR(st.st_mode)) {
    if (RetryOnEintr([&] { return ::linkat(fd_.get(), name, dirfd_, out, 0); }) != 0) {
      return errno;
    }
    return Unlink(name);
  }
  if (RetryOnEintr([&] { return ::renameat2(fd_.get(), name, dirfd_, out, RENAME_NOREPLACE); }) ==
      0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return errno;
  return RetryOnEintr([&] { return ::renameat(fd_.get(), name, dirfd_, out); }) == 0 ? 0 : errno;
}

int PrivateDir::TakeOut(const char* name, std::uint64_t ino) {
  bool placeheld = false;
  if (RetryOnEintr([&] { return ::symlinkat(kPlaceholder.data(), fd_.get(), name); }) == 0) {
    placeheld = true;
  } else if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) {
    return errno;  // EEXIST too: nothing inside is replaced but a placeholder
  }
  if (RetryOnEintr([&] { return ::renameat(dirfd_, name, fd_.get(), name); }) != 0) {
    const int err = errno;
    if (placeheld) static_cast<void>(Unlink(name));
    return err == ENOTDIR && placeheld ? kFileReplaced : err;
  }
  struct stat st {};
  if (const int err = Examine(name, st); err != 0) return err;
  if (st.st_ino == ino) return 0;
  const int err = PutBack(name, st);
  return err != 0 ? err : kFileReplaced;
}

int PrivateDir::Unlink(const char* name) const {
  return RetryOnEintr([&] { return ::unlinkat(fd_.get(), name, 0); }) == 0 ? 0 : errno;
}

bool PrivateDir::IsPlaceholder(const char* name, const struct stat& st) const {
  if (!S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) return false;
  char target[kPlaceholder.size() + 1];
  const ssize_t n =
      RetryOnEintr([&] { return ::readlinkat(fd_.get(), name, target, sizeof target); });
  return n >= 0 && std::string_view(target, static_cast<std::size_t>(n)) == kPlaceholder;
}

void PrivateDir::Remove() {
  if (!fd_.valid()) return;
  fd_.Close();
  RemoveByName();
}

void PrivateDir::RemoveByName() {
  struct stat st {};
  if (ExamineFresh(dirfd_, kPrivateDirName.data(), st) != 0 ||
      Identity{st.st_dev, st.st_ino} != identity_) {
    return;
  }
  static_cast<void>(
      RetryOnEintr([&] { return ::unlinkat(dirfd_, kPrivateDirName.data(), AT_REMOVEDIR); }));
}

int TidyPrivateDir(int dirfd) {
  PrivateDir dir(dirfd);
  if (const int err = dir.Adopt(false); err != 0) {
    return err == ENOENT || err == kPrivateDirTaken ? 0 : err;
  }
  if (dir.halfMade()) return 0;  // removed as it goes, when empty
  // The moves of a directory share it, and each may have left a name that
  // could not go back: read a few at a time, from the start again after
  // each few, while some went (for a bounded while: where the file system
  // keeps no modes, the writer may keep adding to it).
  constexpr std::size_t kBatch = 16;
  constexpr int kRounds = 1024;
  std::vector<std::string> names;
  int kept = 0;
  bool more = true;
  for (int round = 0; more && round < kRounds; ++round) {
    names.clear();
    if (::lseek(dir.fd(), 0, SEEK_SET) != 0) return errno;
    const int readErr = ForEachEntry(dir.fd(), [&](const struct dirent64& d) {
      names.emplace_back(d.d_name);
      return names.size() < kBatch;
    });
    if (readErr != 0) return readErr;
    kept = 0;
    std::size_t gone = 0;
    for (const std::string& name : names) {
      const int err = dir.Drop(name.c_str());
      if (err == 0) ++gone;
      if (err != 0 && kept == 0) kept = err;
    }
    more = names.size() == kBatch && gone > 0;
  }
  return kept;
}

bool IsPrivateDir(int dirfd, std::string_view name) {
  if (name != kPrivateDirName) return false;
  struct stat st {};
  return ExamineEntry(dirfd, kPrivateDirName.data(), st) == 0 && MarkOf(st, dirfd) != Mark::kNone;
}

}  // namespace backup_rename
