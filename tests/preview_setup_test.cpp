// backup-rename-preview: how it runs the tool (as the unit does, or as
// itself), the file systems where its list could not be the run's, and its
// arguments.
#include <sys/stat.h>
#include <unistd.h>

#include "harness.hpp"
#include "lib/text.hpp"
#include "preview_fixture.hpp"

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
    RunCommand({"rm", "-rf", kRoot});
    MakeFile("db/full-1700000000.tar.gz", "full");
    ChownTree(kRoot, 65534, 65534);
    MakeDir("lost+found", 0700);  // root's
    SetSystemctl("LoadState=loaded\nUser=nobody\nGroup=\nEnvironment=LANG=C TZ=" + c.tz + "\n");
    // The unit's user must reach the tool beside the preview, as in
    // /usr/bin: copies stand side by side.
    static_cast<void>(ReachableCopy(BACKUP_RENAME_BIN));
    const RunResult r = RunTool({.tz = "UTC", .binary = ReachableCopy(BACKUP_RENAME_PREVIEW)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::map<std::string, std::string> sections = Sections(r.out);
    EXPECT_EQ(sections["how tonight's run is made"],
              "user: nobody (User=nobody of backup-rename.service)\n" + c.zoneLine + "\n");
    EXPECT_EQ(sections[kRenamesTitle],
              Abs("db/full-1700000000.tar.gz") + " -> " + Abs("db/full-" + c.date + ".gz") + "\n");
    // What the unit's run then does: the same stop at lost+found.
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
                  "each file there by a hard link, then an unlink\n"),
              std::string::npos)
        << r.out;
  }
}

TEST_F(PreviewTest, ArgumentsAndPrivileges) {
  MakeOneStampedFile();
  ExpectArgumentCases(BACKUP_RENAME_PREVIEW,
                      {
                          {{"--help"}, false, 0, "usage: backup-rename-preview", ""},
                          {{"--version"}, false, 0, "backup-rename-preview 1.0.0\n", ""},
                          {{"-n"}, false, 2, "", "usage: backup-rename-preview"},
                          {{"--help", "extra"}, false, 2, "", "usage:"},
                          {{}, true, 1, "", "needs root"},
                      });
}

}  // namespace
}  // namespace harness
