// backup-rename-preview: shows what backup-rename would do to the store now,
// and cannot change it.
//
// It runs the real backup-rename, the one installed beside it, never a
// second implementation of its rule, on a copy-on-write view of the store:
// in a private mount namespace in which every mount is read-only, an
// overlay of the store with the real store as its lower layer and a tmpfs as
// its upper layer, mounted with metacopy=on so that a rename copies no file
// data. The namespace, the overlay and its upper layer live only as long as
// this process and the tool; the real store is never written.
//
// The renames are observed where they are made: a small library preloaded
// into the tool reports every renameat2 call with its directory, its names
// and its outcome. The report is then checked against the overlay's upper
// layer, which holds exactly what the run changed (a whiteout for every name
// that went away, an entry for every name that came); if the two disagree,
// the preview says so and shows nothing as certain.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view kBackupRoot = "/data/mongobackupdata/storage";
constexpr std::string_view kVersion = "backup-rename-preview 1.0.0";

constexpr int kRefused = 1;     // cannot run here: not root, no metacopy, a mount inside
constexpr int kUsage = 2;       // an argument it does not take
constexpr int kNotExact = 3;    // the observed renames do not match the overlay
constexpr int kToolFailed = 4;  // the tool could not be run or ended abnormally

class Failure {
 public:
  Failure(int status, std::string message) : status_(status), message_(std::move(message)) {}
  [[nodiscard]] int status() const { return status_; }
  [[nodiscard]] const std::string& message() const { return message_; }

 private:
  int status_;
  std::string message_;
};

[[noreturn]] void Fail(int status, const std::string& message) { throw Failure(status, message); }

[[noreturn]] void FailErrno(int status, const std::string& what) {
  Fail(status, what + ": " + std::strerror(errno));
}

template <typename Call>
[[nodiscard]] auto RetryOnEintr(Call call) {
  for (;;) {
    const auto rc = call();
    if (rc != -1 || errno != EINTR) return rc;
  }
}

// A path as backup-rename prints it: each control byte as \x and two
// lower-case hexadecimal digits, every other byte unchanged.
std::string Shown(std::string_view path) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out.append("\\x").push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

[[nodiscard]] bool HoldsTenDigits(std::string_view text) {
  std::size_t run = 0;
  for (const char c : text) {
    run = c >= '0' && c <= '9' ? run + 1 : 0;
    if (run == 10) return true;
  }
  return false;
}

void Mount(const std::string& source, const std::string& target, const char* type,
           unsigned long flags, const std::string& data) {
  if (::mount(source.c_str(), target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) !=
      0) {
    FailErrno(kRefused, "mount " + std::string(type == nullptr ? "" : type) + " on " + target);
  }
}

void MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) FailErrno(kRefused, "mkdir " + path);
}

// A mount point as /proc/self/mountinfo writes it, with blanks, tabs, line
// ends and backslashes as three octal digits after a backslash.
std::string Unescaped(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The mounts of this namespace whose mount point lies strictly below path.
std::vector<std::string> MountsBelow(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::vector<std::string> below;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id;
    std::string parent;
    std::string device;
    std::string root;
    std::string point;
    fields >> id >> parent >> device >> root >> point;
    point = Unescaped(point);
    if (point.starts_with(path + "/")) below.push_back(point);
  }
  return below;
}

// Enters a private mount namespace in which every mount is read-only, so
// that nothing run from here can write any file system the host sees.
void EnterReadOnlyNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) FailErrno(kRefused, "unshare(CLONE_NEWNS)");
  Mount("none", "/", nullptr, MS_REC | MS_PRIVATE, "");
  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_RDONLY;
  if (::mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &attr, sizeof attr) != 0) {
    FailErrno(kRefused, "make every mount read-only (mount_setattr)");
  }
}

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  void Close() {
    // Nothing written through these needs a close to land; on Linux a close
    // is never retried after EINTR.
    if (fd_ >= 0) static_cast<void>(::close(fd_));
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A descriptor held for the whole run, and the path that reaches what it
// refers to through /proc, for calls that take paths.
struct Held {
  Fd fd;
  [[nodiscard]] std::string Path(const std::string& below = "") const {
    const std::string root = "/proc/self/fd/" + std::to_string(fd.get());
    return below.empty() ? root : root + "/" + below;
  }
};

// An open directory stream, closed when it goes out of scope.
using DirStream = std::unique_ptr<DIR, int (*)(DIR*)>;

DirStream OpenDirStream(const std::string& path) {
  return DirStream(::opendir(path.c_str()), &::closedir);
}

// A file system of the given type, created with these options and attached
// nowhere: only its descriptor reaches it, so it hides no path the tool
// needs (a zone file under /tmp, the tool itself).
Held MountDetached(const char* type,
                   const std::vector<std::pair<std::string, std::string>>& options) {
  const Fd context(::fsopen(type, FSOPEN_CLOEXEC));
  if (!context.valid()) FailErrno(kRefused, std::string("fsopen ") + type);
  for (const auto& [key, value] : options) {
    if (::fsconfig(context.get(), FSCONFIG_SET_STRING, key.c_str(), value.c_str(), 0) != 0) {
      FailErrno(kRefused, std::string(type) + " option " + key);
    }
  }
  if (::fsconfig(context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) {
    FailErrno(kRefused, std::string("create ") + type);
  }
  Held mount{Fd(::fsmount(context.get(), FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV))};
  if (!mount.fd.valid()) FailErrno(kRefused, std::string("fsmount ") + type);
  return mount;
}

std::vector<std::pair<std::string, std::string>> OverlayOptions(const std::string& lower,
                                                                const std::string& upper,
                                                                const std::string& work) {
  return {{"lowerdir", lower},
          {"upperdir", upper},
          {"workdir", work},
          {"redirect_dir", "on"},
          {"metacopy", "on"},
          // No origin file handle is needed: renames are matched by name.
          {"uuid", "off"}};
}

// Whether a rename in a metacopy overlay on this kernel copies the file's
// metadata only: a 64 KiB file is renamed in a small overlay of its own, and
// its copy in the upper layer must hold no data block.
void RequireMetacopy(const Held& scratch) {
  for (const char* dir : {"probe", "probe/lower", "probe/upper", "probe/work"}) {
    MakeDir(scratch.Path(dir));
  }
  {
    std::ofstream file(scratch.Path("probe/lower/file"), std::ios::binary);
    file << std::string(std::size_t{64} << 10, 'x');
    if (!file) Fail(kRefused, "cannot write the metacopy probe");
  }
  {
    const Held probe = MountDetached(
        "overlay", OverlayOptions(scratch.Path("probe/lower"), scratch.Path("probe/upper"),
                                  scratch.Path("probe/work")));
    if (::renameat(probe.fd.get(), "file", probe.fd.get(), "renamed") != 0) {
      FailErrno(kRefused, "rename in the probe overlay");
    }
  }
  struct stat st {};
  if (::lstat(scratch.Path("probe/upper/renamed").c_str(), &st) != 0) {
    FailErrno(kRefused, "examine the probe's upper layer");
  }
  static_cast<void>(::unlink(scratch.Path("probe/upper/renamed").c_str()));
  static_cast<void>(::unlink(scratch.Path("probe/lower/file").c_str()));
  if (st.st_blocks != 0) {
    Fail(kRefused,
         "this kernel copies file data when a file is renamed in an overlay (metacopy is not "
         "honoured): a preview would copy every renamed backup, so it does not run");
  }
}

// The store's overlay: where it is mounted, and how its real lower layer and
// its upper layer are reached.
struct Overlay {
  std::string view;  // the store's real path, where the overlay is mounted
  Held lower;        // the real store, opened before the overlay hid it

  // False when there is no store to overlay (the tool reports it).
  [[nodiscard]] bool mounted() const { return lower.fd.valid(); }
};

Overlay MountStoreOverlay(const Held& scratch) {
  Overlay overlay;
  char resolved[PATH_MAX];
  if (::realpath(std::string(kBackupRoot).c_str(), resolved) == nullptr) {
    if (errno == ENOENT) return overlay;  // the tool reports it; all is read-only anyway
    FailErrno(kRefused, "resolve " + std::string(kBackupRoot));
  }
  Fd lower(::open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lower.valid()) return overlay;  // not a directory: the tool reports it
  overlay.view = resolved;
  if (const std::vector<std::string> below = MountsBelow(overlay.view); !below.empty()) {
    Fail(kRefused, "the store has a mount point inside it (" + Shown(below.front()) +
                       "): an overlay would show what lies under it, not the tree the tool "
                       "walks, so the preview does not run");
  }
  overlay.lower.fd = std::move(lower);
  MakeDir(scratch.Path("upper"));
  MakeDir(scratch.Path("work"));
  std::string options;
  for (const auto& [key, value] :
       OverlayOptions(overlay.lower.Path(), scratch.Path("upper"), scratch.Path("work"))) {
    options.append(options.empty() ? "" : ",").append(key).append("=").append(value);
  }
  // A failure here ends the preview: mounted() is never asked of it.
  Mount("backup-rename-preview", overlay.lower.Path(), "overlay", 0, options);
  return overlay;
}

// One renameat2 call of the tool, as the observer reported it.
struct RenameCall {
  int err = 0;
  std::string dir;  // relative to the store's root: "" or "db/x"
  std::string from;
  std::string to;
};

struct ToolRun {
  std::string out;
  std::string err;
  std::string report;
  int status = -1;
  int signal = 0;
};

std::string Dirname(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Reads the tool's two output streams until both are closed.
void DrainAll(std::pair<Fd*, std::string*> (&streams)[2]) {
  int open = 2;
  while (open > 0) {
    pollfd fds[2];
    for (int i = 0; i < 2; ++i) fds[i] = {streams[i].first->get(), POLLIN, 0};
    if (RetryOnEintr([&] { return ::poll(fds, 2, -1); }) < 0) FailErrno(kToolFailed, "poll");
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = RetryOnEintr([&] { return ::read(fds[i].fd, buf, sizeof buf); });
      if (n > 0) {
        streams[i].second->append(buf, static_cast<std::size_t>(n));
      } else {
        streams[i].first->Close();
        --open;
      }
    }
  }
}

// The observer's report, written into a memory file while the tool runs and
// read once it has ended: no reader to wake for each rename.
std::string ReadWhole(int fd) {
  std::string text;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = RetryOnEintr([&] { return ::pread(fd, buf, sizeof buf, at); });
    if (n < 0) FailErrno(kNotExact, "read the rename report");
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

// A pipe: its read end and its write end.
std::pair<Fd, Fd> Pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) FailErrno(kToolFailed, "pipe2");
  return {Fd(ends[0]), Fd(ends[1])};
}

ToolRun RunTool(const std::string& tool, const std::string& observer) {
  auto [outRead, outWrite] = Pipe();
  auto [errRead, errWrite] = Pipe();
  const Fd report(::memfd_create("backup-rename-renames", MFD_CLOEXEC));
  if (!report.valid()) FailErrno(kToolFailed, "memfd_create");
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) FailErrno(kToolFailed, "fork");
  if (pid == 0) {
    // The tool must not outlive the preview.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    if (::dup2(outWrite.get(), 1) < 0 || ::dup2(errWrite.get(), 2) < 0 ||
        ::dup2(report.get(), 3) < 0) {
      ::_exit(127);
    }
    if (::setenv("LD_PRELOAD", observer.c_str(), 1) != 0 ||
        ::setenv("BACKUP_RENAME_OBSERVER_FD", "3", 1) != 0) {
      ::_exit(127);
    }
    ::execl(tool.c_str(), tool.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  outWrite.Close();
  errWrite.Close();
  ToolRun run;
  std::pair<Fd*, std::string*> streams[] = {{&outRead, &run.out}, {&errRead, &run.err}};
  DrainAll(streams);
  int status = 0;
  if (RetryOnEintr([&] { return ::waitpid(pid, &status, 0); }) < 0) {
    FailErrno(kToolFailed, "waitpid");
  }
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  if (run.status == 127) Fail(kToolFailed, "could not run " + tool);
  run.report = ReadWhole(report.get());
  return run;
}

std::vector<RenameCall> ParseReport(const std::string& report, const Overlay& overlay) {
  std::vector<std::string> fields;
  for (std::size_t at = 0; at < report.size();) {
    const std::size_t end = report.find('\0', at);
    if (end == std::string::npos) Fail(kNotExact, "a rename report was cut short");
    fields.push_back(report.substr(at, end - at));
    at = end + 1;
  }
  if (fields.size() % 4 != 0) Fail(kNotExact, "a rename report was cut short");
  std::vector<RenameCall> calls;
  for (std::size_t i = 0; i < fields.size(); i += 4) {
    RenameCall call{static_cast<int>(std::strtol(fields[i].c_str(), nullptr, 10)), fields[i + 1],
                    fields[i + 2], fields[i + 3]};
    // The directory as this namespace names it: the overlay's path.
    if (call.dir == overlay.view) {
      call.dir.clear();
    } else if (call.dir.starts_with(overlay.view + "/")) {
      call.dir.erase(0, overlay.view.size() + 1);
    } else {
      Fail(kNotExact, "a rename was reported outside the store: " + Shown(call.dir));
    }
    if (call.from.find('/') != std::string::npos || call.to.find('/') != std::string::npos) {
      Fail(kNotExact, "a rename was reported with a path, not a name: " + Shown(call.from));
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

// What the run changed, read from the overlay's upper layer: names that went
// away (whiteouts) and names that came, both relative to the store's root.
struct UpperChanges {
  std::vector<std::string> gone;  // sorted once read
  std::vector<std::string> came;
};

// What an entry is, seen without following links: a directory, a whiteout
// (in an upper layer: a name that went away), or any other non-directory;
// false when it cannot be examined.
enum class EntryKind { kDirectory, kWhiteout, kOther };

bool KindOf(DIR* dir, const dirent* e, EntryKind& kind) {
  if (e->d_type == DT_DIR) {
    kind = EntryKind::kDirectory;
  } else if (e->d_type != DT_UNKNOWN && e->d_type != DT_CHR) {
    kind = EntryKind::kOther;
  } else {
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    kind = S_ISDIR(st.st_mode)                                  ? EntryKind::kDirectory
           : S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0) ? EntryKind::kWhiteout
                                                                : EntryKind::kOther;
  }
  return true;
}

// Hands every non-directory entry under root to visit, by its path relative
// to root and its kind, each directory's entries before its subdirectories'.
// Returns false when a directory could not be read or an entry examined (an
// entry that cannot be examined is handed on as kOther); the rest is still
// visited.
bool VisitTree(const std::string& root, const std::string& rel,
               const std::function<void(std::string&&, EntryKind)>& visit) {
  const DirStream dir = OpenDirStream(rel.empty() ? root : root + "/" + rel);
  if (!dir) return false;
  bool complete = true;
  std::vector<std::string> subdirs;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    EntryKind kind{};
    if (!KindOf(dir.get(), e, kind)) {
      complete = false;
      kind = EntryKind::kOther;  // counted, but the walk is not complete
    }
    std::string child = Join(rel, std::string(name));
    if (kind == EntryKind::kDirectory) {
      subdirs.push_back(std::move(child));
    } else {
      visit(std::move(child), kind);
    }
  }
  for (const std::string& sub : subdirs) complete = VisitTree(root, sub, visit) && complete;
  return complete;
}

bool Holds(const std::vector<std::string>& sorted, const std::string& item) {
  return std::binary_search(sorted.begin(), sorted.end(), item);
}

// The renames made: every successful call, checked against the upper layer.
// Each name that went away must be a renamed file's old name, each name that
// came a new one (a name can be both, vacated and then taken), and nothing
// else may have changed.
void CheckAgainstUpper(const std::vector<RenameCall>& calls, const std::string& upper) {
  UpperChanges changes;
  if (!VisitTree(upper, "", [&changes](std::string&& path, EntryKind kind) {
        (kind == EntryKind::kWhiteout ? changes.gone : changes.came).push_back(std::move(path));
      })) {
    Fail(kNotExact, "cannot read the whole of the overlay's upper layer");
  }
  std::vector<std::string> olds;
  std::vector<std::string> news;
  for (const RenameCall& call : calls) {
    if (call.err != 0) continue;
    olds.push_back(Join(call.dir, call.from));
    news.push_back(Join(call.dir, call.to));
  }
  for (auto* list : {&changes.gone, &changes.came, &olds, &news}) {
    std::sort(list->begin(), list->end());
  }
  for (const std::string& gone : changes.gone) {
    if (!Holds(olds, gone)) Fail(kNotExact, "unobserved change: " + Shown(gone) + " went away");
  }
  for (const std::string& came : changes.came) {
    if (!Holds(news, came)) Fail(kNotExact, "unobserved change: " + Shown(came) + " appeared");
  }
  for (const std::string& old : olds) {
    if (!Holds(changes.gone, old) && !Holds(changes.came, old)) {
      Fail(kNotExact, "a reported rename left no trace: " + Shown(old));
    }
  }
  for (const std::string& made : news) {
    if (!Holds(changes.came, made)) {
      Fail(kNotExact, "a reported rename left no trace: " + Shown(made));
    }
  }
}

// Bytes of file data held by the scratch file system: what the overlay
// copied (tmpfs counts no blocks for directories, links or whiteouts).
std::size_t DataBytes(const Held& scratch) {
  struct statfs fs {};
  if (::fstatfs(scratch.fd.get(), &fs) != 0) return 0;
  return static_cast<std::size_t>(fs.f_blocks - fs.f_bfree) * static_cast<std::size_t>(fs.f_bsize);
}

// Non-directory entries of the real store, not following links. A directory
// that cannot be read counts for nothing: the tool's output says what it
// could not read.
std::size_t CountFiles(const std::string& store) {
  std::size_t files = 0;
  static_cast<void>(VisitTree(store, "", [&files](std::string&&, EntryKind) { ++files; }));
  return files;
}

void Print(const std::string& text) {
  static_cast<void>(std::fwrite(text.data(), 1, text.size(), stdout));
}

std::size_t CountLines(const std::string& text) {
  std::size_t lines = 0;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  return lines + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

void Section(const std::string& title, const std::string& body) {
  Print("== " + title + "\n" + body);
  if (!body.empty() && body.back() != '\n') Print("\n");
}

int Preview() {
  if (::geteuid() != 0) {
    Fail(kRefused,
         "needs root: it mounts a private, read-only overlay of the store, and the nightly job "
         "runs as root too");
  }
  char self[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", self, PATH_MAX);
  if (n < 0) FailErrno(kRefused, "find this program's directory");
  const std::string dir = Dirname(std::string(self, static_cast<std::size_t>(n)));
  const std::string tool = dir + "/backup-rename";
  std::string observer = dir + "/backup-rename-observer.so";
  if (::access(observer.c_str(), R_OK) != 0) {
    observer = dir + "/../libexec/backup-rename/backup-rename-observer.so";
  }
  if (::access(tool.c_str(), X_OK) != 0) FailErrno(kRefused, tool);
  if (::access(observer.c_str(), R_OK) != 0) FailErrno(kRefused, observer);

  EnterReadOnlyNamespace();
  // Scratch space for the overlay's upper layer and the probe: the only
  // writable file system, attached nowhere.
  const Held scratch = MountDetached("tmpfs", {{"mode", "0700"}});
  RequireMetacopy(scratch);
  const Overlay overlay = MountStoreOverlay(scratch);
  const ToolRun run = RunTool(tool, observer);
  if (run.signal != 0) {
    Fail(kToolFailed, "backup-rename was killed by signal " + std::to_string(run.signal));
  }
  const std::vector<RenameCall> calls = ParseReport(run.report, overlay);
  if (overlay.mounted()) CheckAgainstUpper(calls, scratch.Path("upper"));

  const std::string root(kBackupRoot);
  std::string renames;
  std::size_t renamed = 0;
  std::vector<std::string> again;
  for (const RenameCall& call : calls) {
    if (call.err != 0) continue;
    const std::string to = Join(root, Join(call.dir, call.to));
    renames += Shown(Join(root, Join(call.dir, call.from))) + " -> " + Shown(to) + "\n";
    ++renamed;
    if (HoldsTenDigits(to)) again.push_back(Shown(to));
  }
  const std::size_t refused = CountLines(run.err);
  const std::size_t seen = overlay.mounted() ? CountFiles(overlay.lower.Path()) : 0;

  Section("renames tonight's run would make (old -> new)", renames);
  Section("refused renames, with their reasons", run.err);
  Section("backup-rename's standard output", run.out);
  Section("backup-rename's standard error", run.err);
  std::string summary;
  summary += "files in the store: " + std::to_string(seen) + "\n";
  summary += "renamed: " + std::to_string(renamed) + "\n";
  summary += "refused: " + std::to_string(refused) + "\n";
  summary += "left alone: " + std::to_string(seen - std::min(seen, renamed + refused)) + "\n";
  summary += "exit status of backup-rename: " + std::to_string(run.status) + "\n";
  summary +=
      "file data copied into the overlay: " + std::to_string(DataBytes(scratch)) + " bytes\n";
  for (const std::string& name : again) {
    summary += "warning: " + name + " still holds ten digits: the next run renames it again\n";
  }
  if (!again.empty()) {
    summary += "warning: " + std::to_string(again.size()) +
               " new names still hold ten digits and will be renamed again\n";
  }
  Section("summary", summary);
  return 0;
}

constexpr std::string_view kHelp =
    "usage: backup-rename-preview [--help | --version]\n"
    "\n"
    "Shows what backup-rename would do to /data/mongobackupdata/storage now: every\n"
    "rename it would make, every rename it would refuse, its own output, and a\n"
    "summary. It runs the real backup-rename on a private copy-on-write overlay of\n"
    "the store and never writes the store. TZ is passed on as it is. Needs root.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string_view arg = argv[1];
    if (argc == 2 && arg == "--help") {
      Print(std::string(kHelp));
      return 0;
    }
    if (argc == 2 && arg == "--version") {
      Print(std::string(kVersion) + "\n");
      return 0;
    }
    static_cast<void>(std::fputs(std::string(kHelp).c_str(), stderr));
    return kUsage;
  }
  try {
    const int status = Preview();
    static_cast<void>(std::fflush(stdout));
    return status;
  } catch (const Failure& failure) {
    static_cast<void>(std::fflush(stdout));
    static_cast<void>(
        std::fprintf(stderr, "backup-rename-preview: %s\n", failure.message().c_str()));
    return failure.status();
  }
}
