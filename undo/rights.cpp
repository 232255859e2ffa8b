#include "rights.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string_view>

#include "lib/errors.hpp"
#include "lib/fd.hpp"
#include "lib/output.hpp"
#include "lib/runs.hpp"

namespace undo {
namespace {

// Gives up root for author, for good.
[[nodiscard]] int Become(uid_t author) {
  backup_rename::Account account;
  if (backup_rename::AccountOf(author, account) != 0) return backup_rename::kUntrustedJournal;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(account.gid, account.gid, account.gid) != 0 ||
      ::setresuid(author, author, author) != 0) {
    return errno;
  }
  return 0;
}

}  // namespace

int WithRightsOf(uid_t author, const std::function<int()>& undo, int& result) {
  if (author == ::geteuid()) {
    result = undo();
    return 0;
  }
  if (::geteuid() != 0) return backup_rename::kUntrustedJournal;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  backup_rename::UniqueFd readEnd(fds[0]);
  backup_rename::UniqueFd writeEnd(fds[1]);
  const pid_t child = ::fork();
  if (child < 0) return errno;
  // What the child sends back: the error that kept it from the undo (0 for
  // none), and what the undo returned.
  struct Outcome {
    int err = ENOMEM;
    int result = 0;
  };
  if (child == 0) {
    // The output is written unbuffered, so nothing is printed twice.
    Outcome outcome;
    try {
      outcome.err = Become(author);
      if (outcome.err == 0) outcome.result = undo();
    } catch (const std::exception&) {
      outcome.err = ENOMEM;
    }
    static_cast<void>(backup_rename::WriteAll(
        writeEnd.get(), std::string_view(reinterpret_cast<const char*>(&outcome), sizeof outcome)));
    ::_exit(0);
  }
  writeEnd.Close();
  Outcome outcome;
  const ssize_t n =
      backup_rename::RetryOnEintr([&] { return ::read(readEnd.get(), &outcome, sizeof outcome); });
  int status = 0;
  if (backup_rename::RetryOnEintr([&] { return ::waitpid(child, &status, 0); }) < 0) return errno;
  // A child that ended without its outcome (killed) did not finish the undo.
  if (n != static_cast<ssize_t>(sizeof outcome)) return EINTR;
  result = outcome.result;
  return outcome.err;
}

}  // namespace undo
