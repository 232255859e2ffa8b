#include "tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fd.hpp"

namespace preview {
namespace {

using backup_rename::RetryOnEintr;
using backup_rename::UniqueFd;

constexpr std::size_t kDirentBufferSize = std::size_t{64} << 10;

[[nodiscard]] std::string Child(const std::string& relative, std::string_view name) {
  std::string child = relative;
  if (!child.empty()) child += '/';
  return child.append(name);
}

[[nodiscard]] bool IsWhiteout(const struct stat& st) {
  return S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0);
}

// Counts one entry of the directory at relative. Returns whether it is a
// directory, to be walked after its siblings.
[[nodiscard]] bool CountEntry(int dir, const struct dirent64& d, const std::string& relative,
                              TreeCount& count) {
  unsigned char type = d.d_type;
  if (type == DT_UNKNOWN || type == DT_CHR) {
    struct stat st {};
    if (::fstatat(dir, d.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) count.complete = false;  // one that vanished is no entry
      return false;
    }
    if (IsWhiteout(st) && count.whiteouts++ == 0) count.firstWhiteout = Child(relative, d.d_name);
    type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
  }
  if (type == DT_DIR) return true;
  ++count.files;
  return false;
}

// Counts the entries of the open directory at relative, and collects its
// subdirectories' names. The descriptor is closed before they are walked.
void CountDirectory(UniqueFd dir, const std::string& relative, TreeCount& count,
                    std::vector<std::string>& subdirs) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(kDirentBufferSize);
  for (;;) {
    const ssize_t n =
        RetryOnEintr([&] { return ::getdents64(dir.get(), buffer.get(), kDirentBufferSize); });
    if (n < 0) count.complete = false;
    if (n <= 0) return;
    for (ssize_t pos = 0; pos < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buffer.get() + pos);
      pos += d->d_reclen;
      const std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      if (CountEntry(dir.get(), *d, relative, count)) subdirs.emplace_back(name);
    }
  }
}

void CountBelow(backup_rename::Store& store, const std::string& relative, TreeCount& count) {
  UniqueFd dir;
  if (relative.empty()) {
    dir = UniqueFd(RetryOnEintr([&] { return ::fcntl(store.root(), F_DUPFD_CLOEXEC, 3); }));
    if (!dir.valid()) {
      count.complete = false;
      return;
    }
  } else if (store.OpenBelow(relative, dir) != 0) {
    count.complete = false;
    return;
  }
  std::vector<std::string> subdirs;
  CountDirectory(std::move(dir), relative, count, subdirs);
  for (const std::string& name : subdirs) {
    CountBelow(store, Child(relative, name), count);
  }
}

}  // namespace

TreeCount CountTree(backup_rename::Store& store) {
  TreeCount count;
  CountBelow(store, "", count);
  return count;
}

}  // namespace preview
