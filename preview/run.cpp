#include "run.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>

#include "failure.hpp"
#include "lib/system/child_wait.hpp"

namespace preview {
namespace {

using backup_rename::RetryOnEintr;
using backup_rename::UniqueFd;

[[nodiscard]] UniqueFd MemoryFile(const char* name) {
  UniqueFd fd(::memfd_create(name, MFD_CLOEXEC));
  if (!fd.valid()) DieErrno(kToolFailed, "memfd_create");
  return fd;
}

[[nodiscard]] bool IsNumber(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// In the child: descriptors 1 and 2 become the memory files. Each is first
// copied above the standard ones, so that one that already is 1 or 2 is not
// lost when the other is put in place.
[[nodiscard]] bool PlaceStreams(int out, int err) {
  const int highOut = ::fcntl(out, F_DUPFD, 10);
  const int highErr = ::fcntl(err, F_DUPFD, 10);
  return highOut >= 0 && highErr >= 0 && ::dup2(highOut, 1) >= 0 && ::dup2(highErr, 2) >= 0 &&
         ::close(highOut) == 0 && ::close(highErr) == 0;
}

// In the child: the unit's user, its groups, and its TZ.
[[nodiscard]] bool BecomeUnitRun(const RunAs& runAs, const UnitSettings& unit) {
  if (unit.loaded) {
    if (unit.tz ? ::setenv("TZ", unit.tz->c_str(), 1) != 0 : ::unsetenv("TZ") != 0) return false;
  }
  if (runAs.uid == 0 && runAs.gid == 0) return true;
  if (::initgroups(runAs.user.c_str(), runAs.gid) != 0) return false;
  return ::setgid(runAs.gid) == 0 && ::setuid(runAs.uid) == 0;
}

}  // namespace

RunAs RunAsFor(const UnitSettings& unit) {
  RunAs runAs;
  if (!unit.user.empty()) {
    const passwd* pw =
        IsNumber(unit.user)
            ? ::getpwuid(static_cast<uid_t>(std::strtoul(unit.user.c_str(), nullptr, 10)))
            : ::getpwnam(unit.user.c_str());
    if (pw == nullptr)
      Die(kRefused, "backup-rename.service has User=" + unit.user + ", no such user");
    runAs = RunAs{pw->pw_uid, pw->pw_gid, pw->pw_name};
  }
  if (!unit.group.empty()) {
    const group* gr =
        IsNumber(unit.group)
            ? ::getgrgid(static_cast<gid_t>(std::strtoul(unit.group.c_str(), nullptr, 10)))
            : ::getgrnam(unit.group.c_str());
    if (gr == nullptr)
      Die(kRefused, "backup-rename.service has Group=" + unit.group + ", no such group");
    runAs.gid = gr->gr_gid;
  }
  return runAs;
}

std::string FindTool() {
  char self[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", self, PATH_MAX);
  if (n < 0) DieErrno(kRefused, "find this program's directory");
  const std::string path(self, static_cast<std::size_t>(n));
  std::string tool = path.substr(0, path.rfind('/')) + "/backup-rename";
  if (::access(tool.c_str(), X_OK) != 0) DieErrno(kRefused, tool);
  return tool;
}

MappedStream::MappedStream(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) DieErrno(kToolFailed, "read backup-rename's output");
  size_ = static_cast<std::size_t>(st.st_size);
  if (size_ == 0) return;
  map_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map_ == MAP_FAILED) {
    map_ = nullptr;
    DieErrno(kToolFailed, "read backup-rename's output");
  }
  data_ = static_cast<const char*>(map_);
}

MappedStream::~MappedStream() {
  if (map_ != nullptr) static_cast<void>(::munmap(map_, size_));
}

std::chrono::seconds ToolTimeBound(std::uint64_t inodesInUse, bool counted) {
  using std::chrono::seconds;
  if (!counted) return seconds{2 * 60 * 60};
  return seconds{10 * 60} + seconds{inodesInUse / 100};
}

namespace {

// Waits for the tool to exit, and returns its status; fails (kToolFailed)
// when it is killed, stopped (or stopped and continued), or still runs
// after bound: then its whole process group is killed first.
[[nodiscard]] int WaitBounded(pid_t pid, const backup_rename::HeldChildSignal& held,
                              std::chrono::seconds bound, const std::string& user) {
  backup_rename::ChildOutcome outcome;
  if (const int err = backup_rename::WaitBounded(pid, held, bound, outcome); err != 0) {
    DieWith(kToolFailed, "waitid", err);
  }
  switch (outcome.end) {
    case backup_rename::ChildEnd::kExited: return outcome.status;
    case backup_rename::ChildEnd::kKilled:
      Die(kToolFailed, "backup-rename was killed by signal " + std::to_string(outcome.status));
    case backup_rename::ChildEnd::kStopped:
    case backup_rename::ChildEnd::kContinued:
      // The night would not be stopped so, and the preview does not wait on
      // the account that did it.
      Die(kToolFailed, std::string("backup-rename was ")
                           .append(outcome.end == backup_rename::ChildEnd::kContinued
                                       ? std::string("stopped and continued")
                                       : "stopped by signal " + std::to_string(outcome.status))
                           .append(" (")
                           .append(user)
                           .append(", as whom it runs, may send it signals): its run is not "
                                   "tonight's, so it was killed"));
    case backup_rename::ChildEnd::kTimedOut: break;
  }
  Die(kToolFailed, std::string("backup-rename still ran after ")
                       .append(std::to_string(bound.count()))
                       .append(" seconds, the bound for this store, so it was killed"));
}

}  // namespace

ToolRun RunTool(const std::string& tool, const RunAs& runAs, const UnitSettings& unit,
                std::chrono::seconds bound) {
  ToolRun run{MemoryFile("backup-rename stdout"), MemoryFile("backup-rename stderr"), -1};
  const backup_rename::HeldChildSignal held;
  if (!held.held()) DieErrno(kToolFailed, "sigprocmask");
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) DieErrno(kToolFailed, "fork");
  if (pid == 0) {
    // The tool must not outlive the preview; it gets a process group of
    // its own, and the signal mask the preview had.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    if (::setpgid(0, 0) != 0 || ::sigprocmask(SIG_SETMASK, &held.old(), nullptr) != 0) {
      ::_exit(127);
    }
    if (!PlaceStreams(run.out.get(), run.err.get()) || !BecomeUnitRun(runAs, unit)) ::_exit(126);
    ::execl(tool.c_str(), tool.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  static_cast<void>(::setpgid(pid, pid));  // whichever of the two comes first
  run.status = WaitBounded(pid, held, bound, runAs.user);
  if (run.status == 126) Die(kToolFailed, "could not become " + runAs.user + " to run " + tool);
  if (run.status == 127) Die(kToolFailed, "could not run " + tool + " as " + runAs.user);
  return run;
}

}  // namespace preview
