/*
 * Writes whole texts to a descriptor, going on after a short write with the bytes that are left.
 * Print and PrintError share WriteAll and drop its result, except that PrintError looks for EPIPE.
 */
#include "lib/text/output.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "lib/system/fd.hpp"

namespace backup_rename {

int WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = RetryOnEintr([&] { return ::write(fd, text.data(), text.size()); });
    if (n < 0) return errno;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void Print(std::string_view text) { static_cast<void>(WriteAll(STDOUT_FILENO, text)); }

void PrintError(std::string_view text) {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t previous;
  if (::sigprocmask(SIG_BLOCK, &pipeOnly, &previous) != 0) return;
  if (WriteAll(STDERR_FILENO, text) == EPIPE) {
    const timespec now{};
    // The zero timeout takes the pending SIGPIPE without waiting; left there, it would be
    // delivered once the old mask returns.
    static_cast<void>(RetryOnEintr([&] { return ::sigtimedwait(&pipeOnly, nullptr, &now); }));
  }
  static_cast<void>(::sigprocmask(SIG_SETMASK, &previous, nullptr));
}

void RestoreSigpipe() {
  // An ignored or blocked SIGPIPE survives exec, so both are undone.
  static_cast<void>(::signal(SIGPIPE, SIG_DFL));
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  static_cast<void>(::sigprocmask(SIG_UNBLOCK, &set, nullptr));
}

}  // namespace backup_rename
