#include "move.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "entries.hpp"
#include "errors.hpp"
#include "held_signals.hpp"
#include "store.hpp"

namespace backup_rename {
namespace {

const char* const kPrivateName = kPrivateDirName.data();

constexpr int kPrivateFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// What stands at name in dirfd, asked of the file system itself: a FUSE or
// network file system would otherwise answer from its cache, which a change
// made behind its back (on the server, or in the directory bindfs shows)
// leaves stale, while the move's calls reach what is there now.
[[nodiscard]] int ExamineFresh(int dirfd, const char* name, struct stat& st) {
  struct statx sx {};
  constexpr unsigned kMask = STATX_TYPE | STATX_MODE | STATX_INO | STATX_NLINK | STATX_UID;
  if (RetryOnEintr([&] {
        return ::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, kMask, &sx);
      }) != 0) {
    return errno;
  }
  st = {};
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
  st.st_mode = sx.stx_mode;
  st.st_nlink = sx.stx_nlink;
  st.st_uid = sx.stx_uid;
  return 0;
}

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

// The private directory beside the files of one directory, while it lives.
// Everything inside is reached through its descriptor; its name is used
// once more, to remove it, and only while it still names this directory.
class PrivateDir {
 public:
  explicit PrivateDir(int dirfd) : dirfd_(dirfd) {}
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  ~PrivateDir() { Remove(); }

  // Makes it. One that a cut-short move left is tidied first; a name held
  // by anything else gives kPrivateDirTaken. Returns 0 or the error number.
  [[nodiscard]] int Make() {
    if (RetryOnEintr([&] { return ::mkdirat(dirfd_, kPrivateName, kMadeMode); }) != 0) {
      if (errno != EEXIST) return errno;
      if (const int err = TidyPrivateDir(dirfd_); err != 0) return err;
      if (RetryOnEintr([&] { return ::mkdirat(dirfd_, kPrivateName, kMadeMode); }) != 0) {
        return errno == EEXIST ? kPrivateDirTaken : errno;
      }
    }
    const int err = Adopt(true);
    // The one just made, not seen as this account's where the file system
    // shows every file as one account's (a mount's uid=, NFS's all_squash):
    // the move cannot be made, and the directory goes again.
    if (err == kPrivateDirTaken) RemoveByName();
    return err;
  }

  // Takes the one at its name, when it is this program's (with justMade,
  // the one just made, which is then marked). Returns 0, kPrivateDirTaken,
  // or the error number.
  [[nodiscard]] int Adopt(bool justMade) {
    fd_ = UniqueFd(RetryOnEintr([&] { return ::openat(dirfd_, kPrivateName, kPrivateFlags); }));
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
      halfMade_ = mark == Mark::kMade;
    }
    if (err == 0 && justMade && mark == Mark::kMade &&
        RetryOnEintr([&] { return ::fchmod(fd_.get(), kPrivateMode); }) != 0) {
      err = errno;
    }
    if (err != 0) fd_.Close();  // not ours: never written
    return err;
  }

  // Cut short before it was marked: empty, and only to be removed.
  [[nodiscard]] bool halfMade() const { return halfMade_; }

  [[nodiscard]] int fd() const { return fd_.get(); }

  [[nodiscard]] int Examine(const char* name, struct stat& st) const {
    return ExamineFresh(fd_.get(), name, st);
  }

  // Lets go of the entry name inside: unlinked while its file has another
  // name, put back under its own name otherwise. Returns 0 or the error
  // that keeps it inside.
  // back is the name it goes back under, where it is not name itself.
  [[nodiscard]] int Drop(const char* name, const char* back = nullptr) {
    struct stat st {};
    if (const int err = Examine(name, st); err != 0) return err == ENOENT ? 0 : err;
    if (IsPlaceholder(name, st)) return Unlink(name);
    if (S_ISDIR(st.st_mode) || st.st_nlink < 2) return PutBack(name, st, back);
    return Unlink(name);
  }

  // Puts the entry name inside back under the same name in the directory.
  // A link replaces nothing; a directory, which cannot be linked, is moved
  // back with RENAME_NOREPLACE, or where the file system lacks it with a
  // plain rename, which can replace nothing but an empty directory.
  [[nodiscard]] int PutBack(const char* name, const struct stat& st, const char* back = nullptr) {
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

  // Moves the entry name of the directory inside, under the same name, and
  // keeps it there only if it is the file ino: anything else goes back.
  // Returns 0, kFileReplaced, or the error number. A placeholder, a
  // symbolic link, is made at name inside first: a directory cannot be
  // renamed over it, so one swapped in under name stays where it is
  // instead of coming in, where, without RENAME_NOREPLACE, it could only
  // go back with a plain rename, over an empty directory put there
  // meanwhile. Without symbolic links, the rename goes ahead without it.
  [[nodiscard]] int TakeOut(const char* name, std::uint64_t ino) {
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

 private:
  [[nodiscard]] int Unlink(const char* name) const {
    return RetryOnEintr([&] { return ::unlinkat(fd_.get(), name, 0); }) == 0 ? 0 : errno;
  }

  // A placeholder TakeOut made, which a cut-short move may leave.
  [[nodiscard]] bool IsPlaceholder(const char* name, const struct stat& st) const {
    if (!S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) return false;
    char target[kPlaceholder.size() + 1];
    const ssize_t n =
        RetryOnEintr([&] { return ::readlinkat(fd_.get(), name, target, sizeof target); });
    return n >= 0 && std::string_view(target, static_cast<std::size_t>(n)) == kPlaceholder;
  }

  // Removes it, empty, while its name still holds it: one the writer moved
  // aside stays where it was moved, and one with something in it stays too.
  void Remove() {
    if (!fd_.valid()) return;
    fd_.Close();
    RemoveByName();
  }

  void RemoveByName() {
    struct stat st {};
    if (ExamineFresh(dirfd_, kPrivateName, st) != 0 ||
        Identity{st.st_dev, st.st_ino} != identity_) {
      return;
    }
    static_cast<void>(RetryOnEintr([&] { return ::unlinkat(dirfd_, kPrivateName, AT_REMOVEDIR); }));
  }

  int dirfd_;
  UniqueFd fd_;
  Identity identity_;
  bool halfMade_ = false;
};

// No hard links either, so the file cannot be moved without a risk of
// replacing another, and stays. The link's EPERM would point at
// permissions; what a plain rename would answer for the name is learnt by
// making an empty directory under it and removing it again, which can lose
// nothing. A name the file system takes gives the rename's own error.
[[nodiscard]] int NameRefusal(int dirfd, const char* to, int renameErr) {
  if (RetryOnEintr([&] { return ::mkdirat(dirfd, to, 0); }) != 0) return errno;
  static_cast<void>(RetryOnEintr([&] { return ::unlinkat(dirfd, to, AT_REMOVEDIR); }));
  return renameErr;
}

// The move through the private directory, its four steps as move.hpp
// gives them.
[[nodiscard]] int MoveThroughPrivateDir(int dirfd, std::uint64_t ino, const char* from,
                                        const char* to, int renameErr) {
  const HeldSignals held;  // the steps are not to be cut apart
  PrivateDir dir(dirfd);
  if (const int err = dir.Make(); err != 0) return err;
  // 1. The pin, under the new name inside.
  if (RetryOnEintr([&] { return ::linkat(dirfd, from, dir.fd(), to, 0); }) != 0) {
    if (errno != EPERM && errno != EOPNOTSUPP) return errno;
    return NameRefusal(dirfd, to, renameErr);
  }
  // 2. It must be the file that was listed.
  struct stat st {};
  if (const int err = dir.Examine(to, st); err != 0) return err;
  if (st.st_ino != ino) {
    // Whatever was pinned goes back, if its old name went meanwhile, under
    // that name, not under the new one.
    const int err = dir.Drop(to, from);
    return err != 0 ? err : kFileReplaced;
  }
  // 3. The new name.
  if (RetryOnEintr([&] { return ::linkat(dir.fd(), to, dirfd, to, 0); }) != 0) {
    const int err = errno;
    static_cast<void>(dir.Drop(to));
    return err;
  }
  // 4. The old name, taken out and checked before it is dropped.
  static_cast<void>(dir.Drop(to));  // the file has both names in the directory now
  if (const int err = dir.TakeOut(from, ino); err != 0) {
    if (err == ENOENT || err == kFileReplaced) return 0;  // the file has its new name
    // The old name stays: the new one goes again, so that the file keeps
    // one name, and the move is refused.
    if (dir.TakeOut(to, ino) == 0) static_cast<void>(dir.Drop(to));
    return err;
  }
  return dir.Drop(from);
}

}  // namespace

int Mover::Move(int dirfd, dev_t dev, std::uint64_t ino, const char* from, const char* to) {
  if (RetryOnEintr([&] { return ::renameat2(dirfd, from, dirfd, to, RENAME_NOREPLACE); }) == 0) {
    if (dev != 0 && !SeenWorking(dev)) noreplaceWorks_.push_back(dev);
    return 0;
  }
  const int renameErr = errno;
  if (renameErr != EINVAL && renameErr != ENOSYS) return renameErr;
  // Where the flag has worked, EINVAL is the file system refusing the name
  // itself (a ":" on exfat, say): the answer a plain rename would give.
  if (renameErr == EINVAL && dev != 0 && SeenWorking(dev)) return renameErr;
  return MoveThroughPrivateDir(dirfd, ino, from, to, renameErr);
}

bool Mover::SeenWorking(dev_t dev) const {
  return std::find(noreplaceWorks_.begin(), noreplaceWorks_.end(), dev) != noreplaceWorks_.end();
}

int RemoveExtraName(int dirfd, std::uint64_t ino, const char* name) {
  const HeldSignals held;
  PrivateDir dir(dirfd);
  if (const int err = dir.Make(); err != 0) return err;
  if (const int err = dir.TakeOut(name, ino); err != 0) return err;
  struct stat st {};
  if (const int err = dir.Examine(name, st); err != 0) return err;
  // Where its other name went meanwhile, this one is its last: Drop puts
  // it back, and the file is not where the caller expected it.
  const bool last = st.st_nlink < 2;
  if (const int err = dir.Drop(name); err != 0) return err;
  return last ? kGone : 0;
}

int TidyPrivateDir(int dirfd) {
  PrivateDir dir(dirfd);
  if (const int err = dir.Adopt(false); err != 0) {
    return err == ENOENT || err == kPrivateDirTaken ? 0 : err;
  }
  if (dir.halfMade()) return 0;  // removed as it goes, when empty
  // It holds at most the two names of one move.
  std::vector<std::string> names;
  const int readErr = ForEachEntry(dir.fd(), [&](const struct dirent64& d) {
    names.emplace_back(d.d_name);
    return names.size() < 16;
  });
  if (readErr != 0) return readErr;
  int kept = 0;
  for (const std::string& name : names) {
    if (const int err = dir.Drop(name.c_str()); err != 0 && kept == 0) kept = err;
  }
  return kept;
}

bool IsPrivateDir(int dirfd, std::string_view name) {
  if (name != kPrivateDirName) return false;
  struct stat st {};
  return ExamineEntry(dirfd, kPrivateName, st) == 0 && MarkOf(st, dirfd) != Mark::kNone;
}

}  // namespace backup_rename
