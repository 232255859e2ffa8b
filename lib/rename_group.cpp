/*
 * Gathers renames into a group and carries them out together. Add journals each rename as it comes
 * and keeps its names, inode number and directory; Due tells the caller when to stop gathering;
 * Commit syncs the journal, then makes the renames in the order they were added. Rename entries
 * point into the directory list and the name buffer by position, so the three are filled together
 * and cleared together.
 */
#include "rename_group.hpp"

namespace backup_rename {

void RenameGroup::Open() {
  if (open_) return;
  journal_.BeginGroup();
  open_ = true;
  opened_ = std::chrono::steady_clock::now();
}

void RenameGroup::Add(std::string_view relative, const Identity& directory,
                      std::uint64_t directoryId, std::uint64_t ino, std::string_view from,
                      std::string_view to) {
  Open();
  // Only the last directory is compared, so one that comes back after another gets a second entry.
  if (directories_.empty() || directories_.back().identity != directory ||
      directories_.back().relative != relative) {
    directories_.push_back(Directory{std::string(relative), directory});
    Keep(sizeof(Directory) + relative.size());
  }
  // Offsets, not pointers: a later append may move the buffer.
  const std::size_t fromAt = names_.size();
  names_.append(from).push_back('\0');
  const std::size_t toAt = names_.size();
  names_.append(to).push_back('\0');
  renames_.push_back(Rename{directories_.size() - 1, fromAt, toAt, ino,
                            journal_.Rename(directoryId, ino, from, to)});
  Keep(sizeof(Rename) + from.size() + to.size() + 2);
}

bool RenameGroup::Due() const {
  if (!open_) return false;
  return std::chrono::steady_clock::now() - opened_ >= kGroupAge ||
         journal_.unsynced() + held_ >= kGroupBytes || journal_.failed();
}

int RenameGroup::Commit(const OnRefused& onRefused) {
  if (!open_) return 0;
  open_ = false;
  // The journal's rule: the records first, on stable storage.
  if (const int err = journal_.Sync(); err != 0) return err;
  UniqueFd held;
  // An index no rename has, so the first rename opens its directory. A failure to reach a
  // directory is kept and refuses each rename listed in it.
  std::size_t reached = directories_.size();  // none yet
  int reachErr = 0;
  for (const Rename& r : renames_) {
    const Directory& dir = directories_[r.directory];
    // Each directory is reached again from the root, and must still be the
    // one that was listed (the root's descriptor is duplicated).
    if (r.directory != reached) {
      reached = r.directory;
      mover_.Leave();  // before its directory's descriptor goes
      held.Close();
      reachErr = store_.Reopen(dir.relative, dir.identity, held);
    }
    const char* from = names_.c_str() + r.from;
    const char* to = names_.c_str() + r.to;
    const int err =
        reachErr != 0 ? reachErr : mover_.Move(held.get(), dir.identity.dev, r.ino, from, to);
    if (err == 0) continue;
    journal_.Refused(r.record, err);
    onRefused(dir.relative, from, to, err);
  }
  directories_.clear();
  renames_.clear();
  names_.clear();
  held_ = 0;
  mover_.Leave();
  return 0;
}

}  // namespace backup_rename
