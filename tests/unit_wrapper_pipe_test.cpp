// The unit's program keeps the tool's output in memory, on pipes: where it
// cannot make them, it does not run the tool, whose output it could not
// judge, and still fails the unit with its closing line.
#include <unistd.h>

#include "harness.hpp"
#include "unit_wrapper_fixture.hpp"

namespace harness {
namespace {

TEST_F(UnitWrapperTest, NoPipeFailsTheUnitWithItsClosingLine) {
  MakeOneStampedFile();
  MakeDir(kTextfileDir, 0755);
  // Descriptors 0 to 2, and room for one pipe's two ends (or the journals'
  // directory and its listing), not for two pipes.
  const RunResult r = RunTool({.tz = "UTC", .openFilesLimit = 5, .wrapper = Wrapper()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, NotClean("the wrapper cannot make a pipe for backup-rename's output (too many "
                            "open files), so backup-rename was not run"));
  EXPECT_EQ(Snapshot().count("db/full-1700000000.tar.gz"), 1U) << "the tool ran";
  // The figures are a night that ended and failed.
  const std::string figures = ReadFile(kTextfileDir + "/backup-rename.prom");
  EXPECT_NE(figures.find("\nbackup_rename_last_run_finished 1\n"), std::string::npos) << figures;
  EXPECT_NE(figures.find("\nbackup_rename_last_success_timestamp_seconds 0\n"), std::string::npos)
      << figures;
}

}  // namespace
}  // namespace harness
