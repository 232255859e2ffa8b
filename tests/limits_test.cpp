// Names and paths at the system's limits fail cleanly, at the right level,
// and the deepest trees are walked to the bottom.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string_view>

#include "harness.hpp"

namespace harness {
namespace {

class LimitsTest : public Sandbox {};

TEST_F(LimitsTest, NameThatWouldGrowPast255BytesIsReportedAndKept) {
  constexpr std::string_view kStamped = "-1700000000.gz";
  const std::string stem(NAME_MAX - kStamped.size(), 'n');
  const std::string name = stem + std::string(kStamped);  // NAME_MAX bytes
  MakeFile(name, "long");
  const RunResult r = RunTool({.tz = "UTC"});
  EXPECT_EQ(r.out, kDone);
  EXPECT_EQ(r.err, "重命名文件失败，fullname=" + Abs(name) + ", renamefile=" +
                       Abs(stem + "-2023-11-14 22:13:20.gz") + ", err=file name too long\n");
  EXPECT_EQ(Snapshot(), (Tree{{name, {'f', "long"}}}));
}

TEST_F(LimitsTest, PathPastPathMaxFailsAtItsLevelWithTheExactMessages) {
  MakeRoot();
  const std::string component(200, 'd');
  const std::vector<std::string> levels = MakeChain(std::vector<std::string>(22, component));
  ASSERT_EQ(levels.size(), 22U);
  // The first level whose path no longer fits PATH_MAX (the NUL included).
  const auto tooLong = std::find_if(levels.begin(), levels.end(), [](const std::string& p) {
    return p.size() >= static_cast<std::size_t>(PATH_MAX);
  });
  ASSERT_NE(tooLong, levels.end());
  const std::string error = "open " + *tooLong + ": file name too long";
  // From the level holding it up to the root's level, each names its entry.
  const std::vector<std::string> parents(std::make_reverse_iterator(tooLong + 1), levels.rend());
  const RunResult r = RunTool({.tz = "UTC"});
  EXPECT_EQ(r.out, ListingFailureOutput(*tooLong, parents, error));
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(LimitsTest, TwoThousandLevelsDeepAreWalked) {
  std::string dir = "d";
  for (int i = 1; i < 2000; ++i) dir.append("/d");
  MakeFile(dir + "/x-1700000000", "deepest");
  MakeFile("d/d/y-1700000000", "shallow");
  ASSERT_LT(Abs(dir + "/x-2023-11-14 22:13:20").size(), static_cast<std::size_t>(PATH_MAX));
  const RunResult r = RunTool({.tz = "UTC"});
  ExpectClean(r);
  EXPECT_EQ(ReadFile(Abs(dir + "/x-2023-11-14 22:13:20")), "deepest");
  EXPECT_EQ(ReadFile(Abs("d/d/y-2023-11-14 22:13:20")), "shallow");
}

}  // namespace
}  // namespace harness
