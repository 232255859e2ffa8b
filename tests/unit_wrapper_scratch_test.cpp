// The unit wrapper with its own scratch space full: it still fails the
// unit, with its closing line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.hpp"
#include "unit_wrapper_fixture.hpp"

namespace harness {
namespace {

// The wrapper's scratch space (mktemp -d in TMPDIR) on a file system that
// is full: the directory can be made, nothing can be written in it. The
// wrapper does not run the tool, whose output it could not judge, and
// says so in its closing line; with its scratch space too small for the
// tool's output, it says that instead. Either way the unit fails.
TEST_F(UnitWrapperTest, FullScratchSpaceFailsTheUnitWithItsClosingLine) {
  MakeOneStampedFile();
  const std::string tmp = std::string(kMountPoint) + "/tmp";
  MakeDir(tmp);
  {
    const ScopedMount full("scratch", tmp, "tmpfs", 0, "size=4k,mode=1777");
    // Fill it: one page, and nothing more can be written.
    const int fd = ::open((tmp + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string page(4096, 'x');
    while (::write(fd, page.data(), page.size()) > 0) {
    }
    ::close(fd);
    const RunResult r = RunTool({.wrapper = Wrapper({"TMPDIR=" + tmp})});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, NotClean("the wrapper cannot write its scratch space in " + tmp +
                              ", so backup-rename was not run"));
    EXPECT_EQ(Snapshot().count("db/full-1700000000.tar.gz"), 1U) << "the tool ran";
  }
  {
    // Room for the closing line, not for the tool's output: two pages.
    const ScopedMount small("scratch", tmp, "tmpfs", 0, "size=8k,mode=1777");
    const std::string fake = std::string(kMountPoint) + "/fake";
    MakeFile(fake,
             "#!/bin/sh\nhead -c 20000 /dev/zero | tr '\\0' x >&2\necho >&2\n"
             "printf '%s\\n' '备份文件命名成功'\n");
    ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
    const RunResult r = RunTool({.wrapper = Wrapper({"TMPDIR=" + tmp}), .binary = fake});
    EXPECT_EQ(r.exitCode, 1);
    ASSERT_FALSE(Lines(r.out).empty()) << r.out;
    EXPECT_EQ(Lines(r.out).back() + "\n",
              NotClean("the wrapper's scratch space in " + tmp +
                       " filled up, so the run's output was not all kept"))
        << r.out;
  }
}

}  // namespace
}  // namespace harness
