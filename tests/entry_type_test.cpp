// A file system that does not report entry types (ext4 made without
// them): the same output and tree as tmpfs, an entry that vanishes before
// it is examined skipped, one that cannot be examined failing the listing.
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

// Every test here mounts an ext4 image on a loop device.
class EntryTypeTest : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    if (IsSkipped()) return;
    SKIP_WITHOUT_LOOP_DEVICES();
  }
};

void MakeMixedTree() {
  MakeFile("db/full-1700000000.tar.gz", "a");
  MakeFile("db/full-1700000000.zip.gz", "collides");
  MakeFile("db/notes.txt", "b");
  MakeFile("db/deeper/incr-1700003600.gz", "c");
  MakeFile("real/x-1700000000", "x");
  MakeSymlink("real", "link-1700000000");
  MakeFifo("pipe-1700000000");
  MakeFile("B-1700000000", "upper");
}

TEST_F(EntryTypeTest, FileSystemWithoutEntryTypesGivesTheSameResult) {
  MakeMixedTree();
  const RunResult onTmpfs = RunTool({.tz = "UTC", .timeoutSeconds = 20});
  ASSERT_FALSE(onTmpfs.timedOut);
  const Tree tmpfsTree = Snapshot();

  const LoopExt4 ext4(/*entryTypes=*/false);
  ASSERT_EQ(::access((std::string(kMountPoint) + "/lost+found").c_str(), F_OK), 0);
  MakeMixedTree();
  const RunResult onExt4 = RunTool({.tz = "UTC", .timeoutSeconds = 20});
  ASSERT_FALSE(onExt4.timedOut);
  EXPECT_EQ(onExt4.out, onTmpfs.out);
  EXPECT_EQ(onExt4.err, onTmpfs.err);
  EXPECT_EQ(onExt4.exitCode, 0);
  EXPECT_EQ(Snapshot(), tmpfsTree) << Describe(Snapshot());
}

// An entry of unknown type that cannot be examined fails the listing, with
// the entry's path in the error: a directory that may be read but not
// searched.
TEST_F(EntryTypeTest, EntryThatCannotBeExaminedFailsTheListing) {
  const LoopExt4 ext4(/*entryTypes=*/false);
  MakeFile("d/f-1700000000", "f");
  ChownTree(kRoot, 65534, 65534);
  ASSERT_EQ(::chmod(Abs("d").c_str(), 0444), 0);
  const RunResult r = RunTool({.tz = "UTC", .unprivileged = true});
  const std::string error = "lstat " + Abs("d/f-1700000000") + ": permission denied";
  EXPECT_EQ(r.out, ListingFailureOutput(Abs("d"), {Abs("d")}, error));
  EXPECT_EQ(r.exitCode, 0);
}

// An entry of unknown type that vanishes before it is examined is skipped
// without a word; the entries around it are handled as usual.
TEST_F(EntryTypeTest, EntryThatVanishesBeforeItIsExaminedIsSkippedSilently) {
  const LoopExt4 ext4(/*entryTypes=*/false);
  MakeFile("a-1700000000", "a");
  MakeFile("b-1700000000", "b");
  MakeFile("c-1700000000", "c");
  bool removed = false;
  const RunResult r = RunTool({.tz = "UTC",
                               .trapCalls = {SYS_newfstatat},
                               .onTrap =
                                   [&](int, const std::string& path) {
                                     if (path != Abs("b-1700000000") || removed) return 0;
                                     removed = true;
                                     EXPECT_EQ(::unlink(path.c_str()), 0);
                                     return 0;
                                   },
                               .timeoutSeconds = 20});
  ASSERT_TRUE(removed);
  ExpectClean(r);
  EXPECT_EQ(Snapshot(),
            (Tree{{"a-2023-11-14 22:13:20", {'f', "a"}}, {"c-2023-11-14 22:13:20", {'f', "c"}}}));
}

}  // namespace
}  // namespace harness
