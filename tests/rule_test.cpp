// The renaming rule, observed on real files: one tree of many cases, one run.
#include "harness.hpp"

namespace harness {
namespace {

struct RuleCase {
  std::string before;  // relative to the case's own directory
  std::string after;   // after one run, and after any later run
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
      {"db/full-1700000000.tar.gz", "db/full-2023-11-14 22:13:20.gz"},
      {"x-0000000000.gz", "x-1970-01-01 00:00:00.gz"},
      {"x-0000000001", "x-1970-01-01 00:00:01"},
      {"x-9999999999.gz", "x-2286-11-20 17:46:39.gz"},
      {"x-2147483648.gz", "x-2038-01-19 03:14:08.gz"},     // past 32 bits
      {"x-1700000000123.gz", "x-2023-11-14 22:13:20.gz"},  // milliseconds
      {"x-170000000.gz", "x-170000000.gz"},                // nine digits
      {"x-17000-00000.gz", "x-17000-00000.gz"},            // a broken run
      {"x-\xef\xbc\x91\xef\xbc\x97\xef\xbc\x90\xef\xbc\x90\xef\xbc\x90\xef\xbc\x90\xef\xbc\x90"
       "\xef\xbc\x90\xef\xbc\x90\xef\xbc\x90.gz",  // full-width digits
       "x-\xef\xbc\x91\xef\xbc\x97\xef\xbc\x90\xef\xbc\x90\xef\xbc\x90\xef\xbc\x90\xef\xbc\x90"
       "\xef\xbc\x90\xef\xbc\x90\xef\xbc\x90.gz"},
      {"dump-1700000000", "dump-2023-11-14 22:13:20"},
      {"x-1700000000.", "x-2023-11-14 22:13:20."},
      {"a-b-1700000000.gz", "a-b-2023-11-14 22:13:20.gz"},
      // Names that still hold ten digits once renamed: settled all the same.
      {"a-1700000000-b.gz", "a-1700000000-2023-11-14 22:13:20.gz"},
      {"x--1700000000.gz", "x--2023-11-14 22:13:20.gz"},
      {"a1700000000b-c.gz", "a1700000000b-2023-11-14 22:13:20.gz"},
      {"17000000001800000000-x", "17000000001800000000-2023-11-14 22:13:20"},  // the leftmost
      {"x.y-1700000000", "x.y-2023-11-14 22:13:20.y-1700000000"},
      {".x-1700000000", ".x-2023-11-14 22:13:20.x-1700000000"},
      // Ten digits in a directory only: the stamp still counts.
      {"1700000000/dump-full.gz", "1700000000/dump-2023-11-14 22:13:20.gz"},
      // Already dated: left alone, even with a stamp before the date or in
      // the extension.
      {"e-1700000000-2023-11-14 22:13:20", "e-1700000000-2023-11-14 22:13:20"},
      {"x-2023-11-14 22:13:20.1700000000", "x-2023-11-14 22:13:20.1700000000"},
      // Look-alikes are renamed as the rule says, once: a date cut short, a
      // date without its "-", a date with a letter in it.
      {"1700000000/keep-2023-11-14 22:13:2.gz", "1700000000/keep-2023-11-2023-11-14 22:13:20.gz"},
      {"1700000000/keep2023-11-14 22:13:20.gz", "1700000000/keep2023-11-2023-11-14 22:13:20.gz"},
      {"1700000000/k-2023-11-14 22:1x:20.gz", "1700000000/k-2023-11-2023-11-14 22:13:20.gz"},
      {"1700000000/k-2023-11-14_22:13:20.gz", "1700000000/k-2023-11-2023-11-14 22:13:20.gz"},
      // Only the name before its last "." counts: a date before two
      // extensions is renamed, and the new name keeps one.
      {"1700000000/x-1999-12-31 23:59:59.tar.gz", "1700000000/x-1999-12-2023-11-14 22:13:20.gz"},
      {"my backup-1700000000.tar.gz", "my backup-2023-11-14 22:13:20.gz"},
      // Checksum sidecars keep only their own last extension
      // (doc/caveats.md). Such a new name is settled, but one made after
      // the night as the backup's new name and ".sha256" is renamed again
      // under a stamped directory.
      {"db/full-1700000000.tar.gz.sha256", "db/full-2023-11-14 22:13:20.sha256"},
      {"db/full-1700000000.tar.gz.md5", "db/full-2023-11-14 22:13:20.md5"},
      {"1700000000/full-2023-11-14 22:13:20.gz.sha256",
       "1700000000/full-2023-11-2023-11-14 22:13:20.sha256"},
      {"line\nbreak-1700000000.gz", "line\nbreak-2023-11-14 22:13:20.gz"},
      {"\xff\xfe-1700000000.\xe9z", "\xff\xfe-2023-11-14 22:13:20.\xe9z"},
      {"tab\there-1700000000.gz", "tab\there-2023-11-14 22:13:20.gz"},
  };
  return cases;
}

// The tree every case should give, with each file's content its case number.
Tree Expected() {
  Tree tree;
  const auto& cases = RuleCases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string& name = cases[i].after;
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

// One run renames every case as the rule says; a second run renames
// nothing, whatever the new names still hold.
TEST_F(RuleTest, RenamesEveryCaseOnceAsTheRuleSays) {
  const auto& cases = RuleCases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    MakeFile(CaseDir(i) + "/" + cases[i].before, std::to_string(i));
  }
  for (const int run : {1, 2}) {
    SCOPED_TRACE("run " + std::to_string(run));
    const RunResult r = RunTool({.tz = "UTC"});
    ExpectClean(r);
    const Tree after = Snapshot();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::string path = CaseDir(i) + "/" + cases[i].after;
      const auto it = after.find(path);
      EXPECT_TRUE(it != after.end() && it->second == (Node{'f', std::to_string(i)}))
          << "case " << i << ": " << cases[i].before << " should become " << cases[i].after;
    }
    EXPECT_EQ(after, Expected()) << Describe(after);
  }
}

// A store laid out as database backups are, night after night: full dumps,
// oplog chunks whose counter the rule drops (chunks 2 and 3 find chunk 1's
// new name taken), and a dump directory whose stamp is in the directory.
// After the first night nothing moves again: every name keeps its content,
// and the same chunks are refused every night.
TEST_F(RuleTest, RealisticStoreSettlesAfterOneNight) {
  for (const long stamp : {1766028600L, 1766115000L}) {
    const std::string s = std::to_string(stamp);
    MakeFile("full/full-" + s + ".tar.gz", "full " + s);
    for (int chunk = 1; chunk <= 3; ++chunk) {
      MakeFile("oplog/oplog-" + s + "-" + std::to_string(chunk) + ".bson.gz",
               "oplog " + s + " chunk " + std::to_string(chunk));
    }
    for (const char* db : {"shop", "users"}) {
      for (const char* coll : {"user-profiles", "order-lines"}) {
        const std::string dir = "dump-" + s + "/" + db + "/" + coll;
        MakeFile(dir + ".bson.gz", "data " + dir);
        MakeFile(dir + ".metadata.json.gz", "metadata " + dir);
      }
    }
  }
  const RunResult first = RunTool({.tz = "Asia/Shanghai"});
  EXPECT_EQ(first.out, kDone);
  EXPECT_EQ(FailedRenames(first.err).size(), 2 * 2 + 2 * 2 * 2) << first.err;
  EXPECT_EQ(Snapshot().count("oplog/oplog-1766028600-2025-12-18 11:30:00.gz"), 1U);
  const Tree settled = Snapshot();
  for (int night = 2; night <= 40; ++night) {
    SCOPED_TRACE("night " + std::to_string(night));
    const RunResult r = RunTool({.tz = "Asia/Shanghai"});
    ASSERT_EQ(r.out, kDone);
    ASSERT_EQ(r.err, first.err);
    ASSERT_EQ(Snapshot(), settled) << Describe(Snapshot());
  }
}

}  // namespace
}  // namespace harness
