// backup-rename-undo: every run can be taken back exactly, from its journal;
// what changed since the run is left as it is and said; nothing is replaced.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "attack.hpp"
#include "harness.hpp"
#include "journal_fixture.hpp"
#include "lib/record/crc.hpp"
#include "lib/record/journal_format.hpp"

namespace harness {
namespace {

// Collisions, a hard-linked pair, a symbolic link, a FIFO, names with
// control bytes and bytes that are not UTF-8, the hour that repeats, files
// on both sides of a subdirectory, and files the rule leaves alone.
void MakeHostileStore() {
  MakeFile("ext/a-1700000000.tar.gz", "tar");
  MakeFile("ext/a-1700000000.zip.gz", "zip: its new name is taken");
  MakeFile("dst/full-1699162200.gz", "01:30 EDT");
  MakeFile("dst/full-1699165800.gz", "01:30 EST: the same local time");
  MakeFile("hard/a-1700000000.gz", "linked");
  RunCommand({"ln", Abs("hard/a-1700000000.gz"), Abs("hard/b-1700000000.gz")});
  MakeSymlink("/etc/passwd", "links/l-1700000000");
  MakeFifo("links/p-1700000000");
  MakeFile("odd/line\nbreak-1700000000.gz", "line end");
  MakeFile("odd/\x1b[2J\xff-1700000000", "escape and a stray byte");
  MakeFile("b/x-1700000000", "x");
  MakeFile("b/y/z-1700000000", "z");
  MakeFile("b/yy-1700000000", "yy");
  MakeFile("1700000000/dump-full.gz", "stamp in the directory");
  MakeFile("notes.txt", "left alone");
}

class UndoTest : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    if (IsSkipped()) return;
    MakeRoot();
  }
};

// One run, its dry run, its undo: the tree is what it was, name for name and
// byte for byte; the run is then undone, and "latest" names no run.
TEST_F(UndoTest, ApplyLatestGivesBackTheOriginalTree) {
  MakeHostileStore();
  const Tree before = Snapshot();
  const RunResult run = RunTool({.tz = "America/New_York"});
  ASSERT_EQ(run.out, kDone);
  ASSERT_EQ(FailedRenames(run.err).size(), 2U) << run.err;
  const Tree renamed = Snapshot();
  ASSERT_NE(renamed, before);

  const RunResult list = RunUndo({});
  EXPECT_EQ(list.exitCode, 0);
  ASSERT_EQ(Lines(list.out).size(), 1U) << list.out;
  EXPECT_NE(
      list.out.find("TZ=America/New_York (/usr/share/zoneinfo/America/New_York)  recorded 12, "
                    "left to undo 12 (can be undone 12)\n"),
      std::string::npos)
      << list.out;

  const RunResult dry = RunUndo({"latest"});
  EXPECT_EQ(dry.exitCode, 0) << dry.err;
  EXPECT_EQ(Snapshot(), renamed) << "a dry run changed the tree";
  const std::vector<std::string> lines = Lines(dry.out);
  ASSERT_EQ(lines.size(), 13U) << dry.out;
  EXPECT_EQ(lines.back(), "run " + list.out.substr(0, list.out.find(' ')) +
                              ": to undo: 12, already under their old names: 0, cannot be "
                              "undone: 0, left to undo: 12");
  // In reverse order of the run: the last rename first.
  EXPECT_EQ(lines.front(),
            Arrow("odd/line\\x0abreak-2023-11-14 17:13:20.gz", "odd/line\\x0abreak-1700000000.gz"));

  const RunResult undo = RunUndo({"--apply", "latest"});
  EXPECT_EQ(undo.exitCode, 0) << undo.out << undo.err;
  EXPECT_EQ(Snapshot(), before) << Describe(Snapshot());
  EXPECT_EQ(RunUndo({"--apply", "latest"}).exitCode, 2);
  EXPECT_NE(RunUndo({}).out.find(", undone\n"), std::string::npos);
}

// One file whose new name would be too long for its file system (the tree
// writer chose its name) is refused and recorded as refused; it neither ends
// the journal nor hides the renames after it, in its directory and in the
// directories that follow, from the listing and the undo. A run killed
// before its refusal was recorded leaves that file as the run found it,
// and nothing of it to undo.
TEST_F(UndoTest, ANewNameTooLongHidesNothingAfterIt) {
  const std::string tooLong = "a/x-1700000000." + std::string(240, 'n');
  MakeFile(tooLong, "its new name passes 255 bytes");
  MakeFile("a/y-1700000000.gz", "after it, in its directory");
  MakeFile("b/z-1700000000", "in the next directory");
  const Tree before = Snapshot();
  const RunResult run = RunTool({.tz = "UTC"});
  ASSERT_EQ(run.out, kDone);
  EXPECT_EQ(run.err, RenameFailureLine(tooLong, "a/x-2023-11-14 22:13:20." + std::string(240, 'n'),
                                       "file name too long"));
  const ReadJournal journal = ReadJournalFile(OnlyJournal());
  ASSERT_TRUE(journal.finished);
  ASSERT_EQ(journal.renames.size(), 3U);
  EXPECT_EQ(journal.renames[0].err, ENAMETOOLONG);

  const RunResult list = RunUndo({});
  EXPECT_NE(list.out.find("recorded 2, left to undo 2 (can be undone 2)\n"), std::string::npos)
      << list.out;
  const RunResult undo = RunUndo({"--apply", "latest"});
  EXPECT_EQ(undo.exitCode, 0) << undo.out << undo.err;
  EXPECT_EQ(Snapshot(), before) << Describe(Snapshot());

  // The same rename with no refusal after it, as a kill leaves it.
  struct stat st {};
  backup_rename::HeaderRecord header;
  ASSERT_EQ(::stat(kRoot, &st), 0);
  header.root = {st.st_dev, st.st_ino};
  ASSERT_EQ(::stat(Abs("a").c_str(), &st), 0);
  const backup_rename::Identity dir{st.st_dev, st.st_ino};
  ASSERT_EQ(::lstat(Abs(tooLong).c_str(), &st), 0);
  JournalBytes killed(header);
  killed.Group(0)
      .Directory(1, 0, "a", dir)
      .Rename(1, st.st_ino, tooLong.substr(2), "x-2023-11-14 22:13:20." + std::string(240, 'n'));
  MakeFile(std::string(kJournalDir) + "/20991231T235959Z.journal", killed.bytes());
  const RunResult shown = RunUndo({"20991231T235959Z"});
  EXPECT_EQ(shown.exitCode, 0) << shown.out << shown.err;
  EXPECT_NE(shown.out.find(": already under its old name\n"), std::string::npos) << shown.out;
  EXPECT_EQ(Snapshot(), before);
}

// A run journalled by the build before (format version 2, its frames
// framed with zlib's CRC-32) is undone by this one: an upgrade keeps the
// only way back of the nights before it.
TEST_F(UndoTest, ARunOfTheVersionBeforeIsUndone) {
  MakeHostileStore();
  const Tree before = Snapshot();
  ASSERT_EQ(RunTool({.tz = "UTC"}).out, kDone);
  const std::string journal = OnlyJournal();
  const std::string earlier =
      OfVersion(ReadFile(journal), backup_rename::kOldestReadVersion, backup_rename::Crc32);
  ASSERT_EQ(::unlink(journal.c_str()), 0);
  MakeFile(journal, earlier);
  ASSERT_EQ(::chmod(journal.c_str(), 0600), 0);
  const RunResult undo = RunUndo({"--apply", "latest"});
  EXPECT_EQ(undo.exitCode, 0) << undo.out << undo.err;
  EXPECT_NE(undo.out.find(": 13 checked by their inode number alone: its journal (format version "
                          "2) records no birth times\n"),
            std::string::npos)
      << undo.out;
  EXPECT_EQ(Snapshot(), before) << Describe(Snapshot());
}

// On ext4 a file or directory made under the new name after the run's file
// was removed gets its inode number again. The undo leaves it where it is
// and says why: it was born at another time, or is a directory, which no
// run renames. A journal from before births were recorded can tell a
// directory, and the file only by its inode number, which it says.
TEST_F(UndoTest, AnotherFileOfTheSameInodeNumberStays) {
  SKIP_WITHOUT_LOOP_DEVICES();
  struct Case {
    std::string name;
    bool directory;
    bool olderJournal;
    bool moved;
  };
  const std::vector<Case> cases = {
      {"a new file", false, false, false},
      {"a new directory", true, false, false},
      {"a new directory, older journal", true, true, false},
      {"a new file, older journal", false, true, true},
  };
  const std::string renamed = "d/a-2023-11-14 22:13:20";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoopExt4 ext4;
    MakeFile("d/a-1700000000", "the run's");
    ASSERT_EQ(RunTool({.tz = "UTC"}).out, kDone);
    struct stat st {};
    ASSERT_EQ(::lstat(Abs(renamed).c_str(), &st), 0);
    const ino_t ino = st.st_ino;
    // ext4 hands the inode freed last out again: a few tries at most.
    for (int i = 0; i < 10 && (i == 0 || st.st_ino != ino); ++i) {
      RunCommand({"rm", "-rf", Abs(renamed)});
      if (c.directory) {
        MakeDir(Abs(renamed));
      } else {
        MakeFile(renamed, "made since");
      }
      ASSERT_EQ(::lstat(Abs(renamed).c_str(), &st), 0);
    }
    ASSERT_EQ(st.st_ino, ino) << "ext4 gave the new entry another inode number";
    const std::string journal = OnlyJournal();
    if (c.olderJournal) {
      const std::string older = OfVersion(ReadFile(journal), backup_rename::kFirstBirthVersion - 1,
                                          backup_rename::Crc32c);
      ASSERT_EQ(::unlink(journal.c_str()), 0);
      MakeFile(journal, older);
      ASSERT_EQ(::chmod(journal.c_str(), 0600), 0);
    }
    const Tree before = Snapshot();
    // Named: "latest" would pass over a run with nothing left of it.
    const std::string id = std::filesystem::path(journal).stem();
    const RunResult undo = RunUndo({"--apply", id});
    EXPECT_EQ(undo.exitCode, 0) << undo.out << undo.err;
    const std::string line = Arrow(renamed, "d/a-1700000000");
    if (c.moved) {
      EXPECT_EQ(ReadFile(Abs("d/a-1700000000")), "made since");
      EXPECT_EQ(Lines(undo.out)[0], line);
      EXPECT_NE(undo.out.find(": 1 checked by their inode number alone: its journal (format "
                              "version 3) records no birth times\n"),
                std::string::npos)
          << undo.out;
    } else {
      EXPECT_EQ(Snapshot(), before) << Describe(Snapshot());
      EXPECT_EQ(Lines(undo.out)[0], line +
                                        ": cannot be undone: not the file the run renamed: its "
                                        "new name holds another of the same inode number");
      EXPECT_EQ(undo.out.find("alone"), std::string::npos) << undo.out;
    }
    // The next case starts with no run: the store goes with the image.
    for (const auto& entry : std::filesystem::directory_iterator(kJournalDir)) {
      std::filesystem::remove_all(entry.path());
    }
  }
}

// On a file system that keeps no birth times (bindfs reports none), each
// rename's record says its birth is unknown, and the undo, which can tell
// the file by its inode number alone there, says so before its counts.
TEST_F(UndoTest, WithoutBirthTimesTheUndoSaysItToldByInodeAlone) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  ASSERT_EQ(::rmdir(kRoot), 0);  // bindfs mounts on an empty directory only
  const MountedImage bindfs({}, {"bindfs", "@image", kMountPoint}, false);
  MakeFile("d/a-1700000000", "a");
  MakeFile("d/b-1700000000", "b");
  ASSERT_EQ(RunTool({.tz = "UTC"}).out, kDone);
  const ReadJournal journal = ReadJournalFile(OnlyJournal());
  ASSERT_EQ(journal.err, 0);
  EXPECT_EQ(journal.births, std::vector<backup_rename::Birth>(2));
  const std::string id = std::filesystem::path(OnlyJournal()).stem();
  const RunResult undo = RunUndo({"--apply", id});
  EXPECT_EQ(undo.exitCode, 0) << undo.err;
  EXPECT_EQ(undo.out, Arrow("d/b-2023-11-14 22:13:20", "d/b-1700000000") + "\n" +
                          Arrow("d/a-2023-11-14 22:13:20", "d/a-1700000000") + "\nrun " + id +
                          ": 2 checked by their inode number alone: their file system gave no "
                          "birth time\nrun " +
                          id +
                          ": undone: 2, already under their old names: 0, cannot be undone: 0, "
                          "left to undo: 0\n");
  EXPECT_EQ(ReadFile(Abs("d/a-1700000000")), "a");
}

// After the run, the tree writer moves things: each file that is no longer
// where the run left it stays as it is, with its reason; a file with both
// names (a link-then-unlink move stopped between the two) gets its one name
// back; nothing is replaced and no content is lost.
TEST_F(UndoTest, WhatChangedSinceIsKeptAndSaid) {
  for (const char* name : {"gone", "moved", "replaced", "taken", "back", "twice", "fine"}) {
    MakeFile(std::string("d/") + name + "-1700000000", name);
  }
  MakeFile("swapped/s-1700000000", "in the directory that is swapped");
  ASSERT_EQ(RunTool({.tz = "UTC"}).out, kDone);
  const std::string date = "-2023-11-14 22:13:20";
  RunCommand({"rm", Abs("d/gone" + date)});
  RunCommand({"mv", Abs("d/moved" + date), Abs("d/moved-elsewhere")});
  RunCommand({"rm", Abs("d/replaced" + date)});
  MakeFile("d/replaced" + date, "another file");
  MakeFile("d/taken-1700000000", "a new file under the old name");
  RunCommand({"mv", Abs("d/back" + date), Abs("d/back-1700000000")});
  RunCommand({"ln", Abs("d/twice" + date), Abs("d/twice-1700000000")});
  RunCommand({"mv", Abs("swapped"), Abs("swapped-away")});
  MakeFile("swapped/s" + date, "a look-alike in a new directory");
  std::multiset<std::string> contents = Contents(Snapshot());
  contents.erase(contents.find("twice"));  // the extra link goes; its file stays

  const RunResult undo = RunUndo({"--apply", "latest"});
  EXPECT_EQ(undo.exitCode, 1);
  const std::vector<std::string> lines = Lines(undo.out);
  const std::set<std::string> said(lines.begin(), lines.end());
  const auto arrow = [&](const std::string& path, const std::string& stem) {
    return Arrow(path + date, path + "-1700000000") + stem;
  };
  const std::set<std::string> expected = {
      arrow("swapped/s", ": cannot be undone: its directory was replaced since the run"),
      arrow("d/twice", ""),
      arrow("d/taken", ": cannot be undone: its old name is taken"),
      arrow("d/replaced", ": cannot be undone: its new name holds another file now"),
      arrow("d/moved", ": cannot be undone: renamed or removed since the run"),
      arrow("d/gone", ": cannot be undone: renamed or removed since the run"),
      arrow("d/fine", ""),
      arrow("d/back", ": already under its old name"),
      "run " + Lines(RunUndo({}).out)[0].substr(0, 16) +
          ": undone: 2, already under their old names: 1, cannot be undone: 5, left to "
          "undo: 2",
  };
  EXPECT_EQ(said, expected) << undo.out;
  const Tree after = Snapshot();
  EXPECT_EQ(Contents(after), contents);
  for (const char* name : {"d/fine-1700000000", "d/twice-1700000000", "d/back-1700000000",
                           "d/taken-2023-11-14 22:13:20", "swapped/s-2023-11-14 22:13:20"}) {
    EXPECT_EQ(after.count(name), 1U) << name;
  }
  EXPECT_EQ(after.count("d/twice-2023-11-14 22:13:20"), 0U);
}

// A run killed before it wrote anything, and one cut short: both listed;
// the first has nothing to undo, the second what its records hold.
TEST_F(UndoTest, RunsStoppedEarlyAreListedAndUndone) {
  MakeFile("a-1700000000", "a");
  MakeFile("b-1700000000", "b");
  ASSERT_EQ(RunTool({.tz = "UTC"}).out, kDone);
  const std::string dir = kJournalDir;
  const std::string whole = ReadFile(dir + "/" + Snapshot(dir).begin()->first);
  RunCommand({"sh", "-c", "rm " + dir + "/*"});
  // Cut inside the second rename's record: the first rename is there.
  const std::size_t cut = whole.find("b-1700000000") - 1;
  MakeFile(dir + "/20000101T000000Z.journal", whole.substr(0, cut));
  MakeFile(dir + "/20000101T000001Z.journal", "");
  const std::vector<std::string> lines = Lines(RunUndo({}).out);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], "20000101T000001Z  stopped before it wrote anything: nothing to undo");
  EXPECT_TRUE(lines[1].ends_with("recorded 1, left to undo 1 (can be undone 1), cut short"))
      << lines[1];

  // The first has nothing left, so "latest" names the second.
  const RunResult cutShort = RunUndo({"--apply", "latest"});
  EXPECT_EQ(cutShort.exitCode, 0) << cutShort.out;
  EXPECT_EQ(Snapshot(),
            (Tree{{"a-1700000000", {'f', "a"}}, {"b-2023-11-14 22:13:20", {'f', "b"}}}));
  EXPECT_EQ(RunUndo({"--apply", "latest"}).exitCode, 2);
}

// The store itself replaced since the run, or not there (a volume not
// mounted): nothing is touched, and the run is not marked undone, since
// its files may come back.
TEST_F(UndoTest, AnotherStoreIsNotTouched) {
  MakeFile("a-1700000000", "a");
  ASSERT_EQ(RunTool({.tz = "UTC"}).out, kDone);
  RunCommand({"mv", kRoot, std::string(kMountPoint) + "/old"});
  MakeFile("a-2023-11-14 22:13:20", "same name, other store");
  const Tree before = Snapshot();
  const RunResult undo = RunUndo({"--apply", "latest"});
  EXPECT_EQ(undo.exitCode, 1);
  const std::vector<std::string> replaced = Lines(undo.out);
  ASSERT_EQ(replaced.size(), 2U) << undo.out;  // the rename's line and the run's
  EXPECT_EQ(replaced[0],
            Arrow("a-2023-11-14 22:13:20", "a-1700000000") +
                ": cannot be undone: the store's root is not the one the run renamed in");
  EXPECT_EQ(Snapshot(), before);

  RunCommand({"rm", "-rf", kRoot});
  const RunResult missing = RunUndo({"--apply", "latest"});
  EXPECT_EQ(missing.exitCode, 1);
  const std::vector<std::string> gone = Lines(missing.out);
  ASSERT_EQ(gone.size(), 2U) << missing.out;
  EXPECT_EQ(gone[0], Arrow("a-2023-11-14 22:13:20", "a-1700000000") +
                         ": cannot be undone: no such file or directory");
  RunCommand({"mv", std::string(kMountPoint) + "/old", kRoot});
  EXPECT_EQ(RunUndo({"--apply", "latest"}).exitCode, 0) << "the run was marked undone";
  EXPECT_EQ(ReadFile(Abs("a-1700000000")), "a");
}

// SIGKILL over several runs, each at a seeded random call of its renames
// (the tool stopped with that rename recorded and not made), then a full
// run, then "--apply latest" until no run is left: the original tree,
// exactly. With renameat2 failing with EINVAL, every move goes through the
// private directory by link and unlink, and a kill at either leaves a file
// pinned there, or with two names, which the next run and the undo mend.
TEST_F(UndoTest, KilledRunsAreUndoneToTheOriginalTree) {
  constexpr int kFiles = 20000;
  for (int i = 0; i < kFiles; ++i) {
    MakeFile("db" + std::to_string(i % 20) + "/full-" + std::to_string(1500000000 + i * 7) + ".gz",
             "backup " + std::to_string(i));
  }
  const Tree original = Snapshot();
  const std::vector<std::pair<long, int>> noRenameat2 = {{SYS_renameat2, EINVAL}};
  constexpr int kKilledRuns = 6;
  for (const bool linkFallback : {false, true}) {
    SCOPED_TRACE(linkFallback ? "link and unlink" : "renameat2");
    const auto fail = linkFallback ? noRenameat2 : std::vector<std::pair<long, int>>{};
    const std::vector<long> calls = linkFallback ? std::vector<long>{SYS_linkat, SYS_unlinkat}
                                                 : std::vector<long>{SYS_renameat2};
    // Each killed run renames fewer than this many files, so every run still
    // has more calls to make than the one it is killed at.
    std::mt19937 random(linkFallback ? 7 : 3);
    std::uniform_int_distribution<int> killAt(1, kFiles / kKilledRuns / 2);
    for (int k = 0; k < kKilledRuns; ++k) {
      const int at = killAt(random);
      int seen = 0;
      const RunResult r = RunTool({.tz = "UTC",
                                   .failSyscalls = fail,
                                   .trapCalls = calls,
                                   .onTrap = [&seen, at](int pid, const std::string&) {
                                     if (++seen == at) ::kill(pid, SIGKILL);
                                     return 0;
                                   }});
      ASSERT_EQ(r.signal, SIGKILL) << "run " << k << " ended before its call " << at;
    }
    ASSERT_EQ(RunTool({.tz = "UTC", .failSyscalls = fail}).out, kDone);
    // Nothing lost; a move stopped between link and unlink shows its file twice.
    const std::multiset<std::string> now = Contents(Snapshot());
    const std::multiset<std::string> was = Contents(original);
    ASSERT_EQ(std::set<std::string>(now.begin(), now.end()),
              std::set<std::string>(was.begin(), was.end()));
    // Every run that created its journal, killed or not, is undone in turn.
    int pending = 0;
    for (const auto& [name, node] : Snapshot(kJournalDir)) {
      pending += name.ends_with(".journal") ? 1 : name.ends_with(".undone") ? -1 : 0;
    }
    int undos = 0;
    for (RunResult u = RunUndo({"--apply", "latest"}); u.exitCode != 2;
         u = RunUndo({"--apply", "latest"})) {
      ASSERT_EQ(u.exitCode, 0) << u.out;
      ASSERT_LE(++undos, pending);
    }
    EXPECT_LE(undos, pending);  // runs with nothing left are not named
    ASSERT_EQ(Snapshot(), original) << Describe(Snapshot());
  }
}

// The undo against the same account: after the run, the renamed file gets
// a second name outside the tree, or in another directory of the tree, and
// at the undo's own open of its directory that directory is swapped for a
// link to the outside, or exchanged with the other one. Neither second name
// is touched; the file stays under its new name, with the reason.
TEST_F(UndoTest, SwapsAtTheExactCallReachNothingOutsideTheTree) {
  const std::string undo = BACKUP_RENAME_UNDO;
  const std::string renamed = "x-2023-11-14 22:13:20";
  struct UndoCase {
    std::string name;
    std::string secondName;  // where the account links the renamed file
    std::function<void()> act;
    std::string reason;
  };
  const std::vector<UndoCase> cases = {
      {"its directory swapped for a link to the outside", kOutside + "/" + renamed,
       [] { ReplaceWithLink(Abs("d"), kOutside); }, kLoop},
      {"its directory exchanged with another of the tree", Abs("e/" + renamed),
       [] {
         ASSERT_EQ(
             ::renameat2(AT_FDCWD, Abs("d").c_str(), AT_FDCWD, Abs("e").c_str(), RENAME_EXCHANGE),
             0);
       },
       "its directory was replaced since the run"},
  };
  for (const Mode& mode : kModes) {
    for (const UndoCase& c : cases) {
      SCOPED_TRACE(std::string(mode.name) + ": " + c.name);
      RunCommand({"rm", "-rf", kRoot, kOutside});
      for (const auto& [name, node] : Snapshot(kJournalDir)) {
        ASSERT_EQ(::unlink((std::string(kJournalDir) + "/" + name).c_str()), 0);
      }
      MakeFile("d/x-1700000000", "the renamed file");
      MakeDir("e");
      ASSERT_EQ(RunTool({.tz = "UTC"}).out, kDone);
      MakeDir(kOutside);
      ASSERT_EQ(::link(Abs("d/" + renamed).c_str(), c.secondName.c_str()), 0);
      Outside outside;
      const Tree before = Snapshot();
      Swap swap{.at = Abs("d"), .act = c.act};
      const RunResult r =
          RunTool({.args = {"--apply", "latest"},
                   .failSyscalls = mode.fail,
                   .trapCalls = kOpenCalls,
                   .onTrap = [&swap](int, const std::string& path) { return swap.OnOpen(path); },
                   .binary = undo,
                   .timeoutSeconds = 20});
      ASSERT_TRUE(swap.done) << "the swap never happened";
      EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
      EXPECT_EQ(Lines(r.out).front(), Abs("d/" + renamed) + " -> " + Abs("d/x-1700000000") +
                                          ": cannot be undone: " + c.reason)
          << r.out;
      outside.ExpectUntouched();
      struct stat st {};
      EXPECT_EQ(::lstat(c.secondName.c_str(), &st), 0) << "the second name was moved";
    }
  }
}

// A failed sync of either file system the undo changed (the store's, and
// one mounted inside it) leaves the run unmarked, status 3, whichever was
// synced first: a later sync that works does not make the renames back on
// the other durable, and where both fail the first one's error is said.
// No descriptor to sync a file system with fails the undo the same way.
// Each file system changed that can be synced is.
TEST_F(UndoTest, AFailedSyncLeavesTheRunUnmarked) {
  const std::vector<long> syncs = {SYS_fsync, SYS_fdatasync, SYS_syncfs};
  struct SyncCase {
    std::string name;
    std::vector<long> calls;
    // The errno for the nth call (from 0) on a directory of the store,
    // inside the inner file system or not.
    std::function<int(bool inside, int nth)> answer;
    std::string error;
  };
  const std::vector<SyncCase> cases = {
      {"the inner file system's sync fails", syncs,
       [](bool inside, int) { return inside ? EIO : 0; }, "input/output error"},
      {"the store's sync fails", syncs, [](bool inside, int) { return inside ? 0 : EIO; },
       "input/output error"},
      {"both fail: the first one's error", syncs,
       [](bool, int nth) { return nth == 0 ? EIO : ENOSPC; }, "input/output error"},
      {"no descriptor for the inner file system's sync",
       {SYS_fcntl},
       [](bool inside, int) { return inside ? EMFILE : 0; },
       "too many open files"},
  };
  for (const SyncCase& c : cases) {
    SCOPED_TRACE(c.name);
    MakeDir("m");
    const ScopedMount inner("tmpfs", Abs("m"), "tmpfs", 0);
    for (const char* dir : {"a", "m/b", "z"}) MakeFile(std::string(dir) + "/f-1700000000", dir);
    const Tree before = Snapshot();
    ASSERT_EQ(RunTool({.tz = "UTC"}).out, kDone);
    std::set<bool> seen;  // whether inside the inner file system
    int nth = 0;
    const RunResult r = RunTool({.args = {"--apply", "latest"},
                                 .trapCalls = c.calls,
                                 .onTrap =
                                     [&](int, const std::string& path) {
                                       if (!path.starts_with(Abs(""))) return 0;
                                       const bool inside = path.starts_with(Abs("m"));
                                       seen.insert(inside);
                                       return c.answer(inside, nth++);
                                     },
                                 .binary = BACKUP_RENAME_UNDO});
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    EXPECT_TRUE(r.err.ends_with(": " + c.error + "\n")) << r.err;
    EXPECT_EQ(Snapshot(), before) << "the renames back were not made";
    if (c.calls == syncs) {
      EXPECT_EQ(seen, (std::set<bool>{false, true})) << "not each was synced";
    }
    const std::vector<std::string> listed = Lines(RunUndo({}).out);
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0].find(", undone"), std::string::npos) << listed[0];
    RunCommand({"sh", "-c",
                std::string("rm -rf ") + Abs("a") + " " + Abs("z") + " " + Abs("m") + "/* " +
                    kJournalDir + "/*"});
  }
}

// The applied undo looks once at each file, under the new name its journal
// gives it: the old name is left to the move back, which never replaces.
// It syncs the file system it changed once, at the end, even when it takes
// longer than the run's group age (held here at one rename): that sync is
// what its marker waits for, and none before it is needed.
TEST_F(UndoTest, AnAppliedUndoLooksOnceAtEachFileAndSyncsOnce) {
  std::map<std::string, std::string> oldNames;  // by new name
  for (const char* dir : {"a", "b", "c"}) {
    for (int f = 0; f < 20; ++f) {
      const std::string stem = std::string(dir) + "/f" + std::to_string(f) + "-";
      MakeFile(stem + "1700000000", "x");
      oldNames[Abs(stem + "2023-11-14 22:13:20")] = Abs(stem + "1700000000");
    }
  }
  const std::vector<long> looks = {SYS_statx, SYS_newfstatat};
  const std::vector<long> syncs = {SYS_fsync, SYS_fdatasync, SYS_syncfs};
  for (const auto& trapped : {looks, syncs}) {
    SCOPED_TRACE(trapped == looks ? "looks" : "syncs");
    RunCommand({"sh", "-c", std::string("rm -rf ") + kJournalDir + "/*"});
    ASSERT_EQ(RunTool({.tz = "UTC"}).out, kDone);
    // Named: "latest" looks at the run first, to find one with something left.
    const std::string id = std::filesystem::path(OnlyJournal()).stem();
    std::map<std::string, int> calls;  // by path: moves back, and the calls trapped
    int moves = 0;
    std::vector<long> trappedWithMoves = trapped;
    trappedWithMoves.push_back(SYS_renameat2);
    const RunResult r =
        RunTool({.args = {"--apply", id},
                 .trapCalls = trappedWithMoves,
                 .onTrap =
                     [&](int, const std::string& path) {
                       if (!path.starts_with(Abs(""))) return 0;
                       ++calls[path];
                       if (oldNames.contains(path) && ++moves == 30) {
                         std::this_thread::sleep_for(backup_rename::kGroupAge +
                                                     std::chrono::milliseconds(300));
                       }
                       return 0;
                     },
                 .binary = BACKUP_RENAME_UNDO});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const auto& [renamed, old] : oldNames) {
      // renameat2 is the move back; another look, or a sync, would be more.
      EXPECT_EQ(calls[renamed], trapped == looks ? 2 : 1) << renamed;
      EXPECT_EQ(calls[old], 0) << old << ": looked at before its move";
    }
    int storeSyncs = 0;
    for (const auto& [path, n] : calls) storeSyncs += oldNames.contains(path) ? 0 : n;
    if (trapped == syncs) {
      EXPECT_EQ(storeSyncs, 1) << "syncs of the store";
    }
  }
}

// SIGTERM during the undo ends it between two directories, once the lines
// of the renames back made so far are out: one line for each file back
// under its old name, none lost in a block not yet written.
TEST_F(UndoTest, ASignalThatEndsTheUndoLosesNoLine) {
  for (int d = 0; d < 3; ++d) {
    for (int f = 0; f < 50; ++f) {
      MakeFile(std::string("d").append(std::to_string(d)).append("/f").append(std::to_string(f)) +
                   "-1700000000",
               "x");
    }
  }
  ASSERT_EQ(RunTool({.tz = "UTC"}).out, kDone);
  int renames = 0;
  const RunResult r = RunTool({.args = {"--apply", "latest"},
                               .trapCalls = {SYS_renameat2},
                               .onTrap =
                                   [&](int pid, const std::string&) {
                                     if (++renames == 75) ::kill(pid, SIGTERM);
                                     return 0;
                                   },
                               .binary = BACKUP_RENAME_UNDO});
  EXPECT_EQ(r.signal, SIGTERM) << r.out << r.err;
  std::size_t back = 0;
  for (const auto& [path, node] : Snapshot()) back += path.ends_with("-1700000000") ? 1 : 0;
  EXPECT_EQ(back, 100U) << "the directory in progress was not finished";
  EXPECT_EQ(Lines(r.out).size(), back) << r.out;
}

// The old name taken between the look at it and the move back, with
// RENAME_NOREPLACE and through the private directory: the file stays under
// its new name, the other keeps the old one, and the line says why.
TEST_F(UndoTest, AnOldNameTakenAtTheMoveIsSaid) {
  for (const bool linkFallback : {false, true}) {
    SCOPED_TRACE(linkFallback ? "link and unlink" : "renameat2");
    RunCommand({"rm", "-rf", kRoot});
    for (const auto& [name, node] : Snapshot(kJournalDir)) {
      ASSERT_EQ(::unlink((std::string(kJournalDir) + "/" + name).c_str()), 0);
    }
    MakeFile("d/x-1700000000", "renamed");
    ASSERT_EQ(RunTool({.tz = "UTC"}).out, kDone);
    const std::string renamed = Abs("d/x-2023-11-14 22:13:20");
    bool taken = false;
    const RunResult r = RunTool(
        {.args = {"--apply", "latest"},
         .failSyscalls = linkFallback ? std::vector<std::pair<long, int>>{{SYS_renameat2, EINVAL}}
                                      : std::vector<std::pair<long, int>>{},
         .trapCalls = {SYS_renameat2, SYS_linkat},
         .onTrap =
             [&](int, const std::string& path) {
               if (path == renamed && !taken) {
                 taken = true;
                 MakeFile("d/x-1700000000", "came meanwhile");
               }
               return 0;
             },
         .binary = BACKUP_RENAME_UNDO});
    ASSERT_TRUE(taken) << "no move was made";
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(Lines(r.out).front(), Arrow("d/x-2023-11-14 22:13:20", "d/x-1700000000") +
                                        ": cannot be undone: its old name is taken");
    EXPECT_EQ(ReadFile(renamed), "renamed");
    EXPECT_EQ(ReadFile(Abs("d/x-1700000000")), "came meanwhile");
  }
}

TEST_F(UndoTest, ArgumentsRunsAndPrivileges) {
  MakeFile("a-1700000000", "a");
  ASSERT_EQ(RunTool({.tz = "UTC"}).out, kDone);
  ExpectArgumentCases(
      BACKUP_RENAME_UNDO,
      {
          {{"--help"}, false, 0, "usage: backup-rename-undo", ""},
          {{"--version"}, false, 0, "backup-rename-undo " BACKUP_RENAME_VERSION "\n", ""},
          {{"-n"}, false, 2, "", "usage: backup-rename-undo"},
          {{"--apply"}, false, 2, "", "usage:"},
          {{"--apply", "a", "b"}, false, 2, "", "usage:"},
          {{"19700101T000000Z"}, false, 2, "", "no such run: 19700101T000000Z"},
          {{"--apply", "../etc/passwd"}, false, 2, "", "no such run: ../etc/passwd"},
          // Another account: root's journals cannot be read, and say so.
          {{"latest"}, true, 3, "", "cannot read run"},
          {{}, true, 0, "", ""},
      });
}

}  // namespace
}  // namespace harness
