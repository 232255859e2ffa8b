// backup-rename-undo --refused: every refusal of a run, each marked where
// the run before refused the same one, in memory that does not grow with
// their number.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.hpp"
#include "journal_fixture.hpp"

namespace harness {
namespace {

class UndoRefusedTest : public Sandbox {};

// A stamped directory of files x-0.gz ... whose new names are all
// x-2023-11-14 22:13:20.gz, which is taken: each is refused.
void MakeCollisions(int from, int to) {
  for (int i = from; i < to; ++i) MakeFile("1700000000/x-" + std::to_string(i) + ".gz", "x");
  if (from == 0) MakeFile("1700000000/x-2023-11-14 22:13:20.gz", "taken");
}

// The id of the runs' listing's line at (0: the newest).
std::string RunAt(std::size_t at) {
  const std::string line = Lines(RunUndo({}).out).at(at);
  return line.substr(0, line.find(' '));
}

// The peak resident memory of the undo's listing of run's refusals, in KiB.
long PeakKibOfRefused(const std::string& run) {
  const Measured m = RunUndoMeasured({"--refused", run});
  EXPECT_EQ(m.exitCode, 0);
  return m.peakKiB;
}

TEST_F(UndoRefusedTest, ListsEveryRefusalAndWhichTheRunBeforeHad) {
  MakeFile("a/b-1700000000.tar.gz", "tar");
  MakeFile("a/b-1700000000.zip.gz", "zip: refused each night");
  MakeFile("a/c\n-1700000000.gz", "a name with a line end");
  MakeFile("a/c\n-2023-11-14 22:13:20.gz", "taken");
  ASSERT_EQ(RunTool({.tz = "UTC"}).exitCode, 0);
  const RunResult first = RunUndo({"--refused", "latest"});
  const std::string firstRun = RunAt(0);
  // The next night: one more taken name, one refused for another reason,
  // and one refused the night before that now goes.
  ASSERT_EQ(::unlink(Abs("a/c\n-2023-11-14 22:13:20.gz").c_str()), 0);
  MakeFile("a/a-1700000000.gz", "new");
  MakeFile("a/a-2023-11-14 22:13:20.gz", "taken");
  MakeFile("z/d-1700000000.gz", "denied");
  ASSERT_EQ(RunTool({.tz = "UTC",
                     .trapCalls = {SYS_renameat2},
                     .onTrap =
                         [](int, const std::string& path) {
                           return path == Abs("z/d-1700000000.gz") ? EACCES : 0;
                         }})
                .exitCode,
            0);
  const RunResult second = RunUndo({"--refused", "latest"});
  const std::string secondRun = RunAt(0);
  ASSERT_NE(firstRun, secondRun);
  EXPECT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.out, Arrow("a/b-1700000000.zip.gz", "a/b-2023-11-14 22:13:20.gz") +
                           ": file exists\n" +
                           Arrow("a/c\\x0a-1700000000.gz", "a/c\\x0a-2023-11-14 22:13:20.gz") +
                           ": file exists\nrun " + firstRun +
                           ": 2 renames refused, 2 of them because the new name is taken (2 new "
                           "(no run before to compare with))\n");
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.out,
            Arrow("a/a-1700000000.gz", "a/a-2023-11-14 22:13:20.gz") + ": file exists\n" +
                Arrow("a/b-1700000000.zip.gz", "a/b-2023-11-14 22:13:20.gz") +
                ": file exists (refused by run " + firstRun + " too)\n" +
                Arrow("z/d-1700000000.gz", "z/d-2023-11-14 22:13:20.gz") +
                ": permission denied\nrun " + secondRun +
                ": 3 renames refused, 2 of them because the new name is taken (1 new since run " +
                firstRun + ")\n");
  // The run before's, by its id; and the wrapper's facts of the newest.
  EXPECT_EQ(RunUndo({"--refused", firstRun}).out, first.out);
  const RunResult facts = RunUndo({"--refused", "--facts", "latest"});
  EXPECT_EQ(
      facts.out,
      "run " + secondRun +
          "\nheader 1\nfinished 1\nstops_at_record 0\nundone 0\nzone TZ=UTC (UTC)\njournal_bytes " +
          std::to_string(ReadFile(std::string(kJournalDir) + "/" + secondRun + ".journal").size()) +
          "\nrenamed 1\ncollisions 2\nother 1\nnew_collisions 1\nbefore " + firstRun +
          "\nbefore_zone TZ=UTC (UTC)\n");
  for (const std::string bad : {"20991231T000000Z", "x", "--facts"}) {
    const RunResult r = RunUndo({"--refused", bad});
    EXPECT_EQ(r.exitCode, 2) << bad;
    EXPECT_EQ(r.err, "backup-rename-undo: no such run: " + bad + "\n");
  }
}

// 100,000 refusals in each of two runs take no more memory than 25,000
// did: past the first groups of the journals (about a MiB of records each),
// one group of each run is held at a time.
TEST_F(UndoRefusedTest, MemoryDoesNotGrowWithTheRefusals) {
#ifdef BACKUP_RENAME_SANITIZED
  GTEST_SKIP() << "sanitizers change the memory figures";
#endif
  MakeCollisions(0, 25000);
  for (int night = 0; night < 2; ++night) ASSERT_EQ(RunTool({.tz = "UTC"}).exitCode, 0);
  const long small = PeakKibOfRefused("latest");
  MakeCollisions(25000, 100000);
  for (int night = 0; night < 2; ++night) ASSERT_EQ(RunTool({.tz = "UTC"}).exitCode, 0);
  const long large = PeakKibOfRefused("latest");
  const RunResult r = RunUndo({"--refused", "latest"});
  ASSERT_EQ(Lines(r.out).size(), 100001U);
  EXPECT_TRUE(r.out.ends_with(
      ": 100000 renames refused, 100000 of them because the new name is taken (0 new since run " +
      RunAt(1) + ")\n"))
      << Lines(r.out).back();
  // Four times the refusals, held whole, would be some 20 MiB more.
  EXPECT_LT(large, small + 2048) << "25,000 refusals: " << small << " KiB, 100,000: " << large;
  std::printf("peak RSS of --refused: %ld KiB for 25,000 refusals, %ld KiB for 100,000\n", small,
              large);
}

// A run whose standing records name many hard links of one large journal
// reads that file once: the listing takes no more memory than with one
// link, where a reader for each name would hold the base's directories
// (some 10 MiB) once for each.
TEST_F(UndoRefusedTest, HardLinksOfOneBaseAreReadOnce) {
#ifdef BACKUP_RENAME_SANITIZED
  GTEST_SKIP() << "sanitizers change the memory figures";
#endif
  constexpr int kLinks = 24;
  constexpr int kDirectories = 40000;
  const std::string baseId = "20240101T000000Z";
  const std::string runId = "20240102T000000Z";
  backup_rename::HeaderRecord header;
  header.root = {1, 2};
  // Many directories of long names, which its reader keeps; one refusal.
  JournalBytes base(header);
  for (int d = 1; d <= kDirectories; ++d) {
    if (d % 5000 == 1) base.Group(0);
    base.Directory(d, 0, std::string(200, 'd') + std::to_string(d), {1, 1000U + d});
  }
  base.Rename(1, 10, "f-1", "f-2").Refused(0, EEXIST).End();
  const std::string journals(kJournalDir);
  MakeFile(journals + "/" + baseId + ".journal", base.bytes());
  const auto Link = [&](int n) {
    return n == 0 ? baseId : "20231201T0000" + std::to_string(10 + n) + "Z";
  };
  const auto RunNaming = [&](int links) {
    JournalBytes run(header);
    run.Group(0);
    for (int n = 0; n < links; ++n) run.Standing(Link(n), 0, 1);
    MakeFile(journals + "/" + runId + ".journal", run.End().bytes());
  };
  for (int n = 1; n < kLinks; ++n) {
    Check(::link((journals + "/" + baseId + ".journal").c_str(),
                 (journals + "/" + Link(n) + ".journal").c_str()) == 0,
          "link " + Link(n));
  }
  RunNaming(1);
  const long one = PeakKibOfRefused(runId);
  std::filesystem::remove(journals + "/" + runId + ".journal");
  RunNaming(kLinks);
  const Measured all = RunUndoMeasured({"--refused", runId});
  EXPECT_EQ(all.exitCode, 0);
  ASSERT_EQ(Lines(all.out).size(), std::size_t{kLinks} + 1);
  // The base is the run before too, whose journal is read once for both.
  EXPECT_EQ(Lines(all.out).front(),
            Arrow(std::string(200, 'd') + "1/f-1", std::string(200, 'd') + "1/f-2") +
                ": file exists (refused by run " + baseId + " too)");
  EXPECT_LT(all.peakKiB, one + 4096)
      << "one link: " << one << " KiB, " << kLinks << ": " << all.peakKiB;
  std::printf("peak RSS of --refused: %ld KiB naming one link of the base, %ld KiB naming %d\n",
              one, all.peakKiB, kLinks);
}

}  // namespace
}  // namespace harness
