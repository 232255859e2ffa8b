// Group commit: the renames of many directories, their records made
// durable by one sync, then made in the order the walk found them. The
// group is the one writer of a group's records: its 'G' record, the 'D'
// records of the directories its renames are in (each once a run, its
// ancestors first), the 'R', 'F' and 'S' records.
//
// A group is bounded by time first: it closes once it has been gathering
// for kGroupAge (checked at the next rename or directory), so that a slow
// walk does not hold renames back for long. Its second bound, kGroupBytes
// (journal_format.hpp, with the others), counts its records and the names
// and directory paths it keeps, so that its memory and its length in the
// journal stay bounded whatever the names and depths; with usual names it
// holds about 50,000 renames. Few, large groups matter on a slow disk:
// each sync commits the file system's metadata, and ext4 holds the
// renames that come meanwhile; with groups of 1 MiB of records or 256
// directories those stalls cost more than the syncs. A journal that
// cannot be written closes the group too, so that the walk stops there.
//
// The write-ahead rule: no rename is made before its record is on stable
// storage, so that the undo can take back whatever a run made, killed or
// cut by a power failure at any point.
//   W1  No journal, no renames: the journal's header is made durable
//       (fdatasync), then its name (fsync of the journals' directory, and
//       first of that directory's parent where the run made it), before
//       any group (JournalWriter::Create; a failure ends the run).
//   W2  A group's records ('G', 'D', 'R') are made durable by one
//       fdatasync (JournalWriter::Sync) before the first of its renames is
//       made (Commit).
//   W3  What has no record is not made: a rename whose record the journal
//       cannot hold, or whose directory's it cannot, is refused at the
//       commit, in its place: as a name too long where a name is past what
//       a record holds, else as one the journal cannot hold (a record its
//       rules, journal_rules.hpp, refuse).
//   W4  A rename standing since the run before gets no record while it
//       stands: refused again, it is recorded by reference ('S') and never
//       tried. Where its new name is free again it gets its 'R' record at
//       the commit, made durable by a sync of its own before it is tried.
//   W5  Once a write or a sync of the journal fails, nothing more is
//       written and no rename is made past the last durable record; the
//       walk stops there and the run fails.
// Refusals ('F', 'S') follow their group's sync and need none of their
// own: one lost leaves a rename the undo checks as one that may have been
// made.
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

class RenameGroup {
 public:
  using OnRefused = std::function<void(std::string_view relative, std::string_view from,
                                       std::string_view to, int err)>;

  // standing, where given, are the run before's refusals: a rename it
  // refused because its new name was taken, and whose new name is still
  // taken at the commit, is refused again without being tried and recorded
  // by reference (journal_format.hpp, 'S').
  RenameGroup(Store& store, JournalWriter& journal, StandingRefusals* standing = nullptr);

  // The walk's way down: it enters each directory it has listed (the root
  // first, named "") and leaves it once walked. A directory is recorded at
  // the first rename added in it or below it.
  void Enter(std::string_view name, const Identity& identity);
  void Leave() { levels_.pop_back(); }

  // Adds the rename of from to to in the directory entered last, at
  // relative below the root, and gathers its record and those of the
  // directories on its way not yet recorded. W3: one that cannot be
  // recorded is refused at the commit. dirfd is that directory as listed
  // (-1 where it cannot be had): the record holds the file's birth, looked
  // up there.
  void Add(std::string_view relative, int dirfd, std::uint64_t ino, std::string_view from,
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
  // A directory on the way from the root to the one being walked.
  struct Level {
    std::string name;  // "" for the root
    Identity identity;
    // The root's is 0; below it, 0 until the directory is recorded (the
    // journal's ids start at 1).
    std::uint64_t journalId = 0;
  };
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
    int unrecorded = 0;  // where record is none and it is not standing: why (W3)
  };
  // The standing refusals told in a row, one record for them.
  struct StandingRange {
    std::uint32_t base = 0;
    std::uint64_t first = 0;
    std::uint64_t count = 0;
  };

  // Starts the group when it is empty: the records that follow are its own.
  void Open();
  // The journal's id of the directory entered last, its ancestors and
  // itself recorded where they are not yet; nothing where one of them
  // cannot be.
  [[nodiscard]] std::optional<std::uint64_t> RecordLevels();
  [[nodiscard]] bool StillTaken(int dirfd, const Rename& r);
  // A standing rename at its commit: stood where it is refused again, else
  // given its record (synced where it is to be tried). Returns 0 or the
  // journal's error.
  [[nodiscard]] int Reconsider(const Rename& r, int dirfd, int reachErr, bool& stood,
                               std::optional<std::uint64_t>& record, int& unrecorded);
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
  // A standing rename is recorded after the sync, and refused there.
  static_assert(kRenameRecordBytes + kRefusalRecordBytes <= sizeof(Rename) + 2,
                "a standing rename's records are no longer than what the group kept for it");

  void Keep(std::size_t bytes) { held_ += bytes; }

  Store& store_;
  JournalWriter& journal_;
  StandingRefusals* standing_;
  StandingRange range_;
  std::optional<bool> heldWritable_;  // for the directory held at the commit
  Mover mover_;
  bool open_ = false;
  std::chrono::steady_clock::time_point opened_;
  std::vector<Level> levels_;
  std::vector<Directory> directories_;
  std::vector<Rename> renames_;
  std::string names_;
  std::size_t held_ = 0;  // the bytes of directories_, renames_ and names_
};

}  // namespace backup_rename
