// The journal's writer and reader as a pair: random sequences of what a
// run's groups meet, good and bad, written through the real writer and read
// back by the real reader. The writer takes exactly what a model of the
// rules allows, and what it wrote reads back whole, in order, with the
// run's counts adding up.
#include "lib/record/journal_rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <random>
#include <set>

#include "harness.hpp"
#include "journal_fixture.hpp"
#include "lib/record/crc.hpp"
#include "lib/record/journal_reader.hpp"
#include "lib/record/journal_writer.hpp"
#include "lib/record/runs.hpp"
#include "lib/system/errors.hpp"

namespace harness {
namespace {

using backup_rename::JournalReader;
using backup_rename::JournalWriter;

// A refusal as a group tells it: of a rename in full, or a standing range.
struct Told {
  bool standing = false;
  std::uint64_t rename = 0;  // in full
  int err = 0;
  std::string base;  // standing
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  bool operator==(const Told&) const = default;
};

void PrintTo(const Told& t, std::ostream* os) {
  if (t.standing) {
    *os << "S " << t.base << " " << t.first << "+" << t.count;
  } else {
    *os << "F " << t.rename << " err " << t.err;
  }
}

struct ModelRename {
  std::uint64_t directory;
  std::uint64_t ino;
  std::string from;
  std::string to;
  int err = 0;
};

// What the rules allow, kept beside the writer: each call's answer is
// foretold, then checked.
struct Model {
  std::uint64_t directories = 1;  // the root
  std::vector<ModelRename> renames;
  std::uint64_t groupFirst = 0;
  std::set<std::uint64_t> refusedInGroup;
  std::map<std::string, std::uint64_t> standingNext;
  std::uint64_t standing = 0;
  std::uint64_t refused = 0;
  std::vector<std::vector<Told>> groups;  // those that hold renames or standing refusals
  bool groupHolds = false;
};

class Sequence {
 public:
  explicit Sequence(std::uint64_t seed) : random_(seed) {}

  // Writes one run of random groups; returns the journal's path.
  std::string Write(JournalWriter& journal) {
    backup_rename::HeaderRecord header;
    header.startSeconds = 1700000000 + static_cast<std::int64_t>(Below(1000000));
    header.tz = "UTC";
    Check(journal.Create(header) == 0, "create the journal");
    const std::size_t groups = 1 + Below(12);
    for (std::size_t g = 0; g < groups; ++g) Group(journal);
    Check(journal.Finish() == 0, "finish the journal");
    return journal.path();
  }

  [[nodiscard]] const Model& model() const { return m_; }

 private:
  std::uint64_t Below(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random_);
  }
  bool OneIn(std::uint64_t n) { return Below(n) == 0; }

  std::string Name(const char* stem) {
    if (OneIn(40)) return std::string(PATH_MAX, 'x');  // past what a record holds
    if (OneIn(40)) return "a/b";                       // not one component
    return stem + std::to_string(Below(1000)) + "-1700000000.gz";
  }

  void Group(JournalWriter& journal) {
    journal.BeginGroup();
    m_.groupFirst = m_.renames.size();
    m_.refusedInGroup.clear();
    m_.groupHolds = false;
    std::vector<Told> told;
    // Its records, gathered: directories and renames.
    for (std::size_t n = Below(20); n > 0; --n) {
      if (OneIn(4)) {
        Directory(journal);
      } else {
        Rename(journal);
      }
    }
    // After its sync: refusals in any order, standing ranges, and renames
    // that stood and are tried again, each on a record of its own.
    if (OneIn(2)) Check(journal.Sync() == 0, "sync");
    for (std::size_t n = Below(20); n > 0; --n) {
      switch (Below(4)) {
        case 0: Rename(journal); break;
        case 1: Standing(journal, told); break;
        default: Refusal(journal, told); break;
      }
    }
    if (m_.groupHolds) m_.groups.push_back(std::move(told));
  }

  void Directory(JournalWriter& journal) {
    const std::uint64_t parent = OneIn(20) ? m_.directories + 3 : Below(m_.directories);
    const std::string name = Name("d");
    const bool allowed = parent < m_.directories && backup_rename::IsName(name);
    const std::optional<std::uint64_t> id = journal.Directory(parent, name, {1, 2});
    ASSERT_EQ(id.has_value(), allowed) << parent << " " << name.size();
    if (!allowed) {
      EXPECT_EQ(journal.refusal(), ENAMETOOLONG);
      return;
    }
    EXPECT_EQ(*id, m_.directories);
    ++m_.directories;
  }

  void Rename(JournalWriter& journal) {
    const std::uint64_t directory = OneIn(20) ? m_.directories + 3 : Below(m_.directories);
    ModelRename r{directory, Below(1U << 30), Name("f"), Name("t")};
    const bool named = backup_rename::IsName(r.from) && backup_rename::IsNewName(r.to);
    const bool allowed = named && directory < m_.directories;
    const std::optional<std::uint64_t> number = journal.Rename(r.directory, r.ino, r.from, r.to);
    ASSERT_EQ(number.has_value(), allowed) << directory << " " << r.from.size();
    if (!allowed) {
      EXPECT_EQ(journal.refusal(), named ? backup_rename::kJournalCannotHold : ENAMETOOLONG);
      return;
    }
    EXPECT_EQ(*number, m_.renames.size());
    m_.renames.push_back(std::move(r));
    m_.groupHolds = true;
  }

  void Refusal(JournalWriter& journal, std::vector<Told>& told) {
    if (m_.renames.empty()) return;
    // Mostly one of the group's, sometimes one refused already or one of a
    // group before; sometimes without a reason.
    const std::uint64_t number = OneIn(8) || m_.renames.size() == m_.groupFirst
                                     ? Below(m_.renames.size())
                                     : m_.groupFirst + Below(m_.renames.size() - m_.groupFirst);
    const int err = OneIn(30) ? 0 : (OneIn(2) ? EEXIST : EROFS);
    const bool allowed = err != 0 && number >= m_.groupFirst && !m_.refusedInGroup.contains(number);
    ASSERT_EQ(journal.Refused(number, err), allowed) << number << " " << err;
    if (!allowed) return;
    m_.refusedInGroup.insert(number);
    m_.renames[number].err = err;
    ++m_.refused;
    told.push_back(Told{false, number, err, {}, 0, 0});
  }

  void Standing(JournalWriter& journal, std::vector<Told>& told) {
    static const char* const kBases[] = {"20231101T000000Z", "20231102T000000Z",
                                         "20231103T000000Z-2"};
    const std::string base = OneIn(30) ? std::string("../x") : kBases[Below(3)];
    const std::uint64_t next = m_.standingNext.contains(base) ? m_.standingNext[base] : 0;
    // Mostly forward of the range before, sometimes back into it.
    const std::uint64_t first = OneIn(6) && next > 0 ? next - 1 - Below(next) : next + Below(4);
    const std::uint64_t count = OneIn(30) ? 0 : 1 + Below(5);
    const bool allowed = backup_rename::IsRunId(base) && count > 0 && first >= next;
    ASSERT_EQ(journal.Standing(base, first, count), allowed) << base << " " << first;
    if (!allowed) return;
    m_.standingNext[base] = first + count;
    m_.standing += count;
    m_.groupHolds = true;
    told.push_back(Told{true, 0, 0, base, first, count});
  }

  std::mt19937_64 random_;
  Model m_;
};

class JournalRulesTest : public Sandbox {};

TEST_F(JournalRulesTest, WhatTheWriterTakesTheReaderReadsWhole) {
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Sequence sequence(seed);
    JournalWriter writer;
    const std::string path = sequence.Write(writer);
    if (HasFatalFailure()) return;
    const Model& m = sequence.model();

    const backup_rename::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    JournalReader reader;
    ASSERT_EQ(reader.Read(fd.get()), 0);
    ASSERT_EQ(reader.end(), backup_rename::JournalEnd::kFinished);
    ASSERT_EQ(reader.renames(), m.renames.size());
    ASSERT_EQ(reader.refused(), m.refused);
    ASSERT_EQ(reader.standing(), m.standing);
    std::size_t n = 0;
    ASSERT_EQ(reader.ForEachRename(false,
                                   [&](const backup_rename::JournalRename& r, const std::string&) {
                                     ASSERT_LT(n, m.renames.size());
                                     const ModelRename& expected = m.renames[n];
                                     EXPECT_EQ(r.number, n);
                                     EXPECT_EQ(r.directory, expected.directory);
                                     EXPECT_EQ(r.ino, expected.ino);
                                     EXPECT_EQ(r.from, expected.from);
                                     EXPECT_EQ(r.to, expected.to);
                                     EXPECT_EQ(r.err, expected.err);
                                     ++n;
                                   }),
              0);
    EXPECT_EQ(n, m.renames.size());
    // Each group's refusals in the order they were told.
    ASSERT_EQ(reader.groups(), m.groups.size());
    for (std::size_t g = 0; g < m.groups.size(); ++g) {
      JournalReader::GroupRefusals refusals;
      ASSERT_EQ(refusals.Open(reader, g), 0);
      std::vector<Told> read;
      for (;;) {
        backup_rename::JournalRefusal r;
        bool end = false;
        ASSERT_EQ(refusals.Next(r, end), 0);
        if (end) break;
        read.push_back(r.standing ? Told{true, 0, 0, r.range.base, r.range.first, r.range.count}
                                  : Told{false, r.rename.number, r.rename.err, {}, 0, 0});
      }
      EXPECT_EQ(read, m.groups[g]) << "group " << g;
    }
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
}

// A group the writer would make longer than its reader takes: the rename
// whose record would start past the bound is refused as one the journal
// cannot hold, and the journal still reads whole.
TEST_F(JournalRulesTest, AGroupPastItsBoundRefusesTheRenameNotTheJournal) {
  JournalWriter writer;
  backup_rename::HeaderRecord header;
  header.startSeconds = 1700000000;
  ASSERT_EQ(writer.Create(header), 0);
  writer.BeginGroup();
  const std::string from(backup_rename::kMaxNameSize, 'f');
  const std::string to(backup_rename::kMaxNameSize * 2, 't');
  std::uint64_t taken = 0;
  for (;;) {
    if (!writer.Rename(0, taken, from, to)) break;
    ++taken;
  }
  EXPECT_EQ(writer.refusal(), backup_rename::kJournalCannotHold);
  const std::uint64_t recordBytes = backup_rename::kRenameRecordBytes + from.size() + to.size();
  EXPECT_GE(taken * recordBytes, backup_rename::kMaxGroupBytes);
  // A new group takes renames again.
  writer.BeginGroup();
  EXPECT_EQ(writer.Rename(0, 1, "a-1", "a-2"), taken);
  ASSERT_EQ(writer.Finish(), 0);
  const ReadJournal read = ReadJournalFile(writer.path());
  ASSERT_EQ(read.err, 0);
  EXPECT_EQ(read.end, backup_rename::JournalEnd::kFinished);
  EXPECT_EQ(read.renames.size(), taken + 1);
}

// What standing records may name, at the edges: as many bases as a journal
// may name and one more, and standing records in a journal of the version
// before them.
TEST_F(JournalRulesTest, StandingRecordsWithinTheirBounds) {
  const auto RunId = [](std::size_t n) {
    return backup_rename::RunIdFor(1700000000 + static_cast<std::int64_t>(n));
  };
  struct Case {
    std::string name;
    std::size_t bases;
    std::uint64_t version;
    backup_rename::Rule stopsAt;  // 0: read whole
  };
  const std::vector<Case> cases = {
      {"every base a journal may name", backup_rename::kMaxStandingBases, 3, 0},
      {"one base more", backup_rename::kMaxStandingBases + 1, 3, 9},
      {"in a journal of the version before them", 1, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JournalBytes j(backup_rename::HeaderRecord{});
    j.Group(0);
    for (std::size_t n = 0; n < c.bases; ++n) j.Standing(RunId(n), 0, 1);
    j.Rename(0, 1, "a-1", "a-2").End();
    const std::string bytes = c.version == backup_rename::kJournalVersion
                                  ? j.bytes()
                                  : OfVersion(j.bytes(), c.version, backup_rename::Crc32);
    const ReadJournal read = ReadJournalBytes(bytes);
    ASSERT_EQ(read.err, 0);
    EXPECT_EQ(read.renames.size(), c.stopsAt == 0 ? 1U : 0U);
    EXPECT_EQ(read.end, c.stopsAt == 0 ? backup_rename::JournalEnd::kFinished
                                       : backup_rename::JournalEnd::kStopped);
    EXPECT_EQ(read.stop.rule, c.stopsAt);
  }
}

}  // namespace
}  // namespace harness
