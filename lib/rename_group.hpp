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
#include <string>
#include <string_view>
#include <vector>

#include "journal_writer.hpp"
#include "move.hpp"
#include "store.hpp"

namespace backup_rename {

inline constexpr std::chrono::milliseconds kGroupAge{1000};

class RenameGroup {
 public:
  using OnRefused = std::function<void(std::string_view relative, std::string_view from,
                                       std::string_view to, int err)>;

  RenameGroup(Store& store, JournalWriter& journal) : store_(store), journal_(journal) {}

  // Starts the group when it is empty: the records that follow are its own.
  void Open();
  // Adds the rename of from to to in the directory at relative below the
  // root (its identity and journal id given), and gathers its record.
  void Add(std::string_view relative, const Identity& directory, std::uint64_t directoryId,
           std::uint64_t ino, std::string_view from, std::string_view to);

  [[nodiscard]] bool empty() const { return renames_.empty(); }
  // Whether the group is to be committed now: its age or its bytes are
  // reached, or the journal could not be written.
  [[nodiscard]] bool Due() const;

  // Makes the group's records durable, then its renames; each refused one
  // is journalled and handed to onRefused. Returns 0, or the journal's
  // error number, and then none of the group's renames was made.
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
    std::uint64_t ino;  // as listed: a fallback move checks it is still the file
    std::uint64_t record;
  };
  // What one rename may add past kGroupBytes: a path below PATH_MAX has at
  // most PATH_MAX / 2 components, their names PATH_MAX bytes together,
  // each recorded once; then the rename's record, and the path and names
  // kept for it.
  static_assert(kGroupRecordBytes + PATH_MAX / 2 * kDirectoryRecordBytes + PATH_MAX +
                        kRenameRecordBytes + 2 * kMaxNameBytes + sizeof(Directory) + PATH_MAX +
                        sizeof(Rename) + 2 * (kMaxNameBytes + 1) <=
                    kMaxRenameAddBytes,
                "kMaxGroupBytes must hold every group a run writes");

  void Keep(std::size_t bytes) { held_ += bytes; }

  Store& store_;
  JournalWriter& journal_;
  Mover mover_;
  bool open_ = false;
  std::chrono::steady_clock::time_point opened_;
  std::vector<Directory> directories_;
  std::vector<Rename> renames_;
  std::string names_;
  std::size_t held_ = 0;  // the bytes of directories_, renames_ and names_
};

}  // namespace backup_rename
