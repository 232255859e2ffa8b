// Test harness: runs the real backup-rename binary inside a private mount
// namespace, against a fresh tmpfs mounted on /data/mongobackupdata.
#pragma once

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/record/runs.hpp"
#include "lib/tree/store.hpp"

namespace harness {

inline constexpr const char* kMountPoint = "/data/mongobackupdata";
// The programs' own constants (string literals, so data() ends in a NUL).
inline constexpr const char* kRoot = backup_rename::kBackupRoot.data();
// Where the tool keeps its rename journals: a fresh tmpfs in every test too.
inline constexpr const char* kJournalDir = backup_rename::kJournalDir.data();

// Enters the tests' private mount namespace once per process: its root is
// an overlay of the host's, in memory, into which the host's other mounts
// are bound, so that the mount points and the stub systemctl are made there
// and never on the host (tests/namespace.cpp). Returns the reason it could
// not, or nothing on success.
std::optional<std::string> EnterPrivateNamespace();

// The mount namespace this process started in, the host's (a descriptor,
// -1 where it cannot be opened), whether or not it has entered the tests'.
int HostMountNamespace();
// The root directory it started with (in a chroot, the chroot's), which
// setns to that namespace does not give back.
int HostRoot();

// What systemctl answers in the tests' namespace. The preview asks
// /usr/bin/systemctl (or /bin/systemctl) how backup-rename.service runs the
// tool; there the namespace has a stub, so that no test ever reads the
// host's units, drop-ins or systemd: it prints `shown` and exits with
// status. Each test process starts with kNoUnitShown, and so does each
// PreviewTest.
void SetSystemctl(const std::string& shown, int status = 0);
// What systemctl show prints where backup-rename.service is not installed.
inline const std::string kNoUnitShown = "LoadState=not-found\n";
// The arguments of each call of the stub since the last SetSystemctl, one
// line each.
std::vector<std::string> SystemctlCalls();

// Why no loop device can be made here (no /dev/loop-control, as in a
// container, or no right to attach one), or nothing where one can.
// One line of /proc/self/mountinfo.
struct HostMount {
  std::uint64_t id = 0;
  std::uint64_t parent = 0;
  std::string point;
};
// The mounts this process sees, from /proc/self/mountinfo.
std::vector<HostMount> HostMounts();

std::optional<std::string> LoopDevicesUnavailable();

// Skips the test, with the reason, where no loop device can be made. A test
// that mounts an image on one (LoopExt4, or MountedImage with loopDevice)
// starts with it; without it such a test fails there, and says this.
#define SKIP_WITHOUT_LOOP_DEVICES()                                            \
  if (const auto loopReason = ::harness::LoopDevicesUnavailable(); loopReason) \
  GTEST_SKIP() << *loopReason

// Every call that can open a directory, for traps.
inline const std::vector<long> kOpenCalls = {SYS_open, SYS_openat, SYS_openat2};

// How one run of the binary is set up.
struct RunOptions {
  std::optional<std::string> tz = std::nullopt;  // nothing: TZ unset
  std::vector<std::string> args = {};            // extra command-line arguments
  // Run as nobody (65534:65534), who then owns the journal's directory, as
  // the store's owner would who runs the tool from cron.
  bool unprivileged = false;
  // With unprivileged: the journals' directory stays root's, as on a host
  // where the account runs the tool by hand.
  bool journalDirStaysRoots = false;
  std::string cwd = "/";
  std::string path = {};       // PATH, when not the usual system directories
  bool closeStdout = false;    // start with descriptor 1 closed
  bool brokenStdout = false;   // standard output is a pipe with no reader
  bool brokenStderr = false;   // standard error is a pipe with no reader
  long openFilesLimit = 0;     // RLIMIT_NOFILE, 0 for the inherited one
  long addressSpaceLimit = 0;  // RLIMIT_AS in bytes, 0 for none
  // seccomp: these system calls fail with the given errno.
  std::vector<std::pair<long, int>> failSyscalls = {};
  // Each call of these system calls (open, openat, openat2, newfstatat take
  // a path; fsync, fdatasync, syncfs and fcntl a descriptor, whose target
  // counts as the path) is held until onTrap has seen it: the process that made it
  // (to look into its mounts through /proc/PID/root) and its path, made
  // absolute from the call's directory descriptor (seccomp user
  // notification). onTrap returns 0 to let the call be carried out, or an
  // error number for it to fail with.
  std::vector<long> trapCalls = {};
  std::function<int(int pid, const std::string& path)> onTrap = {};
  std::optional<std::chrono::microseconds> killAfter = std::nullopt;  // then SIGKILL
  std::vector<std::string> wrapper = {};  // argv before the tool's, wrapper[0] absolute
  std::string binary = {};                // another program instead of the tool (absolute)
  int timeoutSeconds = 60;
};

struct RunResult {
  std::string out;
  std::string err;
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;
  bool timedOut = false;
};

// Runs build/backup-rename and collects everything it printed.
RunResult RunTool(const RunOptions& options = {});

// A copy of a built program that nobody (and any account) can run: the
// build tree may be where it cannot (under /root). Copies of two programs
// stand side by side.
std::string ReachableCopy(const std::string& binary);

// Throws, with errno's text after what, unless ok: for the harness's own
// system calls, whose failure is no result of the program under test.
void Check(bool ok, const std::string& what);

// Runs a helper command (zic, cp, ...) and fails the test if it fails.
void RunCommand(const std::vector<std::string>& args);

// One entry of a tree, as far as the tests care.
struct Node {
  char kind;            // 'f' file, 'd' directory, 'l' symlink, 'p' FIFO, '?' other
  std::string content;  // file contents or link target
  bool operator==(const Node&) const = default;
};

// Every entry under root, keyed by its path relative to root.
void PrintTo(const Node& node, std::ostream* os);
using Tree = std::map<std::string, Node>;
Tree Snapshot(const std::string& root = kRoot);
std::string Describe(const Tree& tree);
// The contents of every regular file: a lost, duplicated or overwritten file
// changes it.
std::multiset<std::string> Contents(const Tree& tree);

// Tree building, every call checked. Paths are relative to kRoot unless they
// start with "/"; parents are created as needed.
std::string Abs(const std::string& path);
void MakeDir(const std::string& path, unsigned mode = 0755);
void MakeFile(const std::string& path, const std::string& content = "");
void MakeSymlink(const std::string& target, const std::string& path);
void MakeFifo(const std::string& path);
// Makes the directories names, each inside the one before, below the root
// (made when missing), one level at a time, so that the chain may pass
// PATH_MAX and its names hold any byte but "/" and NUL. Stops at the first
// that cannot be made; returns the full path of each level made.
std::vector<std::string> MakeChain(const std::vector<std::string>& names);
void ChownTree(const std::string& path, unsigned uid, unsigned gid);
std::string ReadFile(const std::string& path);

// A tmpfs on a directory for as long as the object lives.
class ScopedMount {
 public:
  ScopedMount(const std::string& source, const std::string& target, const std::string& type,
              unsigned long flags, const std::string& data = "");
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  ~ScopedMount();
  const std::string& target() const { return target_; }

 private:
  std::string target_;
};

// A file system made by mkfs in an image file under /tmp and mounted on the
// mount point by mount, for as long as the object lives; "@image" in either
// command stands for the image, or with a loop device (which FUSE file
// systems on block devices want) for the device. With no mkfs, the "image"
// is an empty directory (bindfs mounts one). With a loop device (and for
// LoopExt4), the test starts with SKIP_WITHOUT_LOOP_DEVICES().
class MountedImage {
 public:
  MountedImage(std::vector<std::string> mkfs, std::vector<std::string> mount, bool loopDevice,
               long megabytes = 64);
  MountedImage(const MountedImage&) = delete;
  MountedImage& operator=(const MountedImage&) = delete;
  ~MountedImage();
  // The image file, or the directory that bindfs shows.
  [[nodiscard]] const std::string& path() const { return image_; }

 private:
  std::string image_;
  std::string device_;
  bool isDirectory_ = false;
  bool mounted_ = false;
};

// An ext4 file system in an image file under /tmp, loop-mounted on the
// mount point (over the sandbox's tmpfs) for as long as the object lives.
// Without entry types (mkfs.ext4 -O ^filetype), getdents64 reports every
// entry's type as unknown.
class LoopExt4 : public MountedImage {
 public:
  explicit LoopExt4(bool entryTypes = true, long megabytes = 64);
};

// Base fixture: a private namespace, a fresh, empty tmpfs on the mount
// point, without the storage directory, and another on the journal's
// directory. Skips when no namespace can be made.
class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Makes the storage root (as most tests want).
  void MakeRoot() { MakeDir(kRoot); }
  // Remounts the sandbox read-only, so that every rename fails.
  static void MakeReadOnly();

 private:
  std::optional<ScopedMount> mount_;
  std::optional<ScopedMount> journals_;
};

// The tool's messages, for expected outputs.
inline const std::string kDone = "备份文件命名成功\n";

// A clean run: status 0, the closing line alone, nothing on standard error.
void ExpectClean(const RunResult& r);

// How a program answers its arguments and a caller without root: each case
// run with the program as binary, the tree unchanged after each.
struct ArgumentCase {
  std::vector<std::string> args;
  bool unprivileged;
  int exitCode;
  std::string outStart;
  std::string errPart;
};
void ExpectArgumentCases(const std::string& binary, const std::vector<ArgumentCase>& cases);

// The tree of most tests: db/full-1700000000.tar.gz, holding "x", and what
// a run in UTC makes of it.
void MakeOneStampedFile();
Tree OneRenamedFile();

// Renames f-STAMP (the stamp as ten digits) in an otherwise empty root;
// returns the run and the one name left (the whole tree, described, when
// that is not one entry).
std::pair<RunResult, std::string> RenameOne(const RunOptions& options,
                                            std::int64_t stamp = 1700000000);

// A private copy of /etc bound over /etc for as long as the object lives,
// so that a test may change /etc/localtime freely.
class PrivateEtc {
 public:
  PrivateEtc();

 private:
  ScopedMount bind_;
};

// Standard output of a listing failure, from the failed level upwards: the
// level that failed, then each parent level, then the entry point. Paths
// are taken as printed (absolute).
std::string ListingFailureOutput(const std::string& failed, const std::vector<std::string>& parents,
                                 const std::string& error);

// One refused-rename line; paths relative to kRoot unless absolute.
std::string RenameFailureLine(const std::string& from, const std::string& to,
                              const std::string& err);

// The line on standard error of a run whose journal could not be written.
std::string NoJournalLine(const std::string& path, const std::string& err);

// Lines of text, split at "\n"; a last piece without a line end is kept.
std::vector<std::string> Lines(const std::string& text);

// The fullname= paths of the rename failure lines on standard error, in order.
std::vector<std::string> FailedRenames(const std::string& err);

}  // namespace harness
