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
#include <sys/stat.h>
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

// The path of the directory behind dirfd, read from /proc once for each
// directory: the tool renames many files in one directory in a row.
const std::string& DirectoryOf(int dirfd) {
  static struct {
    int fd = -2;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string path;
  } last;
  struct stat st {};
  if (dirfd >= 0 && ::fstat(dirfd, &st) == 0 && dirfd == last.fd && st.st_dev == last.dev &&
      st.st_ino == last.ino) {
    return last.path;
  }
  char path[4096 + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(dirfd);
  const ssize_t n = dirfd < 0 ? -1 : ::readlink(link.c_str(), path, sizeof path - 1);
  last = {dirfd, st.st_dev, st.st_ino,
          n < 0 ? std::string("?") : std::string(path, static_cast<std::size_t>(n))};
  return last.path;
}

// Records are gathered in memory and written in large pieces, at the latest
// when the tool exits: one write per rename would cost the tool a system
// call each. A tool that dies before it exits leaves its report short, and
// the preview refuses a run that did not end normally anyway.
class Reporter {
 public:
  ~Reporter() { Flush(); }

  void Add(int err, const std::string& dir, const char* from, const char* to) {
    if (ReportFd() < 0) return;
    buffer_.append(std::to_string(err)).push_back('\0');
    buffer_.append(dir).push_back('\0');
    buffer_.append(from).push_back('\0');
    buffer_.append(to).push_back('\0');
    if (buffer_.size() >= kFlushSize) Flush();
  }

 private:
  static constexpr std::size_t kFlushSize = std::size_t{1} << 20;

  void Flush() {
    std::string_view rest = buffer_;
    while (!rest.empty()) {
      const ssize_t n = ::write(ReportFd(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the preview will see the report cut short
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    buffer_.clear();
  }

  std::string buffer_;
};

Reporter reporter;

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
  reporter.Add(err, DirectoryOf(olddirfd == newdirfd ? olddirfd : -1), oldpath, newpath);
  errno = err;
  return rc;
}
