// Waiting for a child that runs as another account, which may stop it
// (SIGSTOP) or keep it busy: the wait ends at a bound, and a stopped child
// is not waited for.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>

namespace backup_rename {

// SIGCHLD held back for as long as it lives, so that the wait can sleep on
// it (sigtimedwait) without a handler. Made before the fork; the child puts
// old() back.
class HeldChildSignal {
 public:
  HeldChildSignal();
  HeldChildSignal(const HeldChildSignal&) = delete;
  HeldChildSignal& operator=(const HeldChildSignal&) = delete;
  ~HeldChildSignal();
  [[nodiscard]] bool held() const { return held_; }
  [[nodiscard]] const sigset_t& set() const { return set_; }
  [[nodiscard]] const sigset_t& old() const { return old_; }

 private:
  sigset_t set_{};
  sigset_t old_{};
  bool held_ = false;
};

// How a child ended, or why it was killed.
enum class ChildEnd {
  kExited,     // status: its exit status
  kKilled,     // status: the signal
  kStopped,    // status: the signal; it was then killed
  kContinued,  // stopped and continued; it was then killed
  kTimedOut,   // still ran at the bound; it was then killed
};

struct ChildOutcome {
  ChildEnd end = ChildEnd::kExited;
  int status = 0;
};

// Waits for pid to end, for at most bound. A child stopped (or stopped and
// continued), or still running at the bound, has its process group and
// itself killed and is reaped. Returns 0 with the outcome, or the error
// number of waitid (the child then killed too).
[[nodiscard]] int WaitBounded(pid_t pid, const HeldChildSignal& held, std::chrono::seconds bound,
                              ChildOutcome& outcome);

}  // namespace backup_rename
