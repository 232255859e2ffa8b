// Where journals live, and a run without one: nothing is renamed where the
// journal cannot be made, renaming stops where it cannot be written, and an
// account of its own journals in its own state directory.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>

#include "harness.hpp"
#include "journal_fixture.hpp"

namespace harness {
namespace {

class JournalPlaceTest : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    if (IsSkipped()) return;
    MakeRoot();
  }

  static std::size_t CountRenamed(const std::string& dateEnd = "22:13:20") {
    std::size_t renamed = 0;
    for (const auto& [path, node] : Snapshot()) renamed += path.ends_with(dateEnd) ? 1 : 0;
    return renamed;
  }
};

// No journal, no renames. Where the journal cannot be made, nothing is
// renamed and one line says why, with status 2. Where it fills up part-way,
// renaming stops at its last durable record, and the undo takes back every
// rename that was made.
TEST_F(JournalPlaceTest, NoJournalNoRenames) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string line;    // the last line on standard error, up to its path's end
    std::string reason;  // and its reason
    bool partWay;        // some renames made
    // The journal fails inside the first directory's group: the walk goes
    // no further (the group closes at once), d1 is never opened.
    bool stopsInFirstDirectory = false;
  };
  // Names of 255 bytes: a group holds about 1,000 bytes for each rename,
  // 520 of them its record, so the first group's records are about half a
  // group's bytes and the whole journal's more than three quarters.
  constexpr std::size_t kFiles = backup_rename::kGroupBytes * 3 / 2 / 1000;
  constexpr std::size_t kFullAfterFirst = backup_rename::kGroupBytes * 13 / 20;
  const std::string dir = kJournalDir;
  std::vector<std::unique_ptr<ScopedMount>> mounts;  // kept to the end of the test
  const auto full = [&](const std::string& size) {
    return [&mounts, size] {
      mounts.push_back(std::make_unique<ScopedMount>("full", kJournalDir, "tmpfs", 0,
                                                     "size=" + size + ",mode=0700"));
    };
  };
  const std::string stopped = "backup-rename: the rename journal cannot be written: " + dir + "/";
  const std::vector<Case> cases = {
      {"read-only",
       [&] {
         ASSERT_EQ(::mount(nullptr, kJournalDir, nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
       },
       "backup-rename: no rename journal: " + dir + "/", "read-only file system", false},
      {"not a directory",
       [&] {
         mounts.push_back(
             std::make_unique<ScopedMount>("hidden", "/var/lib", "tmpfs", 0, "mode=0755"));
         MakeFile(dir, "a file where the directory belongs");
       },
       "backup-rename: no rename journal: " + dir, "not a directory", false},
      {"full before the first group", full("4k"), stopped, "no space left on device", false, true},
      {"full after the first group", full(std::to_string(kFullAfterFirst >> 10) + "k"), stopped,
       "no space left on device", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunCommand({"rm", "-rf", kRoot});
    const std::string padding(228, 'p');
    for (std::size_t i = 0; i < kFiles; ++i) {
      MakeFile(std::string("d").append(std::to_string(i % 3)).append("/").append(padding) +
                   std::to_string(i) + "-1700000000",
               "x");
    }
    const Tree before = Snapshot();
    c.prepare();
    std::vector<std::string> opened;
    const RunResult r = RunTool({.tz = "UTC",
                                 .trapCalls = {SYS_openat2},
                                 .onTrap =
                                     [&](int, const std::string& path) {
                                       opened.push_back(path);
                                       return 0;
                                     },
                                 .timeoutSeconds = 120});
    if (c.stopsInFirstDirectory) {
      EXPECT_EQ(std::count(opened.begin(), opened.end(), Abs("d1")), 0) << "the walk went on";
    }
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1U) << r.err;
    EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
    const std::string end =
        c.line == stopped ? "; no rename was made after its last record, and every rename made "
                            "can be undone"
                          : "; nothing was renamed";
    EXPECT_TRUE(lines[0].ends_with(": " + c.reason + end)) << lines[0];
    const std::size_t renamed = CountRenamed();
    if (c.partWay) {
      EXPECT_GT(renamed, 0U);
      EXPECT_LT(renamed, kFiles);
      // Every rename made is in the journal, which the undo reads whole.
      const ReadJournal j = ReadJournalFile(OnlyJournal());
      EXPECT_FALSE(j.finished);
      EXPECT_GE(j.renames.size(), renamed);
      const RunResult undo = RunUndo({"--apply", "latest"});
      EXPECT_EQ(undo.exitCode, 0) << undo.err;
      EXPECT_EQ(Snapshot(), before) << "the undo left " << CountRenamed() << " renamed";
    } else {
      EXPECT_EQ(renamed, 0U);
    }
    mounts.clear();
  }
}

// A TZ too long for the journal's header to hold as it is: the run makes its
// journal, its header holding the value in a bounded form, and renames in
// UTC. Two such values of one length and one start are still two zones to
// the facts the unit's wrapper compares.
TEST_F(JournalPlaceTest, ATzTooLongForTheHeaderIsRecordedBounded) {
  std::string tz(PATH_MAX, 'z');
  const RunResult first = RunTool({.tz = tz});
  tz[PATH_MAX / 2] = 'y';
  MakeFile("db/b-1700000000", "b");
  const RunResult second = RunTool({.tz = tz});
  for (const RunResult* r : {&first, &second}) {
    EXPECT_EQ(r->exitCode, 0);
    EXPECT_EQ(r->out, kDone);
  }
  EXPECT_EQ(CountRenamed(), 1U) << Describe(Snapshot());
  const RunResult facts = RunUndo({"--refused", "--facts", "latest"});
  EXPECT_EQ(facts.exitCode, 0) << facts.err;
  std::string zone;
  std::string beforeZone;
  for (const std::string& line : Lines(facts.out)) {
    if (line.starts_with("zone ")) zone = line.substr(5);
    if (line.starts_with("before_zone ")) beforeZone = line.substr(12);
  }
  const std::string recorded = backup_rename::RecordedTz(tz);
  EXPECT_LT(recorded.size(), 200U);
  EXPECT_EQ(zone, "TZ=" + recorded + " (UTC)");
  EXPECT_TRUE(beforeZone.starts_with("TZ=" + recorded.substr(0, 64))) << beforeZone;
  EXPECT_NE(zone, beforeZone);
}

// A user who runs the tool by hand, where /var/lib/backup-rename is not
// theirs, journals in their own state directory, found from the password
// database; their undo finds it there. Without a home, nothing is renamed.
TEST_F(JournalPlaceTest, AUserGetsAJournalOfTheirOwn) {
  const PrivateEtc etc;
  const std::string home = std::string(kMountPoint) + "/home-nobody";
  MakeDir(home);
  ChownTree(home, 65534, 65534);
  MakeFile("db/a-1700000000", "a");
  ChownTree(kRoot, 65534, 65534);
  const Tree before = Snapshot();
  // Without a home of its own first, as Debian's nobody has.
  const RunResult none = RunTool({.tz = "UTC", .unprivileged = true, .journalDirStaysRoots = true});
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_EQ(none.err, NoJournalLine("/nonexistent/.local", "no such file or directory"));
  EXPECT_EQ(Snapshot(), before);

  RunCommand({"sed", "-i",
              "s|^nobody:\\([^:]*:[^:]*:[^:]*:[^:]*\\):[^:]*:|nobody:\\1:" + home + ":|",
              "/etc/passwd"});
  const RunResult r = RunTool({.tz = "UTC", .unprivileged = true, .journalDirStaysRoots = true});
  ExpectClean(r);
  EXPECT_EQ(Snapshot(kJournalDir), Tree{});
  const Tree journals = Snapshot(home + "/.local/state/backup-rename");
  ASSERT_EQ(journals.size(), 1U) << Describe(journals);
  struct stat st {};
  ASSERT_EQ(::stat((home + "/.local/state/backup-rename").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  EXPECT_EQ(st.st_uid, 65534U);

  const RunResult list = RunUndo({}, true);
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_EQ(Lines(list.out).size(), 1U) << list.out;
  EXPECT_EQ(RunUndo({"--apply", "latest"}, true).exitCode, 0);
  EXPECT_EQ(Snapshot(), before);
}

// A missing directory is created, root's alone.
TEST_F(JournalPlaceTest, MissingDirectoryIsCreatedPrivate) {
  const ScopedMount hidden("hidden", "/var/lib", "tmpfs", 0, "mode=0755");
  MakeFile("a-1700000000", "a");
  const RunResult r = RunTool({.tz = "UTC"});
  ExpectClean(r);
  struct stat st {};
  ASSERT_EQ(::stat(kJournalDir, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  EXPECT_EQ(Snapshot(kJournalDir).size(), 1U);
  EXPECT_EQ(RunUndo({"--apply", "latest"}).exitCode, 0);
}

}  // namespace
}  // namespace harness
