/*
 * Looks a user id up in the password database and copies out what is needed, since the entry's
 * strings point into a local buffer.
 */
#include "lib/system/account.hpp"

#include <pwd.h>

#include <cerrno>
#include <vector>

namespace backup_rename {

int AccountOf(uid_t uid, Account& out) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (const int err = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found); err != 0) {
    return err;
  }
  if (found == nullptr) return ENOENT;
  out = Account{found->pw_gid, found->pw_dir == nullptr ? std::string() : found->pw_dir};
  return 0;
}

}  // namespace backup_rename
