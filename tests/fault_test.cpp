// Faults: no backup is lost, duplicated or overwritten, whatever happens to
// the tool or to the tree around it. "Nothing lost" is checked by content:
// every file has unique contents, and the multiset of contents is compared.
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>

#include "attack.hpp"
#include "harness.hpp"
#include "lib/system/fd.hpp"

namespace harness {
namespace {

// A stamped tree of dirs x perDir files, each with contents of its own.
void MakeStampedTree(int dirs, int perDir) {
  int i = 0;
  for (int d = 0; d < dirs; ++d) {
    const std::string dir = "db" + std::string(1, static_cast<char>('a' + d % 26)) +
                            std::string(1, static_cast<char>('a' + d / 26));
    for (int k = 0; k < perDir; ++k, ++i) {
      MakeFile(dir + "/full-" + std::to_string(1500000000 + i * 13) + ".tar.gz",
               "backup " + std::to_string(i));
    }
  }
}

class FaultTest : public Sandbox {};

// SIGKILL as the walk opens a seeded directory, then at seeded random
// moments, again and again: every content stays present exactly once, under
// its old name or its new one, and a final run gives the tree an
// uninterrupted run gives.
TEST_F(FaultTest, KilledAtAnyMomentLosesNothing) {
  MakeStampedTree(20, 1000);
  const Tree before = Snapshot();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(RunTool({.tz = "UTC"}).out, kDone);
  const auto runTime = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  const Tree finished = Snapshot();
  ASSERT_EQ(Contents(finished), Contents(before));

  // For each content: the names it may have.
  std::map<std::string, std::pair<std::string, std::string>> names;
  for (const auto& [path, node] : before) {
    if (node.kind == 'f') names[node.content].first = path;
  }
  for (const auto& [path, node] : finished) {
    if (node.kind == 'f') names[node.content].second = path;
  }

  // Every content under its old name or its new one; returns how many
  // are under the new one.
  const auto renamedIn = [&names](const Tree& now) {
    std::size_t renamed = 0;
    for (const auto& [path, node] : now) {
      if (node.kind != 'f') continue;
      const auto& [oldName, newName] = names.at(node.content);
      EXPECT_TRUE(path == oldName || path == newName) << path << " holds " << node.content;
      renamed += path == newName ? 1 : 0;
    }
    return renamed;
  };

  std::mt19937 random(20261220);
  std::uniform_int_distribution<long> delay(0, runTime.count());
  std::uniform_int_distribution<int> stopDir(1, 19);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RunCommand({"rm", "-rf", kRoot});
    MakeStampedTree(20, 1000);
    // First a kill at the exact call, whatever the timing: as the walk
    // opens a seeded directory, those after it in byte order are
    // untouched, and of those before it the renamed files come first in
    // walk order (renames are made a group at a time, after its sync).
    const int stop = stopDir(random);
    const std::string stopAt = Abs("db" + std::string(1, static_cast<char>('a' + stop)) + "a");
    const RunResult cut = RunTool({.tz = "UTC",
                                   .trapCalls = kOpenCalls,
                                   .onTrap = [&stopAt](int pid, const std::string& path) {
                                     if (path == stopAt) {
                                       EXPECT_EQ(::kill(pid, SIGKILL), 0);
                                     }
                                     return 0;
                                   }});
    EXPECT_EQ(cut.signal, SIGKILL);
    ASSERT_EQ(Contents(Snapshot()), Contents(before));
    const Tree cutTree = Snapshot();
    EXPECT_LE(renamedIn(cutTree), std::size_t{1000} * stop) << "killed at " << stopAt;
    // The old names in byte order are the walk's order: two levels.
    bool unrenamedSeen = false;
    for (const auto& [path, node] : before) {
      if (node.kind != 'f') continue;
      const bool renamed = cutTree.contains(names.at(node.content).second);
      EXPECT_FALSE(renamed && unrenamedSeen) << path << " renamed after a file that was not";
      unrenamedSeen = unrenamedSeen || !renamed;
    }
    for (int kill = 0; kill < 3; ++kill) {
      RunTool({.tz = "UTC", .killAfter = std::chrono::microseconds(delay(random))});
      const Tree now = Snapshot();
      ASSERT_EQ(Contents(now), Contents(before)) << "kill " << kill;
      renamedIn(now);
    }
    ASSERT_EQ(RunTool({.tz = "UTC"}).out, kDone);
    ASSERT_EQ(Snapshot(), finished);
  }
}

TEST_F(FaultTest, ReadOnlyFileSystemChangesNothingAndReportsEveryFile) {
  MakeFile("db/full-1700000000.tar.gz", "a");
  MakeFile("db/deeper/incr-1700003600.gz", "b");
  MakeFile("db/notes.txt", "c");
  MakeFile("z-1700007200", "d");
  const Tree before = Snapshot();
  MakeReadOnly();
  const RunResult r = RunTool({.tz = "UTC"});
  EXPECT_EQ(r.out, kDone);
  EXPECT_EQ(r.exitCode, 0);
  const std::string head = "重命名文件失败，fullname=";
  EXPECT_EQ(r.err, head + Abs("db/deeper/incr-1700003600.gz") +
                       ", renamefile=" + Abs("db/deeper/incr-2023-11-14 23:13:20.gz") +
                       ", err=read-only file system\n" + head + Abs("db/full-1700000000.tar.gz") +
                       ", renamefile=" + Abs("db/full-2023-11-14 22:13:20.gz") +
                       ", err=read-only file system\n" + head + Abs("z-1700007200") +
                       ", renamefile=" + Abs("z-2023-11-15 00:13:20") +
                       ", err=read-only file system\n");
  EXPECT_EQ(Snapshot(), before);
}

// Every form of collision in one tree, run twice: nothing is replaced.
TEST_F(FaultTest, CollisionsOfEveryFormReplaceNothing) {
  MakeFile("dst/full-1699162200.gz", "01:30 EDT");  // the hour that comes twice
  MakeFile("dst/full-1699165800.gz", "01:30 EST");
  MakeFile("ext/a-1700000000.tar.gz", "tar");  // extensions that end alike
  MakeFile("ext/a-1700000000.zip.gz", "zip");
  MakeFile("dir/a-1700000000.gz", "file beside a directory");
  MakeFile("dir/a-2023-11-14 17:13:20.gz/inside", "inside the directory");
  MakeFile("link/a-1700000000.gz", "file beside a link");
  MakeFile("link/target", "the link's target");
  MakeSymlink("target", "link/a-2023-11-14 17:13:20.gz");
  MakeFile("file/a-1700000000.gz", "new file");
  MakeFile("file/a-2023-11-14 17:13:20.gz", "old file");
  const Tree before = Snapshot();

  for (int run = 0; run < 2; ++run) {
    const RunResult r = RunTool({.tz = "America/New_York"});
    EXPECT_EQ(r.out, kDone);
    EXPECT_EQ(FailedRenames(r.err).size(), 5U) << r.err;
    const Tree now = Snapshot();
    EXPECT_EQ(Contents(now), Contents(before)) << Describe(now);
    EXPECT_EQ(now.at("dst/full-2023-11-05 01:30:00.gz").content, "01:30 EDT");
    EXPECT_EQ(now.at("ext/a-2023-11-14 17:13:20.gz").content, "tar");
    EXPECT_EQ(now.at("dir/a-2023-11-14 17:13:20.gz/inside").content, "inside the directory");
    EXPECT_EQ(now.at("link/a-2023-11-14 17:13:20.gz"), (Node{'l', "target"}));
    EXPECT_EQ(now.at("file/a-2023-11-14 17:13:20.gz").content, "old file");
    for (const char* kept :
         {"dst/full-1699165800.gz", "ext/a-1700000000.zip.gz", "dir/a-1700000000.gz",
          "link/a-1700000000.gz", "file/a-1700000000.gz"}) {
      EXPECT_EQ(now.count(kept), 1U) << kept;
    }
  }
}

// Another process creates, renames and deletes files and directories in the
// tree while the tool runs: the tool neither crashes nor hangs, and touches
// nothing but the renames it makes.
TEST_F(FaultTest, TreeChangingUnderTheWalkIsSurvived) {
  MakeStampedTree(4, 250);
  MakeFile("stable/plain.txt", "plain");
  MakeDir("churn");
  const Tree before = Snapshot();

  const pid_t mutator = ::fork();
  ASSERT_GE(mutator, 0);
  if (mutator == 0) {
    // Only system calls here; failures are the point, not a problem.
    std::mt19937 random(7);
    const std::string churn = Abs("churn");
    for (;;) {
      const std::string n = std::to_string(random() % 16);
      const std::string file = churn + "/f" + n + "-17000000" + (n.size() == 1 ? "0" + n : n);
      const std::string dir = churn + "/d" + n;
      switch (random() % 6) {
        case 0: ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)); break;
        case 1: ::unlink(file.c_str()); break;
        case 2: ::mkdir(dir.c_str(), 0755); break;
        case 3: ::mkdir((dir + "/x").c_str(), 0755); break;
        case 4:
          ::rmdir((dir + "/x").c_str());
          ::rmdir(dir.c_str());
          break;
        case 5:
          static_cast<void>(
              ::rename(dir.c_str(), (churn + "/d" + std::to_string(random() % 16)).c_str()));
          break;
      }
    }
  }
  for (int run = 0; run < 40; ++run) {
    const RunResult r = RunTool({.tz = "UTC", .timeoutSeconds = 20});
    ASSERT_FALSE(r.timedOut) << "run " << run;
    ASSERT_EQ(r.signal, 0) << "run " << run;
    ASSERT_EQ(r.exitCode, 0) << "run " << run;
    ASSERT_TRUE(r.out.ends_with("\n")) << r.out;
  }
  ::kill(mutator, SIGKILL);
  ASSERT_EQ(::waitpid(mutator, nullptr, 0), mutator);

  ASSERT_EQ(RunTool({.tz = "UTC"}).out, kDone);
  Tree outside;  // everything but the churned directory
  for (const auto& [path, node] : Snapshot()) {
    if (!path.starts_with("churn")) outside.emplace(path, node);
  }
  Tree stableBefore;
  for (const auto& [path, node] : before) {
    if (!path.starts_with("churn")) stableBefore.emplace(path, node);
  }
  EXPECT_EQ(Contents(outside), Contents(stableBefore));
  for (const auto& [path, node] : outside) {
    if (node.kind == 'f' && node.content.starts_with("backup")) {
      EXPECT_FALSE(path.ends_with(".tar.gz")) << path << " was never renamed";
    }
  }
  EXPECT_EQ(outside.at("stable/plain.txt"), (Node{'f', "plain"}));
}

// The directory is swapped for a non-directory after its parent listed it
// and before the walk opens it: a FIFO must not block the open, and a
// device node (hard-linked in by the account, or made by it) must never be
// opened at all, which would run its driver. inotify sees any open of it.
TEST_F(FaultTest, NonDirectoryInADirectorysPlaceIsNeverOpened) {
  struct Case {
    const char* name;
    char kind;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"a FIFO", 'p', [](const std::string& at) { EXPECT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
      {"a regular file", 'f',
       [](const std::string& at) { EXPECT_EQ(::mknod(at.c_str(), S_IFREG | 0644, 0), 0); }},
      {"a character device", 'c',
       [](const std::string& at) {
         EXPECT_EQ(::mknod(at.c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
       }},
  };
  for (const Mode& mode : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode.name) + ": " + c.name);
      RunCommand({"rm", "-rf", kRoot});
      MakeFile("a/x-1700000000", "x");
      MakeFile("b-1700000000", "b");
      const std::string target = Abs("a");
      const backup_rename::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
      ASSERT_TRUE(watch.valid());
      bool swapped = false;
      const RunResult r =
          RunTool({.tz = "UTC",
                   .failSyscalls = mode.fail,
                   .trapCalls = kOpenCalls,
                   .onTrap =
                       [&](int, const std::string& path) {
                         if (path != target || swapped) return 0;
                         swapped = true;
                         EXPECT_EQ(::rename(target.c_str(), Abs("a.moved").c_str()), 0);
                         c.make(target);
                         EXPECT_GE(::inotify_add_watch(watch.get(), target.c_str(), IN_OPEN), 0);
                         return 0;
                       },
                   .timeoutSeconds = 10});
      ASSERT_TRUE(swapped);
      ASSERT_FALSE(r.timedOut);
      const std::string error = "readdirent " + target + ": not a directory";
      EXPECT_EQ(r.out, ListingFailureOutput(target, {target}, error));
      EXPECT_EQ(r.exitCode, 0);
      char events[4096];
      EXPECT_LT(::read(watch.get(), events, sizeof events), 0) << "it was opened";
      const Tree expected{
          {"a", {c.kind, ""}},
          {"a.moved", {'d', ""}},
          {"a.moved/x-1700000000", {'f', "x"}},
          {"b-1700000000", {'f', "b"}},  // after the failure: not visited
      };
      EXPECT_EQ(Snapshot(), expected) << Describe(Snapshot());
    }
  }
}

}  // namespace
}  // namespace harness
