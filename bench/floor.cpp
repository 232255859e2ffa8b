// The floor for the benchmark: the fewest system calls that give the same
// tree as backup-rename on the benchmark's trees. Per directory one open, the
// getdents64 calls and one close; per timestamped file one renameat2 relative
// to the directory's descriptor. Besides, only the two extras no tool can
// avoid where the file system asks for them: an fstatat for an entry of
// unknown type (ext4 without entry types), and a link and an unlink where
// renameat2 answers EINVAL (FUSE, NFS). No sorting, no list, no messages, no
// journal, and no care for errors or collisions. Not a tool: it exists to be
// measured against.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/time/civil.hpp"

namespace {

long long g_offset = 0;  // UTC offset, taken once: the benchmark's zones have no DST

// Position of the first run of ten digits in s[0, n), or -1.
long FindStamp(const char* s, std::size_t n) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < n; ++i) {
    run = (s[i] >= '0' && s[i] <= '9') ? run + 1 : 0;
    if (run == 10) return static_cast<long>(i + 1 - 10);
  }
  return -1;
}

// path holds the directory's full path; stampInDir says where its stamp is.
void Walk(int parent, const char* name, std::string& path, long stampInDir) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<char> buf(64 * 1024);
  std::size_t used = 0;
  for (;;) {  // read the whole directory before renaming anything in it
    if (buf.size() - used < 32 * 1024) buf.resize(buf.size() * 2);
    const ssize_t n = ::getdents64(fd, buf.data() + used, buf.size() - used);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  const std::size_t base = path.size();
  char newname[512];
  for (std::size_t pos = 0; pos < used;) {
    const auto* d = reinterpret_cast<const dirent64*>(buf.data() + pos);
    pos += d->d_reclen;
    const char* n = d->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    const std::size_t len = std::strlen(n);
    bool isDir = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir) {
      path.append("/").append(n, len);
      Walk(fd, n, path, stampInDir >= 0 ? stampInDir : FindStamp(path.data(), path.size()));
      path.resize(base);
      continue;
    }
    const char* stamp = nullptr;
    if (stampInDir >= 0) {
      stamp = path.data() + stampInDir;
    } else if (const long at = FindStamp(n, len); at >= 0) {
      stamp = n + at;
    }
    if (stamp == nullptr) continue;
    const char* dash = static_cast<const char*>(::memrchr(n, '-', len));
    if (dash == nullptr) continue;
    const char* dot = static_cast<const char*>(::memrchr(n, '.', len));
    long long t = 0;
    for (int i = 0; i < 10; ++i) t = t * 10 + (stamp[i] - '0');
    // The tool's own date text: the floor must give the tool's names.
    const backup_rename::DateText date = backup_rename::CivilDateText(t + g_offset);
    const std::size_t keep = static_cast<std::size_t>(dash - n) + 1;
    std::memcpy(newname, n, keep);
    char* o = newname + keep;
    std::memcpy(o, date.data(), date.size());
    o += date.size();
    const std::size_t slen = dot != nullptr ? len - static_cast<std::size_t>(dot - n) : 0;
    if (slen != 0) std::memcpy(o, dot, slen);
    o[slen] = '\0';
    if (::renameat2(fd, n, fd, newname, RENAME_NOREPLACE) != 0 && errno == EINVAL &&
        ::linkat(fd, n, fd, newname, 0) == 0) {
      ::unlinkat(fd, n, 0);
    }
  }
  ::close(fd);
}

}  // namespace

int main() {
  const std::time_t now = 0;
  std::tm tm{};
  if (::localtime_r(&now, &tm) != nullptr) g_offset = tm.tm_gmtoff;
  std::string path = "/data/mongobackupdata/storage";
  Walk(AT_FDCWD, path.c_str(), path, FindStamp(path.data(), path.size()));
  return 0;
}
