// One error vocabulary for every program here: an int that is 0 for none,
// an errno value, or one of this project's own conditions, which lie above
// the kernel's errno range so the two can never meet. Text is made only
// where an error is printed, by ErrorMessage.
#pragma once

#include <string>

namespace backup_rename {

// The kernel's error numbers stay below 4096 (MAX_ERRNO).
inline constexpr int kFirstCondition = 4096;

enum Condition : int {
  // A directory found again by its path is not the one that was listed.
  kDirectoryReplaced = kFirstCondition,
  // The undo: the same, for a directory the run renamed in.
  kDirectoryReplacedSinceRun,
  // The undo: the store's root is not the one the run renamed in.
  kRootReplaced,
  // The undo: the file was renamed or removed since the run.
  kGone,
  // The undo: the new name holds another file now.
  kNewNameHoldsAnother,
  // The undo: the old name is taken.
  kOldNameTaken,
  // A file that is not a journal of this format.
  kNotAJournal,
  // A journal of another version of the format (an earlier build's).
  kOtherJournalVersion,
  // A journal's file or directory could have been written by an account
  // other than the one reading it, and its rights cannot be taken.
  kUntrustedJournal,
  // Not a regular file where a journal was expected.
  kNotARegularFile,
  // The journals' directory is not this user's, nor root's.
  kForeignDirectory,
  // A move: another file took the name of the one being moved.
  kFileReplaced,
  // A move: the private directory's name is held by something else.
  kPrivateDirTaken,
  // A journal holding more directories and groups than the undo keeps in
  // memory, or a directory deeper than a path can reach: none the tool writes.
  kJournalBeyondBounds,
  // The undo's process with the rights of a journal's account was stopped
  // (the account may send it signals), or ran past its bound, and was killed.
  kUndoStopped,
  kUndoTimedOut,
  // Rights given up, read back, are not those asked for.
  kRightsNotTaken,
  // A rename whose record the journal's rules do not let it hold (past a
  // bound of its reader's), so it is not made.
  kJournalCannotHold,
  // A journal that cannot be read past one of its records: one that breaks
  // the journal's rules, with records after it.
  kJournalStopsEarly,
  // The undo: the new name holds another file of the renamed file's inode
  // number (a directory, or one born at another time).
  kNotTheRenamedFile,
  // The undo: a later run made this very rename too (its undo takes it
  // back), or renamed another file to or from its names (undo it first).
  kMadeByLaterRun,
  kRenamedByLaterRun,
  // The undo: later runs renamed more of the run's names than it keeps.
  kLaterRunsBeyondBounds,
  // Not a condition: one past the last, so that errors.cpp can check at
  // compile time that each has its text.
  kConditionEnd,
};

// The lower-case text of an error, without a final period.
[[nodiscard]] std::string ErrorMessage(int err);

}  // namespace backup_rename
