// The wrapper that the systemd unit runs: a clean run passes, and every run
// that was not clean fails the unit with its lines at warning or error
// priority, whatever the names in the tree say.
#include <sys/mount.h>
#include <sys/stat.h>

#include "harness.hpp"

#ifndef BACKUP_RENAME_CHECKED
#error "BACKUP_RENAME_CHECKED must name the wrapper under test"
#endif

namespace harness {
namespace {

const std::string kNotClean = "<3>backup-rename: the run was not clean (exit status 0)\n";

class UnitWrapperTest : public Sandbox {
 protected:
  // Runs the wrapper on the tool, as the unit does; nobody may read a copy.
  static RunResult RunChecked(bool unprivileged = false) {
    const std::string copy = std::string(kMountPoint) + "/.checked";
    if (::access(copy.c_str(), F_OK) != 0) {
      MakeFile(copy, ReadFile(BACKUP_RENAME_CHECKED));
      EXPECT_EQ(::chmod(copy.c_str(), 0755), 0);
    }
    return RunTool({.tz = "UTC", .unprivileged = unprivileged, .wrapper = {"/bin/sh", copy}});
  }
};

TEST_F(UnitWrapperTest, CleanRunPassesItsClosingLine) {
  MakeOneStampedFile();
  const RunResult r = RunChecked();
  EXPECT_EQ(r.exitCode, 0);
  ExpectClean(r);
  EXPECT_EQ(Snapshot(), OneRenamedFile());
}

TEST_F(UnitWrapperTest, StoppedWalkFailsTheUnitAtErrorPriority) {
  MakeFile(kRoot, "not a directory");
  const RunResult r = RunChecked();
  const std::string error = "readdirent /data/mongobackupdata/storage: not a directory";
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "<3>读取文件目录失败，pathname=" + std::string(kRoot) + ", err=" + error +
                       " \n<3>" + error + "\n" + kNotClean);
}

TEST_F(UnitWrapperTest, RefusedRenameFailsTheUnitAtWarningPriority) {
  MakeFile("a-1700000000.tar.gz", "tar");
  MakeFile("a-1700000000.zip.gz", "zip");  // its new name is taken
  const RunResult r = RunChecked();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(
      r.out,
      "<4>" + RenameFailureLine("a-1700000000.zip.gz", "a-2023-11-14 22:13:20.gz", "file exists") +
          kDone + kNotClean);
}

// A run whose journal cannot be written is not clean: its renames cannot
// be undone.
TEST_F(UnitWrapperTest, RunWithoutJournalFailsTheUnitAtWarningPriority) {
  MakeFile("a-1700000000.tar.gz", "tar");
  ASSERT_EQ(::mount(nullptr, kJournalDir, nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  const RunResult r = RunChecked();
  EXPECT_EQ(r.exitCode, 1);
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3U) << r.out;
  EXPECT_TRUE(lines[0].starts_with(
      "<4>backup-rename: no rename journal: " + std::string(kJournalDir) + "/"))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(": read-only file system; this run's renames cannot be undone"))
      << lines[0];
  EXPECT_EQ(lines[1] + "\n" + lines[2] + "\n", kDone + kNotClean);
  EXPECT_EQ(Snapshot().count("a-2023-11-14 22:13:20.gz"), 1U);
}

// Names that hold the closing line, alone or between line ends: neither in
// a failed walk's messages nor in a refused rename's line do they pass.
TEST_F(UnitWrapperTest, NamesCannotForgeACleanRun) {
  MakeFile("a/x\n备份文件命名成功\n-1700000000", "refused: nobody may rename in a");
  MakeDir("备份文件命名成功", 0);
  ChownTree("备份文件命名成功", 65534, 65534);
  const RunResult r = RunChecked(/*unprivileged=*/true);
  const std::string dir = Abs("备份文件命名成功");
  const std::string error = "open " + dir + ": permission denied";
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "<4>" +
                       RenameFailureLine("a/x\\x0a备份文件命名成功\\x0a-1700000000",
                                         "a/x\\x0a备份文件命名成功\\x0a-2023-11-14 22:13:20",
                                         "permission denied") +
                       "<3>读取文件目录失败，pathname=" + dir + ", err=" + error +
                       " \n<3>读取文件目录失败,fullname=" + dir + ", err=" + error + error + "\n" +
                       kNotClean);
}

}  // namespace
}  // namespace harness
