/*
 * Runs the binary under test in a forked child and gathers its output, exit code and signal for
 * the tests. Sandbox first mounts fresh file systems; RunTool then prepares arguments, environment
 * and pipes before the fork, since the child may not allocate. The child applies limits, dropped
 * privileges and system call filters, then executes the program. Meanwhile the parent polls both
 * pipes and, if calls are trapped, a listener the child sent over a socket, until the streams end
 * or the deadline passes. Failures in the harness itself become exceptions through Check.
 */
#include "harness.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "lib/system/fd.hpp"
#include "seccomp.hpp"

#ifndef BACKUP_RENAME_BIN
#error "BACKUP_RENAME_BIN must name the binary under test"
#endif

namespace harness {
namespace {

using backup_rename::RetryOnEintr;
using backup_rename::UniqueFd;

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Both ends are close-on-exec, so the program sees only what dup2 puts on 0, 1 and 2, as dup2
// clears that flag on the new descriptor.
std::pair<UniqueFd, UniqueFd> Pipe() {
  int fds[2];
  Check(::pipe2(fds, O_CLOEXEC) == 0, "pipe2");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// For an unprivileged run, the journal directory, mounted with mode 0700, is handed to uid 65534
// unless the test wants it to stay root's.
std::string BinaryFor(const RunOptions& options) {
  std::string binary = options.binary.empty() ? BACKUP_RENAME_BIN : options.binary;
  if (!options.unprivileged) return binary;
  if (!options.journalDirStaysRoots) {
    Check(::chown(kJournalDir, 65534, 65534) == 0, std::string("chown ") + kJournalDir);
  }
  return ReachableCopy(binary);
}

}  // namespace

// Copies are told apart by base name only, and an existing one is reused as it is. A name without
// a slash works too: npos + 1 is 0, so the whole name is taken.
std::string ReachableCopy(const std::string& binary) {
  std::string copy = std::string(kMountPoint) + "/.bin/" + binary.substr(binary.rfind('/') + 1);
  struct stat st {};
  if (::stat(copy.c_str(), &st) != 0) {
    MakeDir(std::string(kMountPoint) + "/.bin");
    MakeFile(copy, ReadFile(binary));
    Check(::chmod(copy.c_str(), 0755) == 0, "chmod " + copy);
  }
  return copy;
}

namespace {

// Reads once per call, so one busy stream cannot starve the other. An interrupted read leaves the
// stream open for the next poll; end of file or another error ends it.
void Drain(int fd, std::string& into, bool& open) {
  char buf[65536];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<std::size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    open = false;
  }
}

}  // namespace

// Reads errno, so it must directly follow the call whose result it tests.
void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(ErrnoText(what));
}

void Sandbox::SetUp() {
  // GTEST_SKIP returns from here, so nothing is mounted on a skip and TearDown's resets then find
  // nothing to undo.
  if (const auto reason = EnterPrivateNamespace()) GTEST_SKIP() << *reason;
  mount_.emplace("backup-rename-test", kMountPoint, "tmpfs", 0, "mode=0755");
  journals_.emplace("backup-rename-test", kJournalDir, "tmpfs", 0, "mode=0700");
}

void Sandbox::TearDown() {
  journals_.reset();
  mount_.reset();
}

void Sandbox::MakeReadOnly() {
  Check(::mount(nullptr, kMountPoint, nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0,
        "remount read-only");
}

RunResult RunTool(const RunOptions& options) {
  const std::string binary = BinaryFor(options);
  auto [outRead, outWrite] = Pipe();
  auto [errRead, errWrite] = Pipe();
  auto [deadRead, deadWrite] = Pipe();  // for a broken stream: a pipe with no reader
  // The last read end must be gone before the fork, or writes to the broken stream would fill a
  // pipe instead of failing with EPIPE.
  if (options.brokenStdout || options.brokenStderr) deadRead.Close();

  std::vector<std::string> argStore = options.wrapper;
  argStore.push_back(binary);
  const std::string program = argStore.front();
  argStore.insert(argStore.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // The pointers lead into argStore, so it must not change after this; the same holds for envStore
  // below.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment is built from nothing: without options.tz the program gets no TZ, whatever the
  // test process has.
  std::vector<std::string> envStore{options.path.empty() ? "PATH=/usr/sbin:/usr/bin:/sbin:/bin"
                                                         : "PATH=" + options.path};
  if (options.tz) envStore.push_back("TZ=" + *options.tz);
  for (const std::string name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) continue;
    // LeakSanitizer cannot work under a tracer such as strace.
    const bool traced = !options.wrapper.empty() && name == "ASAN_OPTIONS";
    envStore.push_back(name + "=" + value + (traced ? ":detect_leaks=0" : ""));
  }
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int sockets[2] = {-1, -1};
  if (!options.trapCalls.empty()) {
    Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) == 0, "socketpair");
  }
  UniqueFd parentSocket(sockets[0]);
  UniqueFd childSocket(sockets[1]);

  const pid_t pid = ::fork();
  Check(pid >= 0, "fork");
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull < 0 || ::dup2(devnull, 0) < 0) ::_exit(126);
    if (options.brokenStdout) {
      // An ignored signal and a blocked mask both survive execve, so the program starts with
      // SIGPIPE ignored and blocked.
      if (::dup2(deadWrite.get(), 1) < 0) ::_exit(126);
      // Whatever the parent had, a broken pipe must still end the tool.
      static_cast<void>(::signal(SIGPIPE, SIG_IGN));
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      ::sigprocmask(SIG_BLOCK, &set, nullptr);
    } else if (options.closeStdout) {
      ::close(1);
    } else if (::dup2(outWrite.get(), 1) < 0) {
      ::_exit(126);
    }
    if (::dup2(options.brokenStderr ? deadWrite.get() : errWrite.get(), 2) < 0) ::_exit(126);

#ifdef BACKUP_RENAME_SANITIZED
    // AddressSanitizer makes each stack frame many times larger; the deepest
    // trees need more than the default 8 MiB then.
    const rlimit stack{rlim_t{256} << 20, rlim_t{256} << 20};
    if (::setrlimit(RLIMIT_STACK, &stack) != 0) ::_exit(126);
#endif
    if (options.addressSpaceLimit > 0) {
      const rlimit lim{static_cast<rlim_t>(options.addressSpaceLimit),
                       static_cast<rlim_t>(options.addressSpaceLimit)};
      if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(126);
    }
    if (::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    if (options.unprivileged) {
      // The uid goes last, because after it the process may no longer change its groups or gid.
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        ::_exit(126);
      }
    }
    if (!options.failSyscalls.empty() && !InstallFailures(options.failSyscalls)) ::_exit(126);
    if (!options.trapCalls.empty()) {
      const int listener = InstallTrap(options.trapCalls);
      if (listener < 0) ::_exit(126);
      SendFd(childSocket.get(), listener);
      ::close(listener);
    }
    // This comes after the descriptor has been sent, as the loop closes the socket too. The limit
    // bounds descriptor numbers: with 4, only number 3 is left to open.
    if (options.openFilesLimit > 0) {
      // Only 0, 1 and 2 stay open across the exec.
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      const rlimit lim{static_cast<rlim_t>(options.openFilesLimit),
                       static_cast<rlim_t>(options.openFilesLimit)};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(126);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // With the parent's copy closed, a child that dies before sending gives end of file on the
  // socket.
  childSocket.Close();
  UniqueFd listener;
  if (!options.trapCalls.empty()) listener = ReceiveFd(parentSocket.get());
  // Counted from the fork, so a short delay can strike before the exec. Nothing is read or
  // answered during the sleep.
  if (options.killAfter) {
    std::this_thread::sleep_for(*options.killAfter);
    ::kill(pid, SIGKILL);
  }

  // While the parent holds a write end, the read end never reports end of file.
  outWrite.Close();
  errWrite.Close();
  deadWrite.Close();
  RunResult result;
  bool outOpen = !options.brokenStdout && !options.closeStdout;
  bool errOpen = !options.brokenStderr;
  if (!errOpen) errRead.Close();
  if (!outOpen) outRead.Close();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  // Ends when the captured streams close, not when the child exits. The deadline is checked only
  // in here.
  while (outOpen || errOpen) {
    pollfd fds[3];
    nfds_t count = 0;
    if (outOpen) fds[count++] = {outRead.get(), POLLIN, 0};
    if (errOpen) fds[count++] = {errRead.get(), POLLIN, 0};
    if (listener.get() >= 0) fds[count++] = {listener.get(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Casting to milliseconds rounds down, so 0.9 ms left already counts as expired. Output read
    // so far is kept, and the kill shows up as result.signal.
    if (left.count() <= 0) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    const int n = ::poll(fds, count, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) Check(false, "poll");
    for (nfds_t i = 0; n > 0 && i < count; ++i) {
      // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP, and Drain must
      // still read its end of file.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == listener.get()) {
        if ((fds[i].revents & POLLIN) != 0) {
          AnswerTrap(listener.get(), options);
        } else {
          listener.Close();  // the tool has ended
        }
      } else if (fds[i].fd == outRead.get()) {
        Drain(outRead.get(), result.out, outOpen);
      } else {
        Drain(errRead.get(), result.err, errOpen);
      }
    }
  }
  int status = 0;
  Check(RetryOnEintr([&] { return ::waitpid(pid, &status, 0); }) == pid, "waitpid");
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  // These codes are reserved for the child's failures above: 126 for setup, 127 for execve. A
  // program that exits with either is reported the same way.
  if (result.exitCode == 126 || result.exitCode == 127) {
    throw std::runtime_error("could not start " + program);
  }
  return result;
}

// Searches PATH and inherits the environment and streams, unlike RunTool. A nonzero exit or a
// death by signal throws.
void RunCommand(const std::vector<std::string>& args) {
  std::vector<std::string> store = args;
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  Check(pid >= 0, "fork");
  if (pid == 0) {
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  Check(RetryOnEintr([&] { return ::waitpid(pid, &status, 0); }) == pid, "waitpid");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    throw std::runtime_error("command failed: " + line);
  }
}

}  // namespace harness
