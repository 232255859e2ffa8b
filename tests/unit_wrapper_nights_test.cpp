// The wrapper over several nights of a store laid out as database backups
// are: full dumps with their checksums, oplog chunks that the rule maps an
// hour at a time to one name, and dump directories; new backups each
// night. The chunks' collisions stand from night to night and warn; a
// fault among them fails the night; so do a zone that is not the night
// before's; a run cut short is said by the next.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "harness.hpp"
#include "unit_wrapper_fixture.hpp"

namespace harness {
namespace {

constexpr std::int64_t kFirstDay = 1700000000;
constexpr std::int64_t kDay = 86400;

// One day of backups: a full dump and its checksum, a dump directory, and
// the oplog in three chunks for each of hours hours. Each hour makes two
// collisions (its chunks 2 and 3 take chunk 1's new name).
void MakeDay(int day, int hours) {
  const std::int64_t start = kFirstDay + day * kDay;
  const std::string stamp = std::to_string(start);
  MakeFile("full-" + stamp + ".tar.gz", "full " + stamp);
  MakeFile("full-" + stamp + ".tar.gz.sha256", "sum " + stamp);
  for (const char* collection : {"users.bson.gz", "users.metadata.json", "orders.bson.gz"}) {
    MakeFile("dump-" + stamp + "/" + collection, collection);
  }
  for (int h = 0; h < hours; ++h) {
    const std::string hour = std::to_string(start + h * 3600);
    for (int chunk = 1; chunk <= 3; ++chunk) {
      MakeFile("oplog/oplog-" + hour + "-" + std::to_string(chunk) + ".bson.gz", "chunk");
    }
  }
}

// The lines of a run, by priority (the closing line, without one, at 6).
std::map<int, std::vector<std::string>> ByPriority(const std::string& out) {
  std::map<int, std::vector<std::string>> lines;
  for (const std::string& line : Lines(out)) {
    const bool prefixed = line.size() >= 3 && line[0] == '<' && line[2] == '>';
    lines[prefixed ? line[1] - '0' : 6].push_back(prefixed ? line.substr(3) : line);
  }
  return lines;
}

// The id of the newest run, from the undo's listing.
std::string NewestRun() {
  const RunResult r = RunTool({.binary = BACKUP_RENAME_UNDO});
  return r.out.substr(0, r.out.find(' '));
}

std::string CollisionsLine(int collisions, int fresh, const std::string& before,
                           const std::string& run) {
  return "backup-rename: " + std::to_string(collisions) +
         " renames refused because the new name is taken, " + std::to_string(fresh) +
         " of them new " +
         (before.empty() ? "(no run before to compare with)" : "since run " + before) +
         "; list them: backup-rename-undo --refused " + run;
}

class UnitWrapperNightsTest : public UnitWrapperTest {};

TEST_F(UnitWrapperNightsTest, CollisionsWarnEachNightAndAFaultAmongThemFails) {
  // 30 days of 20 hours: 1,200 collisions, more than the tool's 1,000 lines.
  for (int day = 0; day < 30; ++day) MakeDay(day, 20);
  int collisions = 1200;
  int fresh = collisions;
  std::string before;
  for (int night = 0; night < 3; ++night) {
    SCOPED_TRACE("night " + std::to_string(night));
    const RunResult r = RunChecked();
    const std::string run = NewestRun();
    ASSERT_NE(run, before);
    EXPECT_EQ(r.exitCode, 0) << r.out.substr(r.out.size() - std::min<std::size_t>(r.out.size(), 600));
    auto lines = ByPriority(r.out);
    EXPECT_EQ(lines[3], std::vector<std::string>{});
    EXPECT_EQ(lines[4], std::vector<std::string>{CollisionsLine(collisions, fresh, before, run)});
    EXPECT_EQ(lines[5].size(), 1001U);  // the tool's 1,000 lines and its count of the rest
    EXPECT_EQ(lines[6], std::vector<std::string>{kDone.substr(0, kDone.size() - 1)});
    // The next night's backups: a day of 5 hours.
    MakeDay(30 + night, 5);
    collisions += 10;
    fresh = 10;
    before = run;
  }

  // A rename refused for another reason, past the lines the tool shows,
  // whose name holds the words of a collision: the night fails.
  const std::string late = "zz/late, err=file exists-1700000000.gz";
  MakeFile(late, "its directory is read-only tonight");
  const RunResult r = RunChecked({.trapCalls = {SYS_renameat2},
                                  .onTrap = [&late](int, const std::string& path) {
                                    return path == Abs(late) ? EROFS : 0;
                                  }});
  const std::string run = NewestRun();
  EXPECT_EQ(r.exitCode, 1);
  auto lines = ByPriority(r.out);
  ASSERT_EQ(lines[3].size(), 1U) << r.out;
  EXPECT_EQ(lines[3][0] + "\n", NotClean("1 rename refused").substr(3));
  ASSERT_EQ(lines[4].size(), 1002U);  // the tool's lines, at warning, and the collisions'
  EXPECT_EQ(lines[4].back(), CollisionsLine(collisions, fresh, before, run));
  EXPECT_EQ(Snapshot().count(late), 1U);

  // The undo lists that one, and the collisions the night before had too.
  const RunResult listed = RunTool({.args = {"--refused", run}, .binary = BACKUP_RENAME_UNDO});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  const std::vector<std::string> refusals = Lines(listed.out);
  ASSERT_EQ(refusals.size(), static_cast<std::size_t>(collisions) + 2);
  EXPECT_EQ(refusals[refusals.size() - 2],
            Abs(late) + " -> " + Abs("zz/late, err=file exists-2023-11-14 22:13:20.gz") +
                ": read-only file system");
  EXPECT_EQ(refusals.back(), "run " + run + ": " + std::to_string(collisions + 1) +
                                 " renames refused, " + std::to_string(collisions) +
                                 " of them because the new name is taken (" +
                                 std::to_string(fresh) + " new since run " + before + ")");
  std::size_t again = 0;
  for (const std::string& line : refusals) {
    again += line.ends_with(": file exists (refused by run " + before + " too)") ? 1 : 0;
  }
  EXPECT_EQ(again, static_cast<std::size_t>(collisions - fresh));
}

// A night in another zone than the night before names other dates: both
// zones said, and the night fails.
TEST_F(UnitWrapperNightsTest, NightInAnotherZoneFails) {
  MakeOneStampedFile();
  ASSERT_EQ(RunChecked().exitCode, 0);
  const std::string first = NewestRun();
  MakeFile("db/more-1700003600.tar.gz", "x");
  const RunResult r = RunChecked({.tz = "America/New_York"});
  EXPECT_EQ(r.exitCode, 1);
  ASSERT_FALSE(Lines(r.out).empty());
  EXPECT_EQ(Lines(r.out).back() + "\n",
            NotClean("the time zone is not the one of run " + first +
                     " (TZ=UTC (UTC)); this run's is TZ=America/New_York "
                     "(/usr/share/zoneinfo/America/New_York)"));
  // The same zone again: clean.
  const RunResult same = RunChecked({.tz = "America/New_York"});
  EXPECT_EQ(same.exitCode, 0) << same.out;
  ExpectClean(same);
}

// A run cut short (here its journal's end record lost, as a power cut
// leaves it) is said by the next night at warning, with how to undo it.
TEST_F(UnitWrapperNightsTest, RunBeforeCutShortIsSaid) {
  MakeOneStampedFile();
  ASSERT_EQ(RunChecked().exitCode, 0);
  const std::string cut = NewestRun();
  const std::string journal = std::string(kJournalDir) + "/" + cut + ".journal";
  struct stat st {};
  ASSERT_EQ(::stat(journal.c_str(), &st), 0);
  ASSERT_EQ(::truncate(journal.c_str(), st.st_size - 9), 0);  // its end: a frame and a byte
  const RunResult r = RunChecked();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "<4>backup-rename: the run before, " + cut +
                       ", was cut short (its journal has no end); undo it with: "
                       "backup-rename-undo --apply " +
                       cut + "\n" + kDone);
  // Said once: the night after has a finished run before it.
  const RunResult next = RunChecked();
  ExpectClean(next);
}

}  // namespace
}  // namespace harness
