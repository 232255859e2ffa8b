// The preview's tests' fixture: the store as the preview must leave it,
// the renames a real run made, the report's sections, and a store of every
// shape the rule meets.
#pragma once

#include <sys/types.h>

#include <map>
#include <ostream>
#include <set>
#include <string>

#include "harness.hpp"

#ifndef BACKUP_RENAME_PREVIEW
#error "BACKUP_RENAME_PREVIEW must name the preview under test"
#endif

namespace harness {

inline const std::string kNewYork = "America/New_York";

// What must not change: every entry's kind, content, inode, size and mtime.
struct Entry {
  Node node;
  ino_t ino = 0;
  off_t size = 0;
  long long mtimeNs = 0;
  bool operator==(const Entry&) const = default;
};
using FullTree = std::map<std::string, Entry>;

void PrintTo(const Entry& e, std::ostream* os);
FullTree FullSnapshot();

// The renames a real run made, found by inode: "old -> new" as printed.
std::set<std::string> RenamesBetween(const FullTree& before, const FullTree& after);

// The preview's sections, by title.
std::map<std::string, std::string> Sections(const std::string& out);

inline const std::string kRenamesTitle = "renames tonight's run would make (old -> new)";
// The summary's judgement of the night, as the unit's wrapper makes it.
inline const std::string kCleanVerdict =
    "as the unit judges a night: clean (exit status 0, standard output the closing line alone, "
    "nothing on standard error)\n";
// A night whose only refusals are taken names; the count follows.
inline const std::string kCollisionsVerdict = "as the unit judges a night: clean, with a warning: ";
inline const std::string kNotCleanVerdict =
    "as the unit judges a night: not clean, so the unit would fail: ";
inline const std::string kRefusedTitle =
    "refused renames, with their reasons (backup-rename's standard error)";

std::set<std::string> LineSet(const std::string& text);

// Every shape the rule meets, collisions and refusals included.
void MakeMixedStore();

class PreviewTest : public Sandbox {
 protected:
  // No backup-rename.service is loaded, unless the test says which unit the
  // preview sees with SetSystemctl: the host's units are never read.
  void SetUp() override {
    Sandbox::SetUp();
    if (!IsSkipped()) SetSystemctl(kNoUnitShown);
  }

  static RunResult RunPreview(RunOptions options = {}) {
    options.binary = BACKUP_RENAME_PREVIEW;
    return RunTool(options);
  }

  // Preview, check that nothing changed, run the tool, and compare. The
  // store's refusals are taken names but for the last faults ones: with
  // none, the night would be clean, with a warning (status 0); with some,
  // not clean (status 5).
  static void ExpectPreviewMatchesTheRun(const std::string& tz, std::size_t faults = 0) {
    const FullTree before = FullSnapshot();
    const RunResult preview = RunPreview({.tz = tz});
    ASSERT_EQ(preview.exitCode, faults == 0 ? 0 : 5) << preview.err;
    EXPECT_EQ(preview.err, "");
    EXPECT_EQ(FullSnapshot(), before) << "the preview changed the store";
    EXPECT_EQ(Snapshot(kJournalDir), Tree{}) << "the preview wrote the host's journals";

    const RunResult run = RunTool({.tz = tz});
    const std::set<std::string> renames = RenamesBetween(before, FullSnapshot());
    ASSERT_FALSE(renames.empty());
    std::map<std::string, std::string> sections = Sections(preview.out);
    EXPECT_EQ(LineSet(sections[kRenamesTitle]), renames) << preview.out;
    EXPECT_EQ(sections[kRefusedTitle], run.err);  // shown once
    EXPECT_EQ(sections["backup-rename's standard output"], run.out);
    const std::string& summary = sections["summary"];
    EXPECT_NE(summary.find("renamed: " + std::to_string(renames.size()) + "\n"), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("refused: " + std::to_string(Lines(run.err).size()) + "\n"),
              std::string::npos)
        << summary;
    const std::string verdict = faults == 0
                                    ? kCollisionsVerdict + std::to_string(Lines(run.err).size()) +
                                          " refused because the new name is taken"
                                    : kNotCleanVerdict + std::to_string(faults) +
                                          (faults == 1 ? " rename refused" : " renames refused");
    EXPECT_NE(summary.find(verdict), std::string::npos) << summary;
    EXPECT_EQ(run.out, kDone);
  }
};

}  // namespace harness
