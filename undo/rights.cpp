#include "rights.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string_view>
#include <vector>

#include "lib/errors.hpp"
#include "lib/fd.hpp"
#include "lib/output.hpp"

namespace undo {
namespace {

// Gives up root for author, for good.
[[nodiscard]] int Become(uid_t author) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(author, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return backup_rename::kUntrustedJournal;
  }
  if (::setgroups(0, nullptr) != 0 ||
      ::setresgid(found->pw_gid, found->pw_gid, found->pw_gid) != 0 ||
      ::setresuid(author, author, author) != 0) {
    return errno;
  }
  return 0;
}

}  // namespace

int WithRightsOf(uid_t author, const std::function<int()>& undo) {
  if (author == ::geteuid()) return undo();
  if (::geteuid() != 0) return -backup_rename::kUntrustedJournal;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -errno;
  backup_rename::UniqueFd readEnd(fds[0]);
  backup_rename::UniqueFd writeEnd(fds[1]);
  const pid_t child = ::fork();
  if (child < 0) return -errno;
  if (child == 0) {
    // The output is written unbuffered, so nothing is printed twice. The
    // result goes back through the pipe.
    int result = -ENOMEM;
    try {
      const int err = Become(author);
      result = err == 0 ? undo() : -err;
    } catch (const std::exception&) {
      result = -ENOMEM;
    }
    static_cast<void>(backup_rename::WriteAll(
        writeEnd.get(), std::string_view(reinterpret_cast<const char*>(&result), sizeof result)));
    ::_exit(0);
  }
  writeEnd.Close();
  int result = 0;
  const ssize_t n =
      backup_rename::RetryOnEintr([&] { return ::read(readEnd.get(), &result, sizeof result); });
  int status = 0;
  if (backup_rename::RetryOnEintr([&] { return ::waitpid(child, &status, 0); }) < 0) return -errno;
  // A child that ended without its result (killed) did not finish the undo.
  return n == static_cast<ssize_t>(sizeof result) ? result : -EINTR;
}

}  // namespace undo
