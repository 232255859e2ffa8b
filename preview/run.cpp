#include "run.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "failure.hpp"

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

ToolRun RunTool(const std::string& tool, const RunAs& runAs, const UnitSettings& unit) {
  ToolRun run{MemoryFile("backup-rename stdout"), MemoryFile("backup-rename stderr"), -1};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) DieErrno(kToolFailed, "fork");
  if (pid == 0) {
    // The tool must not outlive the preview.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    if (!PlaceStreams(run.out.get(), run.err.get()) || !BecomeUnitRun(runAs, unit)) ::_exit(126);
    ::execl(tool.c_str(), tool.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (RetryOnEintr([&] { return ::waitpid(pid, &status, 0); }) < 0) {
    DieErrno(kToolFailed, "waitpid");
  }
  if (WIFSIGNALED(status)) {
    Die(kToolFailed, "backup-rename was killed by signal " + std::to_string(WTERMSIG(status)));
  }
  run.status = WEXITSTATUS(status);
  if (run.status == 126) Die(kToolFailed, "could not become " + runAs.user + " to run " + tool);
  if (run.status == 127) Die(kToolFailed, "could not run " + tool + " as " + runAs.user);
  return run;
}

}  // namespace preview
