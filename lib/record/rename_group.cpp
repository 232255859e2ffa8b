#include "lib/record/rename_group.hpp"

#include <sys/statvfs.h>

#include <cerrno>

#include "lib/tree/birth.hpp"
#include "lib/tree/entries.hpp"

namespace backup_rename {

// What a group keeps is bounded by kGroupBytes, so room for that much is
// taken once: growing would hold two copies at once, and pages not used
// yet take no memory.
RenameGroup::RenameGroup(Store& store, JournalWriter& journal, StandingRefusals* standing)
    : store_(store), journal_(journal), standing_(standing) {
  renames_.reserve(kGroupBytes / sizeof(Rename));
  names_.reserve(kGroupBytes);
}

void RenameGroup::Open() {
  if (open_) return;
  journal_.BeginGroup();
  open_ = true;
  opened_ = std::chrono::steady_clock::now();
}

void RenameGroup::Enter(std::string_view name, const Identity& identity) {
  levels_.push_back(Level{std::string(name), identity, 0});
}

// Inside the group: a 'D' record is read only there.
std::optional<std::uint64_t> RenameGroup::RecordLevels() {
  Open();
  for (std::size_t i = 1; i < levels_.size(); ++i) {
    Level& level = levels_[i];
    if (level.journalId != 0) continue;
    const std::optional<std::uint64_t> id =
        journal_.Directory(levels_[i - 1].journalId, level.name, level.identity);
    if (!id) return std::nullopt;
    level.journalId = *id;
  }
  return levels_.back().journalId;
}

void RenameGroup::Add(std::string_view relative, int dirfd, std::uint64_t ino,
                      std::string_view from, std::string_view to) {
  const std::optional<std::uint64_t> directoryId = RecordLevels();
  const Identity& directory = levels_.back().identity;
  if (directories_.empty() || directories_.back().identity != directory ||
      directories_.back().relative != relative) {
    directories_.push_back(Directory{std::string(relative), directory});
    Keep(sizeof(Directory) + relative.size());
  }
  const std::size_t fromAt = names_.size();
  names_.append(from).push_back('\0');
  const std::size_t toAt = names_.size();
  names_.append(to).push_back('\0');
  Keep(sizeof(Rename) + from.size() + to.size() + 2);
  // Refused by the run before for its new name: recorded at the commit,
  // by reference where it is refused again.
  if (directoryId && standing_ != nullptr) {
    if (const std::optional<StandingRefusals::Place> place = standing_->Take(relative, from, to)) {
      renames_.push_back(
          Rename{directories_.size() - 1, fromAt, toAt, ino, std::nullopt, place, *directoryId, 0});
      return;
    }
  }
  const std::optional<std::uint64_t> record =
      directoryId ? journal_.Rename(*directoryId, ino, BirthOf(dirfd, names_.c_str() + fromAt, ino),
                                    from, to)
                  : std::nullopt;
  renames_.push_back(Rename{directories_.size() - 1, fromAt, toAt, ino, record, std::nullopt, 0,
                            record ? 0 : journal_.refusal()});
}

// Whether the rename would be refused as the run before's was, for the new
// name taken, and so need not be tried: something is under the new name,
// and the directory may be written (a read-only one refuses for that
// first). One look a standing rename: the listing said what the old name
// holds, and whatever holds it now, a rename onto a taken name is refused
// as taken. Asked of the file system itself, as a move asks (entries.hpp).
bool RenameGroup::StillTaken(int dirfd, const Rename& r) {
  if (!heldWritable_) {
    struct statvfs vfs {};
    heldWritable_ = ::fstatvfs(dirfd, &vfs) == 0 && (vfs.f_flag & ST_RDONLY) == 0;
  }
  struct stat st {};
  return *heldWritable_ && ExamineFresh(dirfd, names_.c_str() + r.to, st) == 0;
}

int RenameGroup::Reconsider(const Rename& r, int dirfd, int reachErr, bool& stood,
                            std::optional<std::uint64_t>& record, int& unrecorded) {
  stood = reachErr == 0 && StillTaken(dirfd, r);
  if (stood) {  // W4: refused again by reference, not tried
    Stand(*r.standing);
    return 0;
  }
  // W4: its new name is free again (rare: the writer removed it since the
  // run before), or it cannot be checked, so it is tried like any other,
  // on a record of its own. That record is numbered after the group's
  // others, which its refusal may precede (R8 allows it).
  WriteStanding();
  const char* from = names_.c_str() + r.from;
  const Birth birth = reachErr == 0 ? BirthOf(dirfd, from, r.ino) : Birth{};
  record = journal_.Rename(r.directoryId, r.ino, birth, from, names_.c_str() + r.to);
  if (!record) unrecorded = journal_.refusal();
  return record && reachErr == 0 ? journal_.Sync() : 0;
}

void RenameGroup::Stand(const StandingRefusals::Place& place) {
  if (range_.count > 0 && range_.base == place.base && range_.first + range_.count == place.index) {
    ++range_.count;
    return;
  }
  WriteStanding();
  range_ = StandingRange{place.base, place.index, 1};
}

void RenameGroup::WriteStanding() {
  if (range_.count == 0) return;
  // R9 holds: Take gives each base's places in its order, and Gather no
  // more bases than a journal may name.
  static_cast<void>(journal_.Standing(standing_->Base(range_.base), range_.first, range_.count));
  range_ = StandingRange{};
}

bool RenameGroup::Due() const {
  if (!open_) return false;
  return std::chrono::steady_clock::now() - opened_ >= kGroupAge ||
         journal_.unsynced() + held_ >= kGroupBytes || journal_.failed();
}

int RenameGroup::Commit(const OnRefused& onRefused) {
  if (!open_) return 0;
  open_ = false;
  // W2: the records first, on stable storage.
  if (const int err = journal_.Sync(); err != 0) return err;
  UniqueFd held;
  std::size_t reached = directories_.size();  // none yet
  int reachErr = 0;
  int journalErr = 0;
  for (const Rename& r : renames_) {
    const Directory& dir = directories_[r.directory];
    // Each directory is reached again from the root, and must still be the
    // one that was listed (the root's descriptor is duplicated).
    if (r.directory != reached) {
      reached = r.directory;
      mover_.Leave();  // before its directory's descriptor goes
      held.Close();
      reachErr = store_.Reopen(dir.relative, dir.identity, held);
      heldWritable_.reset();
    }
    const char* from = names_.c_str() + r.from;
    const char* to = names_.c_str() + r.to;
    std::optional<std::uint64_t> record = r.record;
    int unrecorded = r.unrecorded;
    bool stood = false;
    if (r.standing) {
      journalErr = Reconsider(r, held.get(), reachErr, stood, record, unrecorded);
      if (journalErr != 0) break;
      if (stood) {
        onRefused(dir.relative, from, to, EEXIST);
        continue;
      }
    }
    // W3: what has no record is not made.
    const int err = !record         ? unrecorded
                    : reachErr != 0 ? reachErr
                                    : mover_.Move(held.get(), dir.identity.dev, r.ino, from, to);
    if (err == 0) continue;
    WriteStanding();
    // R8 holds: each recorded rename of the group is refused once.
    if (record) static_cast<void>(journal_.Refused(*record, err));
    onRefused(dir.relative, from, to, err);
  }
  if (journalErr == 0) WriteStanding();
  range_ = StandingRange{};
  directories_.clear();
  renames_.clear();
  names_.clear();
  held_ = 0;
  mover_.Leave();
  return journalErr;
}

}  // namespace backup_rename
