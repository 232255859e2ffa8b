// The seccomp filters of the harness: system calls made to fail, and calls
// held until the test has seen them (user notification).
#include "seccomp.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace harness {

using backup_rename::UniqueFd;

namespace {

// Installs a seccomp filter that gives each listed system call its action
// and allows the rest. Returns seccomp(2)'s result: with
// SECCOMP_FILTER_FLAG_NEW_LISTENER the listener descriptor; -1 on failure.
int InstallFilter(const std::vector<std::pair<long, unsigned>>& actions, unsigned flags) {
  std::vector<sock_filter> prog;
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (const auto& [nr, action] : actions) {
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, action));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &fprog));
}

// One byte of data with room for one descriptor beside it.
struct FdMessage {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};

  FdMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

}  // namespace

// Each listed system call fails with its errno.
bool InstallFailures(const std::vector<std::pair<long, int>>& fail) {
  std::vector<std::pair<long, unsigned>> actions;
  for (const auto& [nr, err] : fail) {
    actions.emplace_back(nr, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA));
  }
  return InstallFilter(actions, 0) == 0;
}

// Each listed system call waits for a supervisor; returns the listener
// descriptor, or -1.
int InstallTrap(const std::vector<long>& calls) {
  std::vector<std::pair<long, unsigned>> actions;
  for (const long nr : calls) actions.emplace_back(nr, SECCOMP_RET_USER_NOTIF);
  return InstallFilter(actions, SECCOMP_FILTER_FLAG_NEW_LISTENER);
}

void SendFd(int socket, int fd) {
  FdMessage m;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&m.msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
  if (::sendmsg(socket, &m.msg, 0) != 1) ::_exit(126);
}

UniqueFd ReceiveFd(int socket) {
  FdMessage m;
  Check(::recvmsg(socket, &m.msg, 0) == 1, "recvmsg");
  const cmsghdr* cmsg = CMSG_FIRSTHDR(&m.msg);
  Check(cmsg != nullptr && cmsg->cmsg_type == SCM_RIGHTS, "no descriptor received");
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
  return UniqueFd(fd);
}

// Answers one held call of the tool: tells the callback its path, then lets
// the kernel carry the call out, or fails it with the callback's errno.
void AnswerTrap(int listener, const RunOptions& options) {
  seccomp_notif req{};
  if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) return;  // the tool is gone
  const bool pathFirst = req.data.nr == SYS_open;
  const unsigned long long pathArg = pathFirst ? req.data.args[0] : req.data.args[1];
  const std::string proc = "/proc/" + std::to_string(req.pid);
  std::string path(4096, '\0');
  // A sync, or fcntl, names no path: the callback sees what its descriptor
  // holds.
  const bool onDescriptor = req.data.nr == SYS_fsync || req.data.nr == SYS_fdatasync ||
                            req.data.nr == SYS_syncfs || req.data.nr == SYS_fcntl;
  if (onDescriptor) {
    const std::string link = proc + "/fd/" + std::to_string(static_cast<int>(req.data.args[0]));
    const ssize_t len = ::readlink(link.c_str(), path.data(), path.size());
    path.resize(len > 0 ? static_cast<std::size_t>(len) : 0);
  } else {
    const UniqueFd mem(::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
    const ssize_t n =
        mem.get() < 0 ? -1
                      : ::pread(mem.get(), path.data(), path.size(), static_cast<off_t>(pathArg));
    path.resize(n > 0 ? std::strlen(path.c_str()) : 0);
  }
  if (!path.empty() && !path.starts_with("/")) {
    // Relative to a descriptor (or the working directory): the callback
    // sees the absolute path, whichever call and form the tool used.
    const int dirfd = pathFirst ? AT_FDCWD : static_cast<int>(req.data.args[0]);
    const std::string link =
        dirfd == AT_FDCWD ? proc + "/cwd" : proc + "/fd/" + std::to_string(dirfd);
    std::string dir(4096, '\0');
    const ssize_t len = ::readlink(link.c_str(), dir.data(), dir.size());
    if (len > 0) {
      dir.resize(static_cast<std::size_t>(len));
      path = (dir == "/" ? "" : dir) + "/" + path;
    }
  }
  int error = 0;
  if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &req.id) == 0) {
    if (options.onTrap) error = options.onTrap(static_cast<int>(req.pid), path);
  }
  seccomp_notif_resp resp{};
  resp.id = req.id;
  if (error != 0) {
    resp.error = -error;
  } else {
    resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  }
  ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
}

}  // namespace harness
