// The bounded wait for a child (lib/system/child_wait.hpp): how the child
// ended is told as it was, and a child that is stopped or outlives the
// bound is killed and reaped, never left running.
#include "lib/system/child_wait.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

using backup_rename::ChildEnd;

struct ChildCase {
  std::string name;
  std::function<void()> child;  // what the child does; it never returns
  std::chrono::seconds bound;
  ChildEnd end;
  int status;
};

TEST(ChildWaitTest, EachEndIsToldAsItWasAndNoChildIsLeft) {
  const std::vector<ChildCase> cases = {
      {"exits", [] { ::_exit(3); }, std::chrono::seconds{60}, ChildEnd::kExited, 3},
      {"killed by SIGTERM", [] { static_cast<void>(::raise(SIGTERM)); }, std::chrono::seconds{60},
       ChildEnd::kKilled, SIGTERM},
      {"killed by SIGKILL", [] { static_cast<void>(::raise(SIGKILL)); }, std::chrono::seconds{60},
       ChildEnd::kKilled, SIGKILL},
      {"stops itself", [] { static_cast<void>(::raise(SIGSTOP)); }, std::chrono::seconds{60},
       ChildEnd::kStopped, SIGSTOP},
      // Would exit 0 long after its bound, had it not been killed at it.
      {"runs past its bound", [] { ::sleep(20); }, std::chrono::seconds{1}, ChildEnd::kTimedOut, 0},
  };
  for (const ChildCase& c : cases) {
    SCOPED_TRACE(c.name);
    const backup_rename::HeldChildSignal held;
    ASSERT_TRUE(held.held());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setpgid(0, 0) != 0 || ::sigprocmask(SIG_SETMASK, &held.old(), nullptr) != 0) {
        ::_exit(126);
      }
      c.child();
      ::_exit(0);
    }
    static_cast<void>(::setpgid(pid, pid));
    backup_rename::ChildOutcome outcome;
    EXPECT_EQ(backup_rename::WaitBounded(pid, held, c.bound, outcome), 0);
    EXPECT_EQ(outcome.end, c.end);
    EXPECT_EQ(outcome.status, c.status);
    // Reaped already: there is no child left to wait for.
    const pid_t left = ::waitpid(pid, nullptr, WNOHANG);
    EXPECT_EQ(left, -1) << "the child was left " << (left == 0 ? "running" : "unreaped");
    if (left == 0) {
      static_cast<void>(::kill(pid, SIGKILL));
      static_cast<void>(::waitpid(pid, nullptr, 0));
    }
  }
}

}  // namespace
