// The tool's own choices where a rename could lose or misplace a file.
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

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

// Waits until the process pid has ended (a zombie), or for at most limit.
void WaitUntilEnded(int pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(')');
    if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'Z') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A stop that can wait (SIGTERM from systemd, SIGINT, SIGHUP), sent at the
// exact moment a move without RENAME_NOREPLACE takes the old name away,
// after the new one is linked: the move completes first, then the run ends
// by that signal, and the file has one name.
TEST_F(DecisionTest, SignalInTheMiddleOfAMoveWaitsForTheMove) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    RunCommand({"rm", "-rf", kRoot});
    MakeFile("a-1700000000.gz", "a");
    MakeFile("b-1700000000.gz", "b");
    bool sent = false;
    const RunResult r = RunTool({.tz = "UTC",
                                 .failSyscalls = {{SYS_renameat2, EINVAL}},
                                 .trapCalls = {SYS_unlinkat, SYS_renameat},
                                 .onTrap = [&](int pid, const std::string& path) {
                                   if (!sent && path == Abs("a-1700000000.gz")) {
                                     sent = true;
                                     EXPECT_EQ(::kill(pid, signal), 0);
                                     // Give a signal that is not held the time to end the
                                     // tool inside its held unlink, before the call is let
                                     // through.
                                     WaitUntilEnded(pid, std::chrono::milliseconds(500));
                                   }
                                   return 0;
                                 }});
    ASSERT_TRUE(sent);
    EXPECT_EQ(r.signal, signal);
    const Tree after = Snapshot();
    EXPECT_EQ(after.count("a-1700000000.gz"), 0U) << Describe(after);
    EXPECT_EQ(after.count("a-2023-11-14 22:13:20.gz"), 1U) << Describe(after);
    struct stat st {};
    ASSERT_EQ(::stat(Abs("a-2023-11-14 22:13:20.gz").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1U);  // one name, not two
  }
}

// Without hard links either, the file stays; the link's EPERM would point
// at permissions, so the line gives the rename's own error, and the probe
// of the name leaves nothing behind. (Real file systems: filesystem_test.)
TEST_F(DecisionTest, WithoutNoReplaceOrLinksTheFileStays) {
  MakeFile("a-1700000000.gz", "a");
  const RunResult r =
      RunTool({.tz = "UTC",
               .failSyscalls = {{SYS_renameat2, EINVAL}, {SYS_link, EPERM}, {SYS_linkat, EPERM}}});
  EXPECT_EQ(r.out, kDone);
  EXPECT_EQ(r.err,
            RenameFailureLine("a-1700000000.gz", "a-2023-11-14 22:13:20.gz", "invalid argument"));
  EXPECT_EQ(Snapshot(), (Tree{{"a-1700000000.gz", {'f', "a"}}}));
}

// Once RENAME_NOREPLACE has worked on a file system, its EINVAL is the
// refusal of the name, final: no link is tried for it. Links fail with
// EXDEV here, so a line shows whether one was tried.
TEST_F(DecisionTest, EinvalWhereNoReplaceWorkedIsFinal) {
  struct Case {
    bool earlierRename;  // a-... is renamed before b-... is refused
    std::string reason;
  };
  for (const Case& c : {Case{true, "invalid argument"}, Case{false, "invalid cross-device link"}}) {
    SCOPED_TRACE(c.reason);
    RunCommand({"rm", "-rf", kRoot});
    if (c.earlierRename) MakeFile("a-1700000000.gz", "a");
    MakeFile("b-1700000000.gz", "b");
    const RunResult r = RunTool({.tz = "UTC",
                                 .failSyscalls = {{SYS_linkat, EXDEV}, {SYS_link, EXDEV}},
                                 .trapCalls = {SYS_renameat2},
                                 .onTrap = [](int, const std::string& path) {
                                   return path == Abs("b-1700000000.gz") ? EINVAL : 0;
                                 }});
    EXPECT_EQ(r.out, kDone);
    EXPECT_EQ(r.err, RenameFailureLine("b-1700000000.gz", "b-2023-11-14 22:13:20.gz", c.reason));
    EXPECT_EQ(Snapshot().count("b-1700000000.gz"), 1U);
  }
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
