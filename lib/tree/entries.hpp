// Reading a directory as every program here reads one: getdents64 into a
// buffer, "." and ".." left out, and an entry whose type the file system
// did not report examined without following a link.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string_view>

#include "lib/system/fd.hpp"

namespace backup_rename {

inline constexpr std::size_t kDirentBufferSize = std::size_t{64} * 1024;

// What stands at name in dirfd, asked of the file system itself: a FUSE or
// network file system would otherwise answer from its cache, which a change
// made behind its back (on the server, or in the directory bindfs shows)
// leaves stale, while a move's calls reach what is there now. (listing.cpp)
[[nodiscard]] int ExamineFresh(int dirfd, const char* name, struct stat& st);

// Hands every entry of the open directory but "." and ".." to onEntry, in
// the order the file system gives them; onEntry returns false to stop.
// Returns 0, or getdents64's error number.
template <typename OnEntry>
[[nodiscard]] int ForEachEntry(int dirfd, OnEntry&& onEntry) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(kDirentBufferSize);
  for (;;) {
    const ssize_t n =
        RetryOnEintr([&] { return ::getdents64(dirfd, buffer.get(), kDirentBufferSize); });
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t pos = 0; pos < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buffer.get() + pos);
      pos += d->d_reclen;
      const std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      if (!onEntry(*d)) return 0;
    }
  }
}

// Examines the entry name of the open directory without following a link.
// Returns 0, ENOENT when it has vanished, or another error number.
[[nodiscard]] inline int ExamineEntry(int dirfd, const char* name, struct stat& st) {
  return RetryOnEintr([&] { return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW); }) == 0
             ? 0
             : errno;
}

}  // namespace backup_rename
