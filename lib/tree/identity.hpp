// What tells a directory or file from another found at its path later,
// apart from the store that finds it: the journal records it too.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace backup_rename {

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

// What tells a file from a later one that its file system gave the same
// inode number (ext4 hands a freed one out again at once): when it was
// made. Unknown where the file system keeps no such time.
struct Birth {
  bool known = false;
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const Birth&) const = default;
};

}  // namespace backup_rename
