// backup-rename: give every timestamped backup file under the backup root a
// name that carries the local date and time of its stamp.
//
//   full-1700000000.tar.gz  ->  full-2023-11-14 22:13:20.gz   (TZ=UTC)
//
// The tree is written by a less-privileged account while this runs as root,
// so no name in it is trusted: the root is held open, every directory below
// it is reached from there without following a link, every rename is made
// inside the directory that was listed, and every path printed has its
// control bytes escaped.
//
// Layout of this file, top to bottom: system calls and errors, output, the
// local zone, the renaming rule (RenameByTimestamp), opening directories
// below the root, the directory listing, the walk (GetAllFile) and the entry
// point (main).

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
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
// System calls and errors

// Repeats a system call that was interrupted by a signal. The call returns
// -1 with errno set on failure, as every call here does.
template <typename Call>
[[nodiscard]] auto RetryOnEintr(Call call) {
  for (;;) {
    const auto rc = call();
    if (rc != -1 || errno != EINTR) return rc;
  }
}

// Not a system error number: a directory was found again by its path, but it
// is no longer the directory that was listed.
constexpr int kDirectoryReplaced = -1;

// The lower-case text of an error number, without a final period.
// The listing's own errors read exactly as below; any other number takes the
// C library's description with its first letter lowered.
std::string SystemMessage(int errnum) {
  switch (errnum) {
    case kDirectoryReplaced: return "directory replaced during the walk";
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

// A failure of the walk: what was done, to which path, and the error number.
// It becomes text only where it is printed.
struct Error {
  std::string_view operation;  // "open", "readdirent" or "lstat"; empty: no error
  std::string path;
  int errnum = 0;

  [[nodiscard]] explicit operator bool() const { return !operation.empty(); }
};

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

// ---------------------------------------------------------------------------
// Output

// Appends a path as it is printed: each control byte (0x01 to 0x1f, 0x7f)
// as \x and two hexadecimal digits, so that no name can end a line, forge
// one or drive a terminal; every other byte unchanged.
void AppendShown(std::string& out, std::string_view path) {
  constexpr std::string_view kHex = "0123456789abcdef";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out.append("\\x").push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    } else {
      out.push_back(c);
    }
  }
}

[[nodiscard]] std::string ErrorText(const Error& err) {
  std::string text(err.operation);
  text.push_back(' ');
  AppendShown(text, err.path);
  text.append(": ").append(SystemMessage(err.errnum));
  return text;
}

// Writes the whole text in as few write(2) calls as the kernel allows: one,
// in practice. Returns false when the text could not all be written.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = RetryOnEintr([&] { return ::write(fd, text.data(), text.size()); });
    if (n < 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Standard output: the outcome is not examined. A closed stream loses the
// text, and a broken pipe ends the process by SIGPIPE.
void Print(std::string_view text) { static_cast<void>(WriteAll(STDOUT_FILENO, text)); }

// Standard error: a line that cannot be written is lost, and the walk goes
// on. A reader that went away must not end the run, so SIGPIPE is held back
// for this write and a pending one is taken off again.
void PrintError(std::string_view text) {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t previous;
  if (::sigprocmask(SIG_BLOCK, &pipeOnly, &previous) != 0) return;
  if (!WriteAll(STDERR_FILENO, text) && errno == EPIPE) {
    const timespec now{};
    static_cast<void>(RetryOnEintr([&] { return ::sigtimedwait(&pipeOnly, nullptr, &now); }));
  }
  static_cast<void>(::sigprocmask(SIG_SETMASK, &previous, nullptr));
}

// ---------------------------------------------------------------------------
// The local zone

[[nodiscard]] std::uint32_t BigEndian32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The header of a TZif data block (RFC 8536, section 3.1).
struct TzifHeader {
  char version = 0;
  std::uint64_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;
};

constexpr std::size_t kTzifHeaderSize = 44;

[[nodiscard]] std::optional<TzifHeader> ReadTzifHeader(std::string_view file, std::size_t at) {
  if (file.size() < at || file.size() - at < kTzifHeaderSize) return std::nullopt;
  if (file.substr(at, 4) != "TZif") return std::nullopt;
  TzifHeader h;
  h.version = file[at + 4];
  if (h.version != '\0' && h.version != '2' && h.version != '3' && h.version != '4') {
    return std::nullopt;
  }
  const std::size_t counts = at + 20;
  h.isutcnt = BigEndian32(file, counts);
  h.isstdcnt = BigEndian32(file, counts + 4);
  h.leapcnt = BigEndian32(file, counts + 8);
  h.timecnt = BigEndian32(file, counts + 12);
  h.typecnt = BigEndian32(file, counts + 16);
  h.charcnt = BigEndian32(file, counts + 20);
  if (h.typecnt == 0 || h.charcnt == 0) return std::nullopt;
  if (h.isstdcnt != 0 && h.isstdcnt != h.typecnt) return std::nullopt;
  if (h.isutcnt != 0 && h.isutcnt != h.typecnt) return std::nullopt;
  return h;
}

// Checks the data block after a header, with times of timeSize bytes, and
// returns where it ends; nothing when it does not fit the file or an index in
// it is out of range.
[[nodiscard]] std::optional<std::size_t> CheckTzifData(std::string_view file, std::size_t at,
                                                       const TzifHeader& h, std::size_t timeSize) {
  const std::uint64_t size = h.timecnt * timeSize + h.timecnt + h.typecnt * 6 + h.charcnt +
                             h.leapcnt * (timeSize + 4) + h.isstdcnt + h.isutcnt;
  if (size > file.size() - at) return std::nullopt;
  const std::size_t types = at + h.timecnt * timeSize;
  for (std::size_t i = 0; i < h.timecnt; ++i) {
    if (static_cast<unsigned char>(file[types + i]) >= h.typecnt) return std::nullopt;
  }
  const std::size_t records = types + h.timecnt;
  for (std::size_t i = 0; i < h.typecnt; ++i) {
    if (static_cast<unsigned char>(file[records + i * 6 + 5]) >= h.charcnt) return std::nullopt;
  }
  return at + size;
}

// Whether the bytes are a zone file in the sense of RFC 8536, section 3: both
// headers and data blocks consistent with each other and with the length,
// and for version 2 and later the footer. The C library trusts what it
// reads, and a malformed file can crash it.
[[nodiscard]] bool IsValidZoneFile(std::string_view file) {
  const std::optional<TzifHeader> v1 = ReadTzifHeader(file, 0);
  if (!v1) return false;
  const std::optional<std::size_t> v1End = CheckTzifData(file, kTzifHeaderSize, *v1, 4);
  if (!v1End) return false;
  if (v1->version == '\0') return true;

  const std::optional<TzifHeader> v2 = ReadTzifHeader(file, *v1End);
  if (!v2) return false;
  const std::optional<std::size_t> v2End = CheckTzifData(file, *v1End + kTzifHeaderSize, *v2, 8);
  if (!v2End) return false;
  // The footer: a line end, a rule string that holds none, a line end.
  const std::string_view footer = file.substr(*v2End);
  return footer.size() >= 2 && footer.front() == '\n' && footer.back() == '\n' &&
         footer.substr(1, footer.size() - 2).find('\n') == std::string_view::npos;
}

// Far above any real zone file (a few KiB); a larger file is no zone.
constexpr std::size_t kMaxZoneFileSize = std::size_t{1} << 20;

// What was found at a path where a zone file may be.
struct ZoneCandidate {
  bool isZone = false;
  int resourceError = 0;  // EMFILE, ENFILE or ENOMEM: the file could not be read
};

[[nodiscard]] bool IsResourceError(int errnum) {
  return errnum == EMFILE || errnum == ENFILE || errnum == ENOMEM;
}

[[nodiscard]] ZoneCandidate ExamineZoneFile(const std::string& path) {
  const auto failed = [](int errnum) {
    return ZoneCandidate{false, IsResourceError(errnum) ? errnum : 0};
  };
  const UniqueFd fd(RetryOnEintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }));
  if (!fd.valid()) return failed(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxZoneFileSize) {
    return ZoneCandidate{};
  }
  std::string file(static_cast<std::size_t>(st.st_size) + 1, '\0');  // + 1: sees growth
  std::size_t length = 0;
  while (length < file.size()) {
    const ssize_t n = RetryOnEintr([&] {
      return ::pread(fd.get(), file.data() + length, file.size() - length,
                     static_cast<off_t>(length));
    });
    if (n < 0) return failed(errno);
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  if (length == file.size()) return ZoneCandidate{};  // it grew while being read
  file.resize(length);
  return ZoneCandidate{IsValidZoneFile(file), 0};
}

// The zone file that TZ names: a path, or nothing for UTC, or the error that
// kept an existing file from being read.
struct ZoneFileChoice {
  std::optional<std::string> path;
  std::string failedPath;
  int resourceError = 0;
};

// A value is never read as a POSIX rule string: whatever names no valid zone
// file means UTC.
[[nodiscard]] ZoneFileChoice ChooseZoneFile(const char* tz) {
  std::string_view value = tz == nullptr ? ":/etc/localtime" : tz;
  if (value.starts_with(':')) value.remove_prefix(1);
  if (value.empty() || value == "UTC") return {};
  std::vector<std::string> candidates;
  if (value.starts_with('/')) {
    candidates.emplace_back(value);
  } else {
    for (const std::string_view dir :
         {"/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/", "/usr/lib/locale/TZ/"}) {
      candidates.emplace_back(dir).append(value);
    }
  }
  for (std::string& path : candidates) {
    const ZoneCandidate found = ExamineZoneFile(path);
    if (found.resourceError != 0) return {std::nullopt, path, found.resourceError};
    if (found.isZone) return {std::move(path), {}, 0};
  }
  return {};
}

// The host's zone, settled once, before the walk opens anything. Only its UTC
// offset at an instant is taken from the C library: its broken-down time
// would count the leap seconds of a "right/" zone, and these dates have none.
class LocalZone {
 public:
  // Fails only when an existing zone file could not be read for want of
  // resources: a date in the wrong zone would replace the stamp for good.
  [[nodiscard]] static std::optional<LocalZone> Settle(std::string& failure) {
    const ZoneFileChoice choice = ChooseZoneFile(std::getenv("TZ"));
    if (choice.resourceError != 0) {
      failure = "cannot read zone file ";
      AppendShown(failure, choice.failedPath);
      failure.append(": ").append(SystemMessage(choice.resourceError));
      return std::nullopt;
    }
    LocalZone zone;
    if (choice.path) {
      const std::string value = ":" + *choice.path;
      zone.utc_ = ::setenv("TZ", value.c_str(), 1) != 0;
      ::tzset();
    }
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
  LocalZone() = default;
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

// Moves a directory entry to a new name within the same directory, without
// ever replacing an existing one. Returns 0 or the error number.
[[nodiscard]] int MoveNoReplace(int dirfd, const char* from, const char* to) {
  if (RetryOnEintr([&] { return ::renameat2(dirfd, from, dirfd, to, RENAME_NOREPLACE); }) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return errno;

  // The file system or kernel cannot do RENAME_NOREPLACE. A hard link cannot
  // replace anything either; if links are refused too, the file stays.
  if (RetryOnEintr([&] { return ::linkat(dirfd, from, dirfd, to, 0); }) != 0) return errno;
  if (RetryOnEintr([&] { return ::unlinkat(dirfd, from, 0); }) == 0) return 0;
  const int unlinkErr = errno;
  // Undo the link, so that the file keeps exactly one name.
  static_cast<void>(RetryOnEintr([&] { return ::unlinkat(dirfd, to, 0); }));
  return unlinkErr;
}

void ReportRenameFailure(std::string_view fullname, std::string_view renamefile, int errnum) {
  std::string line = "重命名文件失败，fullname=";
  AppendShown(line, fullname);
  line.append(", renamefile=");
  AppendShown(line, renamefile);
  line.append(", err=").append(SystemMessage(errnum)).append("\n");
  PrintError(line);
}

// ---------------------------------------------------------------------------
// Opening directories below the root

// The identity of a directory, to tell it from another found at its path.
struct DirIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const DirIdentity&) const = default;
};

// The backup root, opened once by its path (links in that path are followed)
// and held for the whole run, and every directory below it, reached from the
// root's descriptor through the names the walk listed, never through a
// symbolic link and never above the root.
class Store {
 public:
  // Opens the root. Returns 0 or the error number.
  [[nodiscard]] int OpenRoot() {
    root_ = UniqueFd(RetryOnEintr(
        [] { return ::open(kBackupRoot.data(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }));
    return root_.valid() ? 0 : errno;
  }

  [[nodiscard]] int root() const { return root_.get(); }

  // Opens the directory at fullname, a path the walk built below the root,
  // read-only and without O_DIRECTORY, so that whatever else stands there
  // fails at reading, and non-blocking, so that a FIFO cannot hang the open.
  // Returns 0 or the error number.
  [[nodiscard]] int OpenBelow(std::string_view fullname, UniqueFd& out) {
    // A relative open would reach deeper than any path can name; the walk
    // goes as deep as PATH_MAX allows, as a path would.
    if (fullname.size() >= PATH_MAX) return ENAMETOOLONG;
    const std::string relative(fullname.substr(kBackupRoot.size() + 1));
    if (haveOpenat2_) {
      open_how how{};
      how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
      how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
      const long fd = RetryOnEintr(
          [&] { return ::syscall(SYS_openat2, root_.get(), relative.c_str(), &how, sizeof how); });
      if (fd >= 0) {
        out = UniqueFd(static_cast<int>(fd));
        return 0;
      }
      if (errno != ENOSYS) return errno;
      haveOpenat2_ = false;
    }
    return OpenOneByOne(relative, out);
  }

 private:
  // Without openat2: one component at a time from the root, each pinned by
  // its descriptor before the next is looked up in it, none followed if it is
  // a link.
  [[nodiscard]] int OpenOneByOne(std::string_view relative, UniqueFd& out) const {
    UniqueFd held;
    int at = root_.get();
    std::size_t slash;
    while ((slash = relative.find('/')) != std::string_view::npos) {
      const std::string component(relative.substr(0, slash));
      relative.remove_prefix(slash + 1);
      UniqueFd next(RetryOnEintr(
          [&] { return ::openat(at, component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
      if (!next.valid()) return errno;
      struct stat st {};
      if (::fstat(next.get(), &st) != 0) return errno;
      if (S_ISLNK(st.st_mode)) return ELOOP;
      if (!S_ISDIR(st.st_mode)) return ENOTDIR;
      held = std::move(next);
      at = held.get();
    }
    const std::string last(relative);
    out = UniqueFd(RetryOnEintr([&] {
      return ::openat(at, last.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    }));
    return out.valid() ? 0 : errno;
  }

  UniqueFd root_;
  bool haveOpenat2_ = true;  // until the kernel says ENOSYS
};

// The directory whose files are being renamed. Renames are made relative to
// its descriptor, so that each is made in the directory that was listed and
// needs no lookup of the whole path. Below the root, the walk closes it
// before descending, so that no directory stays open while it recurses; a
// later file reopens it, which succeeds only if the same directory is found.
class RenameDir {
 public:
  // The root: held by the store for the whole run, never released.
  explicit RenameDir(int rootFd) : fd_(rootFd) {}
  RenameDir(Store& store, const std::string& path, UniqueFd fd)
      : store_(&store), path_(&path), owned_(std::move(fd)), fd_(owned_.get()) {}

  // The descriptor, or -1 with the error number in err.
  [[nodiscard]] int Get(int& err) {
    if (fd_ < 0 && reopenError_ == 0) Reopen();
    err = reopenError_;
    return fd_;
  }

  // Closes the directory before the walk descends into one of its
  // subdirectories, remembering which directory it was.
  void Release() {
    if (!owned_.valid()) return;  // the root's is the store's, or already closed
    if (!identity_) {
      struct stat st {};
      if (::fstat(owned_.get(), &st) == 0) identity_ = DirIdentity{st.st_dev, st.st_ino};
    }
    owned_.Close();
    fd_ = -1;
    reopenError_ = 0;  // the next file tries again
  }

  std::string renamefile;  // space for the new paths, reused from file to file

 private:
  void Reopen() {
    reopenError_ = identity_ ? store_->OpenBelow(*path_, owned_) : kDirectoryReplaced;
    if (reopenError_ != 0) return;
    struct stat st {};
    if (::fstat(owned_.get(), &st) != 0) {
      reopenError_ = errno;
    } else if (DirIdentity{st.st_dev, st.st_ino} != *identity_) {
      reopenError_ = kDirectoryReplaced;
    }
    if (reopenError_ != 0) {
      owned_.Close();
      return;
    }
    fd_ = owned_.get();
  }

  Store* store_ = nullptr;
  const std::string* path_ = nullptr;
  UniqueFd owned_;
  int fd_ = -1;
  std::optional<DirIdentity> identity_;
  int reopenError_ = 0;
};

// Renames the file at fullname, an entry of dir, when its full path carries
// a ten-digit Unix time. A refused rename is reported on standard error and
// the file keeps its name.
void RenameByTimestamp(const std::string& fullname, RenameDir& dir, const LocalZone& zone) {
  const FileName name = SplitFileName(fullname);
  std::string& renamefile = dir.renamefile;
  if (!RenamedPath(fullname, name, zone, renamefile)) return;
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
  std::uint32_t offset;  // of the name in Listing::names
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

// One directory, read completely and sorted.
struct Listing {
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

  void Add(std::string_view name, bool isDir) {
    if (names.size() + name.size() > UINT32_MAX) throw std::bad_alloc();
    entries.push_back(DirEntry{
        BigEndianKey(name), BigEndianKey(name.substr(std::min<std::size_t>(8, name.size()))),
        static_cast<std::uint32_t>(names.size()), static_cast<std::uint16_t>(name.size()), isDir});
    names.append(name);
  }
};

constexpr std::size_t kDirentBufferSize = std::size_t{64} * 1024;

[[nodiscard]] bool IsDotOrDotDot(std::string_view name) { return name == "." || name == ".."; }

// The kind of an entry whose type the file system did not report, examined
// without following links: 0 with isDir set, ENOENT when it has vanished, or
// another error number.
[[nodiscard]] int ExamineEntry(int dirfd, const char* name, bool& isDir) {
  struct stat st {};
  if (RetryOnEintr([&] { return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
    return errno;
  }
  isDir = S_ISDIR(st.st_mode);
  return 0;
}

// Reads the open directory at pathname completely and sorts it by unsigned
// bytes.
[[nodiscard]] Error ListDirectory(int dirfd, const std::string& pathname, Listing& listing) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(kDirentBufferSize);
  for (;;) {
    const ssize_t n =
        RetryOnEintr([&] { return ::getdents64(dirfd, buffer.get(), kDirentBufferSize); });
    if (n < 0) return Error{"readdirent", pathname, errno};
    if (n == 0) break;
    for (ssize_t pos = 0; pos < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buffer.get() + pos);
      pos += d->d_reclen;
      const std::string_view name(d->d_name);
      if (IsDotOrDotDot(name)) continue;
      bool isDir = d->d_type == DT_DIR;
      if (d->d_type == DT_UNKNOWN) {
        const int err = ExamineEntry(dirfd, d->d_name, isDir);
        if (err == ENOENT) continue;  // vanished: skipped without a word
        if (err != 0) return Error{"lstat", pathname + "/" + std::string(name), err};
      }
      listing.Add(name, isDir);
    }
  }
  std::sort(listing.entries.begin(), listing.entries.end(),
            [&listing](const DirEntry& a, const DirEntry& b) { return listing.Less(a, b); });
  return {};
}

// ---------------------------------------------------------------------------
// The walk

// What a walk did: how many non-directory entries it visited, and the error
// that stopped it. A list of the visited paths would grow with the whole
// tree, and nobody reads it: the count is what is left of it.
struct WalkResult {
  std::size_t files = 0;
  Error err;
};

struct Walk {
  Store& store;
  const LocalZone& zone;
};

// Walks pathname depth-first in name order, renaming every timestamped file.
// Stops at the first directory that cannot be listed and reports it at every
// level on the way back up.
WalkResult GetAllFile(Walk& walk, const std::string& pathname) {
  WalkResult result;
  const bool isRoot = pathname.size() == kBackupRoot.size();
  UniqueFd opened;
  const int openErr = isRoot ? walk.store.OpenRoot() : walk.store.OpenBelow(pathname, opened);
  const int dirfd = isRoot ? walk.store.root() : opened.get();
  Listing fis;
  Error err = openErr != 0 ? Error{"open", pathname, openErr} : ListDirectory(dirfd, pathname, fis);
  if (err) {
    std::string line = "读取文件目录失败，pathname=";
    AppendShown(line, pathname);
    Print(line.append(", err=").append(ErrorText(err)).append(" \n"));
    result.err = std::move(err);
    return result;
  }
  RenameDir dir = isRoot ? RenameDir(dirfd) : RenameDir(walk.store, pathname, std::move(opened));

  std::string fullname = pathname + "/";
  const std::size_t base = fullname.size();
  for (const DirEntry& fi : fis.entries) {
    fullname.resize(base);
    fullname.append(fis.Name(fi));

    if (fi.isDir) {
      dir.Release();
      WalkResult temp = GetAllFile(walk, fullname);
      if (temp.err) {
        std::string line = "读取文件目录失败,fullname=";
        AppendShown(line, fullname);
        Print(line.append(", err=").append(ErrorText(temp.err)));
        result.err = std::move(temp.err);
        return result;
      }
      result.files += temp.files;
    } else {
      RenameByTimestamp(fullname, dir, walk.zone);
      ++result.files;
    }
  }
  return result;
}

// A broken pipe on standard output must end the run at once, whatever was
// inherited.
void RestoreSigpipe() {
  static_cast<void>(::signal(SIGPIPE, SIG_DFL));
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  static_cast<void>(::sigprocmask(SIG_UNBLOCK, &set, nullptr));
}

// A failure of the process itself: status 2 and a message on standard error.
int Fail(std::string_view what) {
  PrintError(std::string("backup-rename: ").append(what).append("\n"));
  return 2;
}

}  // namespace

// Arguments are ignored: the root is fixed and nothing is configurable.
int main() {
  RestoreSigpipe();
  try {
    std::string failure;
    const std::optional<LocalZone> zone = LocalZone::Settle(failure);
    if (!zone) return Fail(failure);
    Store store;
    Walk walk{store, *zone};
    const WalkResult result = GetAllFile(walk, std::string(kBackupRoot));
    if (result.err) {
      Print(ErrorText(result.err) + "\n");
    } else {
      Print(std::string(kDoneMessage) + "\n");
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return Fail("cannot allocate memory");
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}
