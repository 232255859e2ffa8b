// What the tests of moves without RENAME_NOREPLACE share: the stores that
// lack the flag, the writer's exchange, and the check that nothing is lost.
#pragma once

#include <sys/syscall.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"

namespace harness {

inline const std::vector<std::pair<long, int>> kNoRenameat2 = {{SYS_renameat2, EINVAL}};
// Every call that can take a name away from a directory.
inline const std::vector<long> kRemovingCalls = {SYS_unlinkat, SYS_renameat, SYS_rename,
                                                 SYS_unlink};

inline const std::string kOld = "db/full-1700000000.tar.gz";
inline const std::string kNew = "db/full-2023-11-14 22:13:20.gz";
inline const std::string kVictim = "db/victim";

// Where the store's files really are: bindfs shows the directory it was
// given, and the writer may work there directly, as it would on the
// server behind a network file system.
struct Store {
  const char* name;
  bool bindfs;
};
inline const Store kStores[] = {{"tmpfs, RENAME_NOREPLACE refused", false}, {"bindfs", true}};

std::string DateString(std::int64_t t);

bool HaveFuse();

// One of kStores, for as long as it lives: where its files really are, and
// the system calls refused to make it one without RENAME_NOREPLACE.
// bindfsOptions go before bindfs's directories.
class StoreInUse {
 public:
  explicit StoreInUse(const Store& store, const std::vector<std::string>& bindfsOptions = {});
  [[nodiscard]] const std::string& base() const { return base_; }
  [[nodiscard]] const std::vector<std::pair<long, int>>& fail() const { return fail_; }

 private:
  std::optional<MountedImage> image_;
  std::string base_;
  std::vector<std::pair<long, int>> fail_;
};

// Whose move an attack meets: the run's, or the undo's of the file the run
// renamed, found under its new name or under both names.
struct MoveCase {
  const char* name;
  bool undo;
  bool twoNames;
};
inline const MoveCase kMoveCases[] = {{"the run", false, false},
                                      {"the undo", true, false},
                                      {"the undo of a file under both names", true, true}};

// Sets options (made for the tool's run) up for the case, kOld in the
// store: for an undo, the tool is run first, cleanly, the old name linked
// again for twoNames, and options then run the undo of that run. Returns
// the name that the attacked move takes away.
std::string PrepareMoveCase(const MoveCase& c, RunOptions& options);

// Removes the store's root (where it is, or as root names the store) and
// every journal, for the next case.
void ClearStoreAndJournals(const std::string& root = kRoot);

// Exchanges two entries below base, as the writer does.
void Exchange(const std::string& base, const std::string& a, const std::string& b);

// Every file's contents are there, and no private directory is left, as
// the directory at root shows (for bindfs, the one it shows: a view
// through it may be as stale as the writer's changes behind it make it).
void ExpectNothingLost(const std::multiset<std::string>& contents, const std::string& root);

}  // namespace harness
