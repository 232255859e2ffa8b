// The wrapper that the systemd unit runs: a clean run passes, and every run
// that was not clean fails the unit with its lines at warning or error
// priority, whatever the names in the tree say.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "harness.hpp"
#include "lib/record/night.hpp"
#include "unit_wrapper_fixture.hpp"

namespace harness {
namespace {

TEST_F(UnitWrapperTest, CleanRunPassesItsClosingLine) {
  MakeOneStampedFile();
  const RunResult r = RunChecked();
  EXPECT_EQ(r.exitCode, 0);
  ExpectClean(r);
  EXPECT_EQ(Snapshot(), OneRenamedFile());
}

// A zone that TZ names and that does not exist would give UTC dates: the
// unit does not run the tool that night, and says how to go on. So for TZ
// unset on a host without /etc/localtime, where UTC may not be meant.
TEST_F(UnitWrapperTest, ZoneThatIsNoneRenamesNothing) {
  MakeOneStampedFile();
  const RunResult r = RunChecked({.tz = "Asia/Shangai"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, NotClean("TZ=Asia/Shangai names no time zone, so backup-rename was not run; "
                            "set TZ to a zone of /usr/share/zoneinfo, or TZ=UTC where UTC is "
                            "meant"));
  EXPECT_EQ(Snapshot().count("db/full-1700000000.tar.gz"), 1U) << "the tool ran";

  const std::string localtime = "/etc/localtime";
  struct stat st {};
  if (::lstat(localtime.c_str(), &st) == 0) {
    const ScopedMount hidden("tmpfs", "/etc", "tmpfs", MS_RDONLY);  // an /etc without it
    const RunResult unset = RunTool({.wrapper = Wrapper()});
    EXPECT_EQ(unset.exitCode, 1);
    EXPECT_EQ(unset.out, NotClean("TZ is unset and the host has no /etc/localtime, so "
                                  "backup-rename was not run; set TZ=UTC in the unit where UTC "
                                  "is meant"));
  }
  EXPECT_EQ(Snapshot().count("db/full-1700000000.tar.gz"), 1U) << "the tool ran";
}

TEST_F(UnitWrapperTest, StoppedWalkFailsTheUnitAtErrorPriority) {
  MakeFile(kRoot, "not a directory");
  const RunResult r = RunChecked();
  const std::string error = "readdirent /data/mongobackupdata/storage: not a directory";
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "<3>读取文件目录失败，pathname=" + std::string(kRoot) + ", err=" + error +
                       " \n<3>" + error + "\n" +
                       NotClean("the walk stopped at " + std::string(kRoot) + ": " + error));
}

// A rename refused because its new name is taken is a standing condition
// of the store's naming: its line at notice, one line at warning, and the
// night passes. Refused for any other reason, it fails the night, its line
// at warning, even where its name holds the words of a collision.
TEST_F(UnitWrapperTest, TakenNameWarnsAndOtherRefusalsFail) {
  struct Case {
    std::string name;
    std::string file;  // refused: EACCES where not taken
    bool taken;
  };
  const std::vector<Case> cases = {
      {"taken", "a-1700000000.zip.gz", true},
      {"denied", "a-1700000000.zip.gz", false},
      {"denied, named as taken", "b, err=file exists-1700000000.gz", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunCommand({"sh", "-c", "rm -rf " + std::string(kRoot) + " " + kJournalDir + "/*"});
    MakeFile("a-1700000000.tar.gz", "tar");
    MakeFile(c.file, "refused");
    const std::string to =
        c.taken ? "a-2023-11-14 22:13:20.gz"
                : c.file.substr(0, c.file.find("1700000000")) + "2023-11-14 22:13:20.gz";
    const RunResult r =
        RunChecked({.trapCalls = {SYS_renameat2}, .onTrap = [&c](int, const std::string& path) {
                      return !c.taken && path == Abs(c.file) ? EACCES : 0;
                    }});
    const std::string line =
        RenameFailureLine(c.file, to, c.taken ? "file exists" : "permission denied");
    if (c.taken) {
      EXPECT_EQ(r.exitCode, 0);
      const std::vector<std::string> lines = Lines(r.out);
      ASSERT_EQ(lines.size(), 3U) << r.out;
      EXPECT_EQ(lines[0] + "\n", "<5>" + line);
      EXPECT_TRUE(lines[1].starts_with(
          "<4>backup-rename: 1 rename refused because the new name is taken, 1 of them new (no "
          "run before to compare with); list them: backup-rename-undo --refused 2"))
          << lines[1];
      EXPECT_EQ(lines[2] + "\n", kDone);
    } else {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.out,
                "<4>" + line + kDone +
                    NotClean(FaultsPart("1 rename refused", "permission denied 1", NewestRun())));
    }
  }
}

// A run whose journal cannot be written is not clean: its renames cannot
// be undone.
TEST_F(UnitWrapperTest, RunWithoutJournalFailsTheUnitAtWarningPriority) {
  MakeFile("a-1700000000.tar.gz", "tar");
  ASSERT_EQ(::mount(nullptr, kJournalDir, nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  const RunResult r = RunChecked();
  EXPECT_EQ(r.exitCode, 1);
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2U) << r.out;
  EXPECT_TRUE(lines[0].starts_with(
      "<4>backup-rename: no rename journal: " + std::string(kJournalDir) + "/"))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(": read-only file system; nothing was renamed")) << lines[0];
  EXPECT_EQ(lines[1] + "\n", NotClean("no rename journal, so nothing was renamed; exit status 2"));
  EXPECT_EQ(Snapshot().count("a-1700000000.tar.gz"), 1U);
}

// Names that hold the closing line, alone or between line ends: neither in
// a failed walk's messages nor in a refused rename's line do they pass.
TEST_F(UnitWrapperTest, NamesCannotForgeACleanRun) {
  MakeFile("a/x\n备份文件命名成功\n-1700000000", "refused: nobody may rename in a");
  MakeDir("备份文件命名成功", 0);
  ChownTree("备份文件命名成功", 65534, 65534);
  const RunResult r = RunChecked(/*unprivileged=*/true);
  const std::string dir = Abs("备份文件命名成功");
  const std::string error = "open " + dir + ": permission denied";
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            "<4>" +
                RenameFailureLine("a/x\\x0a备份文件命名成功\\x0a-1700000000",
                                  "a/x\\x0a备份文件命名成功\\x0a-2023-11-14 22:13:20",
                                  "permission denied") +
                "<3>读取文件目录失败，pathname=" + dir + ", err=" + error +
                " \n<3>读取文件目录失败,fullname=" + dir + ", err=" + error + error + "\n" +
                NotClean("the walk stopped at " + dir + ": " + error + "; " +
                         FaultsPart("1 rename refused", "permission denied 1", NewestRun())));
}

// Records as journald makes them of what the wrapper prints: each line cut
// at LineMax bytes (48 KiB, its default), each piece with the priority of
// its own "<N>" prefix, info (6) without one.
std::vector<std::pair<int, std::string>> JournaldRecords(const std::string& out) {
  constexpr std::size_t kLineMax = std::size_t{48} * 1024;
  std::vector<std::pair<int, std::string>> records;
  for (const std::string& line : Lines(out)) {
    for (std::size_t at = 0; at == 0 || at < line.size(); at += kLineMax) {
      const std::string piece = line.substr(at, kLineMax);
      const bool prefixed = piece.size() >= 3 && piece[0] == '<' && piece[2] == '>' &&
                            piece[1] >= '0' && piece[1] <= '7';
      records.emplace_back(prefixed ? piece[1] - '0' : 6, prefixed ? piece.substr(3) : piece);
    }
  }
  return records;
}

// A failed walk's message has no line end until its last level, so names
// can make it longer than journald's LineMax; journald then reads a
// priority at the start of each piece. Seventeen levels of "<0>" names
// (emerg, sent to every terminal; the last one reaches PATH_MAX) must still
// all log at error, and the pieces must give back the tool's bytes.
TEST_F(UnitWrapperTest, LongLinesCarryNoPriorityOfTheNames) {
  std::string emerg;
  for (int i = 0; i < 83; ++i) emerg += "<0>";
  std::string chain;
  std::vector<std::string> names(17, emerg);
  ASSERT_EQ(MakeChain(names).size(), names.size());
  for (const std::string& name : names) chain += "/" + name;
  const RunResult r = RunChecked();
  EXPECT_EQ(r.exitCode, 1);
  const RunResult bare = RunTool({.tz = "UTC"});
  ASSERT_GT(bare.out.size(), std::size_t{48} * 1024) << "the line is not long enough to be split";
  // Every record at error, and the pieces give back the tool's output (line
  // ends aside), then the closing line.
  std::string joined;
  for (const auto& [priority, text] : JournaldRecords(r.out)) {
    EXPECT_EQ(priority, 3) << text.substr(0, 80);
    joined += text;
  }
  std::string expected = bare.out;
  std::erase(expected, '\n');
  const std::string deepest = std::string(kRoot) + chain;
  expected += "backup-rename: the run was not clean: the walk stopped at " + deepest + ": open " +
              deepest + ": file name too long";
  EXPECT_EQ(joined, expected);
}

// Over a thousand refusals, each line about 32 KiB of escaped bytes: the
// tool prints the first 1,000 (some 32 MiB), and the wrapper keeps no more
// than 4 MiB of them, says how much it dropped, and still counts them all
// (their new names are taken: the night passes, with its warning).
TEST_F(UnitWrapperTest, OutputStaysBoundedWhateverTheNames) {
  std::vector<std::string> names{"1700000000"};
  for (int i = 0; i < 16; ++i) names.emplace_back(245, '\x01');
  ASSERT_EQ(MakeChain(names).size(), names.size());
  std::string dir = kRoot;
  for (const std::string& name : names) dir += "/" + name;
  ASSERT_LT(dir.size(), std::size_t{4096 - 40});
  constexpr int kFiles = 1005;
  for (int i = 0; i < kFiles; ++i) MakeFile(dir + "/x-" + std::to_string(i) + ".gz");
  MakeFile(dir + "/x-2023-11-14 22:13:20.gz", "taken");
  const RunResult r = RunChecked();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_LT(r.out.size(), std::size_t{5} << 20);
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_GE(lines.size(), 3U);
  EXPECT_TRUE(lines[lines.size() - 3].starts_with("<5>backup-rename: ")) << lines[lines.size() - 3];
  EXPECT_TRUE(lines[lines.size() - 3].ends_with(" more bytes of standard error not kept"));
  EXPECT_TRUE(lines[lines.size() - 2].starts_with("<4>backup-rename: " + std::to_string(kFiles) +
                                                  " renames refused because the new name is "
                                                  "taken, " +
                                                  std::to_string(kFiles) + " of them new"))
      << lines[lines.size() - 2];
  EXPECT_EQ(lines.back() + "\n", kDone);
  for (const auto& [priority, text] : JournaldRecords(r.out)) {
    if (text + "\n" == kDone) continue;  // the closing line, at info
    EXPECT_GE(priority, 4) << text.substr(0, 80);
    EXPECT_LE(priority, 5) << text.substr(0, 80);
  }
}

// Names shaped like the walk's own message cannot shift the directory that
// the closing line names: here the first ", err=open <path>: " in the
// message belongs to a name.
TEST_F(UnitWrapperTest, ClosingLineNamesTheWholeDirectory) {
  ASSERT_EQ(MakeChain({"a, err=open ", "data", "mongobackupdata", "storage", "a: x"}).size(), 5U);
  const std::string deepest = Abs("a, err=open /data/mongobackupdata/storage/a: x");
  ChownTree(kRoot, 65534, 65534);
  ASSERT_EQ(::chown(deepest.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(deepest.c_str(), 0700), 0);  // nobody cannot open it
  const RunResult r = RunChecked(/*unprivileged=*/true);
  EXPECT_EQ(r.exitCode, 1);
  ASSERT_FALSE(Lines(r.out).empty());
  EXPECT_EQ(Lines(r.out).back() + "\n", NotClean("the walk stopped at " + deepest + ": open " +
                                                 deepest + ": permission denied"));
}

// A run as a script prints it in the tool's place, so that each case is
// exactly the one named. Standard output is empty or the closing line.
struct FakeRunCase {
  std::string name;
  std::string out;
  std::string err;
  int status;
  std::string closing;  // the wrapper's last line says what happened
};

// The wrapper over a script that prints out and err and exits with status.
RunResult RunCheckedOnFake(const FakeRunCase& c) {
  const std::string fake = std::string(kMountPoint) + "/fake";
  for (const std::string& file : {fake, fake + ".out", fake + ".err"}) ::unlink(file.c_str());
  MakeFile(fake + ".out", c.out);
  MakeFile(fake + ".err", c.err);
  MakeFile(fake, "#!/bin/sh\ncat " + fake + ".out\ncat " + fake + ".err >&2\nexit " +
                     std::to_string(c.status) + "\n");
  EXPECT_EQ(::chmod(fake.c_str(), 0755), 0);
  return RunTool({.tz = "UTC", .wrapper = UnitWrapperTest::Wrapper(), .binary = fake});
}

// Every line of text at warning priority, as the wrapper logs standard
// error's lines short enough to be one piece.
std::string AtWarning(const std::string& text) {
  std::string logged;
  for (const std::string& line : Lines(text)) logged.append("<4>").append(line).append("\n");
  return logged;
}

// A journal that could not be written part-way (the tool stops renaming and
// exits 2) fails the unit, like one that could not be made; the line is
// known only at the start of a line of standard error, so a name that holds
// it does not count, and the refusals past the first 1,000 are still added.
TEST_F(UnitWrapperTest, JournalLinesAndCountsOnStandardError) {
  const std::string journal = std::string(kJournalDir) + "/20231114T221320Z.journal";
  const std::string stoppedLine =
      "backup-rename: the rename journal cannot be written: " + journal +
      ": no space left on device\n";
  const std::string refused =
      RenameFailureLine("db/a-1700000000.zip.gz", "db/a-2023-11-14 22:13:20.gz", "file exists");
  const std::string nameWithTheLine = RenameFailureLine(
      "db/backup-rename: the rename journal cannot be written: x-1700000000",
      "db/backup-rename: the rename journal cannot be written: x-2023-11-14 22:13:20",
      "file exists");
  const std::vector<FakeRunCase> cases = {
      {"written part-way, renaming stopped", "", stoppedLine, 2,
       "the walk did not finish; rename journal could not be written; exit status 2"},
      {"written part-way after a refusal, the closing line printed", kDone, refused + stoppedLine,
       2, "1 rename refused; rename journal could not be written; exit status 2"},
      {"never made", kDone, NoJournalLine(journal, "read-only file system"), 0,
       "no rename journal, so nothing was renamed"},
      {"the line inside a refused rename's names", kDone, nameWithTheLine, 0, "1 rename refused"},
      {"the line after a blank", kDone, " " + stoppedLine, 0,
       "its output was not the closing line alone"},
      {"refusals past the first 1,000 counted", kDone,
       refused + "backup-rename: 1234 more refused renames not shown; the rename journal " +
           journal + "\n",
       0, "1235 renames refused"},
      {"a zone that is none, and a refusal", kDone,
       "backup-rename: TZ=/x names no time zone (/x: not a regular file); the dates are UTC\n" +
           refused,
       0, "the time zone is not valid, so the dates are UTC; 1 rename refused"},
      {"the zone's words inside a refused rename's names", kDone,
       RenameFailureLine("db/backup-rename: TZ; the dates are UTC-1700000000",
                         "db/backup-rename: TZ; the dates are UTC-2023-11-14 22:13:20",
                         "file exists"),
       0, "1 rename refused"},
      {"killed", "", "", 137, "the walk did not finish; ended by signal 9"},
  };
  for (const FakeRunCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = RunCheckedOnFake(c);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, AtWarning(c.err) + c.out + NotClean(c.closing));
    // The preview judges a night by the same rule, with the same words.
    const backup_rename::NightVerdict verdict =
        backup_rename::JudgeNight(c.status, c.out, c.err, std::nullopt);
    EXPECT_FALSE(verdict.clean);
    EXPECT_EQ(verdict.what, c.closing);
  }
  EXPECT_TRUE(backup_rename::JudgeNight(0, kDone, "", std::nullopt).clean);
}

// A run that wrote no journal of its own is never judged by the run
// before's: here that run refused the same rename for a taken name, and
// tonight's refusal, which no journal sorts, is a fault.
TEST_F(UnitWrapperTest, RunBeforeIsNeverTakenAsTonights) {
  MakeFile("db/a-1700000000.tar.gz", "tar");
  MakeFile("db/a-1700000000.zip.gz", "taken");
  ASSERT_EQ(RunChecked().exitCode, 0);
  const std::string refused =
      RenameFailureLine("db/a-1700000000.zip.gz", "db/a-2023-11-14 22:13:20.gz", "file exists");
  const RunResult r =
      RunCheckedOnFake({"no journal tonight", kDone, refused, 0, "1 rename refused"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, AtWarning(refused) + kDone + NotClean("1 rename refused"));
}

// A run the tool did not finish says so.
TEST_F(UnitWrapperTest, KilledRunSaysHow) {
  MakeOneStampedFile();
  const std::string fake = std::string(kMountPoint) + "/killed";
  MakeFile(fake, "#!/bin/sh\nkill -TERM $$\n");
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  const RunResult r = RunTool({.wrapper = Wrapper(), .binary = fake});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, NotClean("the walk did not finish; ended by signal 15"));
}

}  // namespace
}  // namespace harness
