// The renaming rule, observed on real files: one tree of many cases, one run.
#include "harness.hpp"

namespace harness {
namespace {

struct RuleCase {
  std::string before;  // relative to the case's own directory
  std::string after;   // after one run
  std::string again;   // after a second run; empty: same as after
};

// Each case lives in a directory of its own, whose name holds no "-" and no
// digit, so that cases cannot collide or affect one another.
std::string CaseDir(std::size_t i) {
  std::string name = "case";
  do {
    name += static_cast<char>('a' + i % 26);
    i /= 26;
  } while (i != 0);
  return name;
}

const std::vector<RuleCase>& RuleCases() {
  static const std::vector<RuleCase> cases = {
      {"db/full-1700000000.tar.gz", "db/full-2023-11-14 22:13:20.gz", ""},
      {"x-0000000000.gz", "x-1970-01-01 00:00:00.gz", ""},
      {"x-0000000001", "x-1970-01-01 00:00:01", ""},
      {"x-9999999999.gz", "x-2286-11-20 17:46:39.gz", ""},
      {"x-2147483648.gz", "x-2038-01-19 03:14:08.gz", ""},     // past 32 bits
      {"x-1700000000123.gz", "x-2023-11-14 22:13:20.gz", ""},  // milliseconds
      {"x-170000000.gz", "x-170000000.gz", ""},                // nine digits
      {"x-17000-00000.gz", "x-17000-00000.gz", ""},            // a broken run
      {"x-\xef\xbc\x91\xef\xbc\x97\xef\xbc\x90\xef\xbc\x90\xef\xbc\x90\xef\xbc\x90\xef\xbc\x90"
       "\xef\xbc\x90\xef\xbc\x90\xef\xbc\x90.gz",  // full-width digits
       "x-\xef\xbc\x91\xef\xbc\x97\xef\xbc\x90\xef\xbc\x90\xef\xbc\x90\xef\xbc\x90\xef\xbc\x90"
       "\xef\xbc\x90\xef\xbc\x90\xef\xbc\x90.gz",
       ""},
      {"dump-1700000000", "dump-2023-11-14 22:13:20", ""},
      {"x-1700000000.", "x-2023-11-14 22:13:20.", ""},
      {"a-b-1700000000.gz", "a-b-2023-11-14 22:13:20.gz", ""},
      {"a-1700000000-b.gz", "a-1700000000-2023-11-14 22:13:20.gz",
       "a-1700000000-2023-11-2023-11-14 22:13:20.gz"},
      {"x--1700000000.gz", "x--2023-11-14 22:13:20.gz", ""},
      {"a1700000000b-c.gz", "a1700000000b-2023-11-14 22:13:20.gz",
       "a1700000000b-2023-11-2023-11-14 22:13:20.gz"},
      // The leftmost run of ten; names that keep ten digits match again.
      {"17000000001800000000-x", "17000000001800000000-2023-11-14 22:13:20",
       "17000000001800000000-2023-11-2023-11-14 22:13:20"},
      {"x.y-1700000000", "x.y-2023-11-14 22:13:20.y-1700000000",
       "x.y-2023-11-14 22:13:20.y-2023-11-14 22:13:20.y-1700000000"},
      {".x-1700000000", ".x-2023-11-14 22:13:20.x-1700000000",
       ".x-2023-11-14 22:13:20.x-2023-11-14 22:13:20.x-1700000000"},
      // Ten digits in a directory only: the stamp still counts, and still
      // matches on the next run.
      {"1700000000/dump-full.gz", "1700000000/dump-2023-11-14 22:13:20.gz",
       "1700000000/dump-2023-11-2023-11-14 22:13:20.gz"},
      {"my backup-1700000000.tar.gz", "my backup-2023-11-14 22:13:20.gz", ""},
      {"line\nbreak-1700000000.gz", "line\nbreak-2023-11-14 22:13:20.gz", ""},
      {"\xff\xfe-1700000000.\xe9z", "\xff\xfe-2023-11-14 22:13:20.\xe9z", ""},
      {"tab\there-1700000000.gz", "tab\there-2023-11-14 22:13:20.gz", ""},
  };
  return cases;
}

// The tree every case should give, with each file's content its case number.
Tree Expected(bool secondRun) {
  Tree tree;
  const auto& cases = RuleCases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const RuleCase& c = cases[i];
    const std::string& name = secondRun && !c.again.empty() ? c.again : c.after;
    std::string path = CaseDir(i);
    tree[path] = Node{'d', ""};
    for (std::size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1)) {
      tree[path + "/" + name.substr(0, at)] = Node{'d', ""};
    }
    tree[path + "/" + name] = Node{'f', std::to_string(i)};
  }
  return tree;
}

class RuleTest : public Sandbox {};

TEST_F(RuleTest, RenamesEveryCaseAsTheRuleSaysAndAgainOnASecondRun) {
  const auto& cases = RuleCases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    MakeFile(CaseDir(i) + "/" + cases[i].before, std::to_string(i));
  }
  const RunResult first = RunTool({.tz = "UTC"});
  EXPECT_EQ(first.out, "备份文件命名成功\n");
  EXPECT_EQ(first.err, "");
  const Tree afterFirst = Snapshot();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string path = CaseDir(i) + "/" + cases[i].after;
    const auto it = afterFirst.find(path);
    EXPECT_TRUE(it != afterFirst.end() && it->second == (Node{'f', std::to_string(i)}))
        << "case " << i << ": " << cases[i].before << " should become " << cases[i].after;
  }
  EXPECT_EQ(afterFirst, Expected(false)) << Describe(afterFirst);

  const RunResult second = RunTool({.tz = "UTC"});
  EXPECT_EQ(second.out, "备份文件命名成功\n");
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(Snapshot(), Expected(true)) << Describe(Snapshot());
}

}  // namespace
}  // namespace harness
