// backup-rename-preview: its list is exactly what a real run then does, and
// the store is never written, on tmpfs and on ext4, even when it is killed.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "attack.hpp"
#include "harness.hpp"
#include "lib/text/text.hpp"
#include "preview_fixture.hpp"

namespace harness {
namespace {

using backup_rename::Shown;

TEST_F(PreviewTest, ListsExactlyWhatTheRunThenDoesOnTmpfs) {
  MakeMixedStore();
  ExpectPreviewMatchesTheRun(kNewYork);
}

// A new name too long for the file system, early in the walk: its refusal
// fails the night, and every rename after it is still listed.
TEST_F(PreviewTest, ANewNameTooLongFailsTheNightAndHidesNoRename) {
  MakeMixedStore();
  MakeFile("a/x-1700000000." + std::string(240, 'n'), "long");
  ExpectPreviewMatchesTheRun(kNewYork, 1);
}

TEST_F(PreviewTest, ListsExactlyWhatTheRunThenDoesOnExt4) {
  SKIP_WITHOUT_LOOP_DEVICES();
  const LoopExt4 ext4;
  MakeMixedStore();
  ExpectPreviewMatchesTheRun(kNewYork);
}

// A walk that stops at a directory that cannot be read (its open made to
// fail with EACCES, for the preview's run and the real one alike): the same
// messages, and only the renames made before the failure.
TEST_F(PreviewTest, FailedWalkShowsItsOutputAndOnlyTheRenamesBeforeIt) {
  MakeFile("0-1700000000", "before");
  MakeFile("a/x-1700000000", "in the directory that cannot be read");
  MakeFile("z-1700000000", "after the failure: never visited");
  const std::vector<std::pair<long, int>> unreadable = {{SYS_openat2, EACCES}};
  const FullTree before = FullSnapshot();
  const RunResult preview = RunPreview({.tz = "UTC", .failSyscalls = unreadable});
  ASSERT_EQ(preview.exitCode, 5) << preview.err;  // the night would not be clean
  EXPECT_EQ(FullSnapshot(), before);
  const RunResult run = RunTool({.tz = "UTC", .failSyscalls = unreadable});
  const std::string error = "open " + Abs("a") + ": permission denied";
  ASSERT_EQ(run.out, ListingFailureOutput(Abs("a"), {Abs("a")}, error));
  std::map<std::string, std::string> sections = Sections(preview.out);
  EXPECT_EQ(sections["backup-rename's standard output"], run.out);
  EXPECT_EQ(LineSet(sections[kRenamesTitle]), RenamesBetween(before, FullSnapshot()));
  EXPECT_EQ(sections[kRenamesTitle],
            Abs("0-1700000000") + " -> " + Abs("0-2023-11-14 22:13:20") + "\n");
  EXPECT_NE(sections["summary"].find(kNotCleanVerdict + "the walk stopped at " + Abs("a") + ": " +
                                     error + "\n"),
            std::string::npos)
      << sections["summary"];
  // z was never reached (nor a/x, which the count cannot open either);
  // nothing was left alone.
  EXPECT_NE(sections["summary"].find("files in the store: 2\nrenamed: 1\nrefused: 0\nleft alone: "
                                     "0\nnot reached: 1 (the walk stopped before them)\n"),
            std::string::npos)
      << sections["summary"];
}

// The preview hides no path the tool reads: a zone file under /tmp, named by
// TZ, still gives the zone's dates.
TEST_F(PreviewTest, ZoneFileAnywhereGivesTheSameDates) {
  MakeOneStampedFile();
  char dir[] = "/tmp/backup-rename-zone-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string zone = std::string(dir) + "/Tokyo";
  MakeFile(zone, ReadFile("/usr/share/zoneinfo/Asia/Tokyo"));
  const RunResult preview = RunPreview({.tz = zone});
  RunCommand({"rm", "-rf", dir});
  ASSERT_EQ(preview.exitCode, 0) << preview.err;
  EXPECT_EQ(Sections(preview.out)[kRenamesTitle], Abs("db/full-1700000000.tar.gz") + " -> " +
                                                      Abs("db/full-2023-11-15 07:13:20.gz") + "\n");
}

// SIGKILL at seeded random moments: the store stays bit for bit as it was.
TEST_F(PreviewTest, KilledAtAnyMomentTheStoreIsUnchanged) {
  for (int i = 0; i < 2000; ++i) {
    MakeFile("db" + std::to_string(i % 10) + "/full-" + std::to_string(1600000000 + i) + ".gz",
             "backup " + std::to_string(i));
  }
  const FullTree before = FullSnapshot();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(RunPreview({.tz = "UTC"}).exitCode, 0);
  const auto runTime = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_EQ(FullSnapshot(), before);
  std::mt19937 random(10);
  std::uniform_int_distribution<long> delay(0, runTime.count());
  int killed = 0;
  for (int k = 0; k < 12; ++k) {
    const RunResult r =
        RunPreview({.tz = "UTC", .killAfter = std::chrono::microseconds(delay(random))});
    killed += r.signal == SIGKILL ? 1 : 0;
    ASSERT_EQ(FullSnapshot(), before) << "kill " << k;
  }
  EXPECT_GT(killed, 0);
}

// Large files are renamed without their data being copied: the overlay's
// upper layer, looked at through the preview's own descriptor while it reads
// that layer, holds next to no data blocks.
TEST_F(PreviewTest, RenamesCopyNoFileData) {
  const std::string eightMiB(std::size_t{8} << 20, 'b');
  for (int i = 0; i < 12; ++i) MakeFile("big/full-" + std::to_string(1700000000 + i), eightMiB);
  long long upperBlocks = -1;
  const RunResult preview = RunPreview(
      {.tz = "UTC", .trapCalls = kOpenCalls, .onTrap = [&](int pid, const std::string& path) {
         // The preview reads its upper layer through its own descriptor:
         // /proc/self/fd/N/upper, which is /proc/PID/fd/N/upper from here.
         const std::string self = "/proc/self/fd/";
         if (!path.starts_with(self) || !path.ends_with("/upper") || upperBlocks >= 0) return 0;
         upperBlocks = 0;
         const std::string upper =
             "/proc/" + std::to_string(pid) + "/fd/" + path.substr(self.size()) + "/big";
         DIR* dir = ::opendir(upper.c_str());
         EXPECT_NE(dir, nullptr) << upper;
         if (dir == nullptr) return 0;
         int renamed = 0;
         while (const dirent* e = ::readdir(dir)) {
           struct stat st {};
           if (e->d_name[0] == '.' || ::fstatat(::dirfd(dir), e->d_name, &st, 0) != 0) continue;
           upperBlocks += st.st_blocks;
           renamed += S_ISREG(st.st_mode) ? 1 : 0;
         }
         ::closedir(dir);
         EXPECT_EQ(renamed, 12);
         return 0;
       }});
  ASSERT_EQ(preview.exitCode, 0) << preview.err;
  EXPECT_GE(upperBlocks, 0) << "the upper layer was never read";
  EXPECT_LT(upperBlocks * 512, 64 << 10) << "file data was copied";
  EXPECT_NE(preview.out.find("file data copied into the overlay: 0 bytes"), std::string::npos);
}

// An overlay shows what lies under a mount point, not what the tool walks:
// a store with a mount inside (its path holding a blank, as mountinfo
// escapes it) is refused, and nothing is run.
TEST_F(PreviewTest, StoreWithAMountInsideIsRefused) {
  MakeOneStampedFile();
  MakeDir("db/mounted here");
  const ScopedMount inner("inner", Abs("db/mounted here"), "tmpfs", 0, "mode=0755");
  MakeFile("db/mounted here/y-1700000000", "y");
  const Tree before = Snapshot();
  const RunResult r = RunPreview({.tz = "UTC"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("mount point inside it (" + Abs("db/mounted here") + ")"), std::string::npos)
      << r.err;
  EXPECT_EQ(Snapshot(), before);
}

// No store: said plainly, with the tool's own output, and nothing created.
TEST_F(PreviewTest, MissingStoreIsSaidPlainly) {
  const RunResult r = RunPreview({.tz = "UTC"});
  ASSERT_EQ(r.exitCode, 5) << r.err;
  std::map<std::string, std::string> sections = Sections(r.out);
  const std::string error = "open " + std::string(kRoot) + ": no such file or directory";
  EXPECT_EQ(sections["backup-rename's standard output"], ListingFailureOutput(kRoot, {}, error));
  EXPECT_TRUE(sections["summary"].starts_with(
      "no store: " + std::string(kRoot) +
      " is missing or no directory, so nothing would be renamed (the tool's output says why)\n"
      "renamed: 0\nrefused: 0\nexit status of backup-rename: 0\n"))
      << sections["summary"];
  EXPECT_NE(sections["summary"].find(kNotCleanVerdict + "the walk stopped at " + kRoot + ": " +
                                     error + "\n"),
            std::string::npos)
      << sections["summary"];
  EXPECT_EQ(::access(kRoot, F_OK), -1);
}

// Since Linux 5.8 any account may make a whiteout (a character device 0:0).
// In the overlay's lower layer it hides a name the real store has, so the
// preview's list could differ from the run's: it refuses, with the reason.
TEST_F(PreviewTest, WhiteoutInTheStoreIsRefused) {
  MakeFile("db/full-1700000000.tar.gz", "full");
  ChownTree(kRoot, 65534, 65534);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The account that writes the store, not root.
    const bool made =
        ::setgid(65534) == 0 && ::setuid(65534) == 0 &&
        ::mknod(Abs("db/full-2023-11-14 22:13:20.gz").c_str(), S_IFCHR | 0600, 0) == 0;
    ::_exit(made ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no whiteout could be made";
  const Tree before = Snapshot();
  const RunResult r = RunPreview({.tz = "UTC"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(
      r.err.find("whiteout (a character device 0:0) at " + Abs("db/full-2023-11-14 22:13:20.gz")),
      std::string::npos)
      << r.err;
  EXPECT_EQ(Snapshot(), before);
  // The run it would have misrepresented: the name is taken.
  EXPECT_EQ(RunTool({.tz = "UTC"}).err,
            RenameFailureLine("db/full-1700000000.tar.gz", "db/full-2023-11-14 22:13:20.gz",
                              "file exists"));
}

// The account swaps a directory for a link to the outside while the
// preview counts the store: the count follows no link and reads nothing
// outside.
TEST_F(PreviewTest, LinkSwappedInDuringTheCountIsNotFollowed) {
  Outside outside;
  MakeFile("db/a/x-1700000000", "x");
  MakeFile("db/b-1700000000", "b");
  const std::string swapped = Abs("db/a");
  int opens = 0;
  const RunResult r = RunPreview(
      {.tz = "UTC", .trapCalls = kOpenCalls, .onTrap = [&](int, const std::string& path) {
         // The count that sizes the scratch opens it first, the tool's
         // walk next, its renames there reach it again, and the summary's
         // count opens it fourth. Seen from a chroot, a path in the
         // preview's namespace has the chroot's own path before it.
         if (path.ends_with(swapped) && ++opens == 4) {
           ReplaceWithLink(swapped, kOutside);
         }
         return 0;
       }});
  ASSERT_GE(opens, 4) << "the count never opened the directory";
  EXPECT_EQ(r.exitCode, 0) << r.err;
  outside.ExpectUntouched();
  // db/b-1700000000 alone: db/a was a directory when db was listed, and
  // what took its place is not followed.
  EXPECT_NE(Sections(r.out)["summary"].find("files in the store: 1\n"), std::string::npos) << r.out;
}

// Past the tool's first 1,000 refusals, its count line named the journal
// it wrote in the preview's scratch, a path that never exists on the host.
// The preview says instead where tonight's run records them. All but the
// last are taken names; the last, refused for another reason past the
// lines shown, must still fail the night.
TEST_F(PreviewTest, CountOfRefusalsNamesNoJournalThatDoesNotExist) {
  for (int i = 0; i < 1005; ++i) MakeFile("1700000000/x-" + std::to_string(i) + ".gz", "x");
  MakeFile("1700000000/x-2023-11-14 22:13:20.gz", "taken");
  MakeFile("z/y-1700000000", "its rename fails with EACCES");
  const RunResult r = RunPreview(
      {.tz = "UTC", .trapCalls = {SYS_renameat2}, .onTrap = [](int, const std::string& path) {
         return path.ends_with("/z/y-1700000000") ? EACCES : 0;
       }});
  ASSERT_EQ(r.exitCode, 5) << r.err;
  const std::vector<std::string> refused = Lines(Sections(r.out)[kRefusedTitle]);
  ASSERT_EQ(refused.size(), 1001U);
  EXPECT_EQ(refused.back(),
            "backup-rename: 6 more refused renames not shown; tonight's run records every one in "
            "a new journal of its own in /var/lib/backup-rename");
  EXPECT_EQ(r.out.find(std::string(kJournalDir) + "/2"), std::string::npos) << refused.back();
  EXPECT_NE(Sections(r.out)["summary"].find(kNotCleanVerdict +
                                            "1 rename refused: permission denied 1; 1005 taken "
                                            "names\n"),
            std::string::npos)
      << Sections(r.out)["summary"];
}

// Where tonight's run could make no journal (here its directory is
// read-only), it would rename nothing: the list is no promise (status 3),
// and says why.
TEST_F(PreviewTest, NoJournalTonightIsForetold) {
  MakeOneStampedFile();
  ASSERT_EQ(::mount(nullptr, kJournalDir, nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  const RunResult r = RunPreview({.tz = "UTC"});
  EXPECT_EQ(r.exitCode, 3) << r.err;
  const std::string doubt = "no journal, no renames: tonight's run cannot make its journal in " +
                            std::string(kJournalDir) +
                            ": read-only file system, so it would rename nothing";
  EXPECT_EQ(r.err, "backup-rename-preview: the list is not a promise: " + doubt + "\n");
  EXPECT_NE(Sections(r.out)["summary"].find("not certain: " + doubt + "\n"), std::string::npos)
      << r.out;
}

// One directory open at a time: a rename 1,100 levels down is listed and
// counted under the usual limit of 1,024 descriptors.
TEST_F(PreviewTest, DeepTreeUnderTheUsualDescriptorLimit) {
  std::string path;
  for (int i = 0; i < 1100; ++i) path += "d/";
  MakeFile(path + "x-1700000000", "deep");
  const RunResult r = RunPreview({.tz = "UTC", .openFilesLimit = 1024});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::map<std::string, std::string> sections = Sections(r.out);
  EXPECT_EQ(sections[kRenamesTitle],
            Abs(path + "x-1700000000") + " -> " + Abs(path + "x-2023-11-14 22:13:20") + "\n");
  EXPECT_NE(sections["summary"].find("files in the store: 1\nrenamed: 1\n"), std::string::npos)
      << sections["summary"];
}

// Memory is bounded by the largest directory, not by the renames times
// their paths: 5,000 renames under a 3,800-byte path.
TEST_F(PreviewTest, MemoryDoesNotGrowWithThePathsOfTheRenames) {
#ifdef BACKUP_RENAME_SANITIZED
  GTEST_SKIP() << "sanitizers change the memory figures";
#endif
  std::string dir;
  while (dir.size() < 3800) dir += std::string(199, 'p') + "/";
  for (int i = 0; i < 5000; ++i) MakeFile(dir + "full-" + std::to_string(1700000000 + i) + ".gz");
  // Measured in a child of our own, so that only the preview and its tool
  // count towards its children's peak.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const RunResult r = RunPreview({.tz = "UTC"});
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const long report[2] = {r.exitCode, usage.ru_maxrss};
    ::_exit(::write(ends[1], report, sizeof report) == sizeof report ? 0 : 1);
  }
  ::close(ends[1]);
  long report[2] = {-1, -1};
  EXPECT_EQ(::read(ends[0], report, sizeof report), static_cast<ssize_t>(sizeof report));
  ::close(ends[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(report[0], 0);
  EXPECT_LE(report[1], 64L << 10) << "peak RSS in KiB";
}

}  // namespace
}  // namespace harness
