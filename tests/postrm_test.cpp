// The package's postrm on purge, over the sandbox's journals' directory:
// journals of runs that can still be undone are kept and said; those with
// nothing left go. systemctl is a stand-in, and the timers' stamps are a
// tmpfs of the test's own.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "harness.hpp"
#include "journal_fixture.hpp"

#ifndef BACKUP_RENAME_SOURCE_DIR
#error "BACKUP_RENAME_SOURCE_DIR must name the source tree"
#endif

namespace harness {
namespace {

class PostrmTest : public Sandbox {};

RunResult Purge() {
  const std::string bin = std::string(kMountPoint) + "/.postrmbin";
  if (::access(bin.c_str(), F_OK) != 0) {
    MakeDir(bin, 0755);
    MakeFile(bin + "/systemctl", "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(::chmod((bin + "/systemctl").c_str(), 0755), 0);
  }
  return RunTool({.args = {"purge"},
                  .path = bin + ":/usr/bin:/bin",
                  .wrapper = {"/bin/sh"},
                  .binary = BACKUP_RENAME_SOURCE_DIR "/debian/backup-rename.postrm"});
}

// The prerm on removal, its undo the build's.
RunResult Prerm() {
  return RunTool({.args = {"remove"},
                  .wrapper = {"/usr/bin/env", "BACKUP_RENAME_UNDO=" BACKUP_RENAME_UNDO, "/bin/sh"},
                  .binary = BACKUP_RENAME_SOURCE_DIR "/debian/backup-rename.prerm"});
}

// The prerm writes down the runs with nothing left to undo, while the
// undo is there to tell; the purge takes those and keeps the rest. A TZ
// that spells the listing's words does not make its run's line match.
TEST_F(PostrmTest, PrermNamesTheRunsWithNothingLeftAndPurgeTakesThem) {
  std::optional<ScopedMount> timers;
  if (::access("/var/lib/systemd/timers", F_OK) == 0) {
    timers.emplace("tmpfs", "/var/lib/systemd/timers", "tmpfs", 0);
  }
  MakeFile("notes.txt", "nothing to rename");
  ASSERT_EQ(RunTool({.tz = "UTC"}).out, kDone);  // recorded 0, left to undo 0
  MakeFile("a/x-1700000000.gz", "x");
  ASSERT_EQ(RunTool({.tz = "UTC"}).out, kDone);  // left to undo 1
  MakeFile("b/y-1700000000.gz", "y");
  ASSERT_EQ(RunTool({.tz = "x  recorded 0, left to undo 0"}).out, kDone);  // left to undo 1
  const RunResult listing = RunUndo({});
  ASSERT_EQ(Lines(listing.out).size(), 3U) << listing.out;

  const RunResult prerm = Prerm();
  EXPECT_EQ(prerm.exitCode, 0) << prerm.err;
  const std::vector<std::string> listed =
      Lines(ReadFile(std::string(kJournalDir) + "/.nothing-left"));
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0], Lines(listing.out).back().substr(0, listed[0].size()));

  const RunResult r = Purge();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("kept 2 rename journals"), std::string::npos) << r.err;
  const Tree left = Snapshot(kJournalDir);
  EXPECT_EQ(left.size(), 2U) << Describe(left);
  EXPECT_FALSE(left.contains(listed[0] + ".journal")) << Describe(left);
  EXPECT_FALSE(left.contains(".nothing-left"));
}

TEST_F(PostrmTest, PurgeKeepsJournalsLeftToUndo) {
  std::optional<ScopedMount> timers;
  if (::access("/var/lib/systemd/timers", F_OK) == 0) {
    timers.emplace("tmpfs", "/var/lib/systemd/timers", "tmpfs", 0);
  }
  MakeOneStampedFile();
  ASSERT_EQ(RunTool({.tz = "UTC"}).out, kDone);                          // a run left to undo
  MakeFile(std::string(kJournalDir) + "/20200101T000000Z.journal", "");  // never wrote a record
  MakeFile(std::string(kJournalDir) + "/20200102T000000Z.journal", "undone");
  MakeFile(std::string(kJournalDir) + "/20200102T000000Z.undone", "");
  const RunResult r = Purge();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err,
            "backup-rename: kept 1 rename journals in /var/lib/backup-rename: their runs "
            "may still be undone (install backup-rename again, then backup-rename-undo "
            "lists them); remove the directory to drop them\n");
  const Tree left = Snapshot(kJournalDir);
  ASSERT_EQ(left.size(), 1U) << Describe(left);
  // What was kept still undoes the run.
  EXPECT_EQ(RunUndo({"--apply", "latest"}).exitCode, 0);
  EXPECT_EQ(Snapshot().count("db/full-1700000000.tar.gz"), 1U);

  // Once every run is undone, purge takes every journal (and the directory,
  // which here is the sandbox's mount point and stays).
  EXPECT_EQ(Purge().exitCode, 0);
  EXPECT_EQ(Snapshot(kJournalDir), Tree{}) << Describe(Snapshot(kJournalDir));
}

}  // namespace
}  // namespace harness
