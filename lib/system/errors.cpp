#include "lib/system/errors.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

namespace backup_rename {
namespace {

struct Entry {
  int err;
  std::string_view text;
};

// The walk's listing errors read exactly as the tool has always printed
// them; the conditions are this project's. Any other errno takes the C
// library's description with its first letter lowered.
constexpr Entry kTable[] = {
    {EPERM, "operation not permitted"},
    {ENOENT, "no such file or directory"},
    {EIO, "input/output error"},
    {ENXIO, "no such device or address"},
    {EBADF, "bad file descriptor"},
    {ENOMEM, "cannot allocate memory"},
    {EACCES, "permission denied"},
    {EFAULT, "bad address"},
    {ENODEV, "no such device"},
    {ENOTDIR, "not a directory"},
    {EINVAL, "invalid argument"},
    {ENFILE, "too many open files in system"},
    {EMFILE, "too many open files"},
    {ENAMETOOLONG, "file name too long"},
    {ELOOP, "too many levels of symbolic links"},
    {EOVERFLOW, "value too large for defined data type"},
    {ESTALE, "stale NFS file handle"},
    {EUCLEAN, "structure needs cleaning"},
    {kDirectoryReplaced, "directory replaced during the walk"},
    {kDirectoryReplacedSinceRun, "its directory was replaced since the run"},
    {kRootReplaced, "the store's root is not the one the run renamed in"},
    {kGone, "renamed or removed since the run"},
    {kNewNameHoldsAnother, "its new name holds another file now"},
    {kOldNameTaken, "its old name is taken"},
    {kNotAJournal, "not a rename journal"},
    {kOtherJournalVersion, "a rename journal of another format version"},
    {kUntrustedJournal, "written by an account whose rights cannot be taken"},
    {kNotARegularFile, "not a regular file"},
    {kForeignDirectory, "the journals' directory belongs to another account"},
    {kFileReplaced, "another file took its name meanwhile"},
    {kPrivateDirTaken, "its directory holds a .backup-rename-private of another account"},
    {kJournalBeyondBounds,
     "the journal holds more than the undo reads (64 MiB of directories and groups, paths "
     "within PATH_MAX)"},
    {kUndoStopped,
     "its process with the rights of the journal's account was stopped (that account may send "
     "it signals), so it was killed"},
    {kUndoTimedOut,
     "its process with the rights of the journal's account ran past its bound, so "
     "it was killed"},
    {kRightsNotTaken, "the rights of the journal's account could not be taken exactly"},
};

}  // namespace

std::string ErrorMessage(int err) {
  for (const Entry& entry : kTable) {
    if (entry.err == err) return std::string(entry.text);
  }
  const char* description = err > 0 && err < kFirstCondition ? strerrordesc_np(err) : nullptr;
  if (description == nullptr || *description == '\0') return "errno " + std::to_string(err);
  std::string text(description);
  if (text.back() == '.') text.pop_back();
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace backup_rename
