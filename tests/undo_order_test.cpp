// backup-rename-undo of an older run, with later runs not undone: it never
// takes back a rename a later run made, nor one whose names a later run
// renamed a file to or from; it says which run, and reads the later runs in
// bounded memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "harness.hpp"
#include "journal_fixture.hpp"
#include "lib/system/fd.hpp"

namespace harness {
namespace {

class UndoOrderTest : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    if (IsSkipped()) return;
    MakeRoot();
  }
};

constexpr const char* kDate = "-2023-11-14 22:13:20";

// The runs, newest first, as the listing gives them: id and the rest.
std::vector<std::pair<std::string, std::string>> Listed() {
  std::vector<std::pair<std::string, std::string>> runs;
  for (const std::string& line : Lines(RunUndo({}).out)) {
    const std::size_t space = line.find(' ');
    const std::size_t counts = line.find("recorded");
    runs.emplace_back(line.substr(0, space),
                      line.substr(counts == std::string::npos ? space + 2 : counts));
  }
  return runs;
}

// Run the tool one second after the run before, so that its id is later.
void NextNight(const std::optional<std::string>& tz = "UTC") {
  ::sleep(1);
  ASSERT_EQ(RunTool({.tz = tz}).out, kDone);
}

// The case of a night cut short whose last renames were recorded but never
// made (here put back by hand), which the next night then made itself: the
// undo of the night cut short leaves them to the later night, whose undo
// alone takes them back, and is done with the rest.
TEST_F(UndoOrderTest, RenamesALaterRunMadeAgainAreLeftToIt) {
  for (const char* name : {"d/a", "d/b", "d/c", "e/keep"}) {
    MakeFile(std::string(name) + "-1700000000", name);
  }
  const Tree original = Snapshot();
  ASSERT_EQ(RunTool({.tz = "UTC"}).out, kDone);
  const std::string first = Listed().at(0).first;
  const std::string journal = std::string(kJournalDir) + "/" + first + ".journal";
  struct stat st {};
  ASSERT_EQ(::stat(journal.c_str(), &st), 0);
  ASSERT_EQ(::truncate(journal.c_str(), st.st_size - 9), 0);  // its end lost
  for (const char* name : {"d/a", "d/b"}) {
    RunCommand({"mv", Abs(name + std::string(kDate)), Abs(name + std::string("-1700000000"))});
  }
  NextNight();
  const Tree twoNights = Snapshot();
  auto listed = Listed();
  ASSERT_EQ(listed.size(), 2U);
  const std::string second = listed[0].first;
  EXPECT_EQ(listed[0].second, "recorded 2, left to undo 2 (can be undone 2)");
  EXPECT_EQ(listed[1].second, "recorded 4, left to undo 2 (can be undone 2), cut short");

  // A later journal that stopped before it wrote anything renamed nothing.
  MakeFile(std::string(kJournalDir) + "/20990101T000000Z.journal", "");
  const std::string remade =
      ": cannot be undone: a later run made this rename too, and undoing that run takes it "
      "back (run " +
      second + ")";
  const RunResult dry = RunUndo({first});
  EXPECT_EQ(dry.exitCode, 0) << dry.out << dry.err;
  EXPECT_EQ(Lines(dry.out), (std::vector<std::string>{
                                Arrow("e/keep" + std::string(kDate), "e/keep-1700000000"),
                                Arrow("d/c" + std::string(kDate), "d/c-1700000000"),
                                Arrow("d/b" + std::string(kDate), "d/b-1700000000") + remade,
                                Arrow("d/a" + std::string(kDate), "d/a-1700000000") + remade,
                                "run " + first +
                                    ": to undo: 2, already under their old names: 0, cannot be "
                                    "undone: 2, left to undo: 2",
                            }));
  EXPECT_EQ(Snapshot(), twoNights);

  const RunResult apply = RunUndo({"--apply", first});
  EXPECT_EQ(apply.exitCode, 0) << apply.out << apply.err;
  listed = Listed();
  ASSERT_EQ(listed.size(), 3U);
  EXPECT_EQ(listed[1].second, "recorded 2, left to undo 2 (can be undone 2)")
      << "the later run's renames were taken back";
  EXPECT_EQ(listed[2].second, "recorded 4, left to undo 0, cut short, undone");
  // "latest" now names the later run, whose undo gives back the tree.
  EXPECT_EQ(RunUndo({"--apply", "latest"}).exitCode, 0);
  EXPECT_EQ(Snapshot(), original);
  EXPECT_EQ(RunUndo({"--apply", "latest"}).exitCode, 2);
}

// A later night (in another zone) renamed a new file out of a name the
// older night's undo would give back: that undo waits, naming the night to
// undo first, for otherwise the later night's file could never go back.
// Once the later night is undone, its file holds the old name, and the
// older undo says so. A later journal that cannot be read may hold
// anything: the older undo is refused until it can be.
TEST_F(UndoOrderTest, AnUndoWaitsForTheLaterRunThatReliesOnItsNames) {
  MakeFile("d/a-1700000000", "the first night's");
  ASSERT_EQ(RunTool({.tz = "UTC"}).out, kDone);
  const std::string first = Listed().at(0).first;
  MakeFile("d/a-1700000000", "the second night's");
  NextNight("Asia/Shanghai");
  const std::string second = Listed().at(0).first;
  const Tree twoNights = Snapshot();
  ASSERT_EQ(twoNights.count("d/a-2023-11-15 06:13:20"), 1U);

  // Later journals that cannot be read: a FIFO, and a copy of the second
  // night's with a byte of its rename's record changed, so that whole
  // records follow the damage.
  const std::string unreadable = std::string(kJournalDir) + "/20990101T000000Z.journal";
  std::string damaged = ReadFile(std::string(kJournalDir) + "/" + second + ".journal");
  ASSERT_NE(damaged.find("a-1700000000"), std::string::npos);
  damaged[damaged.find("a-1700000000")] = 'c';
  for (const auto& [make, reason] : std::vector<std::pair<std::function<void()>, std::string>>{
           {[&] { ASSERT_EQ(::mkfifo(unreadable.c_str(), 0600), 0); }, "not a regular file"},
           {[&] { MakeFile(unreadable, damaged); },
            "the journal cannot be read past one of its records"},
       }) {
    make();
    const RunResult refused = RunUndo({"--apply", first});
    EXPECT_EQ(refused.exitCode, 3);
    EXPECT_EQ(refused.err,
              "backup-rename-undo: cannot read run 20990101T000000Z: " + reason + "\n");
    EXPECT_EQ(Snapshot(), twoNights);
    ASSERT_EQ(::unlink(unreadable.c_str()), 0);
  }

  const std::string arrow = Arrow("d/a" + std::string(kDate), "d/a-1700000000");
  const RunResult waits = RunUndo({"--apply", first});
  EXPECT_EQ(waits.exitCode, 1) << waits.out << waits.err;
  EXPECT_EQ(Lines(waits.out),
            (std::vector<std::string>{
                arrow +
                    ": cannot be undone: a later run renamed a file to or from one of its names: "
                    "undo that run first (run " +
                    second + ")",
                "run " + first +
                    ": undone: 0, already under their old names: 0, cannot be undone: 1, left to "
                    "undo: 1",
            }));
  EXPECT_EQ(Snapshot(), twoNights);
  EXPECT_EQ(Listed().at(1).second, "recorded 1, left to undo 1 (can be undone 0)");

  ASSERT_EQ(RunUndo({"--apply", second}).exitCode, 0);
  EXPECT_EQ(ReadFile(Abs("d/a-1700000000")), "the second night's");
  const RunResult taken = RunUndo({first});
  EXPECT_EQ(taken.exitCode, 1);
  EXPECT_EQ(Lines(taken.out).front(), arrow + ": cannot be undone: its old name is taken");
  EXPECT_EQ(ReadFile(Abs("d/a" + std::string(kDate))), "the first night's");
}

// A large night's journal: 100,000 directories, two renames in each, the
// names given; made in a child, so that its making keeps no memory here.
void WriteNightApart(const std::string& path, std::int64_t start, const std::string& stem) {
  WriteJournalApart(path, HeaderOfTheRoot(start), [&](JournalBytes& j) {
    for (std::uint64_t d = 1; d <= 100000; ++d) {
      if (d % 256 == 1) j.Group(2 * (d - 1));
      j.Directory(d, 0, "db-" + std::to_string(1000000000000000 + d), {1, d});
      j.Rename(d, d, stem + "a-1700000000", stem + "a" + kDate);
      j.Rename(d, d + 1, stem + "b-1700000000", stem + "b" + kDate);
    }
    j.End();
  });
}

// The later runs are read one at a time, and only the older run's names
// they may hold are kept: a later night of 200,000 other renames costs the
// undo no more than a fixed filter; one that renamed all of the older
// night's names again passes the bound and is refused, in bounded memory.
TEST_F(UndoOrderTest, LaterRunsAreReadInBoundedMemory) {
  const std::string older = "20300317T174640Z";
  const std::string later = std::string(kJournalDir) + "/20300318T174640Z.journal";
  WriteNightApart(std::string(kJournalDir) + "/" + older + ".journal", 1900000000, "");
  const Measured alone = RunUndoMeasured({older});
  EXPECT_EQ(alone.exitCode, 0);

  WriteNightApart(later, 1900086400, "other-");
  const Measured unrelated = RunUndoMeasured({older});
  EXPECT_EQ(unrelated.exitCode, 0);
  EXPECT_TRUE(unrelated.out.ends_with("run " + older +
                                      ": to undo: 0, already under their old names: 0, cannot "
                                      "be undone: 200000, left to undo: 0\n"));

  WriteNightApart(later, 1900086400, "");
  const Measured remade = RunUndoMeasured({older});
  EXPECT_EQ(remade.exitCode, 3);
  const std::string beyond =
      "later runs renamed more of its names than the undo keeps (16 MiB of names)";
  EXPECT_NE(RunUndo({older}).err.find("cannot undo run " + older + ": " + beyond),
            std::string::npos);
  EXPECT_TRUE(RunUndo({}).out.ends_with(older + "  unreadable: " + beyond + "\n"));
#ifndef BACKUP_RENAME_SANITIZED  // the sanitizers keep freed memory, and more
  // A second journal's kept part and the filter; then the names kept, at
  // most.
  constexpr long kMiB = 1024;  // in KiB, as VmHWM counts
  EXPECT_LE(unrelated.peakKiB, alone.peakKiB + 32 * kMiB);
  EXPECT_LE(remade.peakKiB, alone.peakKiB + 48 * kMiB);
#endif
}

}  // namespace
}  // namespace harness
