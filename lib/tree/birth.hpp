// A file's birth time, asked by name without opening it: the entry may be
// a FIFO or a device the tree's writer put there, and an open could block
// or reach a driver. Its generation number would tell files apart too, but
// only an open descriptor can ask for it.
#pragma once

#include <cstdint>

#include "lib/tree/identity.hpp"

namespace backup_rename {

// What the entry name in dirfd is now, not following a link.
struct Examined {
  std::uint64_t ino = 0;
  bool isDirectory = false;
  Birth birth;  // unknown where the file system reports none
};

// Returns 0 or the error number.
[[nodiscard]] int ExamineBirth(int dirfd, const char* name, Examined& out);

// The birth of the entry name in dirfd where it is still the inode ino (as
// its directory listed it); unknown where it is not, or where it cannot be
// looked at: a birth is only ever that of the file recorded with it.
[[nodiscard]] Birth BirthOf(int dirfd, const char* name, std::uint64_t ino);

}  // namespace backup_rename
