// The night's figures in a directory that another account owns (node
// exporter's, the prometheus account's on Debian), which may put anything
// at any name there at any instant: root writes, chmods and renames only
// the file it made, whatever stands at a name or is swapped in between
// the steps.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.hpp"
#include "journal_fixture.hpp"
#include "unit_wrapper_fixture.hpp"

namespace harness {
namespace {

const std::string kProm = kTextfileDir + "/backup-rename.prom";
// A root file the directory's owner must not reach through root.
const std::string kSecret = std::string(kMountPoint) + "/secret";
constexpr const char* kSecretText = "root:only\n";

constexpr const char* kLastSuccess = "backup_rename_last_success_timestamp_seconds";

// The value of one sample of the figures, or "" where it has none.
std::string Sample(const std::string& text, const std::string& name) {
  for (const std::string& line : Lines(text)) {
    if (line.starts_with(name + " ")) return line.substr(name.size() + 1);
  }
  return {};
}

class UnitWrapperTextfileTest : public UnitWrapperTest {
 protected:
  void SetUp() override {
    UnitWrapperTest::SetUp();
    MakeDir(kTextfileDir, 0755);
    MakeFile(kSecret, kSecretText);
    ASSERT_EQ(::chmod(kSecret.c_str(), 0600), 0);
  }

  static void ExpectSecretUntouched() {
    struct stat st {};
    ASSERT_EQ(::lstat(kSecret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    EXPECT_EQ(ReadFile(kSecret), kSecretText);
  }

  // A night that fails: a tool that prints nothing and exits 3.
  static RunResult FailedNight() {
    const std::string fake = std::string(kMountPoint) + "/fails";
    if (::access(fake.c_str(), X_OK) != 0) {
      MakeFile(fake, "#!/bin/sh\nexit 3\n");
      EXPECT_EQ(::chmod(fake.c_str(), 0755), 0);
    }
    return RunTool({.wrapper = Wrapper(), .binary = fake});
  }
};

// Whatever stands at the file's name is replaced, never followed, written
// through or waited on; the last success of a night that failed is read
// only from a regular file there, and only where it is a number.
TEST_F(UnitWrapperTextfileTest, WhateverStandsAtTheNameIsNeverFollowed) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string lastSuccess;  // after a failed night
  };
  const std::string before = std::string(kLastSuccess) + " 1000\n";
  const std::vector<Case> cases = {
      {"the file of a night before", [&] { MakeFile(kProm, before); }, "1000"},
      {"a link to root's file", [&] { MakeSymlink(kSecret, kProm); }, "0"},
      {"a link to figures",
       [&] {
         MakeFile(kTextfileDir + "/elsewhere", before);
         MakeSymlink(kTextfileDir + "/elsewhere", kProm);
       },
       "0"},
      {"a FIFO", [] { ASSERT_EQ(::mkfifo(kProm.c_str(), 0644), 0); }, "0"},
      {"not a number", [] { MakeFile(kProm, std::string(kLastSuccess) + " 1000x\n"); }, "0"},
      {"a number too long",
       [] { MakeFile(kProm, std::string(kLastSuccess) + " 1" + std::string(30, '0') + "\n"); },
       "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunCommand({"sh", "-c", "rm -rf " + kTextfileDir + "/* " + kTextfileDir + "/.[!.]*"});
    c.make();
    const RunResult r = FailedNight();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, NotClean("the walk did not finish; exit status 3"));
    struct stat st {};
    ASSERT_EQ(::lstat(kProm.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644U);
    EXPECT_EQ(Sample(ReadFile(kProm), kLastSuccess), c.lastSuccess);
    ExpectSecretUntouched();
  }
}

// A directory at the name: nothing is moved into it, and the night says
// the figures could not be written.
TEST_F(UnitWrapperTextfileTest, DirectoryAtTheNameIsSaid) {
  MakeDir(kProm, 0755);
  const RunResult r = FailedNight();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "<4>backup-rename: cannot write the night's figures in " + kTextfileDir +
                       ": is a directory\n" + NotClean("the walk did not finish; exit status 3"));
  EXPECT_EQ(Snapshot(kProm).size(), 0U) << Describe(Snapshot(kProm));
  // Nor is the new file left behind.
  EXPECT_EQ(Snapshot(kTextfileDir).size(), 1U) << Describe(Snapshot(kTextfileDir));
}

// The racer at each step: when the new file is made, its name already a
// link to root's file; when it is synced (written and its mode set), the
// file moved away and a link to root's file put at its name, which is
// then renamed over the figures. Root's file is never written nor chmod'ed.
TEST_F(UnitWrapperTextfileTest, RacerAtEachStepReachesNothingOutside) {
  const std::string temporary = kTextfileDir + "/.backup-rename.prom.";
  for (const long call : {static_cast<long>(SYS_openat), static_cast<long>(SYS_fsync)}) {
    SCOPED_TRACE(call == SYS_openat ? "made" : "synced");
    RunCommand({"sh", "-c", "rm -rf " + kTextfileDir + "/* " + kTextfileDir + "/.[!.]*"});
    MakeOneStampedFile();
    int raced = 0;
    const RunResult r =
        RunChecked({.trapCalls = {call}, .onTrap = [&](int, const std::string& path) {
                      if (!path.starts_with(temporary) || raced > 0) return 0;
                      ++raced;
                      if (call == SYS_fsync)
                        Check(::rename(path.c_str(), (path + ".moved").c_str()) == 0, "rename");
                      Check(::symlink(kSecret.c_str(), path.c_str()) == 0, "symlink");
                      return 0;
                    }});
    EXPECT_EQ(raced, 1) << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out;
    ExpectSecretUntouched();
    if (call == SYS_openat) {
      // The name was taken: another is made, and the figures are whole.
      EXPECT_NE(Sample(ReadFile(kProm), kLastSuccess), "");
    }
  }
}

// A night that can write its figures as it starts and not as it ends (the
// file system filled up): the file left is that of a night under way, not
// the figures of a clean one, and the night says it.
TEST_F(UnitWrapperTextfileTest, FiguresNotWrittenAtTheEndAreNoCleanNight) {
  MakeOneStampedFile();
  const std::string temporary = kTextfileDir + "/.backup-rename.prom.";
  int made = 0;
  const RunResult r =
      RunChecked({.trapCalls = {SYS_openat}, .onTrap = [&](int, const std::string& path) {
                    if (!path.starts_with(temporary)) return 0;
                    return ++made > 1 ? ENOSPC : 0;
                  }});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "<4>backup-rename: cannot write the night's figures in " + kTextfileDir +
                       ": no space left on device\n" + kDone);
  const std::string figures = ReadFile(kProm);
  EXPECT_EQ(Sample(figures, "backup_rename_last_run_finished"), "0") << figures;
  EXPECT_EQ(Sample(figures, kLastSuccess), "0") << figures;
}

// The renamed files are the renames made: a group whose sync failed was
// recorded and never made, and a night cut short there counts none of it.
TEST_F(UnitWrapperTextfileTest, RenamedFilesAreTheRenamesMade) {
  struct Case {
    std::string name;
    std::size_t failing;  // the journal's fdatasync that fails, from 1
    std::string renamed;
  };
  const std::vector<Case> cases = {
      {"the group's sync", 2, "0"},
      {"the end's sync", 3, "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunCommand({"sh", "-c", "rm -rf " + std::string(kRoot) + " " + kJournalDir + "/*"});
    MakeFile("db/a-1700000000", "a");
    MakeFile("db/b-1700000000", "b");
    std::size_t seen = 0;
    const RunResult r = RunChecked(
        {.trapCalls = {SYS_fdatasync}, .onTrap = [&](int pid, const std::string&) {
           return HeldCall(pid).starts_with("fdatasync ") && ++seen == c.failing ? EIO : 0;
         }});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    const std::string figures = ReadFile(kProm);
    EXPECT_EQ(Sample(figures, "backup_rename_last_run_renamed_files"), c.renamed) << figures;
    EXPECT_EQ(Snapshot().count("db/a-1700000000"), c.renamed == "0" ? 1U : 0U);
  }
}

}  // namespace
}  // namespace harness
