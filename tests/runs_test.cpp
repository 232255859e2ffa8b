// The runs: which one "latest" names, how their ids order, whose rights a
// journal is applied with, and that listing them keeps none alive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "harness.hpp"
#include "journal_fixture.hpp"
#include "lib/record/crc.hpp"

namespace harness {
namespace {

class RunsTest : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    if (IsSkipped()) return;
    MakeRoot();
  }
};

// The id of each line of a listing.
std::vector<std::string> ListedIdsOf(const std::string& listing) {
  std::vector<std::string> ids;
  for (const std::string& line : Lines(listing)) ids.push_back(line.substr(0, line.find(' ')));
  return ids;
}

std::vector<std::string> ListedIds() { return ListedIdsOf(RunUndo({}).out); }

// A partial undo (an old name taken since) leaves its run unmarked and
// still "latest": a second try, once the name is free, finishes it, and only
// then does "latest" name the night before. A night that renamed nothing is
// never "latest". The dry run says what the apply would find.
TEST_F(RunsTest, LatestIsTheNewestRunWithSomethingLeft) {
  MakeFile("a-1700000000", "first night");
  ASSERT_EQ(RunTool({.tz = "UTC"}).out, kDone);
  ::sleep(1);  // the next run's id is a second later
  MakeFile("b-1700000000", "second night");
  ASSERT_EQ(RunTool({.tz = "UTC"}).out, kDone);
  ::sleep(1);
  ASSERT_EQ(RunTool({.tz = "UTC"}).out, kDone);  // a night with nothing to rename
  const std::vector<std::string> ids = ListedIds();
  ASSERT_EQ(ids.size(), 3U);
  EXPECT_NE(Lines(RunUndo({}).out)[0].find("recorded 0, left to undo 0"), std::string::npos);

  MakeFile("b-1700000000", "a new file under the old name");
  const RunResult dry = RunUndo({"latest"});
  EXPECT_EQ(dry.exitCode, 1);
  EXPECT_EQ(Lines(dry.out).front(), Arrow("b-2023-11-14 22:13:20", "b-1700000000") +
                                        ": cannot be undone: its old name is taken");
  EXPECT_TRUE(Lines(dry.out).back().starts_with("run " + ids[1] + ": ")) << dry.out;

  for (int attempt = 0; attempt < 2; ++attempt) {
    const RunResult partial = RunUndo({"--apply", "latest"});
    EXPECT_EQ(partial.exitCode, 1) << partial.out;
    EXPECT_EQ(Lines(partial.out).back(), "run " + ids[1] +
                                             ": undone: 0, already under their old names: 0, "
                                             "cannot be undone: 1, left to undo: 1");
  }
  EXPECT_EQ(ReadFile(Abs("a-2023-11-14 22:13:20")), "first night") << "the night before was undone";
  EXPECT_NE(Lines(RunUndo({}).out)[1].find("left to undo 1 (can be undone 0)"), std::string::npos);

  RunCommand({"rm", Abs("b-1700000000")});
  EXPECT_EQ(RunUndo({"--apply", "latest"}).exitCode, 0);
  EXPECT_EQ(ReadFile(Abs("b-1700000000")), "second night");
  EXPECT_NE(Lines(RunUndo({}).out)[1].find(", undone"), std::string::npos);
  const RunResult first = RunUndo({"--apply", "latest"});
  EXPECT_EQ(first.exitCode, 0);
  EXPECT_TRUE(Lines(first.out).back().starts_with("run " + ids[2] + ": undone: 1")) << first.out;
  const RunResult none = RunUndo({"--apply", "latest"});
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_EQ(none.err, "backup-rename-undo: no run left to undo\n");
}

// Run ids order by their time, then by the counter of runs in one second,
// as a number: the tenth run of a second is newer than the second. Names
// that are no run id are left out, and so is a second spelling of one (a
// counter of 1, which the first run of a second never has, or one with a
// leading zero): each run has one id.
TEST_F(RunsTest, RunsAreOrderedByTimeThenCounter) {
  MakeFile("a-1700000000", "a");
  ASSERT_EQ(RunTool({.tz = "UTC"}).out, kDone);
  const std::string journal = OnlyJournal();
  const std::string dir = std::string(kJournalDir) + "/";
  for (const char* id :
       {"20300101T000000Z-2", "20300101T000000Z-10", "20300101T000000Z", "20291231T235959Z-3"}) {
    MakeFile(dir + id + ".journal", ReadFile(journal));
  }
  for (const char* name : {"not-a-run", "20300101T000000Z-1", "20300101T000000Z-02",
                           "20300101T000000Z-0", "20300101T000000Z-", "20300101T000000Z-2x"}) {
    MakeFile(dir + name + ".journal", ReadFile(journal));
  }
  const std::vector<std::string> ids = ListedIds();
  const std::vector<std::string> expected = {"20300101T000000Z-10", "20300101T000000Z-2",
                                             "20300101T000000Z", "20291231T235959Z-3",
                                             journal.substr(dir.size(), 16)};
  EXPECT_EQ(ids, expected);
}

// Journals that the store's owner could have written are applied with that
// account's rights and no more. A journal forged to make root rename an
// entry of the root-owned top of the store renames nothing; the owner's own
// run is undone as the owner; a directory others may write is refused; a
// FIFO named like a journal is listed as unreadable, without waiting.
TEST_F(RunsTest, JournalsOfAnotherAccountHaveOnlyItsRights) {
  MakeFile("db/a-1700000000", "the owner's");
  ChownTree(Abs("db"), 65534, 65534);
  ASSERT_EQ(RunTool({.tz = "UTC", .unprivileged = true}).out, kDone);
  struct stat dir {};
  ASSERT_EQ(::stat(kJournalDir, &dir), 0);
  ASSERT_EQ(dir.st_uid, 65534U) << "the run did not journal as the owner";

  // The forgery: root's own file at the top of the store, "renamed" by a
  // run that never was, in a journal of the owner's.
  MakeFile("root-2023-11-14 22:13:20", "root's");
  struct stat root {};
  struct stat file {};
  ASSERT_EQ(::stat(kRoot, &root), 0);
  ASSERT_EQ(::stat(Abs("root-2023-11-14 22:13:20").c_str(), &file), 0);
  backup_rename::HeaderRecord header;
  header.startSeconds = 1900000000;
  header.root = {root.st_dev, root.st_ino};
  JournalBytes forged(header);
  forged.Group(0).Rename(0, file.st_ino, "root-1700000000", "root-2023-11-14 22:13:20").End();
  const std::string forgedPath = std::string(kJournalDir) + "/20300317T174640Z.journal";
  MakeFile(forgedPath, forged.bytes());
  ASSERT_EQ(::chown(forgedPath.c_str(), 65534, 65534), 0);

  const RunResult attack = RunUndo({"--apply", "20300317T174640Z"});
  EXPECT_EQ(attack.exitCode, 1) << attack.out << attack.err;
  EXPECT_EQ(Lines(attack.out).front(), Arrow("root-2023-11-14 22:13:20", "root-1700000000") +
                                           ": cannot be undone: permission denied");
  EXPECT_EQ(ReadFile(Abs("root-2023-11-14 22:13:20")), "root's");
  ASSERT_EQ(::unlink(forgedPath.c_str()), 0);

  const RunResult own = RunUndo({"--apply", "latest"});
  EXPECT_EQ(own.exitCode, 0) << own.out << own.err;
  EXPECT_EQ(ReadFile(Abs("db/a-1700000000")), "the owner's");

  // Files named like journals that are none: a FIFO, text, an earlier
  // format's, and zeros (a run cut before its header's sync); only the
  // last is a run that stopped before it wrote anything.
  const std::string journals = std::string(kJournalDir) + "/";
  const std::string real = ReadFile(OnlyJournal());
  ASSERT_EQ(::mkfifo((journals + "20300103T000000Z.journal").c_str(), 0600), 0);
  MakeFile(journals + "20300102T000000Z.journal",
           "not a journal at all, but long enough to be read");
  MakeFile(journals + "20300101T000000Z.journal", std::string(64, '\0'));
  MakeFile(journals + "20300101T000000Z-2.journal", OfVersion(real, 1, backup_rename::Crc32));
  const RunResult list = RunTool({.binary = BACKUP_RENAME_UNDO, .timeoutSeconds = 10});
  EXPECT_FALSE(list.timedOut);
  const std::vector<std::string> lines = Lines(list.out);
  ASSERT_EQ(lines.size(), 5U) << list.out;
  EXPECT_EQ(lines[0], "20300103T000000Z  unreadable: not a regular file");
  EXPECT_EQ(lines[1], "20300102T000000Z  unreadable: not a rename journal");
  EXPECT_EQ(lines[2], "20300101T000000Z-2  unreadable: a rename journal of another format version");
  EXPECT_EQ(lines[3], "20300101T000000Z  stopped before it wrote anything: nothing to undo");
  EXPECT_EQ(RunUndo({"--apply", "20300102T000000Z"}).exitCode, 3);
  for (const char* id :
       {"20300103T000000Z", "20300102T000000Z", "20300101T000000Z-2", "20300101T000000Z"}) {
    ASSERT_EQ(::unlink((journals + id + ".journal").c_str()), 0);
  }

  // The owner's journal in root's own directory: undone with the owner's
  // rights, and marked by root.
  MakeFile("db/b-1700000000", "the owner's second");
  ChownTree(Abs("db"), 65534, 65534);
  ::sleep(1);  // the next run's id is a second later
  ASSERT_EQ(RunTool({.tz = "UTC", .unprivileged = true}).out, kDone);
  ASSERT_EQ(::chown(kJournalDir, 0, 0), 0);
  const std::string second = ListedIdsOf(RunUndo({}).out).front();
  const RunResult inRoots = RunUndo({"--apply", second});
  EXPECT_EQ(inRoots.exitCode, 0) << inRoots.out << inRoots.err;
  EXPECT_EQ(ReadFile(Abs("db/b-1700000000")), "the owner's second");
  EXPECT_NE(Lines(RunUndo({}).out).front().find(", undone"), std::string::npos);

  // Journals others could have written: a directory its group may write,
  // and a journal and its directory owned by two accounts, neither root
  // (daemon's rights could be taken: only the two owners refuse them).
  const std::string secondPath = journals + second + ".journal";
  struct Untrusted {
    const char* name;
    mode_t dirMode;
    uid_t dirOwner;
    uid_t fileOwner;
  };
  for (const Untrusted& u : {Untrusted{"a directory its group may write", 0770, 0, 65534},
                             Untrusted{"two accounts own them", 0700, 65534, 1}}) {
    SCOPED_TRACE(u.name);
    ASSERT_EQ(::chmod(kJournalDir, u.dirMode), 0);
    ASSERT_EQ(::chown(kJournalDir, u.dirOwner, u.dirOwner), 0);
    ASSERT_EQ(::chown(secondPath.c_str(), u.fileOwner, u.fileOwner), 0);
    const RunResult untrusted = RunUndo({"--apply", second});
    EXPECT_EQ(untrusted.exitCode, 3);
    EXPECT_NE(untrusted.err.find("written by an account whose rights cannot be taken"),
              std::string::npos)
        << untrusted.err;
  }
}

// Journals are removed by age (tmpfiles judges atime too): listing the
// runs and looking at one read every journal without renewing its access
// time.
TEST_F(RunsTest, ListingKeepsNoJournalAlive) {
  MakeFile("a-1700000000", "a");
  ASSERT_EQ(RunTool({.tz = "UTC"}).out, kDone);
  const std::string journal = OnlyJournal();
  const timespec old[2] = {{.tv_sec = 1000000000, .tv_nsec = 0},
                           {.tv_sec = UTIME_OMIT, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, journal.c_str(), old, 0), 0);
  EXPECT_EQ(RunUndo({}).exitCode, 0);
  EXPECT_EQ(RunUndo({"latest"}).exitCode, 0);
  struct stat st {};
  ASSERT_EQ(::stat(journal.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000) << "a reader renewed the journal's access time";
  // The same read with an ordinary open does renew it: the check can fail.
  ASSERT_FALSE(ReadFile(journal).empty());
  ASSERT_EQ(::stat(journal.c_str(), &st), 0);
  EXPECT_NE(st.st_atim.tv_sec, 1000000000) << "this file system keeps no access times";
}

}  // namespace
}  // namespace harness
