// The shipped alert rules, as Debian's promtool reads them: they load, and
// over series of every kind of night (tests/alerts/nights.test.yml) the
// paging alerts fire within each bad night's hour and on no good night.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#ifndef BACKUP_RENAME_SOURCE_DIR
#error "BACKUP_RENAME_SOURCE_DIR must name the source tree"
#endif

namespace {

constexpr const char* kPromtool = "/usr/bin/promtool";

// promtool's exit status for its arguments; what it says goes to the
// test's output.
int Promtool(std::vector<std::string> args) {
  args.insert(args.begin(), kPromtool);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(kPromtool, argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AlertRulesTest, LoadAndFireOnEveryBadNightAlone) {
  if (::access(kPromtool, X_OK) != 0) GTEST_SKIP() << "no " << kPromtool;
  EXPECT_EQ(Promtool({"check", "rules",
                      BACKUP_RENAME_SOURCE_DIR "/contrib/prometheus/backup-rename.rules.yml"}),
            0);
  EXPECT_EQ(Promtool({"test", "rules", BACKUP_RENAME_SOURCE_DIR "/tests/alerts/nights.test.yml"}),
            0);
}

}  // namespace
