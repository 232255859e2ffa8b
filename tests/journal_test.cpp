// The rename journal: what a run records, how a journal cut short reads, and
// a run whose journal cannot be written.
#include "lib/journal.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "harness.hpp"

namespace harness {
namespace {

using backup_rename::Journal;

class JournalTest : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    if (IsSkipped()) return;
    MakeRoot();
  }

  // The journals' file names.
  static std::vector<std::string> JournalFiles(const std::string& dir = kJournalDir) {
    std::vector<std::string> names;
    for (const auto& [name, node] : Snapshot(dir)) names.push_back(name);
    return names;
  }

  static std::string OnlyJournal() {
    const std::vector<std::string> names = JournalFiles();
    if (names.size() != 1) throw std::runtime_error("not one journal");
    return std::string(kJournalDir) + "/" + names[0];
  }

  static Journal Read(const std::string& bytes, bool& hasHeader, int& err) {
    const std::string path = std::string(kMountPoint) + "/copy.journal";
    ::unlink(path.c_str());
    MakeFile(path, bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Journal journal;
    err = backup_rename::ReadJournal(fd, journal, hasHeader);
    ::close(fd);
    return journal;
  }

  static ino_t Inode(const std::string& path) {
    struct stat st {};
    if (::lstat(Abs(path).c_str(), &st) != 0) throw std::runtime_error("lstat " + path);
    return st.st_ino;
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
  const ino_t tar = Inode("db/a-1700000000.tar.gz");
  const ino_t zip = Inode("db/a-1700000000.zip.gz");
  const ino_t b = Inode("db/sub/b-1700000000");
  const ino_t z = Inode("db/z-1700000000");
  const ino_t top = Inode("top-1700000000");
  const RunResult r = RunTool({.tz = "Asia/Tokyo"});
  ASSERT_EQ(r.out, kDone);
  ASSERT_EQ(r.exitCode, 0);

  bool hasHeader = false;
  int err = 0;
  const Journal j = Read(ReadFile(OnlyJournal()), hasHeader, err);
  ASSERT_EQ(err, 0);
  ASSERT_TRUE(hasHeader);
  EXPECT_TRUE(j.finished);
  EXPECT_EQ(j.header.tz, std::optional<std::string>("Asia/Tokyo"));
  EXPECT_EQ(j.header.zoneFile, "/usr/share/zoneinfo/Asia/Tokyo");
  struct stat root {};
  ASSERT_EQ(::stat(kRoot, &root), 0);
  EXPECT_EQ(j.header.root, (backup_rename::Identity{root.st_dev, root.st_ino}));
  EXPECT_LE(j.header.startSeconds, ::time(nullptr));
  EXPECT_GT(j.header.startSeconds, ::time(nullptr) - 60);

  struct Seen {
    std::string dir;
    ino_t ino;
    std::string from;
    std::string to;
    int err;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  for (const auto& rename : j.renames) {
    const auto& dir = j.directories[rename.directory];
    struct stat st {};
    ASSERT_EQ(::stat(Abs(dir.relative.empty() ? "." : dir.relative).c_str(), &st), 0);
    EXPECT_EQ(dir.identity, (backup_rename::Identity{st.st_dev, st.st_ino})) << dir.relative;
    seen.push_back(
        {dir.relative, static_cast<ino_t>(rename.ino), rename.from, rename.to, rename.err});
  }
  const std::vector<Seen> expected = {
      {"db", tar, "a-1700000000.tar.gz", "a-2023-11-15 07:13:20.gz", 0},
      {"db", zip, "a-1700000000.zip.gz", "a-2023-11-15 07:13:20.gz", EEXIST},
      {"db/sub", b, "b-1700000000", "b-2023-11-15 07:13:20", 0},
      {"db", z, "z-1700000000", "z-2023-11-15 07:13:20", 0},
      {"", top, "top-1700000000", "top-2023-11-15 07:13:20", 0},
  };
  EXPECT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < std::min(seen.size(), expected.size()); ++i) {
    EXPECT_TRUE(seen[i] == expected[i])
        << "record " << i << ": " << seen[i].dir << "/" << seen[i].from << " -> " << seen[i].to;
  }
}

// A journal cut at any byte, as a kill or a power cut may leave it, reads as
// its records up to the last whole one; a damaged byte ends it there.
TEST_F(JournalTest, CutShortReadsUpToItsLastWholeRecord) {
  for (int i = 0; i < 5; ++i) MakeFile("file" + std::to_string(i) + "-1700000000", "x");
  MakeFile("file0-2023-11-14 22:13:20", "takes file0's new name");
  ASSERT_EQ(RunTool({.tz = "UTC"}).out, kDone);
  const std::string whole = ReadFile(OnlyJournal());
  bool hasHeader = false;
  int err = 0;
  const Journal full = Read(whole, hasHeader, err);
  ASSERT_EQ(full.renames.size(), 5U);
  std::size_t lastCount = 0;
  for (std::size_t size = 0; size <= whole.size(); ++size) {
    const Journal cut = Read(whole.substr(0, size), hasHeader, err);
    ASSERT_EQ(err, 0) << size;
    ASSERT_LE(cut.renames.size(), full.renames.size());
    ASSERT_GE(cut.renames.size(), lastCount) << size;
    lastCount = cut.renames.size();
    for (std::size_t i = 0; i < cut.renames.size(); ++i) {
      ASSERT_EQ(cut.renames[i].from, full.renames[i].from) << size;
      ASSERT_EQ(cut.renames[i].to, full.renames[i].to) << size;
    }
    ASSERT_EQ(cut.finished, size == whole.size()) << size;
  }
  // A byte in the third rename's record changed: the first two remain.
  std::string damaged = whole;
  const std::size_t at = whole.find("file2-1700000000");
  ASSERT_NE(at, std::string::npos);
  damaged[at] = 'g';
  const Journal read = Read(damaged, hasHeader, err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(read.renames.size(), 2U);
  EXPECT_FALSE(read.finished);
}

// A journal that cannot be written: the renames are made as without one,
// and one line on standard error says so.
TEST_F(JournalTest, WhenItCannotBeWrittenTheRenamesAreMadeAndSaid) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string pathStart;
    std::string reason;
  };
  const std::string dir = kJournalDir;
  std::vector<std::unique_ptr<ScopedMount>> mounts;  // kept to the end of the test
  const std::vector<Case> cases = {
      {"read-only",
       [&] {
         ASSERT_EQ(::mount(nullptr, kJournalDir, nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
       },
       dir + "/", "read-only file system"},
      {"full",
       [&] {
         mounts.push_back(
             std::make_unique<ScopedMount>("full", kJournalDir, "tmpfs", 0, "size=8k,mode=0700"));
       },
       dir + "/", "no space left on device"},
      {"not a directory",
       [&] {
         mounts.push_back(
             std::make_unique<ScopedMount>("hidden", "/var/lib", "tmpfs", 0, "mode=0755"));
         MakeFile(dir, "a file where the directory belongs");
       },
       dir, "not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunCommand({"rm", "-rf", kRoot});
    for (int i = 0; i < 300; ++i) MakeFile("file" + std::to_string(i) + "-1700000000", "x");
    c.prepare();
    const RunResult r = RunTool({.tz = "UTC"});
    EXPECT_EQ(r.out, kDone);
    EXPECT_TRUE(r.err.starts_with("backup-rename: no rename journal: " + c.pathStart)) << r.err;
    EXPECT_TRUE(r.err.ends_with(": " + c.reason + "; this run's renames cannot be undone\n"))
        << r.err;
    EXPECT_EQ(Lines(r.err).size(), 1U) << r.err;
    std::size_t renamed = 0;
    for (const auto& [path, node] : Snapshot()) renamed += path.ends_with("22:13:20") ? 1 : 0;
    EXPECT_EQ(renamed, 300U);
  }
}

// A missing directory is created, root's alone.
TEST_F(JournalTest, MissingDirectoryIsCreatedPrivate) {
  const ScopedMount hidden("hidden", "/var/lib", "tmpfs", 0, "mode=0755");
  MakeFile("a-1700000000", "a");
  const RunResult r = RunTool({.tz = "UTC"});
  ExpectClean(r);
  struct stat st {};
  ASSERT_EQ(::stat(kJournalDir, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  EXPECT_EQ(JournalFiles().size(), 1U);
  EXPECT_EQ(RunTool({.args = {"--apply", "latest"}, .binary = BACKUP_RENAME_UNDO}).exitCode, 0);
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
  bool hasHeader = false;
  int err = 0;
  const Journal j = Read(ReadFile(journal), hasHeader, err);
  ASSERT_EQ(err, 0);
  ASSERT_EQ(j.renames.size(), static_cast<std::size_t>(kFiles));
  for (const backup_rename::JournalRename& rename : j.renames) {
    EXPECT_EQ(rename.err, EEXIST) << rename.from;
  }
}

}  // namespace
}  // namespace harness
