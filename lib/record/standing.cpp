#include "lib/record/standing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>

#include "lib/record/runs.hpp"
#include "lib/system/errors.hpp"
#include "lib/system/fd.hpp"
#include "lib/tree/listing.hpp"
#include "lib/tree/store.hpp"

namespace backup_rename {
int RecordedRefusals::Next(const JournalRefusal*& out, bool& end) {
  end = false;
  for (;;) {
    if (opened_) {
      bool groupEnd = false;
      if (const int err = refusals_.Next(item_, groupEnd); err != 0) return err;
      if (!groupEnd) {
        out = &item_;
        return 0;
      }
    }
    if (group_ == journal_->groups()) {
      end = true;
      return 0;
    }
    if (const int err = refusals_.Open(*journal_, group_++); err != 0) return err;
    opened_ = true;
  }
}

int BaseJournals::Know(const RunJournal& run) {
  struct stat st {};
  if (::fstat(run.fd.get(), &st) != 0) return errno;
  files_.emplace(std::make_pair(st.st_dev, st.st_ino), &run);
  return 0;
}

int BaseJournals::Open(int dirfd, std::string_view id, uid_t author, const Identity& root,
                       const JournalReader*& out) {
  auto run = std::make_unique<RunJournal>();
  run->id = id;
  if (const int err = OpenJournal(dirfd, id, run->fd); err != 0) return err;
  struct stat st {};
  if (::fstat(run->fd.get(), &st) != 0) return errno;
  if (const auto at = files_.find({st.st_dev, st.st_ino}); at != files_.end()) {
    const RunJournal& file = *at->second;
    if (file.author != author) return kUntrustedJournal;
    if (!file.journal.hasHeader() || file.journal.header().root != root) return kNotAJournal;
    out = &file.journal;
    return 0;
  }
  // The reader allows no more bases than this: as many files at most.
  if (read_.size() >= kMaxStandingBases) return kNotAJournal;
  if (const int err = ReadOpenedRunJournalOf(dirfd, author, root, *run); err != 0) return err;
  files_.emplace(std::make_pair(st.st_dev, st.st_ino), run.get());
  out = &run->journal;
  read_.push_back(std::move(run));
  return 0;
}

// One base, read forward: its full refusals are counted as they come, and
// a range may only start at or after the count reached.
class BaseCursor {
 public:
  BaseCursor(std::string_view id, const JournalReader& journal)
      : id_(id), journal_(journal), records_(journal) {}

  // Starts telling the refusals of range. Returns 0 or kNotAJournal.
  [[nodiscard]] int Start(const StandingRecord& range) {
    if (range.first < next_ || range.count > journal_.refused() ||
        range.first > journal_.refused() - range.count) {
      return kNotAJournal;
    }
    first_ = range.first;
    left_ = range.count;
    return 0;
  }

  // Whether the range started last has refusals left to tell.
  [[nodiscard]] bool more() const { return left_ != 0; }

  // The range's next refusal into out. Returns 0 or the error number.
  [[nodiscard]] int Next(Refusal& out) {
    for (;;) {
      const JournalRefusal* item = nullptr;
      bool end = false;
      if (const int err = records_.Next(item, end); err != 0) return err;
      if (end) return kNotAJournal;  // fewer than it counted
      if (item->standing) continue;  // a base's own references are not its refusals
      const std::uint64_t index = next_++;
      if (index < first_) continue;
      // Only a taken name stands from night to night.
      if (item->rename.err != EEXIST) return kNotAJournal;
      --left_;
      out = Refusal{item->relative, item->rename.from, item->rename.to, EEXIST, true, id_, index};
      return 0;
    }
  }

 private:
  std::string id_;
  const JournalReader& journal_;
  RecordedRefusals records_;
  std::uint64_t next_ = 0;
  std::uint64_t first_ = 0;
  std::uint64_t left_ = 0;
};

RunRefusals::RunRefusals(int dirfd, const RunJournal& run, BaseJournals& files)
    : dirfd_(dirfd), run_(run), files_(files), records_(run.journal) {}

RunRefusals::~RunRefusals() = default;

int RunRefusals::BaseOf(const StandingRecord& range, BaseCursor*& base) {
  auto at = bases_.find(range.base);
  if (at == bases_.end()) {
    // The reader allows no more bases than this.
    if (bases_.size() >= kMaxStandingBases) return kNotAJournal;
    const JournalReader* journal = nullptr;
    if (const int err =
            files_.Open(dirfd_, range.base, run_.author, run_.journal.header().root, journal);
        err != 0) {
      return err;
    }
    at = bases_.emplace(range.base, std::make_unique<BaseCursor>(range.base, *journal)).first;
  }
  base = at->second.get();
  return 0;
}

int RunRefusals::Next(Refusal& out, bool& end) {
  end = false;
  for (;;) {
    if (standing_ != nullptr && standing_->more()) return standing_->Next(out);
    standing_ = nullptr;
    const JournalRefusal* item = nullptr;
    if (const int err = records_.Next(item, end); err != 0 || end) return err;
    if (!item->standing) {
      out = Refusal{item->relative, item->rename.from, item->rename.to, item->rename.err,
                    false,          run_.id,           index_++};
      return 0;
    }
    BaseCursor* base = nullptr;
    if (const int err = BaseOf(item->range, base); err != 0) return err;
    if (const int err = base->Start(item->range); err != 0) return err;
    standing_ = base;
  }
}

int ForEachRefusal(int dirfd, const RunJournal& run, const OnRefusal& onRefusal) {
  BaseJournals files;
  RunRefusals refusals(dirfd, run, files);
  for (;;) {
    Refusal refusal;
    bool end = false;
    if (const int err = refusals.Next(refusal, end); err != 0) return err;
    if (end || !onRefusal(refusal)) return 0;
  }
}

int ForEachRefusal(int dirfd, std::string_view id, const OnRefusal& onRefusal) {
  RunJournal run;
  if (const int err = ReadRunJournal(dirfd, id, run); err != 0) return err;
  return ForEachRefusal(dirfd, run, onRefusal);
}

namespace {

// A run's refusals read forward, the one met last kept.
class KeptRefusals {
 public:
  KeptRefusals(int dirfd, const RunJournal& run, BaseJournals& files)
      : refusals_(dirfd, run, files) {
    have_ = Next();
  }

  // Passes over those that walk before path; whether the one it stops at
  // is the refusal of path to to, for err.
  [[nodiscard]] bool Matches(std::string_view path, std::string_view to, int err) {
    while (have_ && WalksBefore(path_, path)) have_ = Next();
    return have_ && path_ == path && to_ == to && err_ == err;
  }

  // Reads the rest. Returns the error that stopped the reading, or 0.
  [[nodiscard]] int Finish() {
    while (have_) have_ = Next();
    return readErr_;
  }

 private:
  bool Next() {
    Refusal r;
    bool end = false;
    if ((readErr_ = refusals_.Next(r, end)) != 0 || end) return false;
    PathBelowRoot(r.relative, r.from, path_);
    to_.assign(r.to);
    err_ = r.err;
    return true;
  }

  RunRefusals refusals_;
  bool have_ = false;
  std::string path_;
  std::string to_;
  int err_ = 0;
  int readErr_ = 0;
};

}  // namespace

int ForEachRefusalAgainst(int dirfd, const RunJournal& run, const RunJournal* before,
                          const OnRefusalAgain& each, std::string& failed) {
  // Each journal read here already is one its standing records may name.
  BaseJournals files;
  for (const RunJournal* known : {&run, before}) {
    if (known == nullptr) continue;
    if (const int err = files.Know(*known); err != 0) {
      failed = known->id;
      return err;
    }
  }
  std::optional<KeptRefusals> earlier;
  if (before != nullptr && before->journal.hasHeader()) earlier.emplace(dirfd, *before, files);
  std::string path;
  RunRefusals refusals(dirfd, run, files);
  for (;;) {
    Refusal r;
    bool end = false;
    if (const int err = refusals.Next(r, end); err != 0) {
      failed = run.id;
      return err;
    }
    if (end) break;
    PathBelowRoot(r.relative, r.from, path);
    each(r, earlier && earlier->Matches(path, r.to, r.err));
  }
  const int err = earlier ? earlier->Finish() : 0;
  if (err != 0) failed = before->id;
  return err;
}

bool CanServe(int dirfd, const RunJournal& run, const HeaderRecord& header, uid_t author) {
  const JournalReader& j = run.journal;
  // Another zone's refusals name other dates: they are not tonight's.
  return run.author == author && j.hasHeader() && j.finished() && j.header().root == header.root &&
         j.header().tz == header.tz && j.header().zoneFile == header.zoneFile &&
         !IsUndone(dirfd, run.id);
}

bool FindRunBefore(int dirfd, std::span<const std::string> candidates, const HeaderRecord& header,
                   uid_t author, RunJournal& out) {
  for (const std::string& id : candidates) {
    if (IsUndone(dirfd, id)) continue;  // not even read
    out = RunJournal{};
    if (ReadRunJournalOf(dirfd, id, author, header.root, out) == 0 &&
        CanServe(dirfd, out, header, author)) {
      return true;
    }
  }
  out = RunJournal{};
  return false;
}

// The run before, and its refusals as they are read.
struct StandingRefusals::Reading {
  UniqueFd dir;  // the journals' directory, its own descriptor
  RunJournal before;
  BaseJournals files;
  std::optional<RunRefusals> refusals;
};

StandingRefusals::StandingRefusals() = default;
StandingRefusals::~StandingRefusals() = default;

void StandingRefusals::Gather(int dirfd, std::string_view self, const HeaderRecord& header) {
  reading_.reset();
  have_ = false;
  bases_.clear();
  std::vector<std::string> ids;
  if (header.root == Identity{} || ListRuns(dirfd, ids) != 0) return;
  std::erase(ids, self);
  auto reading = std::make_unique<Reading>();
  reading->dir = UniqueFd(RetryOnEintr([&] { return ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0); }));
  if (!reading->dir.valid()) return;
  // Trusted only where this account alone could have written it.
  if (!FindRunBefore(reading->dir.get(), ids, header, ::geteuid(), reading->before)) return;
  reading->refusals.emplace(reading->dir.get(), reading->before, reading->files);
  reading_ = std::move(reading);
  // The run before is a base of its own refusals.
  static_cast<void>(SlotOf(reading_->before.id));
  have_ = Advance();
}

bool StandingRefusals::Advance() {
  for (;;) {
    Refusal r;
    bool end = false;
    if (reading_->refusals->Next(r, end) != 0 || end) {
      reading_.reset();  // the rest in full
      return false;
    }
    if (r.err != EEXIST) continue;  // only a taken name stands from night to night
    const std::optional<std::uint32_t> slot = SlotOf(r.base);
    if (!slot) continue;  // past the bases a journal may name: in full
    PathBelowRoot(r.relative, r.from, path_);
    to_.assign(r.to);
    place_ = Place{*slot, r.index};
    return true;
  }
}

std::optional<std::uint32_t> StandingRefusals::SlotOf(std::string_view base) {
  for (std::size_t slot = 0; slot < bases_.size(); ++slot) {
    if (bases_[slot].id == base) return static_cast<std::uint32_t>(slot);
  }
  if (bases_.size() >= kMaxStandingBases) return std::nullopt;
  bases_.push_back(BaseRun{std::string(base), 0});
  return static_cast<std::uint32_t>(bases_.size() - 1);
}

std::optional<StandingRefusals::Place> StandingRefusals::Take(std::string_view relative,
                                                              std::string_view from,
                                                              std::string_view to) {
  if (!have_) return std::nullopt;
  PathBelowRoot(relative, from, key_);
  while (have_ && WalksBefore(path_, key_)) have_ = Advance();
  if (!have_ || path_ != key_ || to_ != to) return std::nullopt;
  const Place place = place_;
  have_ = Advance();
  // A journal's references to one base go forward (R9).
  BaseRun& base = bases_[place.base];
  if (place.index < base.next) return std::nullopt;
  base.next = place.index + 1;
  return place;
}

void StandingRefusals::TouchBases(int dirfd) const {
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  for (const BaseRun& base : bases_) {
    const std::string name = JournalFileName(base.id);
    // One that cannot be touched may age out first: the listing of the runs
    // that refer to it fails then, and nothing else depends on it.
    static_cast<void>(::utimensat(dirfd, name.c_str(), times, AT_SYMLINK_NOFOLLOW));
  }
}

}  // namespace backup_rename
