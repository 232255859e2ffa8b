// backup-rename-observer: loaded into backup-rename by backup-rename-preview
// (LD_PRELOAD), on the preview's private overlay of the store. It changes
// nothing the tool does: every renameat2 call is carried out by the C
// library as always, and then reported, with its directory, both names and
// its outcome, on the descriptor that BACKUP_RENAME_OBSERVER_FD names.
//
// One record per call, fields ended by NUL bytes (no path holds one):
//   <errno, 0 for success> <directory> <old name> <new name>
// The directory is the one the call was made in, read from /proc, so the
// record says where the rename happened, whatever path the tool holds.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using RenameAt2 = int (*)(int, const char*, int, const char*, unsigned int);

int ReportFd() {
  static const int fd = [] {
    const char* value = std::getenv("BACKUP_RENAME_OBSERVER_FD");
    return value == nullptr ? -1 : static_cast<int>(std::strtol(value, nullptr, 10));
  }();
  return fd;
}

std::string DirectoryOf(int dirfd) {
  std::string link = "/proc/self/fd/" + std::to_string(dirfd);
  if (dirfd == AT_FDCWD) link = "/proc/self/cwd";
  char path[4096 + 1];
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
  return n < 0 ? std::string("?") : std::string(path, static_cast<std::size_t>(n));
}

void Report(int err, int dirfd, const char* from, const char* to) {
  const int fd = ReportFd();
  if (fd < 0) return;
  std::string record = std::to_string(err);
  record.push_back('\0');
  record.append(DirectoryOf(dirfd)).push_back('\0');
  record.append(from).push_back('\0');
  record.append(to).push_back('\0');
  std::string_view rest = record;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the preview will see the record missing
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// The C library declares it with reserved parameter names.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                         unsigned int flags) {
  static const auto real = reinterpret_cast<RenameAt2>(::dlsym(RTLD_NEXT, "renameat2"));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const int rc = real(olddirfd, oldpath, newdirfd, newpath, flags);
  const int err = rc == 0 ? 0 : errno;
  // The tool renames within one directory; another pair would be reported
  // as two directories, which the preview does not expect and so refuses.
  Report(err, olddirfd == newdirfd ? olddirfd : -1, oldpath, newpath);
  errno = err;
  return rc;
}
