// backup-rename-preview: its list is exactly what a real run then does, and
// the store is never written, on tmpfs and on ext4, even when it is killed.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "attack.hpp"
#include "harness.hpp"
#include "lib/text.hpp"

#ifndef BACKUP_RENAME_PREVIEW
#error "BACKUP_RENAME_PREVIEW must name the preview under test"
#endif

namespace harness {
namespace {

using backup_rename::Shown;

const std::string kNewYork = "America/New_York";

// What must not change: every entry's kind, content, inode, size and mtime.
struct Entry {
  Node node;
  ino_t ino = 0;
  off_t size = 0;
  long long mtimeNs = 0;
  bool operator==(const Entry&) const = default;
};
using FullTree = std::map<std::string, Entry>;

void PrintTo(const Entry& e, std::ostream* os) {
  PrintTo(e.node, os);
  *os << " ino " << e.ino << " size " << e.size << " mtime " << e.mtimeNs;
}

FullTree FullSnapshot() {
  FullTree tree;
  for (const auto& [path, node] : Snapshot()) {
    struct stat st {};
    if (::lstat(Abs(path).c_str(), &st) != 0) throw std::runtime_error("lstat " + path);
    tree[path] = Entry{node, st.st_ino, st.st_size,
                       st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
  }
  return tree;
}

// The renames a real run made, found by inode: "old -> new" as printed.
std::set<std::string> RenamesBetween(const FullTree& before, const FullTree& after) {
  std::map<ino_t, std::string> was;
  for (const auto& [path, e] : before) was[e.ino] = path;
  std::set<std::string> renames;
  for (const auto& [path, e] : after) {
    const auto it = was.find(e.ino);
    if (it != was.end() && it->second != path) {
      renames.insert(Shown(Abs(it->second)) + " -> " + Shown(Abs(path)));
    }
  }
  return renames;
}

// The preview's sections, by title.
std::map<std::string, std::string> Sections(const std::string& out) {
  std::map<std::string, std::string> sections;
  std::string* current = nullptr;
  for (const std::string& line : Lines(out)) {
    if (line.starts_with("== ")) {
      current = &sections[line.substr(3)];
    } else if (current != nullptr) {
      *current += line + "\n";
    }
  }
  return sections;
}

const std::string kRenamesTitle = "renames tonight's run would make (old -> new)";
const std::string kRefusedTitle =
    "refused renames, with their reasons (backup-rename's standard error)";

std::set<std::string> LineSet(const std::string& text) {
  const std::vector<std::string> lines = Lines(text);
  return {lines.begin(), lines.end()};
}

// Every shape the rule meets, collisions and refusals included.
void MakeMixedStore() {
  MakeFile("dst/full-1699162200.gz", "01:30 EDT");  // the hour that comes twice: refused
  MakeFile("dst/full-1699165800.gz", "01:30 EST");
  MakeFile("ext/a-1700000000.tar.gz", "tar");  // extensions that end alike: refused
  MakeFile("ext/a-1700000000.zip.gz", "zip");
  MakeFile("dir/a-1700000000.gz", "beside a directory");  // its new name is a directory
  MakeDir("dir/a-2023-11-14 17:13:20.gz");
  MakeFile("b/x-1700000000", "x");  // files on both sides of a subdirectory
  MakeFile("b/y/z-1700000000", "z");
  MakeFile("b/yy-1700000000", "yy");
  MakeFile("ctl/f\n\x1b[2J\x07-1700000000", "control bytes");
  MakeFile("1700000000/dump-full.gz", "a stamp in the directory");
  MakeFile("done/x-1700000000-2023-11-14 17:13:20", "renamed on an earlier night");
  MakeFile("notes.txt", "left alone");
  MakeFile("real/r-1700000000", "r");
  MakeSymlink("real", "link-1700000000");
  MakeFifo("pipe-1700000000");
}

class PreviewTest : public Sandbox {
 protected:
  static RunResult RunPreview(RunOptions options = {}) {
    options.binary = BACKUP_RENAME_PREVIEW;
    return RunTool(options);
  }

  // Preview, check that nothing changed, run the tool, and compare.
  static void ExpectPreviewMatchesTheRun(const std::string& tz) {
    const FullTree before = FullSnapshot();
    const RunResult preview = RunPreview({.tz = tz});
    ASSERT_EQ(preview.exitCode, 0) << preview.err;
    EXPECT_EQ(preview.err, "");
    EXPECT_EQ(FullSnapshot(), before) << "the preview changed the store";
    EXPECT_EQ(Snapshot(kJournalDir), Tree{}) << "the preview wrote the host's journals";

    const RunResult run = RunTool({.tz = tz});
    const std::set<std::string> renames = RenamesBetween(before, FullSnapshot());
    ASSERT_FALSE(renames.empty());
    std::map<std::string, std::string> sections = Sections(preview.out);
    EXPECT_EQ(LineSet(sections[kRenamesTitle]), renames) << preview.out;
    EXPECT_EQ(sections[kRefusedTitle], run.err);  // shown once
    EXPECT_EQ(sections["backup-rename's standard output"], run.out);
    const std::string& summary = sections["summary"];
    EXPECT_NE(summary.find("renamed: " + std::to_string(renames.size()) + "\n"), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("refused: " + std::to_string(Lines(run.err).size()) + "\n"),
              std::string::npos)
        << summary;
    EXPECT_EQ(run.out, kDone);
  }
};

TEST_F(PreviewTest, ListsExactlyWhatTheRunThenDoesOnTmpfs) {
  MakeMixedStore();
  ExpectPreviewMatchesTheRun(kNewYork);
}

TEST_F(PreviewTest, ListsExactlyWhatTheRunThenDoesOnExt4) {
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
  ASSERT_EQ(preview.exitCode, 0) << preview.err;
  EXPECT_EQ(FullSnapshot(), before);
  const RunResult run = RunTool({.tz = "UTC", .failSyscalls = unreadable});
  const std::string error = "open " + Abs("a") + ": permission denied";
  ASSERT_EQ(run.out, ListingFailureOutput(Abs("a"), {Abs("a")}, error));
  std::map<std::string, std::string> sections = Sections(preview.out);
  EXPECT_EQ(sections["backup-rename's standard output"], run.out);
  EXPECT_EQ(LineSet(sections[kRenamesTitle]), RenamesBetween(before, FullSnapshot()));
  EXPECT_EQ(sections[kRenamesTitle],
            Abs("0-1700000000") + " -> " + Abs("0-2023-11-14 22:13:20") + "\n");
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
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::map<std::string, std::string> sections = Sections(r.out);
  const std::string error = "open " + std::string(kRoot) + ": no such file or directory";
  EXPECT_EQ(sections["backup-rename's standard output"], ListingFailureOutput(kRoot, {}, error));
  EXPECT_TRUE(sections["summary"].starts_with(
      "no store: " + std::string(kRoot) +
      " is missing or no directory, so nothing would be renamed (the tool's output says why)\n"
      "renamed: 0\nrefused: 0\nexit status of backup-rename: 0\n"))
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
         // The tool's walk opens it first, its renames there reach it
         // again, and the count opens it third. Seen from a chroot, a
         // path in the preview's namespace has the chroot's own path
         // before it.
         if (path.ends_with(swapped) && ++opens == 3) {
           ReplaceWithLink(swapped, kOutside);
         }
         return 0;
       }});
  ASSERT_GE(opens, 3) << "the count never opened the directory";
  EXPECT_EQ(r.exitCode, 0) << r.err;
  outside.ExpectUntouched();
  // db/b-1700000000 alone: db/a was a directory when db was listed, and
  // what took its place is not followed.
  EXPECT_NE(Sections(r.out)["summary"].find("files in the store: 1\n"), std::string::npos) << r.out;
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

// A systemctl first on PATH that answers show with these words, one a line
// (shell words: quotes keep a blank); returns that PATH.
std::string FakeSystemctl(const std::string& words) {
  const std::string bin = std::string(kMountPoint) + "/bin";
  ::unlink((bin + "/systemctl").c_str());  // one of an earlier case
  MakeFile(bin + "/systemctl", "#!/bin/sh\nprintf '%s\\n' " + words + "\n");
  Check(::chmod((bin + "/systemctl").c_str(), 0755) == 0, "chmod systemctl");
  return bin + ":/usr/sbin:/usr/bin:/sbin:/bin";
}

// Where backup-rename.service is loaded, the preview runs the tool as the
// unit does: its User= and the TZ of its Environment=, said first. Here a
// store whose owner cannot read root's lost+found, as the owner meets it.
TEST_F(PreviewTest, FollowsTheUnitsUserAndZone) {
  struct Case {
    std::string tz;
    std::string zoneLine;
    std::string date;
  };
  const Case cases[] = {
      {"Asia/Shanghai", "zone: Asia/Shanghai (TZ=Asia/Shanghai from backup-rename.service)",
       "2023-11-15 06:13:20"},
      {"Asia/Shangai", "zone: UTC (TZ=Asia/Shangai names no zone file)", "2023-11-14 22:13:20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    RunCommand({"rm", "-rf", kRoot});
    MakeFile("db/full-1700000000.tar.gz", "full");
    ChownTree(kRoot, 65534, 65534);
    MakeDir("lost+found", 0700);  // root's
    const std::string path =
        FakeSystemctl("LoadState=loaded User=nobody Group= 'Environment=LANG=C TZ=" + c.tz + "'");
    // The unit's user must reach the tool beside the preview, as in
    // /usr/bin: copies stand side by side.
    static_cast<void>(ReachableCopy(BACKUP_RENAME_BIN));
    const RunResult r =
        RunTool({.tz = "UTC", .path = path, .binary = ReachableCopy(BACKUP_RENAME_PREVIEW)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::map<std::string, std::string> sections = Sections(r.out);
    EXPECT_EQ(sections["how tonight's run is made"],
              "user: nobody (User=nobody of backup-rename.service)\n" + c.zoneLine + "\n");
    EXPECT_EQ(sections[kRenamesTitle],
              Abs("db/full-1700000000.tar.gz") + " -> " + Abs("db/full-" + c.date + ".gz") + "\n");
    // What the unit's run then does: the same stop at lost+found.
    const RunResult run = RunTool({.tz = c.tz, .unprivileged = true});
    EXPECT_EQ(sections["backup-rename's standard output"], run.out);
    EXPECT_NE(run.out, kDone);
  }
}

// Without a unit: root, and TZ as it was given.
TEST_F(PreviewTest, WithoutAUnitRunsAsRootWithItsOwnZone) {
  MakeOneStampedFile();
  const RunResult r =
      RunPreview({.tz = "Asia/Tokyo", .path = FakeSystemctl("LoadState=not-found")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Sections(r.out)["how tonight's run is made"],
            "user: root (no backup-rename.service is loaded: as this preview)\n"
            "zone: Asia/Tokyo (TZ=Asia/Tokyo from this preview's environment)\n");
}

// On a file system that may refuse a name tmpfs takes, the overlay's list
// would not be the run's: refused, and so is a FUSE file system that does
// not say which it is. On one known to keep POSIX names that only lacks
// RENAME_NOREPLACE, the preview runs and says how the run moves files there.
TEST_F(PreviewTest, FileSystemsThatMayRefuseNamesAreRefused) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  {
    const MountedImage exfat({"mkfs.exfat", "@image"}, {"mount.exfat-fuse", "@image", kMountPoint},
                             true);
    MakeFile("db/full-1700000000.tar.gz", "full");
    const RunResult r = RunPreview({.tz = "UTC"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("the store is on fuseblk (not known to keep POSIX names)"),
              std::string::npos)
        << r.err;
  }
  {
    // A FUSE file system that does not say which it is (no subtype).
    const MountedImage bindfs({}, {"bindfs", "@image", kMountPoint}, false);
    MakeFile("db/full-1700000000.tar.gz", "full");
    const RunResult r = RunPreview({.tz = "UTC"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("the store is on fuse (not known to keep POSIX names)"), std::string::npos)
        << r.err;
  }
  {
    const MountedImage bindfs({}, {"bindfs", "-o", "subtype=bindfs", "@image", kMountPoint}, false);
    MakeFile("db/full-1700000000.tar.gz", "full");
    const RunResult r = RunPreview({.tz = "UTC"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(Sections(r.out)["summary"].find(
                  "the store is on fuse.bindfs, which has no RENAME_NOREPLACE: the real run moves "
                  "each file there by a hard link, then an unlink\n"),
              std::string::npos)
        << r.out;
  }
}

TEST_F(PreviewTest, ArgumentsAndPrivileges) {
  MakeOneStampedFile();
  ExpectArgumentCases(BACKUP_RENAME_PREVIEW,
                      {
                          {{"--help"}, false, 0, "usage: backup-rename-preview", ""},
                          {{"--version"}, false, 0, "backup-rename-preview 1.0.0\n", ""},
                          {{"-n"}, false, 2, "", "usage: backup-rename-preview"},
                          {{"--help", "extra"}, false, 2, "", "usage:"},
                          {{}, true, 1, "", "needs root"},
                      });
}

}  // namespace
}  // namespace harness
