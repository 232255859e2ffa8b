// The rename journal: what a run records, that no rename is made before its
// record is durable, how a journal cut short or made by hand reads, what
// its size grows with, and a run whose journal cannot be made or written.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <memory>
#include <set>

#include "harness.hpp"
#include "journal_fixture.hpp"

namespace harness {
namespace {

using backup_rename::Identity;

class JournalTest : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    if (IsSkipped()) return;
    MakeRoot();
  }

  static ino_t Inode(const std::string& path) {
    struct stat st {};
    if (::lstat(Abs(path).c_str(), &st) != 0) throw std::runtime_error("lstat " + path);
    return st.st_ino;
  }

  static std::size_t CountRenamed(const std::string& dateEnd = "22:13:20") {
    std::size_t renamed = 0;
    for (const auto& [path, node] : Snapshot()) renamed += path.ends_with(dateEnd) ? 1 : 0;
    return renamed;
  }
};

// Every rename the run attempts, with the directory it is made in, the
// entry's inode, both names, and for a refused one its error number; the
// header says when, in which zone and in which root.
TEST_F(JournalTest, RecordsEveryRenameAndRefusal) {
  MakeFile("db/a-1700000000.tar.gz", "tar");
  MakeFile("db/a-1700000000.zip.gz", "zip: refused");
  MakeFile("db/sub/b-1700000000", "b");
  MakeFile("db/z-1700000000", "after the subdirectory");
  MakeFile("top-1700000000", "in the root");
  MakeFile("notes.txt", "not in the journal");
  const RunResult r = RunTool({.tz = "Asia/Tokyo"});
  ASSERT_EQ(r.out, kDone);
  ASSERT_EQ(r.exitCode, 0);

  const ReadJournal j = ReadJournalFile(OnlyJournal());
  ASSERT_EQ(j.err, 0);
  ASSERT_TRUE(j.hasHeader);
  EXPECT_TRUE(j.finished);
  EXPECT_EQ(j.header.tz, std::optional<std::string>("Asia/Tokyo"));
  EXPECT_EQ(j.header.zoneFile, "/usr/share/zoneinfo/Asia/Tokyo");
  struct stat root {};
  ASSERT_EQ(::stat(kRoot, &root), 0);
  EXPECT_EQ(j.header.root, (Identity{root.st_dev, root.st_ino}));
  // The tool's clock, not time(), which reads a coarser one and can be a
  // second behind it just after the second turns.
  timespec now{};
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
  EXPECT_LE(j.header.startSeconds, now.tv_sec);
  EXPECT_GT(j.header.startSeconds, now.tv_sec - 60);

  const std::vector<ReadRename> expected = {
      {"db", Inode("db/a-2023-11-15 07:13:20.gz"), "a-1700000000.tar.gz",
       "a-2023-11-15 07:13:20.gz", 0},
      {"db", Inode("db/a-1700000000.zip.gz"), "a-1700000000.zip.gz", "a-2023-11-15 07:13:20.gz",
       EEXIST},
      {"db/sub", Inode("db/sub/b-2023-11-15 07:13:20"), "b-1700000000", "b-2023-11-15 07:13:20", 0},
      {"db", Inode("db/z-2023-11-15 07:13:20"), "z-1700000000", "z-2023-11-15 07:13:20", 0},
      {"", Inode("top-2023-11-15 07:13:20"), "top-1700000000", "top-2023-11-15 07:13:20", 0},
  };
  EXPECT_EQ(j.renames, expected);
}

// Write-ahead: at every rename the tool makes, its record is in the part of
// the journal that a sync has already covered. Each sync (fdatasync) is
// held until the test has noted how much of the journal was written before
// it; each rename is held until the test has found its record there. One
// sync serves many renames, across directories.
TEST_F(JournalTest, NoRenameBeforeItsRecordIsSynced) {
  constexpr int kDirectories = 300;  // more than one group's worth
  for (int d = 0; d < kDirectories; ++d) {
    for (int f = 0; f < 5; ++f) {
      MakeFile(std::string("d").append(std::to_string(d)).append("/f").append(std::to_string(f)) +
                   "-1700000000",
               "x");
    }
  }
  std::size_t synced = 0;
  std::size_t syncs = 0;
  std::size_t renames = 0;
  std::vector<std::string> unjournalled;
  const std::string root = std::string(kRoot) + "/";
  const RunResult r = RunTool(
      {.tz = "UTC",
       .trapCalls = {SYS_fdatasync, SYS_renameat2},
       .onTrap =
           [&](int, const std::string& path) {
             if (!path.starts_with(root)) {  // fdatasync: no path
               struct stat st {};
               for (const auto& [name, node] : Snapshot(kJournalDir)) {
                 if (::stat((std::string(kJournalDir) + "/" + name).c_str(), &st) == 0) {
                   synced = static_cast<std::size_t>(st.st_size);
                 }
               }
               ++syncs;
               return 0;
             }
             ++renames;
             const ReadJournal j = ReadJournalBytes(ReadFile(OnlyJournal()).substr(0, synced));
             bool found = false;
             for (const ReadRename& rename : j.renames) {
               found = found ||
                       root + (rename.dir.empty() ? "" : rename.dir + "/") + rename.from == path;
             }
             if (!found) unjournalled.push_back(path);
             return 0;
           },
       .timeoutSeconds = 240});
  ExpectClean(r);
  EXPECT_EQ(renames, static_cast<std::size_t>(kDirectories) * 5);
  EXPECT_EQ(CountRenamed(), static_cast<std::size_t>(kDirectories) * 5);
  EXPECT_TRUE(unjournalled.empty()) << unjournalled.size() << " renames before their record, "
                                    << "the first " << unjournalled.front();
  // The header's, one for each group, and the end's.
  EXPECT_GE(syncs, 3U);
  EXPECT_LT(syncs, renames / 20) << "one sync per group, not per directory";
}

// A journal cut at any byte, as a kill or a power cut may leave it, reads as
// its records up to the last whole one; a damaged byte ends it there.
TEST_F(JournalTest, CutShortReadsUpToItsLastWholeRecord) {
  for (int i = 0; i < 5; ++i) MakeFile("file" + std::to_string(i) + "-1700000000", "x");
  MakeFile("file0-2023-11-14 22:13:20", "takes file0's new name");
  ASSERT_EQ(RunTool({.tz = "UTC"}).out, kDone);
  const std::string whole = ReadFile(OnlyJournal());
  const ReadJournal full = ReadJournalBytes(whole);
  ASSERT_EQ(full.renames.size(), 5U);
  EXPECT_EQ(full.renames[0].err, EEXIST);
  std::size_t lastCount = 0;
  for (std::size_t size = 0; size <= whole.size(); ++size) {
    const ReadJournal cut = ReadJournalBytes(whole.substr(0, size));
    ASSERT_EQ(cut.err, 0) << size;
    ASSERT_LE(cut.renames.size(), full.renames.size());
    ASSERT_GE(cut.renames.size(), lastCount) << size;
    lastCount = cut.renames.size();
    for (std::size_t i = 0; i < cut.renames.size(); ++i) {
      ASSERT_EQ(cut.renames[i].from, full.renames[i].from) << size;
      ASSERT_EQ(cut.renames[i].to, full.renames[i].to) << size;
    }
    ASSERT_EQ(cut.finished, size == whole.size()) << size;
  }
  // A byte in the third rename's record changed: the first two remain.
  std::string damaged = whole;
  const std::size_t at = whole.find("file2-1700000000");
  ASSERT_NE(at, std::string::npos);
  damaged[at] = 'g';
  const ReadJournal read = ReadJournalBytes(damaged);
  EXPECT_EQ(read.err, 0);
  EXPECT_EQ(read.renames.size(), 2U);
  EXPECT_FALSE(read.finished);
}

// Records that a run never writes, each after one good rename and before
// another: the journal is read up to the one that does not fit, so the
// second good rename is never seen. Every record is checked against what
// the ones before it say.
TEST_F(JournalTest, ARecordThatDoesNotFitEndsTheJournal) {
  const Identity dir{1, 2};
  struct Case {
    std::string name;
    std::function<void(JournalBytes&)> bad;
  };
  const std::vector<Case> cases = {
      {"a refusal without its error number", [](JournalBytes& j) { j.Refused(0, 0); }},
      {"a refusal of a rename not made yet", [](JournalBytes& j) { j.Refused(1, EEXIST); }},
      {"an old name of two components", [](JournalBytes& j) { j.Rename(0, 9, "a/b-1", "b-2"); }},
      {"a new name of two components", [](JournalBytes& j) { j.Rename(0, 9, "b-1", "../b-2"); }},
      {"a name that is \"..\"", [](JournalBytes& j) { j.Rename(0, 9, "..", "b-2"); }},
      {"an old name longer than any component",
       [](JournalBytes& j) { j.Rename(0, 9, std::string(PATH_MAX, 'b'), "b-2"); }},
      {"a new name longer than the rule makes of any name",
       [](JournalBytes& j) { j.Rename(0, 9, "b-1", std::string(2 * PATH_MAX + 19, 'b')); }},
      {"a directory named with a \"/\"", [&](JournalBytes& j) { j.Directory(2, 1, "x/y", dir); }},
      {"a directory id out of order", [&](JournalBytes& j) { j.Directory(5, 1, "y", dir); }},
      {"a directory whose parent is not recorded",
       [&](JournalBytes& j) { j.Directory(2, 2, "y", dir); }},
      {"a rename in a directory not recorded",
       [](JournalBytes& j) { j.Rename(7, 9, "b-1", "b-2"); }},
      {"a group that skips a rename", [](JournalBytes& j) { j.Group(5); }},
      {"a rename after the end", [](JournalBytes& j) { j.End(); }},
      {"a standing range whose base is no run id",
       [](JournalBytes& j) { j.Standing("../x", 0, 1); }},
      {"an empty standing range", [](JournalBytes& j) { j.Standing("20240101T000000Z", 0, 0); }},
      {"a standing range past the last number",
       [](JournalBytes& j) { j.Standing("20240101T000000Z", UINT64_MAX, 1); }},
      {"a standing range that goes back",
       [](JournalBytes& j) {
         j.Standing("20240101T000000Z", 5, 2).Standing("20240101T000000Z", 6, 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JournalBytes j(backup_rename::HeaderRecord{});
    j.Group(0).Directory(1, 0, "d", dir).Rename(1, 8, "a-1700000000", "a-2023-11-14 22:13:20");
    c.bad(j);
    j.Rename(1, 10, "c-1700000000", "c-2023-11-14 22:13:20");
    const ReadJournal read = ReadJournalBytes(j.bytes());
    ASSERT_EQ(read.err, 0);
    ASSERT_EQ(read.renames.size(), 1U);
    EXPECT_EQ(read.renames[0], (ReadRename{"d", 8, "a-1700000000", "a-2023-11-14 22:13:20", 0}));
  }
  // The same journal with nothing bad in it reads whole.
  JournalBytes good(backup_rename::HeaderRecord{});
  good.Group(0).Directory(1, 0, "d", dir).Rename(1, 8, "a-1700000000", "a-2023-11-14 22:13:20");
  good.Refused(0, EEXIST).Group(1).Directory(2, 1, "e", dir).Rename(2, 10, "c-1", "c-2");
  // A new name too long for any file system the store may be on: refused,
  // and still a record of the journal.
  const std::string longest(2 * (PATH_MAX - 1) + 19, 'n');
  good.Rename(2, 11, std::string(PATH_MAX - 1, 'o'), longest).Refused(2, ENAMETOOLONG);
  // Refusals standing on two earlier runs, and a rename after them whose
  // new name was free again.
  good.Standing("20240101T000000Z", 5, 2).Standing("20240102T000000Z", 0, 1);
  good.Standing("20240101T000000Z", 7, 1).Rename(2, 12, "d-1", "d-2").End();
  const ReadJournal read = ReadJournalBytes(good.bytes());
  ASSERT_EQ(read.renames.size(), 4U);
  EXPECT_EQ(read.renames[3], (ReadRename{"d/e", 12, "d-1", "d-2", 0}));
  EXPECT_EQ(read.renames[0].err, EEXIST);
  EXPECT_EQ(read.renames[1].dir, "d/e");
  EXPECT_EQ(read.renames[2].to, longest);
  EXPECT_EQ(read.renames[2].err, ENAMETOOLONG);
  EXPECT_TRUE(read.finished);
}

// The tree's writer can make every rename refused, with names as long as
// paths allow; what a run prints is bounded all the same: the first 1,000
// refusals, then one line with the count of the rest. The journal keeps
// every one.
TEST_F(JournalTest, RefusedLinesStopAtAThousandAndTheJournalKeepsAll) {
  constexpr int kFiles = 1003;
  for (int i = 0; i < kFiles; ++i) {
    const std::string stem = "db/f" + std::to_string(10000 + i);
    MakeFile(stem + "-1700000000.gz", "new");
    MakeFile(stem + "-2023-11-14 22:13:20.gz", "old");
  }
  const RunResult r = RunTool({.tz = "UTC"});
  EXPECT_EQ(r.out, kDone);
  const std::vector<std::string> lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 1001U);
  for (int i = 0; i < 1000; ++i) {
    const std::string stem = "db/f" + std::to_string(10000 + i);
    ASSERT_EQ(lines[i] + "\n", RenameFailureLine(stem + "-1700000000.gz",
                                                 stem + "-2023-11-14 22:13:20.gz", "file exists"));
  }
  const std::string journal = OnlyJournal();
  EXPECT_EQ(lines.back(), "backup-rename: 3 more refused renames not shown; the rename journal " +
                              journal + " records every one");
  const ReadJournal j = ReadJournalFile(journal);
  ASSERT_EQ(j.err, 0);
  ASSERT_EQ(j.renames.size(), static_cast<std::size_t>(kFiles));
  for (const ReadRename& rename : j.renames) EXPECT_EQ(rename.err, EEXIST) << rename.from;
}

// A journal grows with the names it records, not with the depth of their
// directory: 20,000 refusals under a path of 3,800 bytes, night after
// night, write less than 8 MiB a night (each directory is recorded once,
// by reference to its parent).
TEST_F(JournalTest, GrowsWithNamesNotWithDepth) {
  std::vector<std::string> names;
  for (int i = 0; i < 38; ++i) names.push_back(std::string(99, static_cast<char>('a' + i % 26)));
  const std::string deep = MakeChain(names).back();
  ASSERT_GE(deep.size(), 3800U);
  const std::string relative = deep.substr(std::string(kRoot).size() + 1);
  constexpr int kRefusals = 20000;
  for (int i = 0; i < kRefusals; ++i) {
    const std::string stem = deep + "/f" + std::to_string(100000 + i);
    MakeFile(stem + "-1700000000.gz", "new");
    MakeFile(stem + "-2023-11-14 22:13:20.gz", "old");
  }
  const RunResult r = RunTool({.tz = "UTC"});
  EXPECT_EQ(r.out, kDone);
  const std::string journal = OnlyJournal();
  struct stat st {};
  ASSERT_EQ(::stat(journal.c_str(), &st), 0);
  EXPECT_LT(st.st_size, 8 << 20);
  const ReadJournal j = ReadJournalFile(journal);
  ASSERT_EQ(j.renames.size(), static_cast<std::size_t>(kRefusals));
  EXPECT_EQ(j.renames.front().dir, relative);
  for (const ReadRename& rename : j.renames) ASSERT_EQ(rename.err, EEXIST) << rename.from;
}

}  // namespace
}  // namespace harness
