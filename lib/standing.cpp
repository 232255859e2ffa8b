#include "standing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include "errors.hpp"
#include "fd.hpp"
#include "runs.hpp"

namespace backup_rename {
namespace {

// What a gathered refusal costs beyond its key: the map's node and bucket.
constexpr std::size_t kEntryOverhead = 64;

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

  // Hands the range's refusals to onRefusal; stop is set where it asked to.
  [[nodiscard]] int Take(const StandingRecord& range, const OnRefusal& onRefusal, bool& stop) {
    if (range.first < next_ || range.count > reader_.refused() ||
        range.first > reader_.refused() - range.count) {
      return kNotAJournal;
    }
    for (std::uint64_t done = 0; done < range.count;) {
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
      const JournalRefusal& item = item_;
      if (item.standing) continue;  // a base's own references are not its refusals
      const std::uint64_t index = next_++;
      if (index < range.first) continue;
      // Only a taken name stands from night to night.
      if (item.rename.err != EEXIST) return kNotAJournal;
      ++done;
      const Refusal refusal{item.relative, item.rename.from, item.rename.to, EEXIST, true, id_,
                            index};
      if (!onRefusal(refusal)) {
        stop = true;
        return 0;
      }
    }
    return 0;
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
};

}  // namespace

namespace {

// The bases of one listing, each opened when first referenced.
class Bases {
 public:
  Bases(int dirfd, uid_t author, const Identity& root)
      : dirfd_(dirfd), author_(author), root_(root) {}

  [[nodiscard]] int Take(const StandingRecord& range, const OnRefusal& onRefusal, bool& stop) {
    auto at = open_.find(range.base);
    if (at == open_.end()) {
      // The reader allows no more bases than this; one open at a time each.
      if (open_.size() >= kMaxStandingBases) return kNotAJournal;
      auto cursor = std::make_unique<BaseCursor>();
      if (const int err = cursor->Open(dirfd_, range.base, author_, root_); err != 0) return err;
      at = open_.emplace(range.base, std::move(cursor)).first;
    }
    return at->second->Take(range, onRefusal, stop);
  }

 private:
  int dirfd_;
  uid_t author_;
  Identity root_;
  std::map<std::string, std::unique_ptr<BaseCursor>, std::less<>> open_;
};

}  // namespace

int ForEachRefusal(int dirfd, std::string_view id, const JournalReader& journal, uid_t author,
                   const OnRefusal& onRefusal) {
  Bases bases(dirfd, author, journal.header().root);
  JournalReader::GroupRefusals refusals;
  JournalRefusal item;
  std::uint64_t index = 0;  // of the journal's own refusals
  for (std::size_t g = 0; g < journal.groups(); ++g) {
    if (const int err = refusals.Open(journal, g); err != 0) return err;
    for (;;) {
      bool end = false;
      if (const int err = refusals.Next(item, end); err != 0) return err;
      if (end) break;
      bool stop = false;
      if (item.standing) {
        if (const int err = bases.Take(item.range, onRefusal, stop); err != 0) return err;
      } else {
        stop = !onRefusal(Refusal{item.relative, item.rename.from, item.rename.to, item.rename.err,
                                  false, id, index++});
      }
      if (stop) return 0;
    }
  }
  return 0;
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
    const std::string name = base.id + std::string(kJournalSuffix);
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
