// The private directory of a move without RENAME_NOREPLACE (move.hpp):
// made beside the files of one directory, root's (or the running account's)
// and marked 01700, so that the tree's writer can neither look in nor
// change what is inside; everything inside is reached through its
// descriptor.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/system/errors.hpp"
#include "lib/system/fd.hpp"
#include "lib/tree/store.hpp"

namespace backup_rename {

inline constexpr std::string_view kPrivateDirName = ".backup-rename-private";

// Where dirfd holds a private directory that a cut-short move left, puts
// every file in it back under its name (a link, which replaces nothing),
// or drops the names of files that have another, and removes it. Returns
// 0, or the error that keeps it (then it holds what could not go back, and
// stays). One that is not this program's is left alone.
[[nodiscard]] int TidyPrivateDir(int dirfd);

// Whether the entry name of dirfd is a private directory of this
// program's, which a walk leaves out.
[[nodiscard]] bool IsPrivateDir(int dirfd, std::string_view name);

inline const char* const kPrivateName = kPrivateDirName.data();
inline constexpr int kPrivateFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// What stands at name in dirfd, asked of the file system itself: a FUSE or
// network file system would otherwise answer from its cache, which a change
// made behind its back (on the server, or in the directory bindfs shows)
// leaves stale, while the move's calls reach what is there now.
[[nodiscard]] int ExamineFresh(int dirfd, const char* name, struct stat& st);

// Made 0500 and, once opened and seen to be the one made, set to 01700:
// the writer can neither look in nor change what is inside. The sticky bit
// tells it from another directory of this account's that the writer
// renamed to its name (root's lost+found), which is left alone; 0500 is
// one cut short before it was set. Where the file system keeps no modes
// (exfat, ntfs-3g without permissions), it has its parent's owner, group
// and mode, as every directory there has, and is taken as this program's:
// the writer may do as much in it as in its parent (kLikeParent).
inline constexpr mode_t kMadeMode = S_IRUSR | S_IXUSR;
inline constexpr mode_t kPrivateMode = S_ISVTX | S_IRWXU;

enum class Mark { kNone, kMade, kPrivate, kLikeParent };

[[nodiscard]] Mark MarkOf(const struct stat& st, int dirfd);

// What a placeholder (see PrivateDir::TakeOut) links to: no file's name.
inline constexpr std::string_view kPlaceholder = "backup-rename placeholder";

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
      halfMade_ = !justMade && mark == Mark::kMade;  // one just made is marked below
    }
    if (err == 0 && justMade && mark == Mark::kMade &&
        RetryOnEintr([&] { return ::fchmod(fd_.get(), kPrivateMode); }) != 0) {
      err = errno;
    }
    if (err != 0) fd_.Close();  // not ours: never written
    return err;
  }

  // Whether its name still holds it, as the file system sees it now. On a
  // file system that reaches files by their paths (bindfs, FUSE), one
  // renamed away behind its back is reached, through the descriptor too,
  // at what now stands under its name: a directory of the writer's.
  [[nodiscard]] bool StillNamed() const {
    struct stat st {};
    return ExamineFresh(dirfd_, kPrivateName, st) == 0 &&
           Identity{st.st_dev, st.st_ino} == identity_;
  }

  // Cut short before it was marked: empty, and only to be removed.
  [[nodiscard]] bool halfMade() const { return halfMade_; }

  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] int dirfd() const { return dirfd_; }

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

}  // namespace backup_rename
