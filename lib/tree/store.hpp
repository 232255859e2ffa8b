// The backup store as every program here reaches it: the root opened once by
// its fixed path and held, every directory below it reached from the root's
// descriptor without following a link and never above the root. Names are
// moved in lib/tree/move.hpp.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/system/fd.hpp"
#include "lib/tree/identity.hpp"

namespace backup_rename {

inline constexpr std::string_view kBackupRoot = "/data/mongobackupdata/storage";

// The full path, as printed, of name in the directory at relative below the
// root ("" for the root itself).
[[nodiscard]] std::string FullPath(std::string_view relative, std::string_view name);

// The path below the root of name in the directory at relative ("" for
// the root itself), into out: the form the walk's order and the journals'
// refusals are compared in.
void PathBelowRoot(std::string_view relative, std::string_view name, std::string& out);

// The identity of what fd refers to. Returns 0 or the error number.
[[nodiscard]] int IdentityOf(int fd, Identity& out);

class Store {
 public:
  Store() = default;
  // A store whose root is already open: the preview's view of the real
  // store, or of its overlay's upper layer.
  explicit Store(UniqueFd root) : root_(std::move(root)), rootError_(root_.valid() ? 0 : EBADF) {}

  // Opens the root by its path (links in that path are followed, as an admin
  // may have placed the store elsewhere), once: a later call gives the first
  // one's result. Returns 0 or the error number.
  [[nodiscard]] int OpenRoot();

  [[nodiscard]] int root() const { return root_.get(); }

  // Opens the directory at relative, a path below the root that the walk
  // built from names it listed ("a/b", never empty), read-only, as a
  // directory: anything else standing there gives ENOTDIR and is never
  // opened. No link is followed, no ".." leaves the root. Returns 0 or the
  // error number; ENAMETOOLONG when the full path would reach PATH_MAX.
  [[nodiscard]] int OpenBelow(std::string_view relative, UniqueFd& out);

  // The same, where "" is the root itself, whose descriptor is then
  // duplicated.
  [[nodiscard]] int OpenDirectory(std::string_view relative, UniqueFd& out);

  // The same, for a directory that was seen before: it must still be the
  // one with that identity (kDirectoryReplaced, errors.hpp, otherwise). "" is the root,
  // which is then duplicated.
  [[nodiscard]] int Reopen(std::string_view relative, const Identity& expected, UniqueFd& out);

 private:
  [[nodiscard]] int OpenOneByOne(std::string_view relative, UniqueFd& out) const;

  UniqueFd root_;
  std::optional<int> rootError_;  // nothing: not tried yet
  bool haveOpenat2_ = true;       // until the kernel says ENOSYS
};

}  // namespace backup_rename
