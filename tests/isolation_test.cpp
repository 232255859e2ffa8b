// The tests and the host: no test makes anything on the host outside /tmp,
// and none reads the host's systemd units (tests/namespace.cpp).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "harness.hpp"
#include "preview_fixture.hpp"

namespace harness {
namespace {

// A part of the suite that makes every kind of namespace and mount the
// suite makes: the tool on tmpfs, as root and as another account; the
// preview (its own namespace and overlays inside the tests') on tmpfs, on
// ext4 on a loop device and on FUSE file systems, and following a unit's
// user; exfat-fuse on a loop device, ntfs-3g and bindfs; ext4 without
// entry types; the journals' directory made by the tool; an undo.
const std::vector<std::string> kNested = {
    "OutputTest.MissingRootPrintsExactlyTwoLines",
    "RuleTest.RealisticStoreSettlesAfterOneNight",
    "PreviewTest.ListsExactlyWhatTheRunThenDoesOnTmpfs",
    "PreviewTest.ListsExactlyWhatTheRunThenDoesOnExt4",
    "PreviewTest.FollowsTheUnitsUserAndZone",
    "PreviewTest.FileSystemsThatMayRefuseNamesAreRefused",
    "FileSystemTest.RefusalsGiveWhatAPlainRenameAnswers",
    "EntryTypeTest.EntryThatCannotBeExaminedFailsTheListing",
    "JournalPlaceTest.MissingDirectoryIsCreatedPrivate",
    "UndoTest.ApplyLatestGivesBackTheOriginalTree",
};

// The start of the report of a child that cannot make a namespace.
constexpr const char* kSkip = "skip: ";

// What a nested run left, as the child that made it saw it.
struct HostViewRun {
  std::string error;  // why the view could not be made or the run not started
  std::string skip;   // why no namespace can be made here
  RunResult nested;
  std::vector<std::string> left;  // what it made in the host's view
};

// Fields, each its length, a line end, then its bytes.
std::string Framed(const std::vector<std::string>& fields) {
  std::string out;
  for (const std::string& field : fields) out += std::to_string(field.size()) + "\n" + field;
  return out;
}

std::vector<std::string> Unframed(const std::string& in) {
  std::vector<std::string> fields;
  for (std::size_t at = 0; at < in.size();) {
    const std::size_t end = in.find('\n', at);
    if (end == std::string::npos) break;
    const std::size_t size = std::stoul(in.substr(at, end - at));
    fields.push_back(in.substr(end + 1, size));
    at = end + 1 + size;
  }
  return fields;
}

// In a child of the test: a view of the host as one without the store's
// and the journals' directories meets the tests, made in a mount namespace
// of its own that starts from the host's. Every host file system there is
// read-only but /tmp, so that a write anywhere else fails (a mkdir of a
// missing /data, say, shows as a skipped or failed nested test) instead of
// reaching the host; /var/lib, and /data where the host has it, are fresh,
// empty and writable tmpfs, so that a mount point made in them shows as
// left there. The nested run is the suite's binary itself, which makes its
// own namespace from this view; then what is left in the view is listed.
std::vector<std::string> RunInHostView(const std::string& self) {
  // Where no namespace can be made, the test is skipped, as the others are.
  const int root = HostRoot();  // before the setns, where the tests' namespace was never entered
  if (HostMountNamespace() >= 0 && ::setns(HostMountNamespace(), CLONE_NEWNS) != 0) {
    return {std::string(kSkip) + "setns to the host's mount namespace: " + std::strerror(errno)};
  }
  // setns puts the process at that namespace's own root: in a chroot (as
  // tools/fresh-machine makes one), back to the root the tests started in.
  if (root >= 0 && (::fchdir(root) != 0 || ::chroot(".") != 0 || ::chdir("/") != 0)) {
    return {std::string("return to the host's root: ") + std::strerror(errno)};
  }
  if (::unshare(CLONE_NEWNS) != 0) {
    return {std::string(kSkip) + "unshare(CLONE_NEWNS): " + std::strerror(errno)};
  }
  try {
    Check(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
    Check(::mount("/tmp", "/tmp", nullptr, MS_BIND | MS_REC, nullptr) == 0, "bind /tmp");
    mount_attr readOnly{};
    readOnly.attr_set = MOUNT_ATTR_RDONLY;
    Check(::mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &readOnly, sizeof readOnly) == 0,
          "make every mount read-only");
    mount_attr writable{};
    writable.attr_clr = MOUNT_ATTR_RDONLY;
    Check(::mount_setattr(AT_FDCWD, "/tmp", AT_RECURSIVE, &writable, sizeof writable) == 0,
          "make /tmp writable");
    std::vector<std::string> hidden;
    for (const char* dir : {"/var/lib", "/data"}) {
      struct stat st {};
      if (std::string(dir) == "/data" && ::stat(dir, &st) != 0 && errno == ENOENT) continue;
      Check(::mount("backup-rename-host-view", dir, "tmpfs", 0, "mode=0755") == 0,
            std::string("mount a tmpfs on ") + dir);
      hidden.emplace_back(dir);
    }
    std::string filter;
    for (const std::string& test : kNested) filter += (filter.empty() ? "" : ":") + test;
    const RunResult r =
        RunTool({.args = {"--gtest_filter=" + filter}, .binary = self, .timeoutSeconds = 240});
    std::string left;
    // A /data the host lacks is still missing.
    if (hidden.back() != "/data" && ::access("/data", F_OK) == 0) left += "/data\n";
    for (const std::string& dir : hidden) {
      for (const auto& [name, node] : Snapshot(dir)) left += dir + "/" + name + "\n";
    }
    return {"", std::to_string(r.exitCode), r.out, r.err, left};
  } catch (const std::exception& e) {
    return {e.what()};
  }
}

HostViewRun NestedRunInHostView() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  Check(n > 0, "readlink /proc/self/exe");
  int ends[2];
  Check(::pipe2(ends, O_CLOEXEC) == 0, "pipe2");
  const pid_t pid = ::fork();
  Check(pid >= 0, "fork");
  if (pid == 0) {
    ::close(ends[0]);
    const std::string report = Framed(RunInHostView(std::string(self, static_cast<size_t>(n))));
    for (std::size_t at = 0; at < report.size();) {
      const ssize_t w = ::write(ends[1], report.data() + at, report.size() - at);
      if (w <= 0) ::_exit(1);
      at += static_cast<std::size_t>(w);
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string report;
  char buffer[65536];
  for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    Check(got > 0, "read the nested run's report");
    report.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  int status = 0;
  Check(::waitpid(pid, &status, 0) == pid, "waitpid");
  const std::vector<std::string> fields = Unframed(report);
  HostViewRun run;
  if (fields.size() != 5 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    run.error = fields.empty() ? "the child that makes the host's view failed" : fields[0];
    if (run.error.starts_with(kSkip)) run.skip = run.error.substr(std::strlen(kSkip));
    return run;
  }
  run.nested = RunResult{fields[2], fields[3], std::stoi(fields[1])};
  run.left = Lines(fields[4]);
  return run;
}

// A host without /data/mongobackupdata and /var/lib/backup-rename, with its
// file systems read-only but /tmp: the tests make their mount points in
// their own namespace and pass, every one of them run, not skipped, and
// leave nothing behind.
TEST(HostTest, TestsMakeNothingOnTheHost) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a private mount namespace";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "no /dev/fuse: the nested run mounts FUSE file systems";
  }
  SKIP_WITHOUT_LOOP_DEVICES();
  const HostViewRun run = NestedRunInHostView();
  if (!run.skip.empty()) GTEST_SKIP() << run.skip;
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.left, std::vector<std::string>{}) << "the tests made these on the host";
  EXPECT_EQ(run.nested.exitCode, 0) << run.nested.out << run.nested.err;
  EXPECT_NE(run.nested.out.find("[  PASSED  ] " + std::to_string(kNested.size()) + " tests."),
            std::string::npos)
      << run.nested.out << run.nested.err;
  EXPECT_EQ(run.nested.out.find("[  SKIPPED ]"), std::string::npos) << run.nested.out;
}

// The preview asks systemctl by its absolute path, never through PATH: a
// systemctl first on PATH that says the unit runs as nobody is not run; the
// tests' stub answers, once, about backup-rename.service.
TEST_F(PreviewTest, AsksSystemctlByItsPathNeverThroughPath) {
  MakeOneStampedFile();
  const std::string bin = std::string(kMountPoint) + "/bin";
  MakeFile(bin + "/systemctl", "#!/bin/sh\nprintf 'LoadState=loaded\\nUser=nobody\\n'\n");
  ASSERT_EQ(::chmod((bin + "/systemctl").c_str(), 0755), 0);
  const RunResult r = RunPreview({.tz = "UTC", .path = bin + ":/usr/sbin:/usr/bin:/sbin:/bin"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Sections(r.out)["how tonight's run is made"].starts_with(
      "user: root (no backup-rename.service is loaded"))
      << r.out;
  EXPECT_EQ(SystemctlCalls(),
            std::vector<std::string>{"show --property=LoadState,User,Group,Environment "
                                     "backup-rename.service"});
}

// Where systemctl cannot ask systemd (it fails), no unit is loaded either.
TEST_F(PreviewTest, SystemctlThatFailsMeansNoUnit) {
  MakeOneStampedFile();
  SetSystemctl("LoadState=loaded\nUser=nobody\n", 1);
  const RunResult r = RunPreview({.tz = "UTC"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Sections(r.out)["how tonight's run is made"].starts_with(
      "user: root (no backup-rename.service is loaded"))
      << r.out;
  EXPECT_EQ(SystemctlCalls().size(), 1U);
}

}  // namespace
}  // namespace harness
