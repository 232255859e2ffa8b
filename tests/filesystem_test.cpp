// The store on real file systems that lack RENAME_NOREPLACE, hard links, or
// names with ":" (every new name has one): FUSE ones from Debian's
// packages, on images in /tmp. Whatever the tool does, a refused rename's
// line must give what a plain rename of that file to that name answers
// there, and no file may be lost or get two names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "harness.hpp"
#include "lib/system/errors.hpp"

namespace harness {
namespace {

struct FileSystemCase {
  std::string name;
  std::vector<std::string> mkfs;
  std::vector<std::string> mount;
  bool loopDevice;
  bool renamed;  // what the tool does to a file there
};

std::vector<FileSystemCase> FileSystemCases() {
  const std::string point = kMountPoint;
  return {
      // No RENAME_NOREPLACE, no hard links, and ":" refused (with ENOENT).
      {"exfat-fuse", {"mkfs.exfat", "@image"}, {"mount.exfat-fuse", "@image", point}, true, false},
      // No RENAME_NOREPLACE; hard links, and any POSIX name.
      {"ntfs-3g",
       {"mkntfs", "-F", "-Q", "-q", "@image"},
       {"ntfs-3g", "@image", point},
       false,
       true},
      // The same, but names Windows cannot hold are refused (EINVAL).
      {"ntfs-3g with windows_names",
       {"mkntfs", "-F", "-Q", "-q", "@image"},
       {"ntfs-3g", "-o", "windows_names", "@image", point},
       false,
       false},
      // A FUSE file system that keeps POSIX names and hard links.
      {"bindfs", {}, {"bindfs", "@image", point}, false, true},
  };
}

class FileSystemTest : public Sandbox {};

TEST_F(FileSystemTest, RefusalsGiveWhatAPlainRenameAnswers) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  SKIP_WITHOUT_LOOP_DEVICES();  // for exfat-fuse
  for (const FileSystemCase& c : FileSystemCases()) {
    SCOPED_TRACE(c.name);
    const MountedImage image(c.mkfs, c.mount, c.loopDevice);
    MakeFile("db/full-1700000000.tar.gz", "full");
    MakeFile("db/probe-1700000000.tar.gz", "probe");
    MakeFile("db/taken-1700000000.gz", "new");
    // Where a name with ":" can be held, the taken one is there already.
    const int old = ::open(Abs("db/taken-2023-11-14 22:13:20.gz").c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const bool colonNames = old >= 0;
    if (colonNames) {
      ASSERT_EQ(::write(old, "old", 3), 3);
      ::close(old);
    }
    const RunResult r = RunTool({.tz = "UTC"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, kDone);

    const Tree after = Snapshot();
    const std::string from = "db/probe-1700000000.tar.gz";
    const std::string to = "db/probe-2023-11-14 22:13:20.gz";
    std::string expectedErr;
    int plainAnswer = 0;
    if (c.renamed) {
      EXPECT_EQ(after.count(from), 0U) << Describe(after);
      EXPECT_EQ(after.at(to), (Node{'f', "probe"})) << Describe(after);
    } else {
      // What a plain rename says to the same move, now, made by the test.
      ASSERT_EQ(after.count(from), 1U) << Describe(after);
      plainAnswer = ::rename(Abs(from).c_str(), Abs(to).c_str()) == 0 ? 0 : errno;
      ASSERT_NE(plainAnswer, 0) << "a plain rename succeeds where the tool refused";
      const std::string reason = backup_rename::ErrorMessage(plainAnswer);
      expectedErr =
          RenameFailureLine("db/full-1700000000.tar.gz", "db/full-2023-11-14 22:13:20.gz", reason) +
          RenameFailureLine(from, to, reason);
    }
    // A taken name is never replaced.
    EXPECT_EQ(after.at("db/taken-1700000000.gz"), (Node{'f', "new"}));
    if (colonNames) {
      EXPECT_EQ(after.at("db/taken-2023-11-14 22:13:20.gz"), (Node{'f', "old"}));
    }
    expectedErr +=
        RenameFailureLine("db/taken-1700000000.gz", "db/taken-2023-11-14 22:13:20.gz",
                          colonNames ? "file exists" : backup_rename::ErrorMessage(plainAnswer));
    EXPECT_EQ(r.err, expectedErr);
    // No file has two names, and no probe directory is left.
    for (const auto& [path, node] : after) {
      if (path == "db") continue;
      EXPECT_NE(node.kind, 'd') << path;
      struct stat st {};
      ASSERT_EQ(::lstat(Abs(path).c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_nlink, 1U) << path;
    }
  }
}

}  // namespace
}  // namespace harness
