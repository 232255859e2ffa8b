// backup-rename-preview: its list is exactly what a real run then does, and
// the store is never written, on tmpfs and on ext4, even when it is killed.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <random>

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
