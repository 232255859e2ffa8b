// An account as the password database has it: the journals' place needs
// its home, and the undo's child its group when it takes its rights.
#pragma once

#include <sys/types.h>

#include <string>

namespace backup_rename {

struct Account {
  gid_t gid = 0;     // its primary group
  std::string home;  // "" when it has none
};

// Returns 0, ENOENT when the database has no such account, or the error.
[[nodiscard]] int AccountOf(uid_t uid, Account& out);

}  // namespace backup_rename
