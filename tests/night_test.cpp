// The judgement of a night that the unit's program and the preview share:
// each of its rules, from what a run printed and what its journal counts.
#include "lib/record/night.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "lib/record/refusals.hpp"

namespace harness {
namespace {

using backup_rename::JudgeNight;
using backup_rename::NightInput;
using backup_rename::RefusalCounts;

// One refusal line, joined to itself below with nothing between the copies; the counts expected
// there hold only if it ends its own line.
const std::string kRefused =
    RenameFailureLine("db/a-1700000000.zip.gz", "db/a-2023-11-14 22:13:20.gz", "file exists");

// Builds the counts a run's journal would give: collisions is set outright, while each fault pair
// is an errno value and how often it occurred. Journal(2, {{EACCES, 1}, {ENOSPC, 2}}) stands for
// five refusals, two of them taken names.
RefusalCounts Journal(std::uint64_t collisions,
                      const std::vector<std::pair<int, std::uint64_t>>& faults) {
  RefusalCounts counts;
  counts.collisions = collisions;
  for (const auto& [err, n] : faults) {
    // AddFault records one fault a call, so a pair with a count of 0 leaves no trace.
    for (std::uint64_t i = 0; i < n; ++i) backup_rename::AddFault(err, counts);
  }
  return counts;
}

// Each case changes one clean input through its set function, and the whole verdict is compared,
// so a complaint too many fails as surely as a missing one.
TEST(NightTest, EachRuleOfTheJudgement) {
  struct Case {
    std::string name;
    std::function<void(NightInput&)> set;  // on a clean night's input
    bool clean;
    // The verdict's exact text, empty for a clean night.
    std::string what;
    std::uint64_t collisions;
  };
  // The lambdas below hold these strings by reference, so they are declared before the table and
  // outlive it.
  const std::string two = kRefused + kRefused;
  const std::string five = two + two + kRefused;
  const std::vector<Case> cases = {
      {"clean", [](NightInput&) {}, true, "", 0},
      {"collisions the journal counts as the tool printed",
       [&](NightInput& n) {
         n.errors = backup_rename::CountErrors(two);
         n.journal = Journal(2, {});
       },
       true, "", 2},
      // The journal's count is taken only where it is the printed one.
      {"a journal that counts fewer than were printed",
       [&](NightInput& n) {
         // One collision against two printed refusals: the journal is set aside, so both count as
         // refused and the verdict's collisions stay 0.
         n.errors = backup_rename::CountErrors(two);
         n.journal = Journal(1, {});
       },
       false, "2 renames refused", 0},
      {"no journal read: every refusal a fault",
       [](NightInput& n) { n.errors = backup_rename::CountErrors(kRefused); }, false,
       "1 rename refused", 0},
      {"faults by reason, the commonest first, with their command and the taken names",
       [&](NightInput& n) {
         n.errors = backup_rename::CountErrors(five);
         // The sum, 2 + 1 + 2, matches the five printed lines, so the journal is believed. The
         // rarer fault is added first, so the expected order must come from the counts, not from
         // the order of adding.
         n.journal = Journal(2, {{EACCES, 1}, {ENOSPC, 2}});
         n.run = "20270104T033000Z";
       },
       false,
       "3 renames refused: no space left on device 2, permission denied 1 (list them: "
       "backup-rename-undo --refused --faults 20270104T033000Z); 2 taken names",
       2},
      {"output not whole", [](NightInput& n) { n.outWhole = false; }, false,
       "the walk did not finish", 0},
      {"the zone of the run before",
       [](NightInput& n) { n.zoneChanged = "R (A); this run's is B"; }, false,
       "the time zone is not the one of run R (A); this run's is B", 0},
      {"a journal that cannot be read", [](NightInput& n) { n.journalUnreadable = "why"; }, false,
       "why", 0},
      {"output not kept: nothing said of the walk or of a status",
       [](NightInput& n) {
         // Either this status or the empty output could draw a complaint of its own; the expected
         // text has only the notKept reason.
         n.status = -1;
         n.out = "";
         n.notKept = "the wrapper could not";
       },
       false, "the wrapper could not", 0},
      {"no status", [](NightInput& n) { n.status = -1; }, false, "no exit status", 0},
      {"a status alone", [](NightInput& n) { n.status = 1; }, false, "exit status 1", 0},
      {"a line of its own on standard error",
       [](NightInput& n) { n.errors = backup_rename::CountErrors("x\n"); }, false,
       "its output was not the closing line alone", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NightInput night;
    night.status = 0;
    night.out = kDone;
    // Runs after the clean values are in place, so that a case can override the status or the
    // output.
    c.set(night);
    const backup_rename::NightVerdict verdict = JudgeNight(night);
    EXPECT_EQ(verdict.clean, c.clean);
    EXPECT_EQ(verdict.what, c.what);
    EXPECT_EQ(verdict.collisions, c.collisions);
  }
}

// A line too long to keep is judged by its start and its end.
TEST(NightTest, LongLinesAreCountedByTheirEnds) {
  backup_rename::ErrorCounts counts;
  backup_rename::CountErrorLine("backup-rename: TZ=x", "; the dates are UTC", counts);
  EXPECT_TRUE(counts.noZone);
  // The same counts go on from the line before, so a total of 1 also shows that the time zone line
  // was not taken for a refusal.
  backup_rename::CountErrorLine(kRefused, "whatever", counts);
  EXPECT_EQ(counts.refused, 1U);
}

}  // namespace
}  // namespace harness
