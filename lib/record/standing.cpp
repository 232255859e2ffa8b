#include "lib/record/standing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include "lib/record/runs.hpp"
#include "lib/system/errors.hpp"
#include "lib/system/fd.hpp"

namespace backup_rename {
namespace {

// What a gathered refusal costs beyond its key: the map's node and bucket.
constexpr std::size_t kEntryOverhead = 64;

}  // namespace

// One base, read forward: its full refusals are counted as they come, and
// a range may only start at or after the count reached.
class BaseCursor {
 public:
  [[nodiscard]] int Open(int dirfd, std::string_view id, uid_t author, const Identity& root) {
    id_ = id;
    if (const int err = OpenJournal(dirfd, id, fd_); err != 0) return err;
    uid_t its = 0;
    if (const int err = JournalAuthor(dirfd, fd_.get(), its); err != 0) return err;
    if (its != author) return kUntrustedJournal;
    if (const int err = reader_.Read(fd_.get()); err != 0) return err;
    return reader_.hasHeader() && reader_.header().root == root ? 0 : kNotAJournal;
  }

  // Starts telling the refusals of range. Returns 0 or kNotAJournal.
  [[nodiscard]] int Start(const StandingRecord& range) {
    if (range.first < next_ || range.count > reader_.refused() ||
        range.first > reader_.refused() - range.count) {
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
      bool end = !opened_;
      if (opened_) {
        if (const int err = refusals_.Next(item_, end); err != 0) return err;
      }
      if (end) {
        if (group_ == reader_.groups()) return kNotAJournal;  // fewer than it counted
        if (const int err = refusals_.Open(reader_, group_++); err != 0) return err;
        opened_ = true;
        continue;
      }
      if (item_.standing) continue;  // a base's own references are not its refusals
      const std::uint64_t index = next_++;
      if (index < first_) continue;
      // Only a taken name stands from night to night.
      if (item_.rename.err != EEXIST) return kNotAJournal;
      --left_;
      out = Refusal{item_.relative, item_.rename.from, item_.rename.to, EEXIST, true, id_, index};
      return 0;
    }
  }

 private:
  std::string id_;
  UniqueFd fd_;
  JournalReader reader_;
  std::size_t group_ = 0;
  JournalReader::GroupRefusals refusals_;  // of the group before group_
  bool opened_ = false;
  JournalRefusal item_;
  std::uint64_t next_ = 0;
  std::uint64_t first_ = 0;
  std::uint64_t left_ = 0;
};

RunRefusals::RunRefusals(int dirfd, std::string_view id, const JournalReader& journal, uid_t author)
    : dirfd_(dirfd), id_(id), journal_(journal), author_(author) {}

RunRefusals::~RunRefusals() = default;

int RunRefusals::BaseOf(const StandingRecord& range, BaseCursor*& base) {
  auto at = bases_.find(range.base);
  if (at == bases_.end()) {
    // The reader allows no more bases than this; one open at a time each.
    if (bases_.size() >= kMaxStandingBases) return kNotAJournal;
    auto cursor = std::make_unique<BaseCursor>();
    if (const int err = cursor->Open(dirfd_, range.base, author_, journal_.header().root);
        err != 0) {
      return err;
    }
    at = bases_.emplace(range.base, std::move(cursor)).first;
  }
  base = at->second.get();
  return 0;
}

int RunRefusals::Next(Refusal& out, bool& end) {
  end = false;
  for (;;) {
    if (standing_ != nullptr && standing_->more()) return standing_->Next(out);
    standing_ = nullptr;
    bool groupEnd = !opened_;
    if (opened_) {
      if (const int err = refusals_.Next(item_, groupEnd); err != 0) return err;
    }
    if (groupEnd) {
      if (group_ == journal_.groups()) {
        end = true;
        return 0;
      }
      if (const int err = refusals_.Open(journal_, group_++); err != 0) return err;
      opened_ = true;
      continue;
    }
    if (!item_.standing) {
      out =
          Refusal{item_.relative, item_.rename.from, item_.rename.to, item_.rename.err, false, id_,
                  index_++};
      return 0;
    }
    BaseCursor* base = nullptr;
    if (const int err = BaseOf(item_.range, base); err != 0) return err;
    if (const int err = base->Start(item_.range); err != 0) return err;
    standing_ = base;
  }
}

int ForEachRefusal(int dirfd, std::string_view id, const JournalReader& journal, uid_t author,
                   const OnRefusal& onRefusal) {
  RunRefusals refusals(dirfd, id, journal, author);
  for (;;) {
    Refusal refusal;
    bool end = false;
    if (const int err = refusals.Next(refusal, end); err != 0) return err;
    if (end || !onRefusal(refusal)) return 0;
  }
}

int ForEachRefusal(int dirfd, std::string_view id, const OnRefusal& onRefusal) {
  UniqueFd fd;
  if (const int err = OpenJournal(dirfd, id, fd); err != 0) return err;
  uid_t author = 0;
  if (const int err = JournalAuthor(dirfd, fd.get(), author); err != 0) return err;
  JournalReader journal;
  if (const int err = journal.Read(fd.get()); err != 0) return err;
  return ForEachRefusal(dirfd, id, journal, author, onRefusal);
}

void StandingRefusals::Gather(int dirfd, std::string_view self, const Identity& root) {
  *this = StandingRefusals{};
  std::vector<std::string> ids;
  if (root == Identity{} || ListRuns(dirfd, ids) != 0) return;
  const auto before =
      std::find_if(ids.begin(), ids.end(), [&](const auto& id) { return id != self; });
  if (before == ids.end()) return;
  // Trusted only where this account alone could have written it.
  UniqueFd fd;
  uid_t author = 0;
  JournalReader journal;
  if (OpenJournal(dirfd, *before, fd) != 0 || JournalAuthor(dirfd, fd.get(), author) != 0 ||
      author != ::geteuid() || journal.Read(fd.get()) != 0 || !journal.hasHeader() ||
      journal.header().root != root) {
    return;
  }
  const int err = ForEachRefusal(dirfd, *before, journal, author,
                                 [this](const Refusal& r) { return r.err != EEXIST || Add(r); });
  if (err != 0) *this = StandingRefusals{};
}

bool StandingRefusals::Add(const Refusal& r) {
  if (places_.size() >= kMaxStandingEntries || bytes_ >= kMaxStandingBytes) return false;
  auto base =
      std::find_if(bases_.begin(), bases_.end(), [&](const BaseRun& b) { return b.id == r.base; });
  if (base == bases_.end()) {
    if (bases_.size() >= kMaxStandingBases) return true;  // this one in full, the rest may not be
    base = bases_.insert(bases_.end(), BaseRun{std::string(r.base), 0});
  }
  const std::string& key = Key(r.relative, r.from, r.to);
  bytes_ += key.size() + kEntryOverhead;
  places_.emplace(key, Place{static_cast<std::uint32_t>(base - bases_.begin()), r.index});
  return true;
}

std::optional<StandingRefusals::Place> StandingRefusals::Take(std::string_view relative,
                                                              std::string_view from,
                                                              std::string_view to) {
  if (places_.empty()) return std::nullopt;
  const auto at = places_.find(Key(relative, from, to));
  if (at == places_.end()) return std::nullopt;
  const Place place = at->second;
  places_.erase(at);
  // A journal's references to one base go forward (its reader checks it).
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

const std::string& StandingRefusals::Key(std::string_view relative, std::string_view from,
                                         std::string_view to) {
  // No name holds a NUL, and no directory path either.
  key_.assign(relative).push_back('\0');
  key_.append(from).push_back('\0');
  key_.append(to);
  return key_;
}

}  // namespace backup_rename
