// The private directory of a move without RENAME_NOREPLACE (move.hpp):
// made beside the files of one directory, root's (or the running account's)
// and marked 01700, so that the tree's writer can neither look in nor
// change what is inside; everything inside is reached through its
// descriptor.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <string_view>

#include "lib/system/fd.hpp"
#include "lib/system/private_name.hpp"
#include "lib/tree/entries.hpp"
#include "lib/tree/identity.hpp"

namespace backup_rename {

// Where dirfd holds a private directory that a cut-short move left, puts
// every file in it back under its name (a link, which replaces nothing),
// or drops the names of files that have another, and removes it. Returns
// 0, or the error that keeps it (then it holds what could not go back, and
// stays). One that is not this program's is left alone.
[[nodiscard]] int TidyPrivateDir(int dirfd);

// Whether the entry name of dirfd is a private directory of this
// program's, which a walk leaves out.
[[nodiscard]] bool IsPrivateDir(int dirfd, std::string_view name);

inline constexpr int kPrivateFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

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
  [[nodiscard]] int Make();

  // Takes the one at its name, when it is this program's (with justMade,
  // the one just made, which is then marked). Returns 0, kPrivateDirTaken,
  // or the error number.
  [[nodiscard]] int Adopt(bool justMade);

  // Whether its name still holds it, as the file system sees it now. On a
  // file system that reaches files by their paths (bindfs, FUSE), one
  // renamed away behind its back is reached, through the descriptor too,
  // at what now stands under its name: a directory of the writer's.
  [[nodiscard]] bool StillNamed() const;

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
  [[nodiscard]] int Drop(const char* name, const char* back = nullptr);

  // Puts the entry name inside back under the same name in the directory.
  // A link replaces nothing; a directory, which cannot be linked, is moved
  // back with RENAME_NOREPLACE, or where the file system lacks it with a
  // plain rename, which can replace nothing but an empty directory.
  [[nodiscard]] int PutBack(const char* name, const struct stat& st, const char* back = nullptr);

  // Moves the entry name of the directory inside, under the same name, and
  // keeps it there only if it is the file ino: anything else goes back.
  // Returns 0, kFileReplaced, or the error number. A placeholder, a
  // symbolic link, is made at name inside first: a directory cannot be
  // renamed over it, so one swapped in under name stays where it is
  // instead of coming in, where, without RENAME_NOREPLACE, it could only
  // go back with a plain rename, over an empty directory put there
  // meanwhile. Without symbolic links, the rename goes ahead without it.
  [[nodiscard]] int TakeOut(const char* name, std::uint64_t ino);

 private:
  [[nodiscard]] int Unlink(const char* name) const;

  // A placeholder TakeOut made, which a cut-short move may leave.
  [[nodiscard]] bool IsPlaceholder(const char* name, const struct stat& st) const;

  // Removes it, empty, while its name still holds it: one the writer moved
  // aside stays where it was moved, and one with something in it stays too.
  void Remove();
  void RemoveByName();

  int dirfd_;
  UniqueFd fd_;
  Identity identity_;
  bool halfMade_ = false;
};

}  // namespace backup_rename
