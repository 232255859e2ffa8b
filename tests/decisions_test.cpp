// The tool's own choices where a rename could lose or misplace a file.
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>

#include "harness.hpp"

namespace harness {
namespace {

class DecisionTest : public Sandbox {};

// Cutting at a directory's "-" would move the file out of its directory, and
// a path with no "-" at all would land in the working directory.
TEST_F(DecisionTest, FileWhoseOwnNameHasNoDashIsLeftAlone) {
  MakeFile("shard-a/1700000000.gz", "a");
  MakeFile("1700000000.gz", "b");
  MakeFile("db/1700000000", "c");
  MakeDir("/data/mongobackupdata/cwd");
  const Tree before = Snapshot();
  const RunResult r = RunTool({.tz = "UTC", .cwd = "/data/mongobackupdata/cwd"});
  ExpectClean(r);
  EXPECT_EQ(Snapshot(), before) << Describe(Snapshot());
  EXPECT_TRUE(Snapshot("/data/mongobackupdata/cwd").empty());
}

TEST_F(DecisionTest, ExistingEntriesAreNeverReplaced) {
  MakeFile("a-1700000000.gz", "new a");
  MakeFile("a-2023-11-14 22:13:20.gz", "old a");
  MakeFile("b-1700000000.tar.gz", "tar");  // both end in .gz: the first wins
  MakeFile("b-1700000000.zip.gz", "zip");
  MakeFile("c-1700000000.gz", "c");
  MakeDir("c-2023-11-14 22:13:20.gz");
  MakeFile("d-1700000000.gz", "d");
  MakeSymlink("nowhere", "d-2023-11-14 22:13:20.gz");

  const RunResult r = RunTool({.tz = "UTC"});
  EXPECT_EQ(r.out, kDone);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(
      r.err,
      RenameFailureLine("a-1700000000.gz", "a-2023-11-14 22:13:20.gz", "file exists") +
          RenameFailureLine("b-1700000000.zip.gz", "b-2023-11-14 22:13:20.gz", "file exists") +
          RenameFailureLine("c-1700000000.gz", "c-2023-11-14 22:13:20.gz", "file exists") +
          RenameFailureLine("d-1700000000.gz", "d-2023-11-14 22:13:20.gz", "file exists"));
  const Tree expected{
      {"a-1700000000.gz", {'f', "new a"}},   {"a-2023-11-14 22:13:20.gz", {'f', "old a"}},
      {"b-1700000000.zip.gz", {'f', "zip"}}, {"b-2023-11-14 22:13:20.gz", {'f', "tar"}},
      {"c-1700000000.gz", {'f', "c"}},       {"c-2023-11-14 22:13:20.gz", {'d', ""}},
      {"d-1700000000.gz", {'f', "d"}},       {"d-2023-11-14 22:13:20.gz", {'l', "nowhere"}},
  };
  EXPECT_EQ(Snapshot(), expected) << Describe(Snapshot());
}

// When daylight saving ends, 01:30 comes twice; the date text has no offset.
TEST_F(DecisionTest, StampsInTheRepeatedHourDoNotOverwriteEachOther) {
  MakeFile("db/full-1699162200.gz", "01:30 EDT");
  MakeFile("db/full-1699165800.gz", "01:30 EST");
  const RunResult r = RunTool({.tz = "America/New_York"});
  EXPECT_EQ(r.out, kDone);
  EXPECT_EQ(r.err, RenameFailureLine("db/full-1699165800.gz", "db/full-2023-11-05 01:30:00.gz",
                                     "file exists"));
  const Tree expected{
      {"db", {'d', ""}},
      {"db/full-1699165800.gz", {'f', "01:30 EST"}},
      {"db/full-2023-11-05 01:30:00.gz", {'f', "01:30 EDT"}},
  };
  EXPECT_EQ(Snapshot(), expected) << Describe(Snapshot());
}

// A file system that refuses RENAME_NOREPLACE (simulated: renameat2 fails
// with EINVAL), or a kernel without renameat2 (ENOSYS), still gets its files
// renamed, and still nothing is replaced. (For ENOSYS, glibc 2.36 already
// links and unlinks by itself; the outcome must be the same either way.)
TEST_F(DecisionTest, WithoutNoReplaceRenamesByLinkAndStillNeverReplaces) {
  for (const int refusal : {EINVAL, ENOSYS}) {
    SCOPED_TRACE(refusal == EINVAL ? "EINVAL" : "ENOSYS");
    RunCommand({"rm", "-rf", kRoot});
    MakeFile("a-1700000000.gz", "a");
    MakeFile("b-1700000000.gz", "new b");
    MakeFile("b-2023-11-14 22:13:20.gz", "old b");
    const RunResult r = RunTool({.tz = "UTC", .failSyscalls = {{SYS_renameat2, refusal}}});
    EXPECT_EQ(r.out, kDone);
    EXPECT_EQ(r.err,
              RenameFailureLine("b-1700000000.gz", "b-2023-11-14 22:13:20.gz", "file exists"));
    const Tree expected{
        {"a-2023-11-14 22:13:20.gz", {'f', "a"}},
        {"b-1700000000.gz", {'f', "new b"}},
        {"b-2023-11-14 22:13:20.gz", {'f', "old b"}},
    };
    EXPECT_EQ(Snapshot(), expected) << Describe(Snapshot());
    struct stat st {};
    ASSERT_EQ(::stat(Abs("a-2023-11-14 22:13:20.gz").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1U);  // one name, not two
  }
}

TEST_F(DecisionTest, WithoutNoReplaceOrLinksTheFileStays) {
  MakeFile("a-1700000000.gz", "a");
  const RunResult r =
      RunTool({.tz = "UTC",
               .failSyscalls = {{SYS_renameat2, EINVAL}, {SYS_link, EPERM}, {SYS_linkat, EPERM}}});
  EXPECT_EQ(r.out, kDone);
  EXPECT_EQ(r.err, RenameFailureLine("a-1700000000.gz", "a-2023-11-14 22:13:20.gz",
                                     "operation not permitted"));
  EXPECT_EQ(Snapshot(), (Tree{{"a-1700000000.gz", {'f', "a"}}}));
}

// Refused renames are told on standard error only; the rest goes on.
TEST_F(DecisionTest, RefusedRenameIsReportedAndTheWalkGoesOn) {
  MakeFile("locked/a-1700000000.gz", "a");  // root-owned: nobody may not rename
  MakeFile("open/b-1700000000.gz", "b");
  ChownTree("open", 65534, 65534);
  const RunResult r = RunTool({.tz = "UTC", .unprivileged = true});
  EXPECT_EQ(r.out, kDone);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, RenameFailureLine("locked/a-1700000000.gz", "locked/a-2023-11-14 22:13:20.gz",
                                     "permission denied"));
  const Tree expected{
      {"locked", {'d', ""}},
      {"locked/a-1700000000.gz", {'f', "a"}},
      {"open", {'d', ""}},
      {"open/b-2023-11-14 22:13:20.gz", {'f', "b"}},
  };
  EXPECT_EQ(Snapshot(), expected) << Describe(Snapshot());
}

}  // namespace
}  // namespace harness
