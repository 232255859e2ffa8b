// Group commit: the renames of many directories, their records made
// durable by one sync, then made in the order the walk found them.
//
// A group is bounded by time first: it closes once it has been gathering
// for kGroupAge (checked at the next rename or directory), so that a slow
// walk does not hold renames back for long. Its second bound, kGroupBytes
// (journal_format.hpp), counts its records and the names and directory
// paths it keeps, so that its memory and its length in the journal stay
// bounded whatever the names and depths; with usual names it holds about
// 50,000 renames. Few, large groups matter on a slow disk: each sync
// commits the file system's metadata, and ext4 holds the renames that
// come meanwhile; with groups of 1 MiB of records or 256 directories those
// stalls cost more than the syncs. A journal that cannot be written
// closes the group too, so that the walk stops there.
//
// The write-ahead rule: Commit makes a group's records durable with the
// journal's fdatasync (JournalWriter::Sync) before it makes the first of
// its renames; the journal's name was made durable when it was created.
#pragma once

#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/record/journal_writer.hpp"
#include "lib/record/standing.hpp"
#include "lib/tree/move.hpp"
#include "lib/tree/store.hpp"

namespace backup_rename {

inline constexpr std::chrono::milliseconds kGroupAge{1000};

class RenameGroup {
 public:
  using OnRefused = std::function<void(std::string_view relative, std::string_view from,
                                       std::string_view to, int err)>;

  // standing, where given, are the run before's refusals: a rename it
  // refused because its new name was taken, and whose new name is still
  // taken at the commit, is refused again without being tried and recorded
  // by reference (journal_format.hpp, 'S').
  RenameGroup(Store& store, JournalWriter& journal, StandingRefusals* standing = nullptr)
      : store_(store), journal_(journal), standing_(standing) {}

  // Starts the group when it is empty: the records that follow are its own.
  void Open();
  // Adds the rename of from to to in the directory at relative below the
  // root (its identity and journal id given), and gathers its record. A
  // rename whose record the journal cannot hold (nor its directory's: no
  // id) is refused at the commit, in its place, as a name too long.
  void Add(std::string_view relative, const Identity& directory,
           std::optional<std::uint64_t> directoryId, std::uint64_t ino, std::string_view from,
           std::string_view to);

  [[nodiscard]] bool empty() const { return renames_.empty(); }
  // Whether the group is to be committed now: its age or its bytes are
  // reached, or the journal could not be written.
  [[nodiscard]] bool Due() const;

  // Makes the group's records durable, then its renames; each refused one
  // is journalled and handed to onRefused. Returns 0, or the journal's
  // error number, and then none of the group's renames after that sync was
  // made (the first, or one of a rename that was standing).
  [[nodiscard]] int Commit(const OnRefused& onRefused);

 private:
  struct Directory {
    std::string relative;
    Identity identity;
  };
  struct Rename {
    std::size_t directory;  // in directories_
    std::size_t from;       // offsets in names_, each name ended by a NUL
    std::size_t to;
    std::uint64_t ino;                    // as listed: a fallback move checks it is still the file
    std::optional<std::uint64_t> record;  // none: not recorded, so not to be made
    // Standing since the run before: no record yet (record is none).
    std::optional<StandingRefusals::Place> standing = std::nullopt;
    std::uint64_t directoryId = 0;
  };
  // The standing refusals told in a row, one record for them.
  struct StandingRange {
    std::uint32_t base = 0;
    std::uint64_t first = 0;
    std::uint64_t count = 0;
  };

  [[nodiscard]] bool StillTaken(int dirfd, const Rename& r);
  // A standing rename at its commit: stood where it is refused again, else
  // given its record (synced where it is to be tried). Returns 0 or the
  // journal's error.
  [[nodiscard]] int Reconsider(const Rename& r, int dirfd, int reachErr, bool& stood,
                               std::optional<std::uint64_t>& record);
  void Stand(const StandingRefusals::Place& place);
  void WriteStanding();

  // What one rename may add past kGroupBytes: a path below PATH_MAX has at
  // most PATH_MAX / 2 components, their names PATH_MAX bytes together,
  // each recorded once; then the rename's record, and the path and names
  // kept for it.
  static_assert(kGroupRecordBytes + PATH_MAX / 2 * kDirectoryRecordBytes + PATH_MAX +
                        kRenameRecordBytes + kMaxNameSize + kMaxNewNameSize + sizeof(Directory) +
                        PATH_MAX + sizeof(Rename) + kMaxNameSize + kMaxNewNameSize + 2 <=
                    kMaxRenameAddBytes,
                "kMaxGroupBytes must hold every group a run writes");

  void Keep(std::size_t bytes) { held_ += bytes; }

  Store& store_;
  JournalWriter& journal_;
  StandingRefusals* standing_;
  StandingRange range_;
  std::optional<bool> heldWritable_;  // for the directory held at the commit
  Mover mover_;
  bool open_ = false;
  std::chrono::steady_clock::time_point opened_;
  std::vector<Directory> directories_;
  std::vector<Rename> renames_;
  std::string names_;
  std::size_t held_ = 0;  // the bytes of directories_, renames_ and names_
};

}  // namespace backup_rename
