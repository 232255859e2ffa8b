/*
 * Waits for a child in a loop that polls with waitid, then sleeps on the blocked SIGCHLD until the
 * child changes state or the time runs out. The signal must be blocked before the wait starts: a
 * change between poll and sleep then stays pending and ends the sleep at once.
 */
#include "lib/system/child_wait.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "lib/system/fd.hpp"

namespace backup_rename {
namespace {

void Kill(pid_t pid) {
  // The group goes first, then the child itself, in case it leads no group of that number; waitpid
  // then reaps it.
  static_cast<void>(::kill(-pid, SIGKILL));
  static_cast<void>(::kill(pid, SIGKILL));
  static_cast<void>(RetryOnEintr([&] { return ::waitpid(pid, nullptr, 0); }));
}

// Sleeps until a child changes state, for at most left (and a second, so
// that a SIGCHLD lost to another child costs no more).
void AwaitChild(const sigset_t& childSignal, std::chrono::steady_clock::duration left) {
  // With 2.5 s left this sleeps at most 1 s; with 0.25 s left, 0 s and 250000000 ns.
  const auto nanoseconds = std::min<std::chrono::nanoseconds>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(left), std::chrono::seconds{1});
  const timespec wait{static_cast<time_t>(nanoseconds.count() / 1000000000),
                      static_cast<long>(nanoseconds.count() % 1000000000)};
  static_cast<void>(::sigtimedwait(&childSignal, nullptr, &wait));
}

}  // namespace

HeldChildSignal::HeldChildSignal() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGCHLD);
  held_ = ::sigprocmask(SIG_BLOCK, &set_, &old_) == 0;
}

HeldChildSignal::~HeldChildSignal() {
  if (held_) static_cast<void>(::sigprocmask(SIG_SETMASK, &old_, nullptr));
}

int WaitBounded(pid_t pid, const HeldChildSignal& held, std::chrono::seconds bound,
                ChildOutcome& outcome) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Zeroed on each pass: with WNOHANG and no change, si_pid stays 0 and the wait goes on.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WSTOPPED | WCONTINUED | WNOHANG) !=
            0 &&
        errno != EINTR) {
      const int err = errno;
      Kill(pid);
      return err;
    }
    if (info.si_pid == pid) {
      outcome.status = info.si_status;
      switch (info.si_code) {
        // An ended child was already reaped by waitid, so these cases return without Kill.
        case CLD_EXITED: outcome.end = ChildEnd::kExited; return 0;
        case CLD_KILLED:
        case CLD_DUMPED: outcome.end = ChildEnd::kKilled; return 0;
        case CLD_CONTINUED: outcome.end = ChildEnd::kContinued; break;
        default: outcome.end = ChildEnd::kStopped; break;
      }
      Kill(pid);
      return 0;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      outcome = ChildOutcome{ChildEnd::kTimedOut, 0};
      Kill(pid);
      return 0;
    }
    AwaitChild(held.set(), left);
  }
}

}  // namespace backup_rename
