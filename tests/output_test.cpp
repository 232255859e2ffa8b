// What the tool prints and how it ends, for the shapes of tree a user meets.
#include <signal.h>
#include <sys/stat.h>

#include "harness.hpp"

namespace harness {
namespace {

class OutputTest : public Sandbox {};

TEST_F(OutputTest, MissingRootPrintsExactlyTwoLines) {
  const RunResult r = RunTool({.tz = "UTC"});
  const std::string error = "open /data/mongobackupdata/storage: no such file or directory";
  EXPECT_EQ(r.out, ListingFailureOutput(kRoot, {}, error));
  EXPECT_EQ(Lines(r.out).size(), 2U);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(OutputTest, RootThatIsNotADirectoryFailsAtReading) {
  struct Case {
    const char* name;
    void (*make)();
  };
  const Case cases[] = {
      {"regular file", [] { MakeFile(kRoot, "not a directory"); }},
      {"FIFO", [] { MakeFifo(kRoot); }},  // must not hang either
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const RunResult r = RunTool({.tz = "UTC", .timeoutSeconds = 10});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, ListingFailureOutput(
                         kRoot, {}, "readdirent /data/mongobackupdata/storage: not a directory"));
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_EQ(::unlink(kRoot), 0);
  }
}

TEST_F(OutputTest, TreesWithNothingToRenamePrintTheClosingLineOnly) {
  MakeRoot();
  const RunResult empty = RunTool({.tz = "UTC"});
  ExpectClean(empty);
  EXPECT_EQ(empty.exitCode, 0);

  MakeFile("notes.txt", "a");
  MakeFile("db/full-170000000.tar.gz", "nine digits");
  MakeFile("db/full-latest.gz", "no digits");
  MakeDir("empty/deeper");
  MakeDir("1700000000");  // a stamped directory is walked, not renamed
  const Tree before = Snapshot();
  const RunResult r = RunTool({.tz = "UTC"});
  ExpectClean(r);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(Snapshot(), before) << Describe(Snapshot());
}

TEST_F(OutputTest, ArgumentsChangeNothing) {
  MakeOneStampedFile();
  const RunResult r = RunTool({.tz = "UTC", .args = {"--help", "-n", "/tmp", "", "--dry-run"}});
  ExpectClean(r);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(Snapshot(), OneRenamedFile());
}

// R/a/b cannot be read: three messages in order, and nothing after b visited.
TEST_F(OutputTest, UnreadableDirectoryTwoLevelsDownStopsTheWalk) {
  MakeFile("0-1700000000", "before a");
  MakeFile("a/a-1700000000", "before b");
  MakeDir("a/b");
  MakeFile("a/b/inside-1700000000", "inside b");
  MakeFile("a/c-1700000000", "after b");
  MakeFile("z-1700000000", "after a");
  ChownTree(kRoot, 65534, 65534);
  ASSERT_EQ(::chmod(Abs("a/b").c_str(), 0), 0);

  const RunResult r = RunTool({.tz = "UTC", .unprivileged = true});
  const std::string error = "open /data/mongobackupdata/storage/a/b: permission denied";
  EXPECT_EQ(r.out, ListingFailureOutput(Abs("a/b"), {Abs("a/b"), Abs("a")}, error));
  EXPECT_EQ(Lines(r.out).size(), 2U);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);  // the failure is told in the text only

  ASSERT_EQ(::chmod(Abs("a/b").c_str(), 0755), 0);
  const Tree expected{
      {"0-2023-11-14 22:13:20", {'f', "before a"}},
      {"a", {'d', ""}},
      {"a/a-2023-11-14 22:13:20", {'f', "before b"}},  // renamed before the failure, stays
      {"a/b", {'d', ""}},
      {"a/b/inside-1700000000", {'f', "inside b"}},
      {"a/c-1700000000", {'f', "after b"}},
      {"z-1700000000", {'f', "after a"}},
  };
  EXPECT_EQ(Snapshot(), expected) << Describe(Snapshot());
}

TEST_F(OutputTest, BrokenPipeEndsTheRunBySigpipeAfterTheRenames) {
  MakeOneStampedFile();
  const RunResult r = RunTool({.tz = "UTC", .brokenStdout = true});
  EXPECT_EQ(r.signal, SIGPIPE);
  EXPECT_EQ(Snapshot(), OneRenamedFile());
}

// A log collector that went away: the refused-rename lines are lost, the
// walk goes on to the end, and standard output and the status are as usual.
TEST_F(OutputTest, BrokenStandardErrorLosesTheLinesAndTheWalkGoesOn) {
  MakeFile("a-1700000000.tar.gz", "tar");
  MakeFile("a-1700000000.zip.gz", "zip");  // collides with the first
  MakeFile("b-1700000000.tar.gz", "tar b");
  MakeFile("b-1700000000.zip.gz", "zip b");  // and again
  MakeFile("z-1700000000", "later");
  const RunResult r = RunTool({.tz = "UTC", .brokenStderr = true});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, kDone);
  const Tree expected{
      {"a-1700000000.zip.gz", {'f', "zip"}},     {"a-2023-11-14 22:13:20.gz", {'f', "tar"}},
      {"b-1700000000.zip.gz", {'f', "zip b"}},   {"b-2023-11-14 22:13:20.gz", {'f', "tar b"}},
      {"z-2023-11-14 22:13:20", {'f', "later"}},
  };
  EXPECT_EQ(Snapshot(), expected) << Describe(Snapshot());
}

TEST_F(OutputTest, ClosedStandardOutputLosesTheTextSilently) {
  MakeOneStampedFile();
  const RunResult r = RunTool({.tz = "UTC", .closeStdout = true});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Snapshot(), OneRenamedFile());
}

// Running out of memory is a failure of the process: status 2, one line on
// standard error, nothing on standard output.
TEST_F(OutputTest, OutOfMemoryEndsWithStatusTwo) {
#ifdef BACKUP_RENAME_SANITIZED
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
  const std::string longName(200, 'n');
  for (int i = 0; i < 60000; ++i) MakeFile(longName.substr(0, 190) + std::to_string(i));
  const RunResult r = RunTool({.tz = "UTC", .addressSpaceLimit = 24L << 20});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "backup-rename: cannot allocate memory\n");
}

}  // namespace
}  // namespace harness
