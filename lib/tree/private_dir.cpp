#include "lib/tree/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/tree/entries.hpp"

namespace backup_rename {
[[nodiscard]] int ExamineFresh(int dirfd, const char* name, struct stat& st) {
  struct statx sx {};
  constexpr unsigned kMask = STATX_TYPE | STATX_MODE | STATX_INO | STATX_NLINK | STATX_UID;
  if (RetryOnEintr([&] {
        return ::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, kMask, &sx);
      }) != 0) {
    return errno;
  }
  st = {};
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
  st.st_mode = sx.stx_mode;
  st.st_nlink = sx.stx_nlink;
  st.st_uid = sx.stx_uid;
  return 0;
}

[[nodiscard]] Mark MarkOf(const struct stat& st, int dirfd) {
  struct stat parent {};
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return Mark::kNone;
  const mode_t mode = st.st_mode & 07777;
  if (mode == kPrivateMode || mode == kMadeMode) {
    return mode == kMadeMode ? Mark::kMade : Mark::kPrivate;
  }
  const bool like = ::fstat(dirfd, &parent) == 0 && (parent.st_mode & 07777) == mode &&
                    parent.st_uid == st.st_uid && parent.st_gid == st.st_gid;
  return like ? Mark::kLikeParent : Mark::kNone;
}

int TidyPrivateDir(int dirfd) {
  PrivateDir dir(dirfd);
  if (const int err = dir.Adopt(false); err != 0) {
    return err == ENOENT || err == kPrivateDirTaken ? 0 : err;
  }
  if (dir.halfMade()) return 0;  // removed as it goes, when empty
  // The moves of a directory share it, and each may have left a name that
  // could not go back: read a few at a time, from the start again after
  // each few, while some went (for a bounded while: where the file system
  // keeps no modes, the writer may keep adding to it).
  constexpr std::size_t kBatch = 16;
  constexpr int kRounds = 1024;
  std::vector<std::string> names;
  int kept = 0;
  bool more = true;
  for (int round = 0; more && round < kRounds; ++round) {
    names.clear();
    if (::lseek(dir.fd(), 0, SEEK_SET) != 0) return errno;
    const int readErr = ForEachEntry(dir.fd(), [&](const struct dirent64& d) {
      names.emplace_back(d.d_name);
      return names.size() < kBatch;
    });
    if (readErr != 0) return readErr;
    kept = 0;
    std::size_t gone = 0;
    for (const std::string& name : names) {
      const int err = dir.Drop(name.c_str());
      if (err == 0) ++gone;
      if (err != 0 && kept == 0) kept = err;
    }
    more = names.size() == kBatch && gone > 0;
  }
  return kept;
}

bool IsPrivateDir(int dirfd, std::string_view name) {
  if (name != kPrivateDirName) return false;
  struct stat st {};
  return ExamineEntry(dirfd, kPrivateName, st) == 0 && MarkOf(st, dirfd) != Mark::kNone;
}

}  // namespace backup_rename
