// The cron example's own line, run as cron would (sh -c), with a logger on
// PATH that records each line's priority as logger --prio-prefix reads it:
// the system log sees a night as the unit's journal does.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "unit_wrapper_fixture.hpp"

#ifndef BACKUP_RENAME_SOURCE_DIR
#error "BACKUP_RENAME_SOURCE_DIR must name the source tree"
#endif

namespace harness {
namespace {

constexpr std::string_view kInstalledWrapper = "/usr/libexec/backup-rename/backup-rename-checked";

// The command of the example's one schedule line: what follows its five
// time fields and its user.
std::string CronCommand() {
  std::string line;
  for (const std::string& l :
       Lines(ReadFile(BACKUP_RENAME_SOURCE_DIR "/contrib/cron.d/backup-rename"))) {
    if (!l.empty() && l[0] != '#') line = l;
  }
  std::size_t at = 0;
  for (int field = 0; field < 6; ++field) {
    at = line.find_first_not_of(' ', line.find(' ', at));
  }
  return line.substr(at);
}

class CronExampleTest : public UnitWrapperTest {
 protected:
  // Runs the example's command on the tool, the installed wrapper's path
  // standing for the one under test; returns the logger's records, each
  // its priority and text.
  static std::vector<std::pair<int, std::string>> RunCron(bool unprivileged) {
    const std::string bin = std::string(kMountPoint) + "/.cronbin";
    const std::string records = std::string(kMountPoint) + "/.logged";
    RunCommand({"rm", "-rf", bin, records});
    MakeDir(bin, 0755);
    // Priority notice, logger's default, where a line has no prefix or
    // --prio-prefix was not asked for.
    MakeFile(bin + "/logger",
             "#!/bin/sh\nprefix=0\nfor a; do [ \"$a\" = --prio-prefix ] && prefix=1; done\n"
             "while IFS= read -r line; do\n"
             "  case $prefix$line in 1\\<[0-7]\\>*) p=${line#<}; p=${p%%>*}; line=${line#<?>} ;;"
             " *) p=5 ;; esac\n"
             "  printf '%s %s\\n' \"$p\" \"$line\" >>" +
                 records + "\ndone\n");
    EXPECT_EQ(::chmod((bin + "/logger").c_str(), 0755), 0);
    MakeFile(records, "");
    EXPECT_EQ(::chmod(records.c_str(), 0666), 0);
    std::string command = CronCommand();
    const std::size_t wrapper = command.find(kInstalledWrapper);
    EXPECT_NE(wrapper, std::string::npos) << command;
    std::string checked;
    for (const std::string& arg : Wrapper()) checked += arg + " ";
    command.replace(wrapper, kInstalledWrapper.size(), checked + "\"$1\"");
    RunTool({.tz = "UTC",
             .unprivileged = unprivileged,
             .journalDirStaysRoots = unprivileged,
             .path = bin + ":/usr/bin:/bin",
             .wrapper = {"/bin/sh", "-c", command, "sh"}});
    std::vector<std::pair<int, std::string>> logged;
    for (const std::string& record : Lines(ReadFile(records))) {
      logged.emplace_back(record[0] - '0', record.substr(2));
    }
    return logged;
  }
};

TEST_F(CronExampleTest, EachLineAtTheWrappersPriority) {
  MakeOneStampedFile();
  EXPECT_EQ(RunCron(false),
            (std::vector<std::pair<int, std::string>>{{5, kDone.substr(0, kDone.size() - 1)}}));

  // A walk that stops: its lines at error, and the night's closing line.
  RunCommand({"rm", "-rf", kRoot});
  MakeFile(kRoot, "not a directory");
  const std::vector<std::pair<int, std::string>> stopped = RunCron(false);
  ASSERT_FALSE(stopped.empty());
  for (const auto& [priority, text] : stopped) EXPECT_EQ(priority, 3) << text;
  EXPECT_EQ(stopped.back().second, "backup-rename: the run was not clean: the walk stopped at " +
                                       std::string(kRoot) + ": readdirent " + kRoot +
                                       ": not a directory");
}

// An owner whose home is missing gets no journal: said at warning, and
// the night ends at error, not at notice.
TEST_F(CronExampleTest, OwnerWithoutAHomeIsSaidAtError) {
  MakeOneStampedFile();
  ChownTree(kRoot, 65534, 65534);
  const std::vector<std::pair<int, std::string>> logged = RunCron(true);
  ASSERT_EQ(logged.size(), 2U);
  EXPECT_EQ(logged[0].first, 4) << logged[0].second;
  EXPECT_TRUE(logged[0].second.starts_with("backup-rename: no rename journal: "))
      << logged[0].second;
  EXPECT_EQ(logged[1],
            std::make_pair(3, std::string("backup-rename: the run was not clean: no rename "
                                          "journal, so nothing was renamed; exit status 2")));
}

}  // namespace
}  // namespace harness
