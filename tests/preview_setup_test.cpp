// backup-rename-preview: how it runs the tool (as the unit does, or as
// itself), the file systems where its list could not be the run's, and its
// arguments.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.hpp"
#include "lib/text/text.hpp"
#include "preview_fixture.hpp"

#ifndef BACKUP_RENAME_CHECKED
#error "BACKUP_RENAME_CHECKED must name the wrapper under test"
#endif

namespace harness {
namespace {

using backup_rename::Shown;

// Where backup-rename.service is loaded, the preview runs the tool as the
// unit does: its User= and the TZ of its Environment=, said first. Here a
// store whose owner cannot read root's lost+found, as the owner meets it.
TEST_F(PreviewTest, FollowsTheUnitsUserAndZone) {
  struct Case {
    std::string tz;
    std::string zoneLine;
    std::string date;
  };
  const Case cases[] = {
      {"Asia/Shanghai", "zone: Asia/Shanghai (TZ=Asia/Shanghai from backup-rename.service)",
       "2023-11-15 06:13:20"},
      {"Asia/Shangai", "zone: UTC (TZ=Asia/Shangai names no zone file)", "2023-11-14 22:13:20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    // Each case a first night: no run before whose zone it would differ from.
    RunCommand({"sh", "-c", "rm -rf " + std::string(kRoot) + " " + kJournalDir + "/*"});
    MakeFile("db/full-1700000000.tar.gz", "full");
    ChownTree(kRoot, 65534, 65534);
    MakeDir("lost+found", 0700);  // root's
    SetSystemctl("LoadState=loaded\nUser=nobody\nGroup=\nEnvironment=LANG=C TZ=" + c.tz + "\n");
    // The unit's user must reach the tool beside the preview, as in
    // /usr/bin: copies stand side by side.
    static_cast<void>(ReachableCopy(BACKUP_RENAME_BIN));
    const RunResult r = RunTool({.tz = "UTC", .binary = ReachableCopy(BACKUP_RENAME_PREVIEW)});
    // The night would not be clean, and the preview says so in its status.
    ASSERT_EQ(r.exitCode, 5) << r.err;
    std::map<std::string, std::string> sections = Sections(r.out);
    EXPECT_EQ(sections["how tonight's run is made"],
              "user: nobody (User=nobody of backup-rename.service)\n" + c.zoneLine + "\n");
    EXPECT_EQ(sections[kRenamesTitle],
              Abs("db/full-1700000000.tar.gz") + " -> " + Abs("db/full-" + c.date + ".gz") + "\n");
    // What the unit's run then does, through its program: the same stop at
    // lost+found, and the summary gives the wrapper's own judgement.
    const std::string checked = std::string(kMountPoint) + "/.checked";
    ::unlink(checked.c_str());
    MakeFile(checked, ReadFile(BACKUP_RENAME_CHECKED));
    ASSERT_EQ(::chmod(checked.c_str(), 0755), 0);
    const RunResult night = RunTool({.tz = c.tz, .unprivileged = true, .wrapper = {checked}});
    EXPECT_EQ(night.exitCode, 1);
    const std::string closing = "<3>backup-rename: the run was not clean: ";
    ASSERT_FALSE(Lines(night.out).empty());
    const std::string last = Lines(night.out).back();
    ASSERT_TRUE(last.starts_with(closing)) << night.out;
    EXPECT_NE(sections["summary"].find(kNotCleanVerdict + last.substr(closing.size()) + "\n"),
              std::string::npos)
        << sections["summary"] << night.out;
    const RunResult run = RunTool({.tz = c.tz, .unprivileged = true});
    EXPECT_EQ(sections["backup-rename's standard output"], run.out);
    EXPECT_NE(run.out, kDone);
  }
}

// Without a unit: root, and TZ as it was given.
TEST_F(PreviewTest, WithoutAUnitRunsAsRootWithItsOwnZone) {
  MakeOneStampedFile();
  SetSystemctl(kNoUnitShown);
  const RunResult r = RunPreview({.tz = "Asia/Tokyo"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Sections(r.out)["how tonight's run is made"],
            "user: root (no backup-rename.service is loaded: as this preview)\n"
            "zone: Asia/Tokyo (TZ=Asia/Tokyo from this preview's environment)\n");
}

// On a file system that may refuse a name tmpfs takes, the overlay's list
// would not be the run's: refused, and so is a FUSE file system that does
// not say which it is. On one known to keep POSIX names that only lacks
// RENAME_NOREPLACE, the preview runs and says how the run moves files there.
TEST_F(PreviewTest, FileSystemsThatMayRefuseNamesAreRefused) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  SKIP_WITHOUT_LOOP_DEVICES();  // for exfat-fuse
  {
    const MountedImage exfat({"mkfs.exfat", "@image"}, {"mount.exfat-fuse", "@image", kMountPoint},
                             true);
    MakeFile("db/full-1700000000.tar.gz", "full");
    const RunResult r = RunPreview({.tz = "UTC"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("the store is on fuseblk (not known to keep POSIX names)"),
              std::string::npos)
        << r.err;
  }
  {
    // A FUSE file system that does not say which it is (no subtype).
    const MountedImage bindfs({}, {"bindfs", "@image", kMountPoint}, false);
    MakeFile("db/full-1700000000.tar.gz", "full");
    const RunResult r = RunPreview({.tz = "UTC"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("the store is on fuse (not known to keep POSIX names)"), std::string::npos)
        << r.err;
  }
  {
    const MountedImage bindfs({}, {"bindfs", "-o", "subtype=bindfs", "@image", kMountPoint}, false);
    MakeFile("db/full-1700000000.tar.gz", "full");
    const RunResult r = RunPreview({.tz = "UTC"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(Sections(r.out)["summary"].find(
                  "the store is on fuse.bindfs, which has no RENAME_NOREPLACE: the real run moves "
                  "each file there through a private directory, by hard links\n"),
              std::string::npos)
        << r.out;
  }
}

// Fills the file system at the mount point as the account uid, in dir:
// its blocks (a file written until ENOSPC), or its inodes (empty files
// until ENOSPC). Run in a child, so that the account's limits are its own:
// root may fill the reserved blocks, another account not.
void FillAs(unsigned uid, const std::string& dir, bool inodes) {
  const pid_t pid = ::fork();
  Check(pid >= 0, "fork");
  if (pid == 0) {
    if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(1);
    const int fd = ::open((dir + "/fill").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) ::_exit(2);
    const std::string block(4096, 'f');
    while (!inodes && ::write(fd, block.data(), block.size()) > 0) {
    }
    while (!inodes && ::write(fd, block.data(), 1) > 0) {
    }
    ::fsync(fd);
    ::close(fd);
    for (int i = 0; inodes; ++i) {
      const int e =
          ::open((dir + "/e" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (e < 0) break;
      ::close(e);
    }
    ::sync();
    ::_exit(0);
  }
  int status = 0;
  Check(::waitpid(pid, &status, 0) == pid, "waitpid");
  Check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "fill the file system");
}

// A full store on ext4: the overlay's tmpfs has room for every rename, the
// real store may not (a new name may need a new directory block), and the
// night refuses renames with ENOSPC. The preview looks at the real store's
// file system, as the night's account may use it, and where it has no
// free blocks or inodes, or fewer than the renames may need, it says so
// and promises no list (status 3).
TEST_F(PreviewTest, FullStoreFileSystemMakesTheListNoPromise) {
  SKIP_WITHOUT_LOOP_DEVICES();
  const LoopExt4 ext4(true, 64);  // room for the sanitized builds' copies too
  for (int i = 0; i < 200; ++i) {
    MakeFile("db/full-" + std::to_string(1700000000 + i) + ".tar.gz", "x");
  }
  ChownTree(kRoot, 65534, 65534);
  // Everything the runs need is made before the file system is full.
  static_cast<void>(ReachableCopy(BACKUP_RENAME_BIN));
  const std::string previewCopy = ReachableCopy(BACKUP_RENAME_PREVIEW);
  MakeDir(std::string(kMountPoint) + "/rootfill", 0700);
  MakeDir(std::string(kMountPoint) + "/nobodyfill", 0700);
  ChownTree(std::string(kMountPoint) + "/nobodyfill", 65534, 65534);
  FillAs(0, std::string(kMountPoint) + "/rootfill", false);
  const std::string uncertain =
      "renames made in the overlay, which tonight's run may not all make (old -> new)";
  {
    SCOPED_TRACE("no free blocks, root by hand");
    const FullTree before = FullSnapshot();
    const RunResult r = RunPreview({.tz = "UTC"});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_EQ(FullSnapshot(), before);
    std::map<std::string, std::string> sections = Sections(r.out);
    EXPECT_EQ(sections.count(kRenamesTitle), 0U) << r.out;
    EXPECT_EQ(Lines(sections[uncertain]).size(), 200U);
    EXPECT_NE(sections["summary"].find(
                  "not certain: the store's file system has no free blocks (for root, reserved "
                  "blocks included): tonight's run may refuse renames listed here (no space left "
                  "on device), so the list is not a promise\n"),
              std::string::npos)
        << sections["summary"];
    EXPECT_NE(r.err.find("backup-rename-preview: the list is not a promise: the store's file "
                         "system has no free blocks"),
              std::string::npos)
        << r.err;
  }
  {
    SCOPED_TRACE("no free inodes");
    RunCommand({"rm", "-f", std::string(kMountPoint) + "/rootfill/fill"});
    FillAs(0, std::string(kMountPoint) + "/rootfill", true);
    const RunResult r = RunPreview({.tz = "UTC"});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(Sections(r.out)["summary"].find(
                  "not certain: the store's file system has no free inodes: tonight's run may "
                  "refuse renames listed here"),
              std::string::npos)
        << r.out;
  }
  {
    // Room in the reserved blocks only: root by hand may use them, the
    // unit's account (here nobody) may not.
    SCOPED_TRACE("reserved blocks only");
    RunCommand({"sh", "-c", "rm -f " + std::string(kMountPoint) + "/rootfill/*"});
    FillAs(65534, std::string(kMountPoint) + "/nobodyfill", false);
    const RunResult root = RunPreview({.tz = "UTC"});
    EXPECT_EQ(root.exitCode, 0) << root.err << root.out;
    EXPECT_NE(Sections(root.out)["summary"].find(kCleanVerdict), std::string::npos) << root.out;
    SetSystemctl("LoadState=loaded\nUser=nobody\nGroup=\n");
    const RunResult unit = RunTool({.tz = "UTC", .binary = previewCopy});
    SetSystemctl(kNoUnitShown);
    EXPECT_EQ(unit.exitCode, 3) << unit.err;
    EXPECT_NE(Sections(unit.out)["summary"].find(
                  "not certain: the store's file system has no free blocks (for tonight's run, "
                  "which gets no reserved blocks)"),
              std::string::npos)
        << unit.out;
  }
  {
    // What the preview could not promise: on the full file system, the
    // night refuses renames that the overlay made.
    SCOPED_TRACE("the night on the full file system");
    FillAs(0, std::string(kMountPoint) + "/rootfill", false);
    const RunResult night = RunTool({.tz = "UTC"});
    EXPECT_NE(night.err.find(", err=no space left on device\n"), std::string::npos) << night.err;
  }
}

// The overlay's upper layer is held in the kernel's memory, 3 KiB an entry
// of the store. Where the host has less available than the store
// may need (a build that stands in a host with 256 KiB: 85 entries), the
// preview refuses before the run and says why; up to that, it runs.
TEST_F(PreviewTest, StoreTooLargeForTheHostsMemoryIsRefusedBeforeTheRun) {
  for (int i = 0; i < 84; ++i) MakeFile("db/full-" + std::to_string(1700000000 + i) + ".gz");
  {
    SCOPED_TRACE("84 files and their directory: room for all");
    const RunResult r = RunTool({.tz = "UTC", .binary = BACKUP_RENAME_PREVIEW_SMALL_HOST});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Lines(Sections(r.out)[kRenamesTitle]).size(), 84U) << r.out;
  }
  MakeFile("db/full-1800000000.gz");
  const Tree before = Snapshot();
  const RunResult r = RunTool({.tz = "UTC", .binary = BACKUP_RENAME_PREVIEW_SMALL_HOST});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "backup-rename-preview: the overlay's upper layer may need 258 KiB of the kernel's "
            "memory for the store's renames, more than the host has available (256 KiB): the "
            "preview would run out part-way, so it does not run\n");
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Snapshot(kJournalDir), Tree{});
}

// The scratch is sized for the store as counted before the run. The
// account adds files while the run is under way: the overlay runs out of
// room for their renames, and the preview says so as the cause, not as a
// change its journal does not explain.
TEST_F(PreviewTest, StoreThatOutgrowsTheScratchDuringTheRunIsSaidSo) {
  MakeFile("a/x-1700000000", "x");
  MakeDir("z");
  const std::string grows = Abs("z");
  int opens = 0;
  const RunResult r = RunPreview(
      {.tz = "UTC", .trapCalls = kOpenCalls, .onTrap = [&](int, const std::string& path) {
         // The preview's count opens it first, the tool's walk next.
         if (path.ends_with(grows) && ++opens == 2) {
           for (int i = 0; i < 100; ++i) MakeFile("z/y-" + std::to_string(1700000000 + i));
         }
         return 0;
       }});
  ASSERT_GE(opens, 2) << r.err;
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(
      r.err.starts_with("backup-rename-preview: the scratch space ran out during the run: "
                        "the overlay's upper layer took all but "))
      << r.err;
  EXPECT_NE(r.err.find(" of the 71 entries of the scratch tmpfs, sized for the store as counted "
                       "before the run"),
            std::string::npos)
      << r.err;
  // What the preview could not promise: the real night renames them all.
  const RunResult night = RunTool({.tz = "UTC"});
  EXPECT_EQ(night.err, "");
  EXPECT_EQ(night.out, kDone);
  for (const auto& [path, node] : Snapshot(Abs("z"))) {
    EXPECT_EQ(path.find("-17"), std::string::npos) << path;
  }
}

TEST_F(PreviewTest, ArgumentsAndPrivileges) {
  MakeOneStampedFile();
  ExpectArgumentCases(
      BACKUP_RENAME_PREVIEW,
      {
          {{"--help"}, false, 0, "usage: backup-rename-preview", ""},
          {{"--version"}, false, 0, "backup-rename-preview " BACKUP_RENAME_VERSION "\n", ""},
          {{"-n"}, false, 2, "", "usage: backup-rename-preview"},
          {{"--help", "extra"}, false, 2, "", "usage:"},
          {{}, true, 1, "", "needs root"},
      });
}

}  // namespace
}  // namespace harness
