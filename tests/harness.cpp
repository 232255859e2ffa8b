#include "harness.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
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

#ifndef BACKUP_RENAME_BIN
#error "BACKUP_RENAME_BIN must name the binary under test"
#endif

namespace harness {
namespace {

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(ErrnoText(what));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::pair<Fd, Fd> Pipe() {
  int fds[2];
  Check(::pipe2(fds, O_CLOEXEC) == 0, "pipe2");
  return {Fd(fds[0]), Fd(fds[1])};
}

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

void SendFd(int socket, int fd) {
  FdMessage m;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&m.msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
  if (::sendmsg(socket, &m.msg, 0) != 1) ::_exit(126);
}

Fd ReceiveFd(int socket) {
  FdMessage m;
  Check(::recvmsg(socket, &m.msg, 0) == 1, "recvmsg");
  const cmsghdr* cmsg = CMSG_FIRSTHDR(&m.msg);
  Check(cmsg != nullptr && cmsg->cmsg_type == SCM_RIGHTS, "no descriptor received");
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
  return Fd(fd);
}

// Answers one held call of the tool: tells the callback its path, then lets
// the kernel carry the call out.
void AnswerTrap(int listener, const RunOptions& options) {
  seccomp_notif req{};
  if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) return;  // the tool is gone
  const bool pathFirst = req.data.nr == SYS_open;
  const unsigned long long pathArg = pathFirst ? req.data.args[0] : req.data.args[1];
  const std::string proc = "/proc/" + std::to_string(req.pid);
  std::string path(4096, '\0');
  const Fd mem(::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  const ssize_t n = mem.get() < 0
                        ? -1
                        : ::pread(mem.get(), path.data(), path.size(), static_cast<off_t>(pathArg));
  path.resize(n > 0 ? std::strlen(path.c_str()) : 0);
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
    if (options.onTrap) options.onTrap(path);
    if (options.onTrapIn) options.onTrapIn(static_cast<pid_t>(req.pid), path);
    if (options.trapError) error = options.trapError(path);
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

std::string BinaryFor(const RunOptions& options) {
  const std::string binary = options.binary.empty() ? BACKUP_RENAME_BIN : options.binary;
  if (!options.unprivileged) return binary;
  Check(::chown(kJournalDir, 65534, 65534) == 0, std::string("chown ") + kJournalDir);
  // The build tree may not be reachable by nobody; a copy on the sandbox is.
  const std::string copy =
      std::string(kMountPoint) + "/.bin/" + binary.substr(binary.rfind('/') + 1);
  struct stat st {};
  if (::stat(copy.c_str(), &st) != 0) {
    MakeDir(std::string(kMountPoint) + "/.bin");
    MakeFile(copy, ReadFile(binary));
    Check(::chmod(copy.c_str(), 0755) == 0, "chmod " + copy);
  }
  return copy;
}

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

std::optional<std::string> EnterPrivateNamespace() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (::geteuid() != 0) return "needs root to make a private mount namespace";
    if (::unshare(CLONE_NEWNS) != 0) return ErrnoText("unshare(CLONE_NEWNS)");
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return ErrnoText("make / private");
    }
    // The only change ever made to the host: empty mount points.
    for (const char* dir : {"/data", kMountPoint, "/var/lib", kJournalDir}) {
      if (::mkdir(dir, 0755) != 0 && errno != EEXIST) return ErrnoText(std::string("mkdir ") + dir);
    }
    return std::nullopt;
  }();
  return reason;
}

ScopedMount::ScopedMount(const std::string& source, const std::string& target,
                         const std::string& type, unsigned long flags, const std::string& data)
    : target_(target) {
  Check(::mount(source.c_str(), target.c_str(), type.empty() ? nullptr : type.c_str(), flags,
                data.empty() ? nullptr : data.c_str()) == 0,
        "mount " + source + " on " + target);
}

ScopedMount::~ScopedMount() { ::umount2(target_.c_str(), MNT_DETACH); }

LoopExt4::LoopExt4(bool entryTypes, long megabytes) {
  char name[] = "/tmp/backup-rename-test-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0 || ::ftruncate(fd, megabytes << 20) != 0) throw std::runtime_error("image file");
  ::close(fd);
  image_ = name;
  std::vector<std::string> mkfs{"mkfs.ext4", "-q", "-F"};
  if (!entryTypes) mkfs.insert(mkfs.end(), {"-O", "^filetype"});
  mkfs.push_back(image_);
  RunCommand(mkfs);
  RunCommand({"mount", "-o", "loop", image_, kMountPoint});
}

LoopExt4::~LoopExt4() {
  ::umount2(kMountPoint, MNT_DETACH);
  ::unlink(image_.c_str());
}

void Sandbox::SetUp() {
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
  if (options.brokenStdout || options.brokenStderr) deadRead.reset();

  std::vector<std::string> argStore = options.wrapper;
  argStore.push_back(binary);
  const std::string program = argStore.front();
  argStore.insert(argStore.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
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
  Fd parentSocket(sockets[0]);
  Fd childSocket(sockets[1]);

  const pid_t pid = ::fork();
  Check(pid >= 0, "fork");
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull < 0 || ::dup2(devnull, 0) < 0) ::_exit(126);
    if (options.brokenStdout) {
      if (::dup2(deadWrite.get(), 1) < 0) ::_exit(126);
      // Whatever the parent had, a broken pipe must still end the tool.
      ::signal(SIGPIPE, SIG_IGN);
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
  childSocket.reset();
  Fd listener;
  if (!options.trapCalls.empty()) listener = ReceiveFd(parentSocket.get());
  if (options.killAfter) {
    std::this_thread::sleep_for(*options.killAfter);
    ::kill(pid, SIGKILL);
  }

  outWrite.reset();
  errWrite.reset();
  deadWrite.reset();
  RunResult result;
  bool outOpen = !options.brokenStdout && !options.closeStdout;
  bool errOpen = !options.brokenStderr;
  if (!errOpen) errRead.reset();
  if (!outOpen) outRead.reset();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
  while (outOpen || errOpen) {
    pollfd fds[3];
    nfds_t count = 0;
    if (outOpen) fds[count++] = {outRead.get(), POLLIN, 0};
    if (errOpen) fds[count++] = {errRead.get(), POLLIN, 0};
    if (listener.get() >= 0) fds[count++] = {listener.get(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    const int n = ::poll(fds, count, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) Check(false, "poll");
    for (nfds_t i = 0; n > 0 && i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == listener.get()) {
        if ((fds[i].revents & POLLIN) != 0) {
          AnswerTrap(listener.get(), options);
        } else {
          listener.reset();  // the tool has ended
        }
      } else if (fds[i].fd == outRead.get()) {
        Drain(outRead.get(), result.out, outOpen);
      } else {
        Drain(errRead.get(), result.err, errOpen);
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) Check(errno == EINTR, "waitpid");
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  if (result.exitCode == 126 || result.exitCode == 127) {
    throw std::runtime_error("could not start " + program);
  }
  return result;
}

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
  while (::waitpid(pid, &status, 0) < 0) Check(errno == EINTR, "waitpid");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    throw std::runtime_error("command failed: " + line);
  }
}

namespace {
std::vector<std::string> ListNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  Check(d != nullptr, "opendir " + dir);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

void SnapshotInto(const std::string& dir, const std::string& rel, Tree& tree) {
  for (const auto& name : ListNames(dir)) {
    const std::string path = dir + "/" + name;
    const std::string key = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    Check(::lstat(path.c_str(), &st) == 0, "lstat " + path);
    if (S_ISDIR(st.st_mode)) {
      tree[key] = Node{'d', ""};
      SnapshotInto(path, key, tree);
    } else if (S_ISREG(st.st_mode)) {
      tree[key] = Node{'f', ReadFile(path)};
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(4096, '\0');
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      Check(n >= 0, "readlink " + path);
      target.resize(static_cast<std::size_t>(n));
      tree[key] = Node{'l', target};
    } else {
      tree[key] = Node{S_ISFIFO(st.st_mode) ? 'p' : '?', ""};
    }
  }
}

std::string Escape(const std::string& s) {
  std::string out;
  for (const unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}
}  // namespace

void PrintTo(const Node& node, std::ostream* os) {
  *os << node.kind << " [" << Escape(node.content) << "]";
}

Tree Snapshot(const std::string& root) {
  Tree tree;
  SnapshotInto(root, "", tree);
  return tree;
}

std::string Describe(const Tree& tree) {
  std::ostringstream out;
  for (const auto& [path, node] : tree) {
    out << "  " << node.kind << " " << Escape(path);
    if (!node.content.empty()) out << " [" << Escape(node.content) << "]";
    out << "\n";
  }
  return out.str();
}

std::multiset<std::string> Contents(const Tree& tree) {
  std::multiset<std::string> contents;
  for (const auto& [path, node] : tree) {
    if (node.kind == 'f') contents.insert(node.content);
  }
  return contents;
}

std::string Abs(const std::string& path) {
  return path.starts_with("/") ? path : std::string(kRoot) + "/" + path;
}

namespace {
void MakeParents(const std::string& abs) {
  for (std::size_t at = abs.find('/', 1); at != std::string::npos; at = abs.find('/', at + 1)) {
    const std::string dir = abs.substr(0, at);
    if (::mkdir(dir.c_str(), 0755) != 0) Check(errno == EEXIST, "mkdir " + dir);
  }
}
}  // namespace

void MakeDir(const std::string& path, unsigned mode) {
  const std::string abs = Abs(path);
  MakeParents(abs);
  if (::mkdir(abs.c_str(), mode) != 0) Check(errno == EEXIST, "mkdir " + abs);
  Check(::chmod(abs.c_str(), mode) == 0, "chmod " + abs);
}

void MakeFile(const std::string& path, const std::string& content) {
  const std::string abs = Abs(path);
  MakeParents(abs);
  const Fd fd(::open(abs.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  Check(fd.get() >= 0, "create " + abs);
  Check(::write(fd.get(), content.data(), content.size()) == static_cast<ssize_t>(content.size()),
        "write " + abs);
}

void MakeSymlink(const std::string& target, const std::string& path) {
  const std::string abs = Abs(path);
  MakeParents(abs);
  Check(::symlink(target.c_str(), abs.c_str()) == 0, "symlink " + abs);
}

void MakeFifo(const std::string& path) {
  const std::string abs = Abs(path);
  MakeParents(abs);
  Check(::mkfifo(abs.c_str(), 0644) == 0, "mkfifo " + abs);
}

void ChownTree(const std::string& path, unsigned uid, unsigned gid) {
  const std::string abs = Abs(path);
  Check(::lchown(abs.c_str(), uid, gid) == 0, "lchown " + abs);
  struct stat st {};
  Check(::lstat(abs.c_str(), &st) == 0, "lstat " + abs);
  if (!S_ISDIR(st.st_mode)) return;
  for (const auto& name : ListNames(abs)) ChownTree(abs + "/" + name, uid, gid);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ListingFailureOutput(const std::string& failed, const std::vector<std::string>& parents,
                                 const std::string& error) {
  std::string out = "读取文件目录失败，pathname=" + failed + ", err=" + error + " \n";
  for (const auto& fullname : parents)
    out += "读取文件目录失败,fullname=" + fullname + ", err=" + error;
  return out + error + "\n";
}

std::string RenameFailureLine(const std::string& from, const std::string& to,
                              const std::string& err) {
  return "重命名文件失败，fullname=" + Abs(from) + ", renamefile=" + Abs(to) + ", err=" + err +
         "\n";
}

std::string NoJournalLine(const std::string& path, const std::string& err) {
  return "backup-rename: no rename journal: " + path + ": " + err +
         "; this run's renames cannot be undone\n";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> FailedRenames(const std::string& err) {
  static const std::string head = "重命名文件失败，fullname=";
  static const std::string tail = ", renamefile=";
  std::vector<std::string> paths;
  for (const auto& line : Lines(err)) {
    if (!line.starts_with(head)) {
      ADD_FAILURE() << "unexpected standard error line: " << line;
      continue;
    }
    const std::size_t end = line.find(tail, head.size());
    paths.push_back(line.substr(head.size(), end - head.size()));
  }
  return paths;
}

}  // namespace harness
