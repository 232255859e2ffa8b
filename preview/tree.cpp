/*
 * Counts a tree's entries by recursion, starting from CountTree at the root. For each directory
 * CountBelow lists the entries, and CountEntry adds each non-directory to the one TreeCount they
 * all share, or hands a directory back to be entered later. An error does not end the count: it
 * clears complete, and what can still be read is counted.
 */
#include "tree.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/system/fd.hpp"
#include "lib/text/text.hpp"
#include "lib/tree/entries.hpp"
#include "lib/tree/listing.hpp"
#include "lib/tree/store.hpp"

namespace preview {
namespace {

using backup_rename::UniqueFd;

[[nodiscard]] std::string Child(const std::string& relative, std::string_view name) {
  std::string child;
  backup_rename::PathBelowRoot(relative, name, child);
  return child;
}

// Counts one entry of the directory at relative. Returns whether it is a
// directory, to be walked after its siblings.
[[nodiscard]] bool CountEntry(int dir, const struct dirent64& d, const std::string& relative,
                              const std::optional<std::string>& stoppedAt, TreeCount& count) {
  unsigned char type = d.d_type;
  // Some file systems give no type, and a character device's number is not in the directory entry,
  // so these two need a stat; the others are spared it.
  if (type == DT_UNKNOWN || type == DT_CHR) {
    struct stat st {};
    if (const int err = backup_rename::ExamineEntry(dir, d.d_name, st); err != 0) {
      if (err != ENOENT) count.complete = false;  // one that vanished is no entry
      return false;
    }
    // The old value is compared, so only the first whiteout's path is kept. A whiteout then goes
    // on to be counted among the files too.
    if (IsWhiteout(st) && count.whiteouts++ == 0) count.firstWhiteout = Child(relative, d.d_name);
    type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
  }
  if (type == DT_DIR) return true;
  ++count.files;
  // stoppedAt is in printed form, so the path goes through Shown before the two are compared.
  if (stoppedAt &&
      !backup_rename::WalksBefore(backup_rename::Shown(Child(relative, d.d_name)), *stoppedAt)) {
    ++count.notReached;
  }
  return false;
}

// Counts the directory at relative, then each of its subdirectories. Its
// descriptor is closed before they are walked.
void CountBelow(backup_rename::Store& store, const std::string& relative,
                const std::optional<std::string>& stoppedAt, TreeCount& count) {
  std::vector<std::string> subdirs;
  {
    UniqueFd dir;
    // The directory itself was already counted by its parent's listing; only what lies below it is
    // missing.
    if (store.OpenDirectory(relative, dir) != 0) {
      count.complete = false;
      return;
    }
    const int err = backup_rename::ForEachEntry(dir.get(), [&](const struct dirent64& d) {
      if (CountEntry(dir.get(), d, relative, stoppedAt, count)) {
        subdirs.emplace_back(d.d_name);
        ++count.directories;
      }
      return true;
    });
    // Subdirectories found before a listing failed are still walked.
    if (err != 0) count.complete = false;
  }
  for (const std::string& name : subdirs) {
    CountBelow(store, Child(relative, name), stoppedAt, count);
  }
}

}  // namespace

bool IsWhiteout(const struct stat& st) {
  // The type must be tested too, since st_rdev has no meaning for an ordinary file and can be 0
  // there.
  return S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0);
}

TreeCount CountTree(backup_rename::Store& store, const std::optional<std::string>& stoppedAt) {
  TreeCount count;
  CountBelow(store, "", stoppedAt, count);
  return count;
}

}  // namespace preview
