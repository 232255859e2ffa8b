// The walk: visiting order, and what it does with links and special files.
#include "harness.hpp"

namespace harness {
namespace {

class WalkTest : public Sandbox {};

// On a read-only file system every rename fails and is reported, in the
// order the walk reached the files: that shows the visiting order.
TEST_F(WalkTest, VisitsEntriesInUnsignedByteOrderWithDirectoriesInPlace) {
  const std::vector<std::string> visitOrder = {
      "B-1700000000",  // upper case before lower case
      "_-1700000000",
      "a/m/k-1700000000",  // the directory a, walked at its place...
      "a/z-1700000000",
      "a-1700000000",  // ...and a prefix before its extensions
      "file10-1700000000",
      "file2-1700000000",
      "mongodb-shard01-1700000000",  // alike in their first 16 bytes and more
      "mongodb-shard01-1700000000.gz",
      "mongodb-shard01-1700000001",
      "\xc3\xa9-1700000000",  // bytes >= 0x80 after ASCII: unsigned
      "\xff-1700000000",
  };
  // Create them in another order, so that creation order cannot pass.
  for (auto it = visitOrder.rbegin(); it != visitOrder.rend(); ++it) MakeFile(*it, *it);
  MakeFile("a/plain.txt");  // nothing to rename: not reported
  MakeReadOnly();

  const RunResult r = RunTool({.tz = "UTC"});
  EXPECT_EQ(r.out, "备份文件命名成功\n");
  EXPECT_EQ(r.exitCode, 0);
  std::vector<std::string> expected;
  for (const auto& p : visitOrder) expected.push_back(Abs(p));
  EXPECT_EQ(FailedRenames(r.err), expected);
  EXPECT_EQ(Lines(r.err).front(),
            "重命名文件失败，fullname=/data/mongobackupdata/storage/B-1700000000, "
            "renamefile=/data/mongobackupdata/storage/B-2023-11-14 22:13:20, "
            "err=read-only file system");
}

TEST_F(WalkTest, LinksAndSpecialFilesAreRenamedNeverFollowedOrOpened) {
  MakeFile("real/x-1700000000", "x");
  MakeSymlink("real", "link-1700000000");         // to a directory
  MakeSymlink("nowhere", "dangling-1700000000");  // to nothing
  MakeSymlink("real/x-1700000000", "plainlink");  // no stamp in its own path
  MakeFifo("pipe-1700000000");                    // opening it would block
  const RunResult r = RunTool({.tz = "UTC", .timeoutSeconds = 10});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "备份文件命名成功\n");
  EXPECT_EQ(r.err, "");
  const Tree expected{
      {"dangling-2023-11-14 22:13:20", {'l', "nowhere"}},
      {"link-2023-11-14 22:13:20", {'l', "real"}},
      {"pipe-2023-11-14 22:13:20", {'p', ""}},
      {"plainlink", {'l', "real/x-1700000000"}},
      {"real", {'d', ""}},
      {"real/x-2023-11-14 22:13:20", {'f', "x"}},
  };
  EXPECT_EQ(Snapshot(), expected) << Describe(Snapshot());
}

// The walk leaves a directory to descend and comes back to rename the files
// after the subdirectory, in the directory it listed.
TEST_F(WalkTest, FilesOnBothSidesOfASubdirectoryAreRenamed) {
  MakeFile("a-1700000000", "a");
  MakeFile("b/x-1700000000", "x");
  MakeFile("b/y/z-1700000000", "z");
  MakeFile("b/yy-1700000000", "yy");
  MakeFile("c-1700000000", "c");
  const RunResult r = RunTool({.tz = "UTC"});
  EXPECT_EQ(r.out, "备份文件命名成功\n");
  EXPECT_EQ(r.err, "");
  const Tree expected{
      {"a-2023-11-14 22:13:20", {'f', "a"}},     {"b", {'d', ""}},
      {"b/x-2023-11-14 22:13:20", {'f', "x"}},   {"b/y", {'d', ""}},
      {"b/y/z-2023-11-14 22:13:20", {'f', "z"}}, {"b/yy-2023-11-14 22:13:20", {'f', "yy"}},
      {"c-2023-11-14 22:13:20", {'f', "c"}},
  };
  EXPECT_EQ(Snapshot(), expected) << Describe(Snapshot());
}

// Links in the root's own path are followed, as any path is.
TEST_F(WalkTest, RootReachedThroughASymlinkIsWalked) {
  MakeFile("/data/mongobackupdata/real/db/full-1700000000.tar.gz", "x");
  MakeSymlink("real", kRoot);
  const RunResult r = RunTool({.tz = "UTC"});
  EXPECT_EQ(r.out, "备份文件命名成功\n");
  EXPECT_EQ(Snapshot("/data/mongobackupdata/real"), OneRenamedFile());
}

}  // namespace
}  // namespace harness
