#include "lib/tree/store.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include "lib/system/errors.hpp"

namespace backup_rename {

namespace {

// O_DIRECTORY: whatever stands where a directory was expected is refused by
// the kernel before any driver's open runs, so no device is ever opened.
// O_NONBLOCK and O_NOCTTY stay as a second guard.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

}  // namespace

std::string FullPath(std::string_view relative, std::string_view name) {
  std::string path(kBackupRoot);
  if (!relative.empty()) path.append("/").append(relative);
  return path.append("/").append(name);
}

void PathBelowRoot(std::string_view relative, std::string_view name, std::string& out) {
  out.assign(relative);
  if (!out.empty()) out.push_back('/');
  out.append(name);
}

int IdentityOf(int fd, Identity& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  out = Identity{st.st_dev, st.st_ino};
  return 0;
}

int Store::OpenRoot() {
  if (rootError_) return *rootError_;
  root_ = UniqueFd(RetryOnEintr([] { return ::open(kBackupRoot.data(), kDirectoryFlags); }));
  rootError_ = root_.valid() ? 0 : errno;
  return *rootError_;
}

int Store::OpenBelow(std::string_view relative, UniqueFd& out) {
  // A relative open would reach deeper than any path can name; the walk goes
  // as deep as PATH_MAX allows, as a path would.
  if (kBackupRoot.size() + 1 + relative.size() >= PATH_MAX) return ENAMETOOLONG;
  const std::string path(relative);
  if (haveOpenat2_) {
    open_how how{};
    how.flags = kDirectoryFlags;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    const long fd = RetryOnEintr(
        [&] { return ::syscall(SYS_openat2, root_.get(), path.c_str(), &how, sizeof how); });
    if (fd >= 0) {
      out = UniqueFd(static_cast<int>(fd));
      return 0;
    }
    if (errno != ENOSYS) return errno;
    haveOpenat2_ = false;
  }
  return OpenOneByOne(path, out);
}

int Store::OpenDirectory(std::string_view relative, UniqueFd& out) {
  if (!relative.empty()) return OpenBelow(relative, out);
  out = UniqueFd(RetryOnEintr([&] { return ::fcntl(root_.get(), F_DUPFD_CLOEXEC, 3); }));
  return out.valid() ? 0 : errno;
}

int Store::Reopen(std::string_view relative, const Identity& expected, UniqueFd& out) {
  UniqueFd opened;
  if (const int err = OpenDirectory(relative, opened); err != 0) return err;
  Identity found;
  if (const int err = IdentityOf(opened.get(), found); err != 0) return err;
  if (found != expected) return kDirectoryReplaced;
  out = std::move(opened);
  return 0;
}

// Without openat2: one component at a time from the root, each pinned by an
// O_PATH descriptor (which opens nothing) and examined before the next is
// looked up in it, none followed if it is a link. The last is then opened
// through its pin.
int Store::OpenOneByOne(std::string_view relative, UniqueFd& out) const {
  UniqueFd held;
  int at = root_.get();
  for (;;) {
    const std::size_t slash = relative.find('/');
    const std::string component(relative.substr(0, slash));
    UniqueFd next(RetryOnEintr(
        [&] { return ::openat(at, component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
    if (!next.valid()) return errno;
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    held = std::move(next);
    at = held.get();
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  out = UniqueFd(RetryOnEintr([&] { return ::openat(at, ".", kDirectoryFlags); }));
  return out.valid() ? 0 : errno;
}

}  // namespace backup_rename
