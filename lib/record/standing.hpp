// A run's refused renames, each in full, whether its journal holds it or
// a standing record points at the earlier run that does; and the refusals
// of the run before, which a new run refers to instead of recording again.
//
// On a settled store most of a night's refusals are the night before's: a
// rule that maps several files to one name refuses all but one of them
// every night, for the same reason (the name is taken). A run refers to
// such a refusal by its place in the journal that first recorded it in
// full (its base), and keeps that journal from ageing out by touching it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/record/journal_reader.hpp"
#include "lib/record/runs.hpp"
#include "lib/tree/identity.hpp"

namespace backup_rename {

struct Refusal {
  std::string_view relative;  // the directory's path below the root
  std::string_view from;
  std::string_view to;
  int err = 0;
  bool standing = false;    // told by a standing record
  std::string_view base;    // the run whose journal holds it in full
  std::uint64_t index = 0;  // among that journal's refusals, from 0
};

// A journal's refusal records in the order its run told them, group by
// group: in full, or a standing range. One group is indexed at a time.
class RecordedRefusals {
 public:
  explicit RecordedRefusals(const JournalReader& journal) : journal_(&journal) {}

  // The next record into out, good until the next call; end set past the
  // last. Returns 0 or the error number.
  [[nodiscard]] int Next(const JournalRefusal*& out, bool& end);

 private:
  const JournalReader* journal_;
  std::size_t group_ = 0;  // the next group to open
  JournalReader::GroupRefusals refusals_;
  bool opened_ = false;
  JournalRefusal item_;
};

// The journals that standing records name, each file read through once
// however many names it has (hard links are one file, by device and
// inode), so that what they hold in memory is bounded by their number of
// files, at most kMaxStandingBases, whatever the references name.
class BaseJournals {
 public:
  BaseJournals() = default;
  BaseJournals(const BaseJournals&) = delete;
  BaseJournals& operator=(const BaseJournals&) = delete;

  // Takes run, read already, as the journal of its file; it must outlive
  // this. Returns 0 or the error number.
  [[nodiscard]] int Know(const RunJournal& run);

  // The journal of run id in dirfd, of author and root, into out: read the
  // first time its file is named. Returns 0 or the error number.
  [[nodiscard]] int Open(int dirfd, std::string_view id, uid_t author, const Identity& root,
                         const JournalReader*& out);

 private:
  std::map<std::pair<dev_t, ino_t>, const RunJournal*> files_;
  std::vector<std::unique_ptr<RunJournal>> read_;  // those this read
};

// Every refusal of a run, one at a time, in the order the run told them:
// its own, and its standing ones taken from their bases, each base read
// forward once. A base must be a journal of the run's author, of the same
// root, holding each referenced refusal with "file exists", referenced in
// its order; otherwise Next fails with kNotAJournal, kUntrustedJournal or
// the error its opening gave.
class BaseCursor;
class RunRefusals {
 public:
  // The run's refusals, their bases in dirfd opened into files (which
  // another listing may share).
  RunRefusals(int dirfd, const RunJournal& run, BaseJournals& files);
  RunRefusals(const RunRefusals&) = delete;
  RunRefusals& operator=(const RunRefusals&) = delete;
  ~RunRefusals();

  // The next refusal into out, its texts good until the next call; end set
  // where there is none. Returns 0 or the error number.
  [[nodiscard]] int Next(Refusal& out, bool& end);

 private:
  // The base of a standing range, opened when first referenced.
  [[nodiscard]] int BaseOf(const StandingRecord& range, BaseCursor*& base);

  int dirfd_;
  const RunJournal& run_;
  BaseJournals& files_;
  std::map<std::string, std::unique_ptr<BaseCursor>, std::less<>> bases_;
  RecordedRefusals records_;
  std::uint64_t index_ = 0;         // of the journal's own refusals
  BaseCursor* standing_ = nullptr;  // the base of the range being told
};

// Returns false to stop the listing.
using OnRefusal = std::function<bool(const Refusal&)>;

// Hands every refusal of the run to onRefusal, as RunRefusals gives them.
// Returns 0 or the error number.
[[nodiscard]] int ForEachRefusal(int dirfd, const RunJournal& run, const OnRefusal& onRefusal);
// The same for the run id in dirfd, its journal read as ReadRunJournal
// reads them.
[[nodiscard]] int ForEachRefusal(int dirfd, std::string_view id, const OnRefusal& onRefusal);

// Hands each refusal of run to each, with whether before (the run it is
// compared with; none for null) refused the same one: the same old path,
// new name and reason. Both walked the store in the same order
// (WalksBefore), so one pass over each finds every match where the store
// kept its order; the journals their standing records name are read once
// for both. Returns 0 or the error number, with failed the id of the run
// whose refusals could not be read.
using OnRefusalAgain = std::function<void(const Refusal&, bool again)>;
[[nodiscard]] int ForEachRefusalAgainst(int dirfd, const RunJournal& run, const RunJournal* before,
                                        const OnRefusalAgain& each, std::string& failed);

// Whether run can serve as the run before of a run of header, by author:
// the one whose refusals that run compares with and may refer to. It must
// have finished, not be undone, and be a journal of author, of the same
// root and zone (TZ and zone file) as header.
[[nodiscard]] bool CanServe(int dirfd, const RunJournal& run, const HeaderRecord& header,
                            uid_t author);
// The newest of candidates (newest first) that can serve, read into out;
// one that cannot be read or trusted cannot. Returns false where none can.
[[nodiscard]] bool FindRunBefore(int dirfd, std::span<const std::string> candidates,
                                 const HeaderRecord& header, uid_t author, RunJournal& out);

// The refusals of the run before that a run may refer to, read forward in
// step with the walk: both runs walk the store in the same order
// (WalksBefore), so one pass over the run before's refusals meets each
// rename's, if it has one. What is held is the run before's journals and
// one group of refusals at a time, never a copy of every refusal, so it
// grows neither with their number nor with their names.
class StandingRefusals {
 public:
  struct Place {
    std::uint32_t base;  // slot, see Base
    std::uint64_t index;
  };

  StandingRefusals();
  StandingRefusals(const StandingRefusals&) = delete;
  StandingRefusals& operator=(const StandingRefusals&) = delete;
  ~StandingRefusals();

  // Starts on the "file exists" refusals of the run before of the run
  // self of header, by this account: the newest in dirfd that can serve
  // (FindRunBefore), so that a night cut short, undone or in another zone
  // does not make the next one record every standing refusal again. The
  // journals' directory is held (a descriptor of its own) while they are
  // read. Where there is none, or where its refusals cannot be read on,
  // the rest are recorded in full.
  void Gather(int dirfd, std::string_view self, const HeaderRecord& header);

  // The place of the run before's refusal of this rename, taken: nothing
  // where it has none. Asked in the walk's order, so the refusals that walk
  // before this rename are passed over for good.
  [[nodiscard]] std::optional<Place> Take(std::string_view relative, std::string_view from,
                                          std::string_view to);
  [[nodiscard]] const std::string& Base(std::uint32_t slot) const { return bases_[slot].id; }
  // Whether any base is known.
  [[nodiscard]] bool empty() const { return bases_.empty(); }

  // Sets the modification time of every base known to now, so that none
  // ages out before the journals that refer to it (tmpfiles goes by the
  // newest of its times).
  void TouchBases(int dirfd) const;

 private:
  struct BaseRun {
    std::string id;
    std::uint64_t next = 0;  // the lowest index that may still be taken
  };
  struct Reading;

  // The next "file exists" refusal into the current one; false at the end
  // or where it cannot be read.
  [[nodiscard]] bool Advance();
  // The slot of a base, added where there is room.
  [[nodiscard]] std::optional<std::uint32_t> SlotOf(std::string_view base);

  std::unique_ptr<Reading> reading_;
  bool have_ = false;  // a current refusal
  std::string path_;   // its old path below the root
  std::string to_;     // its new name
  Place place_{};
  std::vector<BaseRun> bases_;
  std::string key_;  // the rename asked for, as path_
};

}  // namespace backup_rename
