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
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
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
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Close(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }

  void Close() {
    // Only directories and zone files are held, read-only: a failed close
    // loses nothing, and on Linux a close is never retried after EINTR.
    if (fd_ >= 0) static_cast<void>(::close(fd_));
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// open(2), retried on EINTR.
[[nodiscard]] UniqueFd OpenReadOnly(const char* path, int extraFlags) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extraFlags);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

// ---------------------------------------------------------------------------
// The local zone

// A zone file is taken only when it is a regular file that starts like a
// TZif file; the C library does the real reading.
[[nodiscard]] bool IsZoneFile(const std::string& path) {
  const UniqueFd fd = OpenReadOnly(path.c_str(), 0);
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
using DateText = std::array<char, kDateTextSize>;

[[nodiscard]] constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Where the leftmost run of ten ASCII digits starts. A run starting anywhere
// in [i, i + 9] covers i + 9, so a non-digit there rules out ten starts at
// once, and the last non-digit below it rules out every start up to itself.
[[nodiscard]] std::optional<std::size_t> FindTimestamp(std::string_view text) {
  std::size_t i = 0;
  while (i + kStampDigits <= text.size()) {
    std::size_t j = i + kStampDigits;
    while (j > i && IsDigit(text[j - 1])) --j;
    if (j == i) return i;
    i = j;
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
[[nodiscard]] DateText FormatLocalTime(std::int64_t unixTime, const LocalZone& zone) {
  using namespace std::chrono;
  const sys_seconds local = sys_seconds{seconds{unixTime}} + zone.OffsetAt(unixTime);
  const sys_days day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};

  DateText text;
  char* out = text.data();
  PutDigits(out, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
  out[4] = '-';
  PutDigits(out + 5, static_cast<unsigned>(ymd.month()), 2);
  out[7] = '-';
  PutDigits(out + 8, static_cast<unsigned>(ymd.day()), 2);
  out[10] = ' ';
  PutDigits(out + 11, static_cast<unsigned>(hms.hours().count()), 2);
  out[13] = ':';
  PutDigits(out + 14, static_cast<unsigned>(hms.minutes().count()), 2);
  out[16] = ':';
  PutDigits(out + 17, static_cast<unsigned>(hms.seconds().count()), 2);
  return text;
}

// Where the final component of a path starts, and its last "-" and last "."
// (npos where it has none).
struct FileName {
  std::size_t start = 0;
  std::size_t lastDash = std::string_view::npos;
  std::size_t lastDot = std::string_view::npos;
};

[[nodiscard]] FileName SplitFileName(std::string_view fullname) {
  const auto find = [&fullname](std::size_t from, char c) {
    const void* at = ::memrchr(fullname.data() + from, c, fullname.size() - from);
    return at == nullptr ? std::string_view::npos
                         : static_cast<std::size_t>(static_cast<const char*>(at) - fullname.data());
  };
  FileName name;
  const std::size_t slash = find(0, '/');
  name.start = slash == std::string_view::npos ? 0 : slash + 1;
  name.lastDash = find(name.start, '-');
  name.lastDot = find(name.start, '.');
  return name;
}

// The new path for a timestamped file, written into renamefile: everything
// after the last "-" of its name becomes the local date text and the name's
// last extension. False when the file keeps its name: no stamp, or no "-" in
// its own name (cutting at a directory's "-" would move the file out of its
// directory).
[[nodiscard]] bool RenamedPath(std::string_view fullname, const FileName& name,
                               const LocalZone& zone, std::string& renamefile) {
  if (name.lastDash == std::string_view::npos) return false;
  const std::optional<std::size_t> stamp = FindTimestamp(fullname);
  if (!stamp) return false;

  const std::int64_t backup = ParseTimestamp(fullname.substr(*stamp, kStampDigits));
  const DateText timestr = FormatLocalTime(backup, zone);
  const std::string_view suffix =
      name.lastDot == std::string_view::npos ? std::string_view{} : fullname.substr(name.lastDot);

  renamefile.assign(fullname.substr(0, name.lastDash + 1))
      .append(timestr.data(), timestr.size())
      .append(suffix);
  return true;
}

// The directory whose files are being renamed. Renames are made relative to
// its descriptor, so that each needs no lookup of the whole path. The walk
// closes it before descending, so that no directory stays open while it
// recurses; it is opened again by its path when a later file needs it.
// It also keeps the space for its files' new paths, reused from file to file.
class RenameDir {
 public:
  RenameDir(const std::string& path, UniqueFd fd) : path_(path), fd_(std::move(fd)) {}

  // The descriptor, or -1 with the error number in err.
  [[nodiscard]] int Get(int& err) {
    if (!fd_.valid()) {
      fd_ = OpenReadOnly(path_.c_str(), O_DIRECTORY);
      if (!fd_.valid()) {
        err = errno;
        return -1;
      }
    }
    return fd_.get();
  }

  void Release() { fd_.Close(); }

  std::string renamefile;

 private:
  const std::string& path_;
  UniqueFd fd_;
};

// Moves a directory entry to a new name without ever replacing an existing
// one. Returns 0 or the error number.
[[nodiscard]] int MoveNoReplace(int dirfd, const char* from, const char* to) {
  int rc;
  do {
    rc = ::renameat2(dirfd, from, dirfd, to, RENAME_NOREPLACE);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return 0;
  if (errno != EINVAL) return errno;

  // The file system refuses RENAME_NOREPLACE. A hard link cannot replace
  // anything either; if links are refused too, the file stays as it is.
  do {
    rc = ::linkat(dirfd, from, dirfd, to, 0);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno;
  do {
    rc = ::unlinkat(dirfd, from, 0);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return 0;
  const int unlinkErr = errno;
  // Undo the link, so that the file keeps exactly one name.
  do {
    rc = ::unlinkat(dirfd, to, 0);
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

// Renames the file at fullname, an entry of dir, when its full path carries
// a ten-digit Unix time. A refused rename is reported on standard error and
// the file keeps its name.
void RenameByTimestamp(const std::string& fullname, RenameDir& dir) {
  const FileName name = SplitFileName(fullname);
  std::string& renamefile = dir.renamefile;
  if (!RenamedPath(fullname, name, LocalZone::Get(), renamefile)) return;
  int err = 0;
  if (const int dirfd = dir.Get(err); dirfd >= 0) {
    // Both paths share everything up to the file name.
    err = MoveNoReplace(dirfd, fullname.c_str() + name.start, renamefile.c_str() + name.start);
  }
  if (err != 0) ReportRenameFailure(fullname, renamefile, err);
}

// ---------------------------------------------------------------------------
// The directory listing

struct DirEntry {
  // The name's first 16 bytes as two big-endian numbers, zero-padded: most
  // comparisons in the sort end with them, without touching the names.
  std::uint64_t keyHigh;
  std::uint64_t keyLow;
  std::size_t offset;    // of the name in Listing::names
  std::uint16_t length;  // a name has at most 255 bytes
  bool isDir;
};

[[nodiscard]] std::uint64_t BigEndianKey(std::string_view bytes) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    key = key << 8 | (i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0U);
  }
  return key;
}

[[nodiscard]] DirEntry MakeDirEntry(std::string_view name, std::size_t offset, bool isDir) {
  return DirEntry{BigEndianKey(name),
                  BigEndianKey(name.substr(std::min<std::size_t>(8, name.size()))), offset,
                  static_cast<std::uint16_t>(name.size()), isDir};
}

// One directory, read completely and sorted. Its descriptor stays open for
// the renames of its files.
struct Listing {
  UniqueFd dir;
  std::string names;  // every name, back to back
  std::vector<DirEntry> entries;

  [[nodiscard]] std::string_view Name(const DirEntry& e) const {
    return {names.data() + e.offset, e.length};
  }

  // Unsigned bytes, a prefix first. Names hold no NUL byte, so the padded
  // keys order as the names do, and equal keys mean equal first 16 bytes.
  [[nodiscard]] bool Less(const DirEntry& a, const DirEntry& b) const {
    if (a.keyHigh != b.keyHigh) return a.keyHigh < b.keyHigh;
    if (a.keyLow != b.keyLow) return a.keyLow < b.keyLow;
    return Name(a) < Name(b);  // string_view compares with memcmp
  }
};

struct ListingResult {
  Listing listing;
  Error err;
};

constexpr std::size_t kDirentBufferSize = std::size_t{64} * 1024;

[[nodiscard]] bool IsDotOrDotDot(std::string_view name) { return name == "." || name == ".."; }

// The kind of an entry whose type the file system did not report, examined
// without following links.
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
  if (rc != 0)
    return errno == ENOENT ? UnknownKind{true, false, 0} : UnknownKind{false, false, errno};
  return UnknownKind{false, S_ISDIR(st.st_mode), 0};
}

// Reads one directory completely and sorts it by unsigned bytes. The
// directory is opened without O_DIRECTORY, so that a non-directory fails at
// reading, and non-blocking, so that a FIFO in its place cannot hang.
[[nodiscard]] ListingResult ListDirectory(const std::string& pathname) {
  ListingResult out;
  Listing& listing = out.listing;
  listing.dir = OpenReadOnly(pathname.c_str(), 0);
  if (!listing.dir.valid()) {
    out.err = SystemError("open", pathname, errno);
    return out;
  }

  const auto buffer = std::make_unique_for_overwrite<char[]>(kDirentBufferSize);
  for (;;) {
    const ssize_t n = ::getdents64(listing.dir.get(), buffer.get(), kDirentBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.err = SystemError("readdirent", pathname, errno);
      return out;
    }
    if (n == 0) break;
    for (ssize_t pos = 0; pos < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buffer.get() + pos);
      pos += d->d_reclen;
      const std::string_view name(d->d_name);
      if (IsDotOrDotDot(name)) continue;
      bool isDir = d->d_type == DT_DIR;
      if (d->d_type == DT_UNKNOWN) {
        const UnknownKind kind = ExamineEntry(listing.dir.get(), d->d_name);
        if (kind.vanished) continue;
        if (kind.errnum != 0) {
          out.err = SystemError("lstat", pathname + "/" + std::string(name), kind.errnum);
          return out;
        }
        isDir = kind.isDir;
      }
      listing.entries.push_back(MakeDirEntry(name, listing.names.size(), isDir));
      listing.names.append(name);
    }
  }

  std::sort(listing.entries.begin(), listing.entries.end(),
            [&listing](const DirEntry& a, const DirEntry& b) { return listing.Less(a, b); });
  return out;
}

// ---------------------------------------------------------------------------
// The walk

// The paths a walk visited, in order, back to back in one buffer: a million
// paths cost a few large allocations, not a million small ones.
class PathList {
 public:
  void Reserve(std::size_t paths, std::size_t bytes) {
    ends_.reserve(ends_.size() + paths);
    bytes_.reserve(bytes_.size() + bytes);
  }

  void Append(std::string_view path) {
    bytes_.append(path);
    ends_.push_back(bytes_.size());
  }

  void Append(PathList&& other) {
    if (ends_.empty()) {
      *this = std::move(other);
      return;
    }
    const std::size_t base = bytes_.size();
    bytes_.append(other.bytes_);
    ends_.reserve(ends_.size() + other.ends_.size());
    for (const std::size_t end : other.ends_) ends_.push_back(base + end);
  }

  [[nodiscard]] std::size_t size() const { return ends_.size(); }

  [[nodiscard]] std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
  }

 private:
  std::string bytes_;
  std::vector<std::size_t> ends_;
};

struct WalkResult {
  PathList paths;  // every non-directory visited, by its name before any rename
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
  const Listing& listing = fis.listing;
  RenameDir dir(pathname, std::move(fis.listing.dir));

  std::string fullname = pathname + "/";
  const std::size_t base = fullname.size();
  result.paths.Reserve(listing.entries.size(),
                       listing.entries.size() * base + listing.names.size());
  for (const DirEntry& fi : listing.entries) {
    fullname.resize(base);
    fullname.append(listing.Name(fi));

    if (fi.isDir) {
      dir.Release();
      WalkResult temp = GetAllFile(fullname);
      if (temp.err) {
        Print("读取文件目录失败,fullname=" + fullname + ", err=" + temp.err.text);
        result.err = std::move(temp.err);
        return result;
      }
      result.paths.Append(std::move(temp.paths));
    } else {
      RenameByTimestamp(fullname, dir);
      result.paths.Append(fullname);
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
