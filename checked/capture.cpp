/*
 * Runs the tool in a forked child whose standard output and standard error are pipes, and drains
 * both from one poll loop in the parent. RunCaptured sets the order: pipes, fork, closing the
 * parent's write ends, reading to the end, finishing the last error line, then collecting the
 * status. Output bytes go to KeepOut; error bytes go through ErrorLines, which joins chunks into
 * lines, counts them and keeps or only measures each.
 */
#include "checked/capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>

#include "lib/record/night.hpp"
#include "lib/system/errors.hpp"
#include "lib/system/fd.hpp"
#include "lib/text/messages.hpp"
#include "lib/text/output.hpp"

namespace checked {
namespace {

using backup_rename::kWrapperKeptBytes;
using backup_rename::UniqueFd;

// A line too long to keep is judged by its start and its end alone: the
// fixed texts it is compared with are far shorter.
constexpr std::size_t kStartBytes = std::size_t{64} << 10;
constexpr std::size_t kEndBytes = 256;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Returns 0 or the error number. O_CLOEXEC closes the original ends at exec, so the tool holds
// only the copies that dup2 puts on 1 and 2.
[[nodiscard]] int MakePipe(Pipe& pipe) {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return errno;
  pipe.read = UniqueFd(fds[0]);
  pipe.write = UniqueFd(fds[1]);
  return 0;
}

// In the child: the pipes on 1 and 2, then the tool. Only async-signal-safe
// calls here.
[[noreturn]] void StartTool(const std::string& tool, const Pipe& out, const Pipe& err) {
  if (::dup2(out.write.get(), STDOUT_FILENO) < 0 || ::dup2(err.write.get(), STDERR_FILENO) < 0) {
    ::_exit(126);
  }
  char* const argv[] = {const_cast<char*>(tool.c_str()), nullptr};
  ::execv(tool.c_str(), argv);
  const int failure = errno;
  static_cast<void>(backup_rename::WriteAll(STDERR_FILENO, "backup-rename-checked: cannot run "));
  static_cast<void>(backup_rename::WriteAll(STDERR_FILENO, tool));
  static_cast<void>(backup_rename::WriteAll(
      STDERR_FILENO, failure == ENOENT ? ": not found\n" : ": cannot execute\n"));
  ::_exit(failure == ENOENT ? 127 : 126);
}

[[nodiscard]] int WaitStatus(pid_t pid) {
  int raw = 0;
  if (backup_rename::RetryOnEintr([&] { return ::waitpid(pid, &raw, 0); }) != pid) return -1;
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// The first kWrapperKeptBytes of standard output; the rest counted.
void KeepOut(std::string_view data, Captured& captured) {
  // Never underflows: out grows only here, by at most room. With 10 bytes of room, 25 bytes of
  // data add 10 to out and 15 to outMore.
  const std::size_t room = kWrapperKeptBytes - captured.out.size();
  captured.out.append(data.substr(0, room));
  captured.outMore += data.size() > room ? data.size() - room : 0;
}

// Reads both streams to their end, whatever fails: the tool never meets a
// full pipe, and its status is always waited for.
void ReadBoth(int outFd, int errFd, Captured& captured, ErrorLines& lines) {
  std::array<pollfd, 2> fds{pollfd{outFd, POLLIN, 0}, pollfd{errFd, POLLIN, 0}};
  std::string buf(std::size_t{64} << 10, '\0');
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (backup_rename::RetryOnEintr([&] { return ::poll(fds.data(), fds.size(), -1); }) < 0) {
      captured.notKept = "the wrapper cannot wait for backup-rename's output: " +
                         backup_rename::ErrorMessage(errno);
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, not POLLIN alone: a closed write end may show only as POLLHUP,
      // and the read then returns 0 and ends the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n =
          backup_rename::RetryOnEintr([&] { return ::read(fds[i].fd, buf.data(), buf.size()); });
      if (n < 0 && captured.notKept.empty()) {
        captured.notKept =
            "the wrapper cannot read backup-rename's output: " + backup_rename::ErrorMessage(errno);
      }
      if (n <= 0) {
        fds[i].fd = -1;
        continue;
      }
      const std::string_view data(buf.data(), static_cast<std::size_t>(n));
      if (i == 1) {
        lines.Feed(data);
      } else {
        KeepOut(data, captured);
      }
    }
  }
}

}  // namespace

void ErrorLines::Append(std::string_view piece) {
  open_ = true;
  size_ += piece.size();
  // size_ already counts this piece, and the 1 is the line end, so EndLine can add the line
  // without kept passing kWrapperKeptBytes.
  if (whole_ && kept.size() + size_ + 1 <= kWrapperKeptBytes) {
    line_.append(piece);
    return;
  }
  if (whole_) {
    // It will not be kept: from here on only its start and its end.
    whole_ = false;
    // The tail is taken before the cut below: of 100000 bytes, the last 256 go to tail_ and the
    // first 65536 stay in line_.
    tail_ = line_.size() > kEndBytes ? line_.substr(line_.size() - kEndBytes) : line_;
    if (line_.size() > kStartBytes) line_.resize(kStartBytes);
  }
  if (line_.size() < kStartBytes) line_.append(piece.substr(0, kStartBytes - line_.size()));
  tail_.append(piece.size() > kEndBytes ? piece.substr(piece.size() - kEndBytes) : piece);
  if (tail_.size() > kEndBytes) tail_.erase(0, tail_.size() - kEndBytes);
}

void ErrorLines::EndLine() {
  backup_rename::CountErrorLine(line_, whole_ ? line_ : tail_, counts);
  if (whole_) {
    kept.append(line_).push_back('\n');
  } else {
    more += size_ + 1;
  }
  line_.clear();
  tail_.clear();
  size_ = 0;
  whole_ = true;
  open_ = false;
}

// A line may span calls: "ab\ncd" ends the line "ab" and leaves "cd" open, and a later "e\n" ends
// it as "cde".
void ErrorLines::Feed(std::string_view data) {
  while (!data.empty()) {
    const std::size_t end = data.find('\n');
    if (end == std::string_view::npos) {
      Append(data);
      return;
    }
    Append(data.substr(0, end));
    EndLine();
    data.remove_prefix(end + 1);
  }
}

void ErrorLines::Finish() {
  if (open_) EndLine();
}

Captured RunCaptured(const std::string& tool) {
  Captured captured;
  Pipe out;
  Pipe err;
  int made = MakePipe(out);
  if (made == 0) made = MakePipe(err);
  if (made != 0) {
    captured.notKept = "the wrapper cannot make a pipe for backup-rename's output (" +
                       backup_rename::ErrorMessage(made) + "), so backup-rename was not run";
    return captured;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    captured.notKept =
        "the wrapper cannot start backup-rename: " + backup_rename::ErrorMessage(errno);
    return captured;
  }
  if (pid == 0) StartTool(tool, out, err);
  // Set once fork succeeds: a tool that could not be executed shows as status 126 or 127, not as
  // ran being false.
  captured.ran = true;
  // The child has its own copies. Left open here, these write ends would keep the pipes from ever
  // reaching their end, and ReadBoth would not return.
  out.write.Close();
  err.write.Close();
  ErrorLines lines;
  ReadBoth(out.read.get(), err.read.get(), captured, lines);
  // Closed before the wait: if poll failed, the tool may still be writing, and without a reader
  // its writes fail instead of blocking on a full pipe while WaitStatus waits.
  out.read.Close();
  err.read.Close();
  lines.Finish();
  captured.err = std::move(lines.kept);
  captured.errMore = lines.more;
  captured.errors = lines.counts;
  captured.status = WaitStatus(pid);
  return captured;
}

// Keeps the slash: /opt/x/tool gives /opt/x/backup-rename-undo. A tool without a slash gives the
// bare name, which execv looks for in the current directory, not in PATH.
std::string UndoBeside(const std::string& tool) {
  const std::size_t slash = tool.rfind('/');
  return (slash == std::string::npos ? std::string() : tool.substr(0, slash + 1)) +
         "backup-rename-undo";
}

int RunQuietly(const std::string& program, const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0 ||
        ::dup2(null, STDERR_FILENO) < 0) {
      ::_exit(126);
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return WaitStatus(pid);
}

}  // namespace checked
