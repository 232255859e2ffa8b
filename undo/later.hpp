// The runs after the one being undone: which of its names they renamed a
// file to or from, so that its undo never takes back what a later run made
// or relies on.
//
// A later run here is one newer than the run undone and not marked undone.
// A filter of the names the later runs renamed (a directory's device and
// inode, and a name in it) is kept in a fixed size; only where one of the
// run's names may be in it is the exact name kept, and the later journals
// read again to find which run renamed it and how. Memory is bounded
// whatever the journals hold: the filter, the names kept (kMaxKeptLater),
// and one later journal read at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/record/journal_reader.hpp"
#include "lib/tree/identity.hpp"

namespace undo {

// One of the run's names that a later run may have renamed a file to or
// from, with the run's rename that holds it, and the newest later run
// that did.
struct LaterRename {
  std::uint64_t number = 0;  // the run's rename, and what it was
  std::uint64_t ino = 0;
  std::string from;
  std::string to;
  std::size_t run = 0;  // the later run's place among them, newest first
  bool same = false;    // its rename was this very one
};

// What a later run did to one of the run's renames.
struct LaterFinding {
  enum Kind {
    kNone,     // no later run renamed a file to or from its names
    kSame,     // the newest that did made this very rename: it is that run's now
    kRelated,  // it renamed another file to or from them: undo it first
  };
  Kind kind = kNone;
  std::string_view run;  // its id
};

// The names the later runs' renames keep, at most; beyond, the undo is
// refused (kLaterRunsBeyondBounds).
inline constexpr std::size_t kMaxKeptLater = std::size_t{16} << 20;

class LaterRuns {
 public:
  // Takes the runs in the journals' directory newer than id and not marked
  // undone. Returns 0, or the error number of reading one (kJournalStopsEarly
  // for one that cannot be read past one of its records), failed set to its
  // id: a later run that cannot be read may have renamed anything.
  [[nodiscard]] int Load(int dirfd, std::string_view id, std::string& failed);

  // Finds which of run's renames the later runs touched, reading them
  // again where the filter says they may have; with addAs, then adds run
  // as Add does, in the same pass over it (the listing, newest first).
  // Returns 0, the error number of reading one (failed set to its id), or
  // kLaterRunsBeyondBounds.
  [[nodiscard]] int Resolve(int dirfd, const backup_rename::JournalReader& run,
                            std::string_view addAs, std::string& failed);

  // What the later runs did to one of the run's renames (after Resolve).
  [[nodiscard]] LaterFinding Find(const backup_rename::Identity& directory,
                                  const backup_rename::JournalRename& rename) const;

 private:
  // Adds one later run, read already: it is older than those added before.
  // Returns 0 or the error number of reading its renames.
  [[nodiscard]] int Add(std::string_view id, const backup_rename::JournalReader& journal);
  [[nodiscard]] bool MayHold(std::string_view key) const;
  void Note(std::string_view key);
  // Keeps the newest rename of a later run that touched a kept name.
  [[nodiscard]] int Match(int dirfd, std::string& failed);

  std::vector<std::uint64_t> filter_;  // empty until a later run renamed something
  std::vector<std::string> ids_;       // newest first
  std::unordered_map<std::string, LaterRename> kept_;
  std::size_t keptBytes_ = 0;
};

}  // namespace undo
