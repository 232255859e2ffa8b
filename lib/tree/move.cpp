#include "lib/tree/move.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "lib/system/errors.hpp"
#include "lib/tree/private_dir.hpp"
#include "lib/tree/store.hpp"

namespace backup_rename {
namespace {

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
[[nodiscard]] int MoveThroughPrivateDir(PrivateDir& dir, std::uint64_t ino, const char* from,
                                        const char* to, int renameErr) {
  const int dirfd = dir.dirfd();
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
  // Where the new name went since it was linked out, the old name is the
  // file's last: it goes out under the new name, the one its journal
  // record gives it, and only where that is taken again under the old one.
  const int err = dir.Drop(from, to);
  return err == EEXIST ? dir.Drop(from) : err;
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
  if (!held_) held_.emplace();  // the steps are not to be cut apart
  PrivateDir* dir = nullptr;
  if (const int err = PrivateFor(dirfd, dir); err != 0) return err;
  return MoveThroughPrivateDir(*dir, ino, from, to, renameErr);
}

Mover::Mover() = default;
Mover::~Mover() = default;

void Mover::Leave() {
  private_.reset();
  held_.reset();
}

int Mover::PrivateFor(int dirfd, PrivateDir*& dir) {
  Identity directory;
  if (const int err = IdentityOf(dirfd, directory); err != 0) return err;
  // One the writer renamed away since the last move is not used again.
  if (!private_ || private_->dirfd() != dirfd || privateFor_ != directory ||
      !private_->StillNamed()) {
    private_.reset();
    auto made = std::make_unique<PrivateDir>(dirfd);
    if (const int err = made->Make(); err != 0) return err;
    private_ = std::move(made);
    privateFor_ = directory;
  }
  dir = private_.get();
  return 0;
}

bool Mover::SeenWorking(dev_t dev) const {
  return std::find(noreplaceWorks_.begin(), noreplaceWorks_.end(), dev) != noreplaceWorks_.end();
}

int Mover::RemoveExtraName(int dirfd, std::uint64_t ino, const char* name, const char* other) {
  if (!held_) held_.emplace();
  PrivateDir* dir = nullptr;
  if (const int err = PrivateFor(dirfd, dir); err != 0) return err;
  if (const int err = dir->TakeOut(name, ino); err != 0) return err;
  struct stat st {};
  if (const int err = dir->Examine(name, st); err != 0) return err;
  if (st.st_nlink >= 2) return dir->Drop(name);
  // Its other name went meanwhile, and this one is its last: it goes out
  // under the other, where the caller wants it, and only where that is
  // taken again back under its own, which is not.
  const int err = dir->Drop(name, other);
  if (err != EEXIST) return err;
  const int back = dir->Drop(name);
  return back != 0 ? back : kGone;
}

}  // namespace backup_rename
