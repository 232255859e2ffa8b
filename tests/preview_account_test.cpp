// backup-rename-preview against the account it runs the tool as (the
// unit's User=, which may signal the tool and read its /proc entries): that
// account can neither hold the preview nor reach into its namespace.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "attack.hpp"
#include "harness.hpp"
#include "lib/text/text.hpp"
#include "preview_fixture.hpp"

namespace harness {
namespace {

// A copy of the preview in a directory of its own, beside a tool that is
// the script given; returns the copy.
std::string PreviewBeside(const std::string& dir, const std::string& tool) {
  MakeDir(dir);
  MakeFile(dir + "/backup-rename-preview", ReadFile(BACKUP_RENAME_PREVIEW));
  MakeFile(dir + "/backup-rename", tool);
  for (const char* name : {"/backup-rename-preview", "/backup-rename"}) {
    Check(::chmod((dir + name).c_str(), 0755) == 0, std::string("chmod ") + name);
  }
  return dir + "/backup-rename-preview";
}

// The account the tool runs as may stop it (SIGSTOP): the preview does not
// wait for ever, but fails with the reason, the tool killed. A tool killed
// by a signal fails it too, never read as the exit status of a night. The
// test's time limit is only the safety net.
TEST_F(PreviewTest, StoppedOrKilledToolFailsThePreview) {
  struct EndCase {
    std::string name;
    std::string tool;
    std::string reason;
  };
  const std::vector<EndCase> cases = {
      {"stopped", "#!/bin/sh\nkill -STOP $$\necho never\n",
       "backup-rename was stopped by signal 19 (root, as whom it runs, may send it signals): its "
       "run is not tonight's, so it was killed"},
      {"killed", "#!/bin/sh\nkill -KILL $$\necho never\n", "backup-rename was killed by signal 9"},
  };
  MakeOneStampedFile();
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string preview = PreviewBeside(std::string(kMountPoint) + "/" + c.name, c.tool);
    const RunResult r = RunTool({.tz = "UTC", .binary = preview, .timeoutSeconds = 60});
    ASSERT_FALSE(r.timedOut) << "the preview waited on a stopped tool";
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.err, "backup-rename-preview: " + c.reason + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Snapshot().count("db/full-1700000000.tar.gz"), 1U) << Describe(Snapshot());
  }
}

// The tool makes itself not dumpable first thing: another process of the
// account it runs as cannot open its /proc/PID/root (nor cwd, nor its
// descriptors), which would reach the mount namespace it runs in (the
// preview's: its journal's scratch, its overlay) and hold it. Tried while
// the tool, run as nobody, is held in its open of the store's root.
TEST_F(PreviewTest, ToolsProcEntriesAreClosedToItsOwnAccount) {
  MakeOneStampedFile();
  ChownTree(kRoot, 65534, 65534);
  std::map<std::string, int> errors;
  const RunResult r = RunTool(
      {.tz = "UTC",
       .unprivileged = true,
       .trapCalls = kOpenCalls,
       .onTrap = [&](int pid, const std::string& path) {
         if (path != kRoot || !errors.empty()) return 0;
         for (const char* entry : {"root/", "cwd/", "fd/0"}) {
           const std::string at = "/proc/" + std::to_string(pid) + "/" + entry;
           const pid_t child = ::fork();
           if (child == 0) {
             if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
               ::_exit(255);
             }
             const int fd = ::open(at.c_str(), O_RDONLY | O_CLOEXEC);
             ::_exit(fd >= 0 ? 0 : errno);
           }
           int status = 0;
           ::waitpid(child, &status, 0);
           errors[entry] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
         }
         return 0;
       }});
  ExpectClean(r);
  EXPECT_EQ(errors,
            (std::map<std::string, int>{{"cwd/", EACCES}, {"fd/0", EACCES}, {"root/", EACCES}}));
}

}  // namespace
}  // namespace harness
