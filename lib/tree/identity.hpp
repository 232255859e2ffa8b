// What tells a directory or file from another found at its path later,
// apart from the store that finds it: the journal records it too.
#pragma once

#include <sys/types.h>

namespace backup_rename {

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

}  // namespace backup_rename
