// The rename journal: what a run records, that no rename is made before its
// record is durable, how a journal cut short or made by hand reads, what
// its size grows with, and a run whose journal cannot be made or written.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "harness.hpp"
#include "journal_fixture.hpp"
#include "lib/record/crc.hpp"
#include "lib/record/journal_reader.hpp"
#include "lib/record/rename_group.hpp"
#include "lib/system/errors.hpp"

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
// sync serves many renames, across directories. The walk is held at one
// directory for longer than a group may last: the group closes there, and
// the next starts.
TEST_F(JournalTest, NoRenameBeforeItsRecordIsSynced) {
  constexpr int kDirectories = 300;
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
  bool held = false;
  std::vector<std::string> unjournalled;
  const std::string root = std::string(kRoot) + "/";
  std::vector<long> calls = {SYS_fdatasync, SYS_renameat2};
  calls.insert(calls.end(), kOpenCalls.begin(), kOpenCalls.end());
  const RunResult r = RunTool(
      {.tz = "UTC",
       .trapCalls = calls,
       .onTrap =
           [&](int pid, const std::string& path) {
             const std::string call = HeldCall(pid);
             if (call.starts_with("fdatasync ")) {
               struct stat st {};
               if (::stat(call.substr(10).c_str(), &st) == 0) {
                 synced = static_cast<std::size_t>(st.st_size);
               }
               ++syncs;
               return 0;
             }
             if (call == "open") {
               if (path == root + "d150" && !held) {
                 held = true;
                 std::this_thread::sleep_for(backup_rename::kGroupAge +
                                             std::chrono::milliseconds(200));
               }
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
  EXPECT_TRUE(held);
  EXPECT_EQ(renames, static_cast<std::size_t>(kDirectories) * 5);
  EXPECT_EQ(CountRenamed(), static_cast<std::size_t>(kDirectories) * 5);
  EXPECT_TRUE(unjournalled.empty()) << unjournalled.size() << " renames before their record, "
                                    << "the first " << unjournalled.front();
  const std::size_t groups = CountRecords(ReadFile(OnlyJournal()), 'G');
  EXPECT_GE(groups, 2U) << "a group closes at its age";
  EXPECT_EQ(syncs, groups + 2) << "the header's, one for each group, and the end's";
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
    // Cut anywhere, and with the zeros after it that a power cut may leave
    // in a file's last blocks: cut short, never a journal that stops early.
    const auto expected = size == whole.size() ? backup_rename::JournalEnd::kFinished
                                               : backup_rename::JournalEnd::kCutShort;
    ASSERT_EQ(cut.end, expected) << size;
    ASSERT_EQ(ReadJournalBytes(whole.substr(0, size) + std::string(4096, '\0')).end, expected)
        << size;
  }
  // A byte in the third rename's record changed: the first two remain, and
  // since whole records follow it, the journal stops there: no power cut
  // leaves that.
  std::string damaged = whole;
  const std::size_t at = whole.find("file2-1700000000");
  ASSERT_NE(at, std::string::npos);
  damaged[at] = 'g';
  const ReadJournal read = ReadJournalBytes(damaged);
  EXPECT_EQ(read.err, 0);
  EXPECT_EQ(read.renames.size(), 2U);
  EXPECT_FALSE(read.finished);
  EXPECT_EQ(read.end, backup_rename::JournalEnd::kStopped);
  EXPECT_EQ(read.stop.rule, 0);
  // The same byte in the last record: nothing follows it, so a power cut
  // may have left it: cut short.
  std::string lastDamaged = whole;
  lastDamaged[whole.size() - 1] ^= 1;
  EXPECT_EQ(ReadJournalBytes(lastDamaged).end, backup_rename::JournalEnd::kCutShort);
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
    backup_rename::Rule rule;  // the rule it breaks
  };
  const std::vector<Case> cases = {
      {"a refusal without its error number", [](JournalBytes& j) { j.Refused(0, 0); }, 2},
      {"a refusal of a rename not made yet", [](JournalBytes& j) { j.Refused(1, EEXIST); }, 8},
      {"an old name of two components", [](JournalBytes& j) { j.Rename(0, 9, "a/b-1", "b-2"); }, 2},
      {"a new name of two components", [](JournalBytes& j) { j.Rename(0, 9, "b-1", "../b-2"); }, 2},
      {"a name that is \"..\"", [](JournalBytes& j) { j.Rename(0, 9, "..", "b-2"); }, 2},
      {"an old name longer than any component",
       [](JournalBytes& j) { j.Rename(0, 9, std::string(PATH_MAX, 'b'), "b-2"); }, 2},
      {"a new name longer than the rule makes of any name",
       [](JournalBytes& j) { j.Rename(0, 9, "b-1", std::string(2 * PATH_MAX + 19, 'b')); }, 2},
      {"a directory named with a \"/\"", [&](JournalBytes& j) { j.Directory(2, 1, "x/y", dir); },
       2},
      {"a directory id out of order", [&](JournalBytes& j) { j.Directory(5, 1, "y", dir); }, 6},
      {"a directory whose parent is not recorded",
       [&](JournalBytes& j) { j.Directory(2, 2, "y", dir); }, 2},
      {"a rename in a directory not recorded",
       [](JournalBytes& j) { j.Rename(7, 9, "b-1", "b-2"); }, 7},
      {"a group that skips a rename", [](JournalBytes& j) { j.Group(5); }, 5},
      {"a rename after the end", [](JournalBytes& j) { j.End(); }, 3},
      {"a standing range whose base is no run id",
       [](JournalBytes& j) { j.Standing("../x", 0, 1); }, 2},
      {"an empty standing range", [](JournalBytes& j) { j.Standing("20240101T000000Z", 0, 0); }, 2},
      {"a standing range past the last number",
       [](JournalBytes& j) { j.Standing("20240101T000000Z", UINT64_MAX, 1); }, 2},
      {"a standing range that goes back",
       [](JournalBytes& j) {
         j.Standing("20240101T000000Z", 5, 2).Standing("20240101T000000Z", 6, 1);
       },
       9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JournalBytes j(backup_rename::HeaderRecord{});
    j.Group(0).Directory(1, 0, "d", dir).Rename(1, 8, "a-1700000000", "a-2023-11-14 22:13:20");
    const std::size_t at = j.bytes().size();
    c.bad(j);
    j.Rename(1, 10, "c-1700000000", "c-2023-11-14 22:13:20");
    const ReadJournal read = ReadJournalBytes(j.bytes());
    ASSERT_EQ(read.err, 0);
    ASSERT_EQ(read.renames.size(), 1U);
    EXPECT_EQ(read.renames[0], (ReadRename{"d", 8, "a-1700000000", "a-2023-11-14 22:13:20", 0}));
    // Whole records follow it: no power cut left it, so the journal is
    // not taken as cut short.
    EXPECT_EQ(read.end, backup_rename::JournalEnd::kStopped);
    EXPECT_EQ(read.stop.rule, c.rule);
    if (c.name != "a standing range that goes back" && c.name != "a rename after the end") {
      EXPECT_EQ(read.stop.offset, at);
      EXPECT_EQ(read.stop.record, 5U);  // the header, G, D and R before it
    }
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

// The run's syncs, in order, and what each makes durable: the journal's
// header, then its name in the journals' directory, before any group; one
// group's records before its renames; the end. A journals' directory the
// run makes is made durable in its parent first.
TEST_F(JournalTest, EachSyncMakesDurableWhatTheNextStepNeeds) {
  struct Case {
    std::string name;
    bool directoryMissing;
  };
  for (const Case& c : std::vector<Case>{{"the journals' directory there", false},
                                         {"the journals' directory made by the run", true}}) {
    SCOPED_TRACE(c.name);
    RunCommand({"rm", "-rf", kRoot});
    MakeFile("db/a-1700000000", "a");
    MakeFile("db/b-1700000000", "b");
    std::unique_ptr<ScopedMount> hidden;
    if (c.directoryMissing) {
      hidden = std::make_unique<ScopedMount>("hidden", "/var/lib", "tmpfs", 0, "mode=0755");
    }
    std::vector<std::string> calls;
    const RunResult r = RunTool({.tz = "UTC",
                                 .trapCalls = {SYS_fsync, SYS_fdatasync, SYS_renameat2},
                                 .onTrap = [&](int pid, const std::string& path) {
                                   const std::string call = HeldCall(pid);
                                   calls.push_back(call == "rename" ? call + " " + path : call);
                                   return 0;
                                 }});
    ExpectClean(r);
    const std::string journal = "fdatasync " + OnlyJournal();
    std::vector<std::string> expected;
    if (c.directoryMissing) expected.push_back("fsync /var/lib");
    const std::vector<std::string> run = {journal,
                                          "fsync " + std::string(kJournalDir),
                                          journal,
                                          "rename " + Abs("db/a-1700000000"),
                                          "rename " + Abs("db/b-1700000000"),
                                          journal};
    expected.insert(expected.end(), run.begin(), run.end());
    EXPECT_EQ(calls, expected);
  }
}

// A sync that fails stops the run with status 2 and one line that says
// which promise it keeps: before the journal is durable, nothing was
// renamed; after, every rename made is in the journal. The end's sync
// fails after every rename was made, and the run still fails.
TEST_F(JournalTest, AFailedSyncStopsTheRun) {
  struct Case {
    std::string name;
    std::string call;   // "fsync" or "fdatasync"
    std::size_t which;  // the call that fails, from 1
    bool journalled;    // the journal was made: the line says what it keeps
    std::size_t renamed;
  };
  const std::vector<Case> cases = {
      {"the header's", "fdatasync", 1, false, 0},
      {"the journals' directory's", "fsync", 1, false, 0},
      {"the group's", "fdatasync", 2, true, 0},
      {"the end's", "fdatasync", 3, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunCommand({"rm", "-rf", kRoot});
    for (const auto& [name, node] : Snapshot(kJournalDir)) {
      std::filesystem::remove(std::string(kJournalDir) + "/" + name);
    }
    MakeFile("db/a-1700000000", "a");
    MakeFile("db/b-1700000000", "b");
    std::size_t seen = 0;
    const RunResult r = RunTool({.tz = "UTC",
                                 .trapCalls = {SYS_fsync, SYS_fdatasync},
                                 .onTrap = [&](int pid, const std::string&) {
                                   const bool counted = HeldCall(pid).starts_with(c.call + " ");
                                   return counted && ++seen == c.which ? EIO : 0;
                                 }});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    const std::string journal = OnlyJournal();
    EXPECT_EQ(r.err, c.journalled
                         ? "backup-rename: the rename journal cannot be written: " + journal +
                               ": input/output error; no rename was made after its last record, "
                               "and every rename made can be undone\n"
                         : "backup-rename: no rename journal: " + journal +
                               ": input/output error; nothing was renamed\n");
    EXPECT_EQ(CountRenamed("-2023-11-14 22:13:20"), c.renamed);
  }
}

// A group longer than any the writer makes (kMaxGroupBytes, derived from
// the writer's bound) ends the journal where it passes that length: the
// reader holds one group at a time, and a journal must not make that
// grow. Up to there, every record of it is read.
TEST_F(JournalTest, AGroupLongerThanTheWriterMakesEndsTheJournal) {
  const std::string from(255, 'f');
  const std::string to(255, 't');
  JournalBytes j(backup_rename::HeaderRecord{});
  const std::size_t start = j.bytes().size();
  j.Group(0);
  std::size_t within = 0;  // the renames whose records start inside the bound
  while (j.bytes().size() - start <= backup_rename::kMaxGroupBytes) {
    j.Rename(0, within, from, to);
    ++within;
  }
  j.Rename(0, within, from, to).Group(within + 1).Rename(0, 0, from, to).End();
  const ReadJournal read = ReadJournalBytes(j.bytes());
  ASSERT_EQ(read.err, 0);
  EXPECT_EQ(read.renames.size(), within);
  EXPECT_FALSE(read.finished);
  EXPECT_EQ(read.end, backup_rename::JournalEnd::kStopped);
  EXPECT_EQ(read.stop.rule, 10);
}

// A group's refusals come after its renames, one for each refused rename
// at most, in any order (a rename tried again at the commit is numbered
// after those of its group that follow it): a refusal of a rename of
// another group, or a second one, stops the journal there.
TEST_F(JournalTest, RefusalsNameRenamesOfTheirGroupOnceEach) {
  struct Case {
    std::string name;
    std::function<void(JournalBytes&)> build;
    std::vector<int> errs;  // of each rename read
    bool stops;
  };
  const auto a = [](JournalBytes& j) -> JournalBytes& { return j.Rename(0, 1, "a-1", "a-2"); };
  const auto b = [](JournalBytes& j) -> JournalBytes& { return j.Rename(0, 2, "b-1", "b-2"); };
  const std::vector<Case> cases = {
      {"in order, each group its own",
       [&](JournalBytes& j) {
         b(a(j.Group(0))).Refused(0, EEXIST).Refused(1, EPERM).Group(2);
         a(j).Refused(2, ENOENT).End();
       },
       {EEXIST, EPERM, ENOENT},
       false},
      {"out of their numbers' order",
       [&](JournalBytes& j) { b(a(j.Group(0))).Refused(1, EPERM).Refused(0, EACCES).End(); },
       {EACCES, EPERM},
       false},
      {"a rename recorded after a refusal, then refused",
       [&](JournalBytes& j) {
         a(j.Group(0)).Refused(0, EPERM);
         b(j).Refused(1, EROFS).End();
       },
       {EPERM, EROFS},
       false},
      {"the same one twice",
       [&](JournalBytes& j) { b(a(j.Group(0))).Refused(0, EPERM).Refused(0, EPERM); },
       {EPERM, 0},
       true},
      {"of a rename of the group before",
       [&](JournalBytes& j) { a(j.Group(0)).Group(1).Refused(0, EPERM); },
       {0},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JournalBytes j(backup_rename::HeaderRecord{});
    c.build(j);
    if (c.stops) b(j);  // after the bad record: never read
    const ReadJournal read = ReadJournalBytes(j.bytes());
    ASSERT_EQ(read.err, 0);
    std::vector<int> errs;
    for (const ReadRename& rename : read.renames) errs.push_back(rename.err);
    EXPECT_EQ(errs, c.errs);
    EXPECT_EQ(read.end,
              c.stops ? backup_rename::JournalEnd::kStopped : backup_rename::JournalEnd::kFinished);
    if (c.stops) {
      EXPECT_EQ(read.stop.rule, 8);
    }
  }
}

// A journal that shrinks between its reading-through and the reading of
// its groups (a short read of a group) is an error, never a group cut
// short without a word.
TEST_F(JournalTest, AGroupReadShortIsAnError) {
  JournalBytes j(backup_rename::HeaderRecord{});
  j.Group(0).Rename(0, 1, "a-1", "a-2").Group(1).Rename(0, 2, "b-1", "b-2");
  const std::size_t cut = j.bytes().size() - 3;  // inside the last record
  j.Rename(0, 3, "c-1", "c-2").End();
  const std::string path = std::string(kMountPoint) + "/short.journal";
  MakeFile(path, j.bytes());
  const backup_rename::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  backup_rename::JournalReader reader;
  ASSERT_EQ(reader.Read(fd.get()), 0);
  ASSERT_EQ(reader.renames(), 3U);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);
  std::vector<std::string> seen;
  EXPECT_EQ(reader.ForEachRename(false, [&](const backup_rename::JournalRename& r,
                                            const std::string&) { seen.push_back(r.from); }),
            EIO);
  EXPECT_EQ(seen, std::vector<std::string>{"a-1"});
}

// The records' checksum, CRC-32C, by the processor's instruction and by
// the table, against known answers and each other at every length and
// alignment; zlib's CRC-32, by which an earlier journal is recognised.
TEST(JournalCrcTest, KnownAnswersAndTheTwoWaysAgree) {
  struct Case {
    std::string bytes;
    std::uint32_t crc32c;
    std::uint32_t crc32;
  };
  const std::vector<Case> cases = {
      {"", 0, 0},
      {"123456789", 0xE3069283, 0xCBF43926},
      {std::string(32, '\0'), 0x8A9136AA, 0x190A55AD},
      {std::string(32, '\xff'), 0x62A8AB43, 0xFF6CAB0B},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    EXPECT_EQ(backup_rename::Crc32c(c.bytes), c.crc32c);
    EXPECT_EQ(backup_rename::Crc32cPortable(c.bytes), c.crc32c);
    EXPECT_EQ(backup_rename::Crc32(c.bytes), c.crc32);
  }
  std::string bytes(300, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  for (std::size_t at = 0; at < 8; ++at) {
    for (std::size_t size = 0; at + size <= bytes.size(); ++size) {
      const std::string_view part = std::string_view(bytes).substr(at, size);
      ASSERT_EQ(backup_rename::Crc32c(part), backup_rename::Crc32cPortable(part))
          << at << " " << size;
    }
  }
}

// The header's version, and the CRC its frames carry: this version's
// reads, and so does the version before, framed with CRC-32 as it was, so
// that the runs an upgrade finds can still be undone; an older one and a
// later one are journals of another version; this version framed with
// CRC-32 is none.
TEST_F(JournalTest, AJournalOfAnotherVersionIsRefusedAsSuch) {
  struct Case {
    std::uint64_t version;
    std::uint32_t (*crc)(std::string_view);
    int err;
  };
  const std::vector<Case> cases = {
      {backup_rename::kJournalVersion, backup_rename::Crc32c, 0},
      {backup_rename::kFirstCrc32cVersion - 1, backup_rename::Crc32, 0},
      {1, backup_rename::Crc32, backup_rename::kOtherJournalVersion},
      {backup_rename::kJournalVersion + 1, backup_rename::Crc32c,
       backup_rename::kOtherJournalVersion},
      {backup_rename::kJournalVersion, backup_rename::Crc32, backup_rename::kNotAJournal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    JournalBytes j(backup_rename::HeaderRecord{});
    const ReadJournal read = ReadJournalBytes(
        OfVersion(j.Group(0).Rename(0, 1, "a-1", "a-2").End().bytes(), c.version, c.crc));
    EXPECT_EQ(read.err, c.err);
    if (c.err == 0) {
      EXPECT_EQ(read.renames.size(), 1U);
    }
  }
}

// The record sizes the group's bound is derived from are those the
// encoders write.
TEST(JournalBoundTest, RecordSizesAreTheEncoders) {
  const backup_rename::Identity any{1, 2};
  struct Case {
    std::string name;
    std::function<void(std::string&)> append;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"group", [](std::string& out) { Append(out, backup_rename::GroupRecord{7}); },
       backup_rename::kGroupRecordBytes},
      {"directory",
       [&](std::string& out) {
         EXPECT_TRUE(Append(out, backup_rename::DirectoryRecord{2, 1, "abc", any}));
       },
       backup_rename::kDirectoryRecordBytes + 3},
      {"rename",
       [](std::string& out) {
         EXPECT_TRUE(Append(out, backup_rename::RenameRecord{1, 9, "ab", "cde"}));
       },
       backup_rename::kRenameRecordBytes + 5},
      {"refusal",
       [](std::string& out) {
         EXPECT_TRUE(Append(out, backup_rename::RefusalRecord{3, EEXIST}));
       },
       backup_rename::kRefusalRecordBytes},
  };
  for (const Case& c : cases) {
    std::string out;
    c.append(out);
    EXPECT_EQ(out.size(), c.size) << c.name;
  }
}

// A group's bytes count the paths it keeps to reach its directories again,
// not only its records: in a directory 3,800 bytes deep whose files and
// subdirectories alternate, each rename keeps a path of its own, and the
// run makes more than one group though its records are a small part of
// one.
TEST_F(JournalTest, AGroupsPathsCountTowardsItsBytes) {
  std::vector<std::string> names;
  for (int i = 0; i < 38; ++i) names.push_back(std::string(99, static_cast<char>('a' + i % 26)));
  const std::string deep = MakeChain(names).back();
  const std::size_t pairs = backup_rename::kGroupBytes / 3800;  // two paths each
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::string stem = deep + "/" + std::to_string(100000 + i);
    MakeFile(stem + "a-1700000000", "in the deep directory");
    MakeFile(stem + "b/c-1700000000", "in a subdirectory");
  }
  ASSERT_EQ(RunTool({.tz = "UTC"}).out, kDone);
  const std::string bytes = ReadFile(OnlyJournal());
  EXPECT_LT(bytes.size(), backup_rename::kGroupBytes / 4);
  EXPECT_GE(CountRecords(bytes, 'G'), 2U);
  EXPECT_EQ(CountRecords(bytes, 'R'), 2 * pairs);
}

}  // namespace
}  // namespace harness
