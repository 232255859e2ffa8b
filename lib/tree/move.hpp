// Moving a file to a new name within its directory, never replacing an
// entry and never removing one that was not checked first, while the tree's
// writer may swap any name at any instant.
//
// renameat2(RENAME_NOREPLACE) does that in one call. Where the file system
// or kernel lacks the flag (FUSE, NFS), a move is made through a private
// directory that this program makes beside the file (private_dir.hpp) for
// the moves in that directory and removes after:
//
//   1. link the old name into it: whatever stands there now is pinned;
//   2. check the pin is the file that was listed (its inode);
//   3. link the pin out under the new name: a link never replaces;
//   4. move the old name into the private directory, over a placeholder
//      that keeps a directory out, check it is still the same file, and
//      only then drop it; anything else is put back. Where the new name
//      went meanwhile, the file goes out under it again, or, where that is
//      taken too, under the old name.
//
// Only a name inside the private directory is ever unlinked, and only while
// its file has another name. A cut at any step leaves every file under at
// least one name in its directory or in the private one; TidyPrivateDir
// puts back what was left there (the next run, and the undo, call it).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lib/system/held_signals.hpp"
#include "lib/tree/store.hpp"

namespace backup_rename {

class PrivateDir;

class Mover {
 public:
  Mover();
  Mover(const Mover&) = delete;
  Mover& operator=(const Mover&) = delete;
  ~Mover();

  // Moves from to to in dirfd, whose device is dev (0 when it is not
  // known); ino is the file's inode as it was listed. Returns 0 or the
  // error number: the one a plain rename would give where the fallback
  // cannot be made for want of hard links.
  [[nodiscard]] int Move(int dirfd, dev_t dev, std::uint64_t ino, const char* from, const char* to);

  // Removes name from dirfd where it is an extra name of the file ino
  // (which has another name, other, there): the entry is taken into the
  // private directory first and checked there, so a file swapped in under
  // name is put back and never unlinked. Where other went meanwhile, the
  // file goes out under other, or, where that is taken again, back under
  // name. Returns 0 or the error number (kFileReplaced when name held
  // another file, which is back in its place; kGone when the file is back
  // under name alone).
  [[nodiscard]] int RemoveExtraName(int dirfd, std::uint64_t ino, const char* name,
                                    const char* other);

  // The moves in the directory of the last call are over: its private
  // directory, where one was made, is removed, and the signals held since
  // its first move are let through. To be called before that directory's
  // descriptor is closed.
  void Leave();

 private:
  [[nodiscard]] bool SeenWorking(dev_t dev) const;
  // The private directory beside dirfd's files: the one made for the moves
  // before, when they were in the same directory, or a new one.
  [[nodiscard]] int PrivateFor(int dirfd, PrivateDir*& dir);

  std::vector<dev_t> noreplaceWorks_;
  // SIGTERM and the like wait while a private directory lives, not only
  // while a move is made: one delivered between two moves would end the
  // run with the directory left in the tree. Gone after private_.
  std::optional<HeldSignals> held_;
  std::unique_ptr<PrivateDir> private_;
  Identity privateFor_;
};

}  // namespace backup_rename
