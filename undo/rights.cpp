#include "rights.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string_view>

#include "lib/system/account.hpp"
#include "lib/system/child_wait.hpp"
#include "lib/system/errors.hpp"
#include "lib/system/fd.hpp"
#include "lib/text/output.hpp"

namespace undo {
namespace {

// Whether the process holds exactly the rights of uid and gid: every user
// and group id those, and no supplementary group.
[[nodiscard]] bool HoldsOnly(uid_t uid, gid_t gid) {
  uid_t ruid = 0;
  uid_t euid = 0;
  uid_t suid = 0;
  gid_t rgid = 0;
  gid_t egid = 0;
  gid_t sgid = 0;
  if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0) return false;
  return ruid == uid && euid == uid && suid == uid && rgid == gid && egid == gid && sgid == gid &&
         ::getgroups(0, nullptr) == 0;
}

// Gives up root for author, for good, and checks that it is so: a call
// that did less than asked (a saved id left root's) must not let the undo
// go on.
[[nodiscard]] int Become(uid_t author) {
  backup_rename::Account account;
  if (backup_rename::AccountOf(author, account) != 0) return backup_rename::kUntrustedJournal;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(account.gid, account.gid, account.gid) != 0 ||
      ::setresuid(author, author, author) != 0) {
    return errno;
  }
  return HoldsOnly(author, account.gid) ? 0 : backup_rename::kRightsNotTaken;
}

// What the child sends back: the error that kept it from the undo (0 for
// none), and what the undo returned.
struct Outcome {
  int err = ENOMEM;
  int result = 0;
};

// The child: takes the rights, runs the undo, sends the outcome, and ends.
[[noreturn]] void RunAs(uid_t author, const std::function<int()>& undo, pid_t parent,
                        const backup_rename::HeldChildSignal& held, int writeEnd) {
  // It must not outlive root's process, which alone marks the run.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent ||
      ::sigprocmask(SIG_SETMASK, &held.old(), nullptr) != 0) {
    ::_exit(127);
  }
  // The output is written unbuffered, so nothing is printed twice.
  Outcome outcome;
  try {
    outcome.err = Become(author);
    if (outcome.err == 0) outcome.result = undo();
  } catch (const std::exception&) {
    outcome.err = ENOMEM;
  }
  static_cast<void>(backup_rename::WriteAll(
      writeEnd, std::string_view(reinterpret_cast<const char*>(&outcome), sizeof outcome)));
  ::_exit(0);
}

}  // namespace

std::chrono::seconds TimeBound(std::uint64_t renames) {
  return std::chrono::seconds{10 * 60} + std::chrono::seconds{renames / 100};
}

int WithRightsOf(uid_t author, std::chrono::seconds bound, const std::function<int()>& undo,
                 int& result) {
  if (author == ::geteuid()) {
    result = undo();
    return 0;
  }
  if (::geteuid() != 0) return backup_rename::kUntrustedJournal;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  backup_rename::UniqueFd readEnd(fds[0]);
  backup_rename::UniqueFd writeEnd(fds[1]);
  const backup_rename::HeldChildSignal held;
  if (!held.held()) return errno;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return errno;
  if (child == 0) RunAs(author, undo, parent, held, writeEnd.get());
  writeEnd.Close();
  backup_rename::ChildOutcome ended;
  if (const int err = backup_rename::WaitBounded(child, held, bound, ended); err != 0) return err;
  switch (ended.end) {
    case backup_rename::ChildEnd::kExited: break;
    case backup_rename::ChildEnd::kKilled: return EINTR;
    case backup_rename::ChildEnd::kStopped:
    case backup_rename::ChildEnd::kContinued: return backup_rename::kUndoStopped;
    case backup_rename::ChildEnd::kTimedOut: return backup_rename::kUndoTimedOut;
  }
  // Written before it exited: whole in the pipe, or not there at all.
  Outcome outcome;
  const ssize_t n =
      backup_rename::RetryOnEintr([&] { return ::read(readEnd.get(), &outcome, sizeof outcome); });
  if (n != static_cast<ssize_t>(sizeof outcome)) return EINTR;
  result = outcome.result;
  return outcome.err;
}

}  // namespace undo
