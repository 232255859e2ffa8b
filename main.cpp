// backup-rename: give every timestamped backup file under the backup root a
// name that carries the local date and time of its stamp.
//
//   full-1700000000.tar.gz  ->  full-2023-11-14 22:13:20.gz   (TZ=UTC)
//
// Layout of this file, top to bottom: errors and output, the local zone, the
// renaming rule (RenameByTimestamp), the directory listing, the walk
// (GetAllFile) and the entry point (main).

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view kBackupRoot = "/data/mongobackupdata/storage";
constexpr std::string_view kDoneMessage = "备份文件命名成功";

// ---------------------------------------------------------------------------
// Errors and output

// The lower-case text of a system error number, without a final period.
// The listing's own errors read exactly as below; any other number takes the
// C library's description with its first letter lowered.
std::string SystemMessage(int errnum) {
  switch (errnum) {
    case EPERM: return "operation not permitted";
    case ENOENT: return "no such file or directory";
    case EIO: return "input/output error";
    case ENXIO: return "no such device or address";
    case EBADF: return "bad file descriptor";
    case ENOMEM: return "cannot allocate memory";
    case EACCES: return "permission denied";
    case EFAULT: return "bad address";
    case ENODEV: return "no such device";
    case ENOTDIR: return "not a directory";
    case EINVAL: return "invalid argument";
    case ENFILE: return "too many open files in system";
    case EMFILE: return "too many open files";
    case ENAMETOOLONG: return "file name too long";
    case ELOOP: return "too many levels of symbolic links";
    case EOVERFLOW: return "value too large for defined data type";
    case ESTALE: return "stale NFS file handle";
    case EUCLEAN: return "structure needs cleaning";
    default: break;
  }
  const char* description = strerrordesc_np(errnum);  // null when unknown
  if (description == nullptr || *description == '\0') {
    return "errno " + std::to_string(errnum);
  }
  std::string text(description);
  if (text.back() == '.') text.pop_back();
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// An error value: empty on success, otherwise the text it is printed by.
struct Error {
  std::string text;

  [[nodiscard]] explicit operator bool() const { return !text.empty(); }
};

[[nodiscard]] Error SystemError(std::string_view operation, std::string_view path, int errnum) {
  std::string text;
  text.reserve(operation.size() + path.size() + 40);
  text.append(operation).append(" ").append(path).append(": ").append(SystemMessage(errnum));
  return Error{std::move(text)};
}

// Writes the whole text in as few write(2) calls as the kernel allows: one,
// in practice. The outcome is not examined: a closed stream loses the text,
// and a broken pipe ends the process by SIGPIPE.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Print(std::string_view text) { WriteAll(STDOUT_FILENO, text); }

// Owns one file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    // Only read-only descriptors are held; a failed close cannot lose data,
    // and on Linux a close is never retried after EINTR.
    if (fd_ >= 0) static_cast<void>(::close(fd_));
  }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// ---------------------------------------------------------------------------
// The local zone

// A zone file is taken only when it is a regular file that starts like a
// TZif file; the C library does the real reading.
[[nodiscard]] bool IsZoneFile(const std::string& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  const UniqueFd fd(raw);
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char magic[4];
  ssize_t n;
  do {
    n = ::pread(fd.get(), magic, sizeof magic, 0);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof magic) && std::memcmp(magic, "TZif", sizeof magic) == 0;
}

// The zone file that TZ names, or nothing for UTC. A value is never read as
// a POSIX rule string: whatever names no zone file means UTC.
[[nodiscard]] std::optional<std::string> ResolveZoneFile(const char* tz) {
  std::string_view value = tz == nullptr ? ":/etc/localtime" : tz;
  if (value.starts_with(':')) value.remove_prefix(1);
  if (value.empty() || value == "UTC") return std::nullopt;
  if (value.starts_with('/')) {
    std::string path(value);
    if (IsZoneFile(path)) return path;
    return std::nullopt;
  }
  for (const std::string_view dir :
       {"/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/", "/usr/lib/locale/TZ/"}) {
    std::string path(dir);
    path.append(value);
    if (IsZoneFile(path)) return path;
  }
  return std::nullopt;
}

// The host's zone, settled once. Only its UTC offset at an instant is taken
// from the C library: its broken-down time would count the leap seconds of a
// "right/" zone, and these dates have none.
class LocalZone {
 public:
  static const LocalZone& Get() {
    static const LocalZone zone;
    return zone;
  }

  [[nodiscard]] std::chrono::seconds OffsetAt(std::int64_t unixTime) const {
    if (utc_) return std::chrono::seconds{0};
    const std::time_t t = unixTime;
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return std::chrono::seconds{0};
    return std::chrono::seconds{tm.tm_gmtoff};
  }

 private:
  LocalZone() {
    const std::optional<std::string> file = ResolveZoneFile(std::getenv("TZ"));
    utc_ = !file.has_value();
    if (!utc_) {
      // The C library falls back to UTC by itself if the file will not load.
      const std::string value = ":" + *file;
      utc_ = ::setenv("TZ", value.c_str(), 1) != 0;
      ::tzset();
    }
  }

  bool utc_ = true;
};

// ---------------------------------------------------------------------------
// The renaming rule

constexpr std::size_t kStampDigits = 10;
constexpr std::size_t kDateTextSize = 19;  // YYYY-MM-DD hh:mm:ss

[[nodiscard]] constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Where the leftmost run of ten ASCII digits starts.
[[nodiscard]] std::optional<std::size_t> FindTimestamp(std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    run = IsDigit(text[i]) ? run + 1 : 0;
    if (run == kStampDigits) return i + 1 - kStampDigits;
  }
  return std::nullopt;
}

[[nodiscard]] std::int64_t ParseTimestamp(std::string_view digits) {
  std::int64_t value = 0;
  for (const char c : digits) value = value * 10 + (c - '0');
  return value;
}

void PutDigits(char* out, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// The local date and time of a Unix time, as "YYYY-MM-DD hh:mm:ss".
[[nodiscard]] std::string FormatLocalTime(std::int64_t unixTime, const LocalZone& zone) {
  using namespace std::chrono;
  const sys_seconds local = sys_seconds{seconds{unixTime}} + zone.OffsetAt(unixTime);
  const sys_days day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};

  std::string text(kDateTextSize, ' ');
  char* out = text.data();
  PutDigits(out, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
  out[4] = '-';
  PutDigits(out + 5, static_cast<unsigned>(ymd.month()), 2);
  out[7] = '-';
  PutDigits(out + 8, static_cast<unsigned>(ymd.day()), 2);
  PutDigits(out + 11, static_cast<unsigned>(hms.hours().count()), 2);
  out[13] = ':';
  PutDigits(out + 14, static_cast<unsigned>(hms.minutes().count()), 2);
  out[16] = ':';
  PutDigits(out + 17, static_cast<unsigned>(hms.seconds().count()), 2);
  return text;
}

// The last extension of the final component, "." included; empty if none.
[[nodiscard]] std::string_view Suffix(std::string_view fullname) {
  const std::size_t at = fullname.find_last_of("./");
  if (at == std::string_view::npos || fullname[at] == '/') return {};
  return fullname.substr(at);
}

// The new path for a timestamped file, or nothing when the file keeps its
// name: no stamp, or no "-" in its own name (cutting at a directory's "-"
// would move the file out of its directory).
[[nodiscard]] std::optional<std::string> RenamedPath(std::string_view fullname,
                                                     const LocalZone& zone) {
  const std::optional<std::size_t> stamp = FindTimestamp(fullname);
  if (!stamp) return std::nullopt;
  const std::size_t lastDash = fullname.rfind('-');
  const std::size_t lastSlash = fullname.rfind('/');
  if (lastDash == std::string_view::npos ||
      (lastSlash != std::string_view::npos && lastDash < lastSlash)) {
    return std::nullopt;
  }
  const std::int64_t backup = ParseTimestamp(fullname.substr(*stamp, kStampDigits));
  const std::string timestr = FormatLocalTime(backup, zone);
  const std::string_view suffix = Suffix(fullname);

  std::string renamefile;
  renamefile.reserve(lastDash + 1 + timestr.size() + suffix.size());
  renamefile.append(fullname.substr(0, lastDash + 1)).append(timestr).append(suffix);
  return renamefile;
}

// Moves a file to a new name without ever replacing an existing one.
// Returns 0 or the error number.
[[nodiscard]] int MoveNoReplace(const std::string& from, const std::string& to) {
  int rc;
  do {
    rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return 0;
  if (errno != EINVAL) return errno;

  // The file system refuses RENAME_NOREPLACE. A hard link cannot replace
  // anything either; if links are refused too, the file stays as it is.
  do {
    rc = ::link(from.c_str(), to.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno;
  do {
    rc = ::unlink(from.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return 0;
  const int unlinkErr = errno;
  // Undo the link, so that the file keeps exactly one name.
  do {
    rc = ::unlink(to.c_str());
  } while (rc != 0 && errno == EINTR);
  return unlinkErr;
}

void ReportRenameFailure(std::string_view fullname, std::string_view renamefile, int errnum) {
  std::string line;
  line.append("重命名文件失败，fullname=").append(fullname);
  line.append(", renamefile=").append(renamefile);
  line.append(", err=").append(SystemMessage(errnum)).append("\n");
  WriteAll(STDERR_FILENO, line);
}

// Renames the file when its full path carries a ten-digit Unix time.
// A refused rename is reported on standard error and the file keeps its name.
void RenameByTimestamp(const std::string& fullname) {
  const std::optional<std::string> renamefile = RenamedPath(fullname, LocalZone::Get());
  if (!renamefile) return;
  if (const int err = MoveNoReplace(fullname, *renamefile); err != 0) {
    ReportRenameFailure(fullname, *renamefile, err);
  }
}

// ---------------------------------------------------------------------------
// The directory listing

struct DirEntry {
  std::size_t offset;    // of the name in Listing::names
  std::uint16_t length;  // a name has at most 255 bytes
  bool isDir;
};

struct Listing {
  std::string names;  // every name, back to back
  std::vector<DirEntry> entries;

  [[nodiscard]] std::string_view Name(const DirEntry& e) const {
    return std::string_view(names).substr(e.offset, e.length);
  }
};

struct ListingResult {
  Listing listing;
  Error err;
};

constexpr std::size_t kDirentBufferSize = 64 * 1024;

[[nodiscard]] bool IsDotOrDotDot(std::string_view name) { return name == "." || name == ".."; }

// The kind of an entry whose type the file system did not report, examined
// without following links. Nothing when it has vanished; an error otherwise.
struct UnknownKind {
  bool vanished = false;
  bool isDir = false;
  int errnum = 0;
};

[[nodiscard]] UnknownKind ExamineEntry(int dirfd, const char* name) {
  struct stat st {};
  int rc;
  do {
    rc = ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno == ENOENT ? UnknownKind{true, false, 0} : UnknownKind{false, false, errno};
  return UnknownKind{false, S_ISDIR(st.st_mode), 0};
}

// Reads one directory completely and sorts it by unsigned bytes. The
// directory is opened without O_DIRECTORY, so that a non-directory fails at
// reading, and non-blocking, so that a FIFO in its place cannot hang.
[[nodiscard]] ListingResult ListDirectory(const std::string& pathname) {
  ListingResult out;
  int raw;
  do {
    raw = ::open(pathname.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  const UniqueFd dir(raw);
  if (!dir.valid()) {
    out.err = SystemError("open", pathname, errno);
    return out;
  }

  std::vector<char> buffer(kDirentBufferSize);
  Listing& listing = out.listing;
  for (;;) {
    const ssize_t n = ::getdents64(dir.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      out.err = SystemError("readdirent", pathname, errno);
      return out;
    }
    if (n == 0) break;
    for (ssize_t pos = 0; pos < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buffer.data() + pos);
      pos += d->d_reclen;
      const std::string_view name(d->d_name);
      if (IsDotOrDotDot(name)) continue;
      bool isDir = d->d_type == DT_DIR;
      if (d->d_type == DT_UNKNOWN) {
        const UnknownKind kind = ExamineEntry(dir.get(), d->d_name);
        if (kind.vanished) continue;
        if (kind.errnum != 0) {
          out.err = SystemError("lstat", pathname + "/" + std::string(name), kind.errnum);
          return out;
        }
        isDir = kind.isDir;
      }
      listing.entries.push_back(
          DirEntry{listing.names.size(), static_cast<std::uint16_t>(name.size()), isDir});
      listing.names.append(name);
    }
  }

  // string_view compares with memcmp: unsigned bytes, a prefix first.
  std::sort(listing.entries.begin(), listing.entries.end(),
            [&listing](const DirEntry& a, const DirEntry& b) {
              return listing.Name(a) < listing.Name(b);
            });
  return out;
}

// ---------------------------------------------------------------------------
// The walk

struct WalkResult {
  std::vector<std::string> paths;  // every non-directory visited, old names
  Error err;
};

// Walks pathname depth-first in name order, renaming every timestamped file.
// Stops at the first directory that cannot be listed and reports it at every
// level on the way back up.
WalkResult GetAllFile(const std::string& pathname) {
  WalkResult result;
  ListingResult fis = ListDirectory(pathname);
  if (fis.err) {
    Print("读取文件目录失败，pathname=" + pathname + ", err=" + fis.err.text + " \n");
    result.err = std::move(fis.err);
    return result;
  }

  result.paths.reserve(fis.listing.entries.size());
  for (const DirEntry& fi : fis.listing.entries) {
    const std::string_view name = fis.listing.Name(fi);
    std::string fullname;
    fullname.reserve(pathname.size() + 1 + name.size());
    fullname.append(pathname).append("/").append(name);

    if (fi.isDir) {
      WalkResult temp = GetAllFile(fullname);
      if (temp.err) {
        Print("读取文件目录失败,fullname=" + fullname + ", err=" + temp.err.text);
        result.err = std::move(temp.err);
        return result;
      }
      result.paths.insert(result.paths.end(), std::make_move_iterator(temp.paths.begin()),
                          std::make_move_iterator(temp.paths.end()));
    } else {
      RenameByTimestamp(fullname);
      result.paths.push_back(std::move(fullname));
    }
  }
  return result;
}

// A broken pipe must end the run at once, whatever was inherited.
void RestoreSigpipe() {
  static_cast<void>(::signal(SIGPIPE, SIG_DFL));
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  static_cast<void>(::sigprocmask(SIG_UNBLOCK, &set, nullptr));
}

}  // namespace

// Arguments are ignored: the root is fixed and nothing is configurable.
int main() {
  RestoreSigpipe();
  try {
    const WalkResult walk = GetAllFile(std::string(kBackupRoot));
    if (walk.err) {
      Print(walk.err.text + "\n");
    } else {
      Print(std::string(kDoneMessage) + "\n");
    }
    return 0;
  } catch (const std::bad_alloc&) {
    WriteAll(STDERR_FILENO, "backup-rename: cannot allocate memory\n");
  } catch (const std::exception& e) {
    WriteAll(STDERR_FILENO, std::string("backup-rename: ") + e.what() + "\n");
  }
  return 2;
}
