// The package's postrm on purge, over the sandbox's journals' directory:
// journals of runs that can still be undone are kept and said; those with
// nothing left go. systemctl is a stand-in, and the timers' stamps are a
// tmpfs of the test's own.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// Node exporter's directory, as the scripts are told it in tests: a
// directory of the prometheus account's, in one of its own.
const std::string kPrometheusDir = std::string(kMountPoint) + "/.prometheus";
const std::string kTextfileDir = kPrometheusDir + "/node-exporter";

RunResult Purge(const RunOptions& options = {}) {
  const std::string bin = std::string(kMountPoint) + "/.postrmbin";
  if (::access(bin.c_str(), F_OK) != 0) {
    MakeDir(bin, 0755);
    MakeFile(bin + "/systemctl", "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(::chmod((bin + "/systemctl").c_str(), 0755), 0);
  }
  RunOptions run = options;
  run.args = {"purge"};
  run.path = bin + ":/usr/bin:/bin";
  run.wrapper = {"/usr/bin/env", "BACKUP_RENAME_TEXTFILE_DIR=" + kTextfileDir, "/bin/sh"};
  run.binary = BACKUP_RENAME_SOURCE_DIR "/debian/backup-rename.postrm";
  return RunTool(run);
}

// The prerm on removal, its undo the build's.
RunResult Prerm(const RunOptions& options = {}) {
  RunOptions run = options;
  run.args = {"remove"};
  run.wrapper = {"/usr/bin/env", "BACKUP_RENAME_UNDO=" BACKUP_RENAME_UNDO, "/bin/sh"};
  run.binary = BACKUP_RENAME_SOURCE_DIR "/debian/backup-rename.prerm";
  return RunTool(run);
}

// A root file that the owner of a directory must not reach through root.
const std::string kSecret = std::string(kMountPoint) + "/secret";
void MakeSecret() {
  MakeFile(kSecret, "root only\n");
  ASSERT_EQ(::chmod(kSecret.c_str(), 0600), 0);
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

// The journals' directory given to another account (a unit's User=): the
// prerm writes its list there with that account's rights, so a link put at
// the list's name just as the prerm opens it reaches no root file.
TEST_F(PostrmTest, PrermWritesTheListWithTheOwnersRights) {
  MakeFile("notes.txt", "nothing to rename");
  ASSERT_EQ(RunTool({.tz = "UTC"}).out, kDone);  // nothing left to undo
  MakeSecret();
  ChownTree(kJournalDir, 65534, 65534);
  const std::string listNew = std::string(kJournalDir) + "/.nothing-left.new";
  int raced = 0;
  const RunResult r =
      Prerm({.trapCalls = {SYS_openat}, .onTrap = [&](int, const std::string& path) {
               if (path != listNew || raced > 0) return 0;
               ++raced;
               Check(::symlink(kSecret.c_str(), path.c_str()) == 0, "symlink");
               return 0;
             }});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(raced, 1);
  EXPECT_EQ(ReadFile(kSecret), "root only\n");
  // Without the race, the list is written, and the owner's.
  const RunResult again = Prerm();
  EXPECT_EQ(again.exitCode, 0) << again.err;
  struct stat st {};
  ASSERT_EQ(::lstat((std::string(kJournalDir) + "/.nothing-left").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 65534U);
  EXPECT_EQ(Lines(ReadFile(std::string(kJournalDir) + "/.nothing-left")).size(), 1U);
}

// Purge takes the night's figures from node exporter's directory, and the
// new files a night left there; with that directory's owner's rights, so
// swapping the directory for a link to root's as purge looks reaches no
// root file of that name.
TEST_F(PostrmTest, PurgeRemovesTheFiguresWithTheOwnersRights) {
  for (const bool race : {false, true}) {
    SCOPED_TRACE(race ? "raced" : "plain");
    RunCommand({"rm", "-rf", kPrometheusDir, std::string(kMountPoint) + "/rootdir"});
    MakeDir(kTextfileDir, 0755);
    MakeFile(kTextfileDir + "/backup-rename.prom", "figures");
    MakeFile(kTextfileDir + "/.backup-rename.prom.aB3dE9", "a night cut short");
    MakeFile(kTextfileDir + "/node.prom", "another collector's");
    ChownTree(kPrometheusDir, 65534, 65534);
    const std::string rootDir = std::string(kMountPoint) + "/rootdir";
    MakeFile(rootDir + "/backup-rename.prom", "root's");
    int raced = 0;
    const RunResult r = Purge(
        {.trapCalls = {SYS_newfstatat}, .onTrap = [&](int, const std::string& path) {
           if (!race || raced > 0 || path != kTextfileDir + "/backup-rename.prom") return 0;
           ++raced;
           Check(::rename(kTextfileDir.c_str(), (kTextfileDir + ".real").c_str()) == 0, "rename");
           Check(::symlink(rootDir.c_str(), kTextfileDir.c_str()) == 0, "symlink");
           return 0;
         }});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(rootDir + "/backup-rename.prom"), "root's");
    if (race) {
      EXPECT_EQ(raced, 1);
      continue;
    }
    const Tree left = Snapshot(kTextfileDir);
    EXPECT_EQ(left.size(), 1U) << Describe(left);
    EXPECT_TRUE(left.contains("node.prom")) << Describe(left);
  }
}

}  // namespace
}  // namespace harness
