/*
 * Turns an error number into the text shown for it, whether it is an errno or one of the project's
 * own conditions, which are numbered from kFirstCondition up. ErrorMessage looks in a constant
 * table first, then asks the C library for errno values the table lacks, and last falls back to
 * the bare number. The table is checked while compiling, so that no condition can be left without
 * a text.
 */
#include "lib/system/errors.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "lib/system/private_name.hpp"

namespace backup_rename {
namespace {

struct Entry {
  int err;
  std::string_view text;
};

// Constant texts joined at compile time, so that a text naming another
// constant still stands in the table as a view.
template <const std::string_view&... kParts>
struct Joined {
  // The array is as long as the parts together: the two constants below give 22 and 19 characters,
  // plus the length of kPrivateDirName between them. Each copy returns where the next part starts,
  // and the comma fold runs them from left to right.
  static constexpr auto kChars = [] {
    std::array<char, (kParts.size() + ...)> chars{};
    char* at = chars.data();
    ((at = std::copy(kParts.begin(), kParts.end(), at)), ...);
    return chars;
  }();
  // The view carries its length because the array has no closing NUL; it must not be used as a C
  // string.
  static constexpr std::string_view kText{kChars.data(), kChars.size()};
};

constexpr std::string_view kPrivateDirTakenStart = "its directory holds a ";
constexpr std::string_view kPrivateDirTakenEnd = " of another account";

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
    {kPrivateDirTaken, Joined<kPrivateDirTakenStart, kPrivateDirName, kPrivateDirTakenEnd>::kText},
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
    {kJournalCannotHold, "the rename journal cannot hold its record"},
    {kJournalStopsEarly, "the journal cannot be read past one of its records"},
    {kNotTheRenamedFile,
     "not the file the run renamed: its new name holds another of the same inode number"},
    {kMadeByLaterRun, "a later run made this rename too, and undoing that run takes it back"},
    {kRenamedByLaterRun,
     "a later run renamed a file to or from one of its names: undo that run first"},
    {kLaterRunsBeyondBounds,
     "later runs renamed more of its names than the undo keeps (16 MiB of names)"},
};

// Whether each condition has exactly one text, and the table names none
// past the last.
[[nodiscard]] constexpr bool EachConditionOnce() {
  for (int condition = kFirstCondition; condition < kConditionEnd; ++condition) {
    std::size_t texts = 0;
    for (const Entry& entry : kTable) texts += entry.err == condition ? 1 : 0;
    if (texts != 1) return false;
  }
  return std::none_of(std::begin(kTable), std::end(kTable),
                      [](const Entry& entry) { return entry.err >= kConditionEnd; });
}
// Adding a condition without a text, or giving one two texts, stops the build here. Errno values
// listed twice are not caught; the lookup would take the first.
static_assert(EachConditionOnce(), "every Condition has one text in kTable");

}  // namespace

std::string ErrorMessage(int err) {
  for (const Entry& entry : kTable) {
    if (entry.err == err) return std::string(entry.text);
  }
  // Only numbers between 0 and kFirstCondition are put to the library, which returns null for one
  // it does not know. So 0, a negative number or one past the conditions reads as "errno 0",
  // "errno -5" and so on.
  const char* description = err > 0 && err < kFirstCondition ? strerrordesc_np(err) : nullptr;
  if (description == nullptr || *description == '\0') return "errno " + std::to_string(err);
  std::string text(description);
  if (text.back() == '.') text.pop_back();
  // Plain ASCII arithmetic, so the locale plays no part: "Broken pipe" becomes "broken pipe".
  // Should removing the full stop leave nothing, text[0] is the string's closing NUL and is left
  // alone.
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace backup_rename
