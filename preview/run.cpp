#include "run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <utility>

#include "failure.hpp"
#include "lib/fd.hpp"

namespace preview {
namespace {

using backup_rename::RetryOnEintr;
using backup_rename::UniqueFd;

// A pipe: its read end and its write end.
std::pair<UniqueFd, UniqueFd> Pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) DieErrno(kToolFailed, "pipe2");
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Reads the tool's two output streams until both are closed.
void DrainAll(std::pair<UniqueFd*, std::string*> (&streams)[2]) {
  int open = 2;
  while (open > 0) {
    pollfd fds[2];
    for (int i = 0; i < 2; ++i) fds[i] = {streams[i].first->get(), POLLIN, 0};
    if (RetryOnEintr([&] { return ::poll(fds, 2, -1); }) < 0) DieErrno(kToolFailed, "poll");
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

}  // namespace

std::string FindTool() {
  char self[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", self, PATH_MAX);
  if (n < 0) DieErrno(kRefused, "find this program's directory");
  const std::string path(self, static_cast<std::size_t>(n));
  std::string tool = path.substr(0, path.rfind('/')) + "/backup-rename";
  if (::access(tool.c_str(), X_OK) != 0) DieErrno(kRefused, tool);
  return tool;
}

ToolRun RunTool(const std::string& tool) {
  auto [outRead, outWrite] = Pipe();
  auto [errRead, errWrite] = Pipe();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) DieErrno(kToolFailed, "fork");
  if (pid == 0) {
    // The tool must not outlive the preview.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    if (::dup2(outWrite.get(), 1) < 0 || ::dup2(errWrite.get(), 2) < 0) ::_exit(127);
    ::execl(tool.c_str(), tool.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  outWrite.Close();
  errWrite.Close();
  ToolRun run;
  std::pair<UniqueFd*, std::string*> streams[] = {{&outRead, &run.out}, {&errRead, &run.err}};
  DrainAll(streams);
  int status = 0;
  if (RetryOnEintr([&] { return ::waitpid(pid, &status, 0); }) < 0) {
    DieErrno(kToolFailed, "waitpid");
  }
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  if (run.status == 127) Die(kToolFailed, "could not run " + tool);
  if (run.signal != 0) {
    Die(kToolFailed, "backup-rename was killed by signal " + std::to_string(run.signal));
  }
  return run;
}

}  // namespace preview
