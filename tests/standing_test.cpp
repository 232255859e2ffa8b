// Refusals that stand from night to night: a run refers to the run
// before's refusals of a taken name instead of recording them again, so a
// settled store's journals stay small, and every refusal can still be
// listed in full from them.
#include "lib/record/standing.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>
#include <tuple>

#include "harness.hpp"
#include "journal_fixture.hpp"
#include "lib/record/refusals.hpp"
#include "lib/record/runs.hpp"
#include "lib/system/errors.hpp"

namespace harness {
namespace {

using backup_rename::UniqueFd;

// One refusal as the listing gives it.
struct Listed {
  std::string from;  // relative to the root
  std::string to;
  int err;
  bool standing;
  bool operator==(const Listed&) const = default;
};

void PrintTo(const Listed& l, std::ostream* os) {
  *os << l.from << " -> " << l.to << " err " << l.err << (l.standing ? " standing" : "");
}

std::string Join(std::string_view dir, std::string_view name) {
  return dir.empty() ? std::string(name) : std::string(dir).append("/").append(name);
}

UniqueFd OpenJournals() {
  UniqueFd dir(::open(kJournalDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Check(dir.valid(), "open the journals' directory");
  return dir;
}

// The runs, newest first.
std::vector<std::string> Runs() {
  std::vector<std::string> ids;
  Check(backup_rename::ListRuns(OpenJournals().get(), ids) == 0, "list the runs");
  return ids;
}

std::string JournalPath(const std::string& id) {
  return std::string(kJournalDir) + "/" + id + ".journal";
}

// Every refusal of the run, through the library's listing; its error too.
std::pair<int, std::vector<Listed>> ListRefusals(const std::string& id) {
  std::vector<Listed> out;
  const int err =
      backup_rename::ForEachRefusal(OpenJournals().get(), id, [&](const backup_rename::Refusal& r) {
        out.push_back({Join(r.relative, r.from), Join(r.relative, r.to), r.err, r.standing});
        return true;
      });
  return {err, out};
}

// The run's renames and refusals as its journal counts them, by kind: what
// the preview judges a night by.
backup_rename::RefusalCounts CountsOf(const std::string& id) {
  const UniqueFd fd(::open(JournalPath(id).c_str(), O_RDONLY | O_CLOEXEC));
  Check(fd.valid(), "open " + id);
  backup_rename::JournalReader journal;
  Check(journal.Read(fd.get()) == 0, "read " + id);
  backup_rename::RefusalCounts counts;
  Check(backup_rename::CountRefusals(journal, counts) == 0, "count the refusals of " + id);
  return counts;
}

// The modification time of a run's journal.
timespec ModifiedAt(const std::string& id) {
  struct stat st {};
  Check(::stat(JournalPath(id).c_str(), &st) == 0, "stat " + id);
  return st.st_mtim;
}

// The sum of the sizes of the journals' directory's files.
std::uint64_t JournalsSize() {
  std::uint64_t size = 0;
  for (const auto& [name, node] : Snapshot(kJournalDir)) {
    struct stat st {};
    if (::lstat((std::string(kJournalDir) + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      size += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return size;
}

// The journal's records of its refusals in full ('F'), and whether it holds
// any standing record ('S'), read frame by frame.
std::pair<std::size_t, bool> FullAndStanding(const std::string& path) {
  const std::string bytes = ReadFile(path);
  std::size_t full = 0;
  bool standing = false;
  std::string_view payload;
  for (std::size_t at = 0;
       backup_rename::NextFrame(bytes, at, payload) == backup_rename::Frame::kRecord;
       at += backup_rename::kFrameSize + payload.size()) {
    full += payload[0] == 'F' ? 1 : 0;
    standing = standing || payload[0] == 'S';
  }
  return {full, standing};
}

// An hour of a database's oplog in three chunks, which the rule gives one
// name: the first takes it, the other two are refused every night.
void MakeOplogHour(const std::string& dir, std::int64_t stamp) {
  for (int chunk = 1; chunk <= 3; ++chunk) {
    MakeFile(dir + "/oplog-" + std::to_string(stamp) + "-" + std::to_string(chunk) + ".bson.gz",
             std::to_string(chunk));
  }
}

// The refused lines a run printed, against the listing of its journal: the
// first 1,000 in full and in order, then the count of the rest.
void ExpectPrintedAsListed(const RunResult& r, const std::vector<Listed>& listed,
                           const std::string& journal) {
  const std::vector<std::string> lines = Lines(r.err);
  const std::size_t shown = std::min<std::size_t>(listed.size(), 1000);
  ASSERT_EQ(lines.size(), shown + (listed.size() > shown ? 1 : 0));
  for (std::size_t i = 0; i < shown; ++i) {
    ASSERT_EQ(lines[i] + "\n", RenameFailureLine(listed[i].from, listed[i].to,
                                                 backup_rename::ErrorMessage(listed[i].err)))
        << i;
  }
  if (listed.size() > shown) {
    EXPECT_EQ(lines.back(), "backup-rename: " + std::to_string(listed.size() - shown) +
                                " more refused renames not shown; the rename journal " + journal +
                                " records every one");
  }
}

class StandingTest : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    if (IsSkipped()) return;
    MakeRoot();
  }
};

// Five nights on a store of 100,000 standing collisions (50 databases,
// 1,000 hours each), two new hours a night: after the first, a night adds
// at most 64 KiB and 300 bytes for each of its renames and new refusals,
// so 90 nights of journals stay under 50 MB. Every night's refusals list in
// full, as it printed them; a run that cannot refer to the run before
// prints the very same. The bases a night refers to are kept from ageing.
TEST_F(StandingTest, ASettledStoresNightsStaySmallAndListInFull) {
  constexpr int kDatabases = 50;
  constexpr int kHours = 1000;
  constexpr std::int64_t kFirst = 1700000000;
  constexpr std::int64_t kHour = 3600;
  for (int d = 0; d < kDatabases; ++d) {
    for (int h = 0; h < kHours; ++h) MakeOplogHour("db" + std::to_string(d), kFirst + kHour * h);
  }
  std::int64_t nextHour = kFirst + kHour * kHours;
  std::uint64_t firstNight = 0;
  std::uint64_t largestNight = 0;
  std::size_t refused = 0;
  RunResult last;
  for (int night = 1; night <= 5; ++night) {
    SCOPED_TRACE("night " + std::to_string(night));
    if (night > 1) {
      for (int h = 0; h < 2; ++h, nextHour += kHour) MakeOplogHour("db7", nextHour);
    }
    const std::uint64_t before = JournalsSize();
    last = RunTool({.tz = "UTC", .timeoutSeconds = 240});
    ASSERT_EQ(last.exitCode, 0);
    ASSERT_EQ(last.out, kDone);
    const std::uint64_t added = JournalsSize() - before;
    const std::string id = Runs().front();
    const auto [err, listed] = ListRefusals(id);
    ASSERT_EQ(err, 0);
    ExpectPrintedAsListed(last, listed, JournalPath(id));
    const std::size_t standing = static_cast<std::size_t>(
        std::count_if(listed.begin(), listed.end(), [](const Listed& l) { return l.standing; }));
    for (const Listed& l : listed) ASSERT_EQ(l.err, EEXIST) << l.from;
    const backup_rename::RefusalCounts counts = CountsOf(id);
    EXPECT_EQ(counts.collisions, listed.size()) << "standing ones not counted";
    EXPECT_EQ(counts.other, 0U);
    if (night == 1) {
      ASSERT_EQ(listed.size(), 100000U);
      EXPECT_EQ(standing, 0U);
      firstNight = added;
    } else {
      // Two renames and four new refusals a night; the rest stands.
      ASSERT_EQ(listed.size(), refused + 4);
      EXPECT_EQ(standing, refused);
      EXPECT_LE(added, (64U << 10) + 300U * 6) << added << " bytes";
      largestNight = std::max(largestNight, added);
    }
    refused = listed.size();
    RecordProperty("night" + std::to_string(night) + "Bytes", std::to_string(added));
  }
  EXPECT_LT(firstNight + 89 * largestNight, 50'000'000U)
      << "first night " << firstNight << " bytes, then up to " << largestNight;

  // Every journal made to look 100 days old: the next night, which refers
  // to them, makes them young again.
  constexpr std::time_t kDay = 86400;
  const std::time_t aged = std::time(nullptr) - 100 * kDay;
  const timespec old[2] = {{aged, 0}, {aged, 0}};
  const std::vector<std::string> runs = Runs();
  for (const std::string& id : runs) {
    Check(::utimensat(AT_FDCWD, JournalPath(id).c_str(), old, 0) == 0, "age " + id);
  }
  const RunResult standingNight = RunTool({.tz = "UTC", .timeoutSeconds = 240});
  const auto Age = [](const std::string& id) {
    struct stat st {};
    Check(::stat(JournalPath(id).c_str(), &st) == 0, "stat " + id);
    return std::time(nullptr) - st.st_mtime;
  };
  // Each night's new collisions stand on the nights after: every night's
  // journal is a base, touched again once the night's journal is written,
  // so none is older than it.
  const timespec written = ModifiedAt(Runs().front());
  for (const std::string& id : runs) {
    EXPECT_LT(Age(id), 86400) << id;
    const timespec touched = ModifiedAt(id);
    EXPECT_TRUE(std::tie(touched.tv_sec, touched.tv_nsec) >=
                std::tie(written.tv_sec, written.tv_nsec))
        << id << " is older than the journal that refers to it";
  }

  // The same tree, the journals hidden: every refusal recorded in full,
  // and the output the same but for the journal's name.
  MakeDir(std::string(kJournalDir) + "/hidden");
  for (const std::string& id : Runs()) {
    Check(::rename(JournalPath(id).c_str(),
                   (std::string(kJournalDir) + "/hidden/" + id + ".journal").c_str()) == 0,
          "hide " + id);
  }
  const RunResult full = RunTool({.tz = "UTC", .timeoutSeconds = 240});
  const std::string fullId = Runs().front();
  EXPECT_EQ(FullAndStanding(JournalPath(fullId)), std::make_pair(refused, false));
  EXPECT_EQ(full.exitCode, standingNight.exitCode);
  EXPECT_EQ(full.out, standingNight.out);
  std::vector<std::string> fullLines = Lines(full.err);
  std::vector<std::string> standingLines = Lines(standingNight.err);
  ASSERT_EQ(fullLines.size(), standingLines.size());
  ASSERT_FALSE(fullLines.empty());
  fullLines.pop_back();
  standingLines.pop_back();
  EXPECT_TRUE(fullLines == standingLines);
}

// A standing collision whose new name goes just before its commit (removed
// while the commit's sync is held) is renamed, on a record of its own that
// is synced before the rename; the next chunk, whose new name is taken
// again by then, stays standing.
TEST_F(StandingTest, ANameThatWentIsTakenOnARecordSyncedFirst) {
  MakeOplogHour("db", 1700000000);
  ASSERT_EQ(RunTool({.tz = "UTC"}).exitCode, 0);
  const std::string taken = "db/oplog-1700000000-2023-11-14 22:13:20.gz";
  const std::string second = "oplog-1700000000-2.bson.gz";
  ASSERT_EQ(ReadFile(Abs(taken)), "1");

  int syncs = 0;
  std::size_t synced = 0;
  std::vector<std::string> renamed;  // the synced records' old names at each rename
  const RunResult r =
      RunTool({.tz = "UTC",
               .trapCalls = {SYS_fdatasync, SYS_renameat2},
               .onTrap =
                   [&](int, const std::string& path) {
                     const std::string journal = JournalPath(Runs().front());
                     // fdatasync, on the journal: the header's, then the group's.
                     if (path.starts_with(std::string(kJournalDir) + "/")) {
                       struct stat st {};
                       Check(::stat(journal.c_str(), &st) == 0, "stat " + journal);
                       synced = static_cast<std::size_t>(st.st_size);
                       if (++syncs == 2)
                         Check(::unlink(Abs(taken).c_str()) == 0, "remove " + taken);
                       return 0;
                     }
                     const ReadJournal j = ReadJournalBytes(ReadFile(journal).substr(0, synced));
                     renamed.push_back(path + ":");
                     for (const ReadRename& rename : j.renames) renamed.back() += " " + rename.from;
                     return 0;
                   },
               .timeoutSeconds = 120});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, kDone);
  EXPECT_EQ(r.err, RenameFailureLine("db/oplog-1700000000-3.bson.gz", taken, "file exists"));
  EXPECT_EQ(ReadFile(Abs(taken)), "2");
  EXPECT_EQ(renamed, std::vector<std::string>{Abs("db/" + second) + ": " + second});

  const std::string id = Runs().front();
  const ReadJournal j = ReadJournalFile(JournalPath(id));
  ASSERT_EQ(j.err, 0);
  EXPECT_EQ(j.renames,
            (std::vector<ReadRename>{{"db", j.renames.at(0).ino, second, taken.substr(3), 0}}));
  EXPECT_EQ(j.births, std::vector<backup_rename::Birth>{BirthAt(taken)});
  EXPECT_TRUE(j.births.at(0).known);
  const auto [err, listed] = ListRefusals(id);
  ASSERT_EQ(err, 0);
  EXPECT_EQ(listed, (std::vector<Listed>{{"db/oplog-1700000000-3.bson.gz", taken, EEXIST, true}}));
  // Its undo finds that rename among the standing ones, and takes it back.
  EXPECT_EQ(RunUndo({"--apply", "latest"}).exitCode, 0);
  EXPECT_EQ(ReadFile(Abs("db/" + second)), "2");
  EXPECT_EQ(Snapshot().count(taken), 0U);
}

// The newest journal, when it cannot be taken at its word, gives nothing
// to refer to: the next night records every refusal in full, and prints
// the same.
TEST_F(StandingTest, APreviousJournalNotTrustedGivesFullRecords) {
  struct Case {
    std::string name;
    std::function<void(const std::string& journal)> spoil;
  };
  const std::vector<Case> cases = {
      {"not a journal",
       [](const std::string& j) {
         MakeFile(j + ".x", "no journal"), std::filesystem::rename(j + ".x", j);
       }},
      {"of another version",
       [](const std::string& j) {
         std::string bytes = ReadFile(j);
         std::string_view payload;
         ASSERT_EQ(backup_rename::NextFrame(bytes, 0, payload), backup_rename::Frame::kRecord);
         std::string header(payload);
         header[1] = static_cast<char>(header[1] + 1);  // the version's low byte
         std::string framed;
         backup_rename::AppendFrame(framed, header);
         bytes.replace(0, backup_rename::kFrameSize + payload.size(), framed);
         std::filesystem::remove(j);
         MakeFile(j, bytes);
       }},
      {"writable by its group",
       [](const std::string& j) { Check(::chmod(j.c_str(), 0620) == 0, "chmod"); }},
      {"another account's",
       [](const std::string& j) { Check(::chown(j.c_str(), 65534, 65534) == 0, "chown"); }},
      {"a directory",
       [](const std::string& j) {
         std::filesystem::remove(j);
         MakeDir(j);
       }},
      {"of another root",
       [](const std::string&) {
         const std::string old = std::string(kRoot) + ".old";
         Check(::rename(kRoot, old.c_str()) == 0, "move the root");
         MakeDir(kRoot);
         Check(::rename((old + "/db").c_str(), Abs("db").c_str()) == 0, "move db");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : std::filesystem::directory_iterator(kJournalDir)) {
      std::filesystem::remove_all(entry.path());
    }
    std::filesystem::remove_all(std::string(kRoot) + ".old");
    if (!std::filesystem::exists(Abs("db"))) MakeOplogHour("db", 1700000000);
    const RunResult first = RunTool({.tz = "UTC"});
    ASSERT_EQ(first.exitCode, 0);
    ASSERT_EQ(Lines(first.err).size(), 2U);
    c.spoil(JournalPath(Runs().front()));
    const RunResult next = RunTool({.tz = "UTC"});
    EXPECT_EQ(next.exitCode, 0);
    EXPECT_EQ(next.out, kDone);
    EXPECT_EQ(next.err, first.err);
    EXPECT_EQ(FullAndStanding(JournalPath(Runs().front())), std::make_pair(std::size_t{2}, false));
  }
}

// The value of the fact key in the undo's --refused --facts of the newest
// run.
std::string FactOfLatest(const std::string& key) {
  for (const std::string& line : Lines(RunUndo({"--refused", "--facts", "latest"}).out)) {
    if (line.starts_with(key + " ")) return line.substr(key.size() + 1);
  }
  return "(none)";
}

// A night that cannot serve as the run before (cut short, an empty journal,
// in another zone, undone) is passed over: the night after it refers to the
// last one that can, records none of its collisions in full, and calls none
// of them new.
TEST_F(StandingTest, ANightThatCannotServeIsPassedOver) {
  constexpr int kCollisions = 300;
  // Each new name taken in both zones: every night, in either, refuses all.
  for (int i = 0; i < kCollisions; ++i) MakeFile("1700000000/x-" + std::to_string(i) + ".gz", "x");
  MakeFile("1700000000/x-2023-11-14 22:13:20.gz", "taken");
  MakeFile("1700000000/x-2023-11-15 06:13:20.gz", "taken");
  const auto Night = [](const std::string& tz) {
    const RunResult r = RunTool({.tz = tz});
    ASSERT_EQ(r.exitCode, 0);
    ASSERT_EQ(r.out, kDone);
  };
  const auto CutShort = [&] {
    Night("UTC");
    // What a power cut leaves of a night whose first group never reached
    // the disk: its header alone.
    const std::string journal = JournalPath(Runs().front());
    std::string bytes = ReadFile(journal);
    std::string_view header;
    ASSERT_EQ(backup_rename::NextFrame(bytes, 0, header), backup_rename::Frame::kRecord);
    bytes.resize(backup_rename::kFrameSize + header.size());
    std::filesystem::remove(journal);
    MakeFile(journal, bytes);
  };
  const auto Zone = [&] { Night("Asia/Shanghai"); };
  struct Case {
    std::string name;
    std::function<void()> fault;
  };
  const std::vector<Case> cases = {
      {"cut short", CutShort},
      {"an empty journal",
       [] {
         // Of a second after the first night's, so that it is newer.
         const std::time_t first = std::time(nullptr);
         while (std::time(nullptr) == first) ::usleep(10000);
         MakeFile(JournalPath(backup_rename::RunIdFor(std::time(nullptr))), "");
       }},
      {"in another zone", Zone},
      {"undone",
       [&] {
         Night("UTC");
         // It renamed nothing: nothing is left of it once it is undone.
         ASSERT_EQ(RunUndo({"--apply", Runs().front()}).exitCode, 0);
       }},
      {"cut short, then in another zone",
       [&] {
         CutShort();
         Zone();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : std::filesystem::directory_iterator(kJournalDir)) {
      std::filesystem::remove_all(entry.path());
    }
    Night("UTC");
    const std::string first = Runs().front();
    c.fault();
    ASSERT_NE(Runs().front(), first);
    Night("UTC");
    const std::string id = Runs().front();
    EXPECT_EQ(FullAndStanding(JournalPath(id)), std::make_pair(std::size_t{0}, true));
    const auto [err, listed] = ListRefusals(id);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(listed.size(), std::size_t{kCollisions});
    EXPECT_TRUE(std::all_of(listed.begin(), listed.end(),
                            [](const Listed& l) { return l.standing && l.err == EEXIST; }));
    EXPECT_EQ(FactOfLatest("collisions"), std::to_string(kCollisions));
    EXPECT_EQ(FactOfLatest("new_collisions"), "0");
    const std::vector<std::string> lines = Lines(RunUndo({"--refused", "latest"}).out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "run " + id + ": " + std::to_string(kCollisions) +
                                " renames refused, " + std::to_string(kCollisions) +
                                " of them because the new name is taken (0 new since run " + first +
                                ")");
  }
}

// A listing refuses a journal whose standing records do not fit their base,
// and lists one whose records do, in the order they were told.
TEST_F(StandingTest, StandingRecordsThatDoNotFitTheirBaseAreRefused) {
  const std::string baseId = "20240101T000000Z";
  const std::string runId = "20240102T000000Z";
  backup_rename::HeaderRecord header;
  header.root = {1, 2};
  const auto Base = [&](const backup_rename::HeaderRecord& h) {
    JournalBytes j(h);
    j.Group(0).Directory(1, 0, "d", {1, 3});
    for (int i = 0; i < 3; ++i)
      j.Rename(1, 10 + i, std::string("f").append(std::to_string(i)).append("-1"), "f-2");
    return j.Refused(0, EEXIST).Refused(1, EEXIST).Refused(2, EACCES).End().bytes();
  };
  const std::string goodBase = Base(header);
  backup_rename::HeaderRecord otherRoot = header;
  otherRoot.root = {1, 9};
  struct Case {
    std::string name;
    std::function<void(JournalBytes&)> standing;
    std::string base;  // its bytes; empty for none
    int err;
    std::vector<Listed> listed;
  };
  const Listed first{"d/f0-1", "d/f-2", EEXIST, true};
  const Listed second{"d/f1-1", "d/f-2", EEXIST, true};
  const Listed own{"e/g-1", "e/g-2", EEXIST, false};
  const auto Own = [](JournalBytes& j) { j.Refused(0, EEXIST); };
  const std::vector<Case> cases = {
      {"in order, among the run's own",
       [&](JournalBytes& j) {
         j.Standing(baseId, 0, 1);
         Own(j);
         j.Standing(baseId, 1, 1);
       },
       goodBase,
       0,
       {first, own, second}},
      {"a range past the base's refusals",
       [&](JournalBytes& j) { j.Standing(baseId, 1, 5); },
       goodBase,
       backup_rename::kNotAJournal,
       {}},
      {"a range one past the base's refusals",
       [&](JournalBytes& j) { j.Standing(baseId, 3, 1); },
       goodBase,
       backup_rename::kNotAJournal,
       {}},
      {"a range of the base's first two",
       [&](JournalBytes& j) { j.Standing(baseId, 0, 2); },
       goodBase,
       0,
       {first, second}},
      {"a range of which the base has none",
       [&](JournalBytes& j) { j.Standing(baseId, UINT64_MAX - 1, 1); },
       goodBase,
       backup_rename::kNotAJournal,
       {}},
      {"a refusal that was not for a taken name",
       [&](JournalBytes& j) { j.Standing(baseId, 1, 2); },
       goodBase,
       backup_rename::kNotAJournal,
       {second}},
      {"a base that is missing",
       [&](JournalBytes& j) { j.Standing(baseId, 0, 1); },
       "",
       ENOENT,
       {}},
      {"a base that is no journal",
       [&](JournalBytes& j) { j.Standing(baseId, 0, 1); },
       "not a journal",
       backup_rename::kNotAJournal,
       {}},
      {"a base of another root",
       [&](JournalBytes& j) { j.Standing(baseId, 0, 1); },
       Base(otherRoot),
       backup_rename::kNotAJournal,
       {}},
      // The reader ends the journal at the record that goes back: what
      // follows it is not listed.
      {"a range before one already referenced",
       [&](JournalBytes& j) {
         j.Standing(baseId, 1, 1).Standing(baseId, 0, 1);
         Own(j);
       },
       goodBase,
       0,
       {second}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : std::filesystem::directory_iterator(kJournalDir)) {
      std::filesystem::remove_all(entry.path());
    }
    if (!c.base.empty()) MakeFile(JournalPath(baseId), c.base);
    JournalBytes run(header);
    run.Group(0).Directory(1, 0, "e", {1, 4}).Rename(1, 20, "g-1", "g-2");
    c.standing(run);
    MakeFile(JournalPath(runId), run.End().bytes());
    const auto [err, listed] = ListRefusals(runId);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(listed, c.listed);
  }
  // A base that another account could have written is not the run's.
  std::filesystem::remove(JournalPath(baseId));
  MakeFile(JournalPath(baseId), goodBase);
  Check(::chmod(JournalPath(baseId).c_str(), 0666) == 0, "chmod");
  EXPECT_EQ(ListRefusals(runId).first, backup_rename::kUntrustedJournal);
}

}  // namespace
}  // namespace harness

namespace harness {
namespace {

// A standing rename that cannot be refused as standing again (the store
// or its directory read-only for the night, or the directory replaced
// since the walk listed it) is recorded at the commit, after the renames of its
// group that follow it, and refused there; the renames after it are
// refused too. Every refusal is in the journal, which reads to its end:
// the night is not taken for one cut short, and the undo finds nothing
// left.
TEST_F(StandingTest, AStandingRenameTriedAgainAndRefusedKeepsTheNightsRecordWhole) {
  struct Case {
    std::string name;
    std::function<void()> beforeNight;  // before the second night
    bool swapAtCommit;                  // the standing file replaced while the group's sync is held
    std::vector<std::string> refusedErrs;  // what the second night prints, in order
  };
  const std::vector<Case> cases = {
      {"the store read-only",
       [] {
         MakeFile("db/c-1700000002.gz", "c");
         MakeReadOnly();
       },
       false,
       {"read-only file system", "read-only file system"}},
      {"its directory read-only",
       [] {
         MakeFile("db/c-1700000002.gz", "c");
         Check(::mount(Abs("db").c_str(), Abs("db").c_str(), nullptr, MS_BIND, nullptr) == 0,
               "bind db");
         Check(::mount(nullptr, Abs("db").c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                       nullptr) == 0,
               "make db read-only");
       },
       false,
       {"read-only file system", "read-only file system"}},
      {"its directory replaced",
       [] {
         MakeFile("db/c-1700000000-1.gz", "c");
         MakeFile("db/c-1700000000-2023-11-14 22:13:20.gz", "takes c's name");
       },
       true,
       {"directory replaced during the walk", "directory replaced during the walk"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::mount(nullptr, kMountPoint, nullptr, MS_REMOUNT, nullptr), 0);
    std::filesystem::remove_all(Abs("db"));
    std::filesystem::remove_all(Abs("db.old"));
    for (const auto& entry : std::filesystem::directory_iterator(kJournalDir)) {
      std::filesystem::remove_all(entry.path());
    }
    MakeFile("db/a-1700000000-1.gz", "1");
    MakeFile("db/a-1700000000-2.gz", "2");
    const RunResult first = RunTool({.tz = "UTC"});
    ASSERT_EQ(Lines(first.err).size(), 1U) << first.err;
    c.beforeNight();
    int syncs = 0;
    RunOptions options{.tz = "UTC"};
    if (c.swapAtCommit) {
      options.trapCalls = {SYS_fdatasync};
      options.onTrap = [&](int, const std::string&) {
        if (++syncs == 2) {  // the group's, before its renames: db replaced by a copy
          Check(::rename(Abs("db").c_str(), Abs("db.old").c_str()) == 0, "move db");
          std::filesystem::create_directory(Abs("db"));
          for (const auto& entry : std::filesystem::directory_iterator(Abs("db.old"))) {
            std::filesystem::copy(entry.path(),
                                  std::filesystem::path(Abs("db")) / entry.path().filename());
          }
        }
        return 0;
      };
    }
    const RunResult night = RunTool(options);
    ASSERT_EQ(::mount(nullptr, kMountPoint, nullptr, MS_REMOUNT, nullptr), 0);
    static_cast<void>(::umount(Abs("db").c_str()));  // where the case bound it
    ASSERT_EQ(night.exitCode, 0);
    EXPECT_EQ(night.out, kDone);
    const std::vector<std::string> lines = Lines(night.err);
    ASSERT_EQ(lines.size(), c.refusedErrs.size()) << night.err;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].ends_with("err=" + c.refusedErrs[i])) << lines[i];
    }
    const std::string id = Runs().front();
    const ReadJournal j = ReadJournalFile(JournalPath(id));
    EXPECT_EQ(j.end, backup_rename::JournalEnd::kFinished);
    const auto [err, listed] = ListRefusals(id);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(listed.size(), lines.size());
    const std::string facts = RunUndo({"--refused", "--facts", id}).out;
    EXPECT_NE(facts.find("\nfinished 1\nstops_at_record 0\n"), std::string::npos) << facts;
    EXPECT_NE(facts.find("\nrenamed 0\n"), std::string::npos) << facts;
    const RunResult list = RunUndo({});
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_TRUE(Lines(list.out).at(0).ends_with(", left to undo 0")) << list.out;
  }
  ASSERT_EQ(::mount(nullptr, kMountPoint, nullptr, MS_REMOUNT, nullptr), 0);
}

}  // namespace
}  // namespace harness

namespace harness {
namespace {

// A refused file pruned between two that stand: the night refers to the
// two by two ranges, never by one that spans the gap, so its listing
// names exactly the files it refused.
TEST_F(StandingTest, AFilePrunedBetweenTwoThatStandIsNotListed) {
  for (int chunk = 1; chunk <= 4; ++chunk) {
    MakeFile("db/oplog-1700000000-" + std::to_string(chunk) + ".bson.gz", std::to_string(chunk));
  }
  ASSERT_EQ(Lines(RunTool({.tz = "UTC"}).err).size(), 3U);
  Check(::unlink(Abs("db/oplog-1700000000-3.bson.gz").c_str()) == 0, "prune chunk 3");
  const RunResult night = RunTool({.tz = "UTC"});
  ASSERT_EQ(Lines(night.err).size(), 2U) << night.err;
  const std::string taken = "db/oplog-1700000000-2023-11-14 22:13:20.gz";
  const auto [err, listed] = ListRefusals(Runs().front());
  ASSERT_EQ(err, 0);
  EXPECT_EQ(listed, (std::vector<Listed>{{"db/oplog-1700000000-2.bson.gz", taken, EEXIST, true},
                                         {"db/oplog-1700000000-4.bson.gz", taken, EEXIST, true}}));
}

}  // namespace
}  // namespace harness
