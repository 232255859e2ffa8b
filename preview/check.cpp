#include "check.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string_view>

#include "failure.hpp"
#include "lib/journal.hpp"
#include "lib/text.hpp"

namespace preview {
namespace {

using backup_rename::Shown;
using backup_rename::UniqueFd;

// An open directory stream, closed when it goes out of scope.
using DirStream = std::unique_ptr<DIR, int (*)(DIR*)>;

DirStream OpenDirStream(const std::string& path) {
  return DirStream(::opendir(path.c_str()), &::closedir);
}

// What an entry is, seen without following links: a directory, a whiteout
// (in an upper layer: a name that went away), or any other non-directory;
// false when it cannot be examined.
enum class EntryKind { kDirectory, kWhiteout, kOther };

bool KindOf(DIR* dir, const dirent* e, EntryKind& kind) {
  if (e->d_type == DT_DIR) {
    kind = EntryKind::kDirectory;
  } else if (e->d_type != DT_UNKNOWN && e->d_type != DT_CHR) {
    kind = EntryKind::kOther;
  } else {
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    kind = S_ISDIR(st.st_mode)                                  ? EntryKind::kDirectory
           : S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0) ? EntryKind::kWhiteout
                                                                : EntryKind::kOther;
  }
  return true;
}

// Hands every non-directory entry under root to visit, by its path relative
// to root and its kind, each directory's entries before its subdirectories'.
// Returns false when a directory could not be read or an entry examined (an
// entry that cannot be examined is handed on as kOther); the rest is still
// visited.
bool VisitTree(const std::string& root, const std::string& rel,
               const std::function<void(std::string&&, EntryKind)>& visit) {
  const DirStream dir = OpenDirStream(rel.empty() ? root : root + "/" + rel);
  if (!dir) return false;
  bool complete = true;
  std::vector<std::string> subdirs;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    EntryKind kind{};
    if (!KindOf(dir.get(), e, kind)) {
      complete = false;
      kind = EntryKind::kOther;  // counted, but the walk is not complete
    }
    std::string child = Join(rel, std::string(name));
    if (kind == EntryKind::kDirectory) {
      subdirs.push_back(std::move(child));
    } else {
      visit(std::move(child), kind);
    }
  }
  for (const std::string& sub : subdirs) complete = VisitTree(root, sub, visit) && complete;
  return complete;
}

bool Holds(const std::vector<std::string>& sorted, const std::string& item) {
  return std::binary_search(sorted.begin(), sorted.end(), item);
}

}  // namespace

std::string Join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

std::vector<RenameCall> ReadRunJournal() {
  const std::string dirPath(backup_rename::kJournalDir);
  const UniqueFd dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) DieErrno(kNotExact, "open " + dirPath);
  std::vector<std::string> ids;
  if (const int err = backup_rename::ListJournals(dir.get(), ids); err != 0) {
    errno = err;
    DieErrno(kNotExact, "list " + dirPath);
  }
  if (ids.size() != 1) Die(kNotExact, "the run left no journal of its renames");
  const std::string name = ids.front() + std::string(backup_rename::kJournalSuffix);
  const UniqueFd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.valid()) DieErrno(kNotExact, "open the run's journal");
  backup_rename::Journal journal;
  bool hasHeader = false;
  if (const int err = backup_rename::ReadJournal(file.get(), journal, hasHeader); err != 0) {
    errno = err;
    DieErrno(kNotExact, "read the run's journal");
  }
  if (!journal.finished) Die(kNotExact, "the run's journal was cut short");
  std::vector<RenameCall> calls;
  calls.reserve(journal.renames.size());
  for (backup_rename::JournalRename& r : journal.renames) {
    calls.push_back(RenameCall{r.err, journal.directories[r.directory].relative, std::move(r.from),
                               std::move(r.to)});
  }
  return calls;
}

// Each name that went away must be a renamed file's old name, each name that
// came a new one (a name can be both, vacated and then taken), and nothing
// else may have changed.
void CheckAgainstUpper(const std::vector<RenameCall>& calls, const Held& scratch) {
  std::vector<std::string> gone;
  std::vector<std::string> came;
  if (!VisitTree(scratch.Path("upper"), "", [&](std::string&& path, EntryKind kind) {
        (kind == EntryKind::kWhiteout ? gone : came).push_back(std::move(path));
      })) {
    Die(kNotExact, "cannot read the whole of the overlay's upper layer in " + scratch.label);
  }
  std::vector<std::string> olds;
  std::vector<std::string> news;
  for (const RenameCall& call : calls) {
    if (call.err != 0) continue;
    olds.push_back(Join(call.dir, call.from));
    news.push_back(Join(call.dir, call.to));
  }
  for (auto* list : {&gone, &came, &olds, &news}) std::sort(list->begin(), list->end());
  for (const std::string& path : gone) {
    if (!Holds(olds, path)) Die(kNotExact, "unobserved change: " + Shown(path) + " went away");
  }
  for (const std::string& path : came) {
    if (!Holds(news, path)) Die(kNotExact, "unobserved change: " + Shown(path) + " appeared");
  }
  for (const std::string& old : olds) {
    if (!Holds(gone, old) && !Holds(came, old)) {
      Die(kNotExact, "a journalled rename left no trace: " + Shown(old));
    }
  }
  for (const std::string& made : news) {
    if (!Holds(came, made)) Die(kNotExact, "a journalled rename left no trace: " + Shown(made));
  }
}

std::size_t CountFiles(const Held& store) {
  std::size_t files = 0;
  static_cast<void>(VisitTree(store.Path(), "", [&files](std::string&&, EntryKind) { ++files; }));
  return files;
}

}  // namespace preview
