// Journals the tool wrote on two nights of a small store, kept as fixed
// bytes in tests/data/journals-v3 (its README says how they were made):
// they are read, listed and shown as the values below, worked out from the
// store the two nights ran over. A change to the format made alike in an
// encoder and its decoder fails here: a journal a host already holds must
// read as it always did.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "journal_fixture.hpp"
#include "lib/record/journal_format.hpp"
#include "lib/record/journal_reader.hpp"
#include "lib/record/standing.hpp"
#include "lib/system/fd.hpp"

namespace harness {
namespace {

using backup_rename::UniqueFd;

const std::string kPinned = std::string(BACKUP_RENAME_SOURCE_DIR) + "/tests/data/journals-v3/";
constexpr std::string_view kFirstNight = "20270102T212552Z";
constexpr std::string_view kSecondNight = "20270102T212553Z";

// The store both nights ran over, on a tmpfs of device 44: its root (inode
// 2), the directories a (4), a/b (5), a/b/c (6), db (3) and "line\nbreak"
// (7), as night1-before.stat lists them.
constexpr std::uint64_t kDevice = 44;
const std::string kZone = "TZ=Asia/Shanghai (/usr/share/zoneinfo/Asia/Shanghai)";
// A name of 253 bytes whose new name, 262, is too long for tmpfs.
const std::string kTail = "." + std::string(240, 'n');
const std::string kLong = "t-1700000000" + kTail;
const std::string kLongRenamed = "t-2023-11-15 06:13:20" + kTail;

// Each record of a journal, decoded by the tool's own decoders, as one
// line of text; "?X" for a record of type X that does not decode.
std::vector<std::string> RecordLines(const std::string& bytes) {
  namespace br = backup_rename;
  std::vector<std::string> lines;
  std::string_view payload;
  std::size_t at = 0;
  for (; br::NextFrame(bytes, at, payload) == br::Frame::kRecord;
       at += br::kFrameSize + payload.size()) {
    const char type = payload[0];
    std::string line(1, type);
    const auto Put = [&line](const auto&... fields) { ((line += " " + fields), ...); };
    const auto N = [](std::uint64_t n) { return std::to_string(n); };
    br::HeaderRecord h;
    br::DirectoryRecord d;
    br::RenameRecord r;
    br::GroupRecord g;
    br::RefusalRecord f;
    br::StandingRecord s;
    if (type == 'H' && br::Decode(payload, h)) {
      Put(N(h.version), std::to_string(h.startSeconds) + "." + N(h.startNanoseconds),
          h.tz ? "TZ=" + *h.tz : std::string("unset"), h.zoneFile,
          N(h.root.dev) + ":" + N(h.root.ino));
    } else if (type == 'G' && br::Decode(payload, g)) {
      Put(N(g.firstRename));
    } else if (type == 'D' && br::Decode(payload, d)) {
      Put(N(d.id), N(d.parent), d.name, N(d.identity.dev) + ":" + N(d.identity.ino));
    } else if (type == 'R' && br::Decode(payload, r)) {
      Put(N(r.directory), N(r.ino), r.from, r.to);
    } else if (type == 'F' && br::Decode(payload, f)) {
      Put(N(f.rename), std::to_string(f.err));
    } else if (type == 'S' && br::Decode(payload, s)) {
      Put(s.base, N(s.first), N(s.count));
    } else if (!(type == 'E' && br::DecodeEnd(payload))) {
      line = "?" + line;
    }
    lines.push_back(line);
  }
  if (at != bytes.size()) lines.push_back("not read from byte " + std::to_string(at));
  return lines;
}

// A rename as the reader hands it over, as one line: number, directory
// below the root, inode, old name, new name, refusal.
std::vector<std::string> RenameLines(const backup_rename::JournalReader& journal) {
  std::vector<std::string> lines;
  const int err = journal.ForEachRename(
      false, [&](const backup_rename::JournalRename& r, const std::string& relative) {
        lines.push_back(std::to_string(r.number) + " [" + relative + "] " + std::to_string(r.ino) +
                        " " + r.from + " > " + r.to + " " + std::to_string(r.err));
      });
  EXPECT_EQ(err, 0);
  return lines;
}

class JournalPinTest : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    if (IsSkipped()) return;
    // A root of another identity than the one the nights ran in: the first
    // directory of a fresh tmpfs could have the very same.
    MakeDir(std::string(kMountPoint) + "/before-the-root");
    MakeRoot();
    struct stat st {};
    ASSERT_EQ(::stat(kRoot, &st), 0);
    ASSERT_FALSE(st.st_dev == kDevice && st.st_ino == 2) << "the root is the nights' own";
    for (const std::string_view id : {kFirstNight, kSecondNight}) {
      MakeFile(Path(id), ReadFile(kPinned + std::string(id) + ".journal"));
      ASSERT_EQ(::chmod(Path(id).c_str(), 0600), 0);
    }
  }

  static std::string Path(std::string_view id) {
    return std::string(kJournalDir) + "/" + std::string(id) + ".journal";
  }
};

// Every record of each night, field by field: the first night's directories
// each recorded once, by its parent, before its first rename; its refusals
// (the long name, then the second and third chunks, whose new name the
// first took) after the group's renames; the second night's standing chunks
// a reference to the first night's refusals 1 and 2, after the long name's
// refusal in full.
TEST_F(JournalPinTest, EveryRecordDecodesAsWritten) {
  const std::vector<std::string> first = {
      "H 3 1798925152.155141199 TZ=Asia/Shanghai /usr/share/zoneinfo/Asia/Shanghai 44:2",
      "G 0",
      "D 1 0 a 44:4",
      "D 2 1 b 44:5",
      "D 3 2 c 44:6",
      "R 3 12 x-1700003600 x-2023-11-15 07:13:20",
      "R 1 13 " + kLong + " " + kLongRenamed,
      "D 4 0 db 44:3",
      "R 4 8 full-1700000000.tar.gz full-2023-11-15 06:13:20.gz",
      "R 4 9 oplog-1700000000-1.bson.gz oplog-1700000000-2023-11-15 06:13:20.gz",
      "R 4 10 oplog-1700000000-2.bson.gz oplog-1700000000-2023-11-15 06:13:20.gz",
      "R 4 11 oplog-1700000000-3.bson.gz oplog-1700000000-2023-11-15 06:13:20.gz",
      "D 5 0 line\nbreak 44:7",
      "R 5 14 \x85-1700007200.log \x85-2023-11-15 08:13:20.log",
      "F 1 " + std::to_string(ENAMETOOLONG),
      "F 4 " + std::to_string(EEXIST),
      "F 5 " + std::to_string(EEXIST),
      "E",
  };
  const std::vector<std::string> second = {
      "H 3 1798925153.167187539 TZ=Asia/Shanghai /usr/share/zoneinfo/Asia/Shanghai 44:2",
      "G 0",
      "D 1 0 a 44:4",
      "R 1 13 " + kLong + " " + kLongRenamed,
      "D 2 0 db 44:3",
      "R 2 15 full-1700086400.tar.gz full-2023-11-16 06:13:20.gz",
      "F 0 " + std::to_string(ENAMETOOLONG),
      "S 20270102T212552Z 1 2",
      "E",
  };
  EXPECT_EQ(RecordLines(ReadFile(Path(kFirstNight))), first);
  EXPECT_EQ(RecordLines(ReadFile(Path(kSecondNight))), second);
}

// The reader: the header's fields, the counts, each rename with its
// directory's path and its refusal, and the directories' identities.
TEST_F(JournalPinTest, TheReaderGivesEachNightsRenames) {
  struct Night {
    std::string_view id;
    std::int64_t startSeconds;  // the id's UTC time
    std::uint32_t startNanoseconds;
    std::uint64_t renames, refused, standing;
    std::vector<std::string> renameLines;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> directories;  // id, inode
  };
  const std::string enametoolong = " " + std::to_string(ENAMETOOLONG);
  const std::string eexist = " " + std::to_string(EEXIST);
  const std::vector<Night> nights = {
      {kFirstNight,
       1798925152,
       155141199,
       7,
       3,
       0,
       {"0 [a/b/c] 12 x-1700003600 > x-2023-11-15 07:13:20 0",
        "1 [a] 13 " + kLong + " > " + kLongRenamed + enametoolong,
        "2 [db] 8 full-1700000000.tar.gz > full-2023-11-15 06:13:20.gz 0",
        "3 [db] 9 oplog-1700000000-1.bson.gz > oplog-1700000000-2023-11-15 06:13:20.gz 0",
        "4 [db] 10 oplog-1700000000-2.bson.gz > oplog-1700000000-2023-11-15 06:13:20.gz" + eexist,
        "5 [db] 11 oplog-1700000000-3.bson.gz > oplog-1700000000-2023-11-15 06:13:20.gz" + eexist,
        "6 [line\nbreak] 14 \x85-1700007200.log > \x85-2023-11-15 08:13:20.log 0"},
       {{0, 2}, {1, 4}, {2, 5}, {3, 6}, {4, 3}, {5, 7}}},
      {kSecondNight,
       1798925153,
       167187539,
       2,
       1,
       2,
       {"0 [a] 13 " + kLong + " > " + kLongRenamed + enametoolong,
        "1 [db] 15 full-1700086400.tar.gz > full-2023-11-16 06:13:20.gz 0"},
       {{0, 2}, {1, 4}, {2, 3}}},
  };
  for (const Night& night : nights) {
    SCOPED_TRACE(night.id);
    const UniqueFd fd(::open(Path(night.id).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    backup_rename::JournalReader journal;
    ASSERT_EQ(journal.Read(fd.get()), 0);
    ASSERT_TRUE(journal.hasHeader());
    EXPECT_TRUE(journal.finished());
    const backup_rename::HeaderRecord& h = journal.header();
    EXPECT_EQ(h.version, 3U);
    EXPECT_EQ(h.startSeconds, night.startSeconds);
    EXPECT_EQ(h.startNanoseconds, night.startNanoseconds);
    EXPECT_EQ(h.tz, "Asia/Shanghai");
    EXPECT_EQ(h.zoneFile, "/usr/share/zoneinfo/Asia/Shanghai");
    EXPECT_EQ(backup_rename::ZoneText(h), kZone);
    EXPECT_EQ(h.root, (backup_rename::Identity{kDevice, 2}));
    EXPECT_EQ(journal.renames(), night.renames);
    EXPECT_EQ(journal.refused(), night.refused);
    EXPECT_EQ(journal.standing(), night.standing);
    EXPECT_EQ(RenameLines(journal), night.renameLines);
    for (const auto& [id, ino] : night.directories) {
      EXPECT_EQ(journal.DirectoryIdentity(id), (backup_rename::Identity{kDevice, ino})) << id;
    }
  }
}

// The second night's standing record resolves to the first night's
// refusals of the second and third chunks, in full.
TEST_F(JournalPinTest, TheStandingRefusalsAreTheFirstNightsChunks) {
  const UniqueFd dir(::open(kJournalDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  std::vector<std::string> listed;
  ASSERT_EQ(backup_rename::ForEachRefusal(
                dir.get(), kSecondNight,
                [&](const backup_rename::Refusal& r) {
                  listed.push_back(std::string(r.relative) + "/" + std::string(r.from) + " > " +
                                   std::string(r.to) + " " + std::to_string(r.err) +
                                   (r.standing ? " standing " + std::string(r.base) + " " +
                                                     std::to_string(r.index)
                                               : std::string()));
                  return true;
                }),
            0);
  const std::vector<std::string> expected = {
      "a/" + kLong + " > " + kLongRenamed + " " + std::to_string(ENAMETOOLONG),
      "db/oplog-1700000000-2.bson.gz > oplog-1700000000-2023-11-15 06:13:20.gz " +
          std::to_string(EEXIST) + " standing 20270102T212552Z 1",
      "db/oplog-1700000000-3.bson.gz > oplog-1700000000-2023-11-15 06:13:20.gz " +
          std::to_string(EEXIST) + " standing 20270102T212552Z 2"};
  EXPECT_EQ(listed, expected);
}

// The undo lists the two runs and shows the first one's renames, newest
// first, with names escaped; the store's root is not the one they ran in,
// so nothing can be undone and every rename is left.
TEST_F(JournalPinTest, TheUndoListsAndShowsTheRuns) {
  const RunResult list = RunUndo({});
  EXPECT_EQ(list.exitCode, 0);
  EXPECT_EQ(list.err, "");
  EXPECT_EQ(list.out, "20270102T212553Z  2027-01-02 21:25:53 UTC  " + kZone +
                          "  recorded 1, left to undo 1 (can be undone 0)\n"
                          "20270102T212552Z  2027-01-02 21:25:52 UTC  " +
                          kZone + "  recorded 4, left to undo 4 (can be undone 0)\n");

  const std::string replaced =
      ": cannot be undone: the store's root is not the one the run renamed in\n";
  const RunResult shown = RunUndo({std::string(kFirstNight)});
  EXPECT_EQ(shown.exitCode, 1);
  EXPECT_EQ(shown.err, "");
  EXPECT_EQ(
      shown.out,
      Arrow("line\\x0abreak/\\x85-2023-11-15 08:13:20.log", "line\\x0abreak/\\x85-1700007200.log") +
          replaced +
          Arrow("db/oplog-1700000000-2023-11-15 06:13:20.gz", "db/oplog-1700000000-1.bson.gz") +
          replaced + Arrow("db/full-2023-11-15 06:13:20.gz", "db/full-1700000000.tar.gz") +
          replaced + Arrow("a/b/c/x-2023-11-15 07:13:20", "a/b/c/x-1700003600") + replaced +
          "run 20270102T212552Z: to undo: 0, already under their old names: 0, cannot be "
          "undone: 4, left to undo: 4\n");
}

// The undo's listing of each night's refusals, and its facts for the unit's
// wrapper, whose journal_bytes pin each journal's length.
TEST_F(JournalPinTest, TheUndoListsEachNightsRefusals) {
  const std::string longLine = std::string(kRoot) + "/a/" + kLong + " -> " + kRoot + "/a/" +
                               kLongRenamed + ": file name too long";
  const auto ChunkLine = [](char chunk) {
    return std::string(kRoot) + "/db/oplog-1700000000-" + chunk + ".bson.gz -> " + kRoot +
           "/db/oplog-1700000000-2023-11-15 06:13:20.gz: file exists";
  };
  const std::string too = " (refused by run 20270102T212552Z too)\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"--refused", std::string(kFirstNight)},
       longLine + "\n" + ChunkLine('2') + "\n" + ChunkLine('3') +
           "\nrun 20270102T212552Z: 3 renames refused, 2 of them because the new name is taken "
           "(2 new (no run before to compare with))\n"},
      {{"--refused", "latest"},
       longLine + too + ChunkLine('2') + too + ChunkLine('3') + too +
           "run 20270102T212553Z: 3 renames refused, 2 of them because the new name is taken "
           "(0 new since run 20270102T212552Z)\n"},
      {{"--refused", "--facts", std::string(kFirstNight)},
       "run 20270102T212552Z\nheader 1\nfinished 1\nstops_at_record 0\nundone 0\nzone " + kZone +
           "\njournal_bytes 1496\nrenamed 4\ncollisions 2\nother 1\nnew_collisions 2\n"},
      {{"--refused", "--facts", std::string(kSecondNight)},
       "run 20270102T212553Z\nheader 1\nfinished 1\nstops_at_record 0\nundone 0\nzone " + kZone +
           "\njournal_bytes 918\nrenamed 1\ncollisions 2\nother 1\nnew_collisions 0\nbefore "
           "20270102T212552Z\nbefore_zone " +
           kZone + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const RunResult r = RunUndo(c.args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
  }
}

}  // namespace
}  // namespace harness
