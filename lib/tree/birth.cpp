#include "lib/tree/birth.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "lib/system/fd.hpp"

namespace backup_rename {

int ExamineBirth(int dirfd, const char* name, Examined& out) {
  struct statx sx {};
  if (RetryOnEintr([&] {
        return ::statx(dirfd, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &sx);
      }) != 0) {
    return errno;
  }
  out = Examined{sx.stx_ino, S_ISDIR(sx.stx_mode), Birth{}};
  // The mask says what the file system filled in: tmpfs and ext4 keep a
  // birth time, some FUSE and network file systems none.
  if ((sx.stx_mask & STATX_BTIME) != 0 && sx.stx_btime.tv_nsec < 1'000'000'000) {
    out.birth = Birth{true, sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  }
  return 0;
}

Birth BirthOf(int dirfd, const char* name, std::uint64_t ino) {
  Examined seen;
  if (dirfd < 0 || ExamineBirth(dirfd, name, seen) != 0 || seen.ino != ino) return Birth{};
  return seen.birth;
}

}  // namespace backup_rename
