// Undoing a run with the rights of the account that could have written its
// journal, and no more.
#pragma once

#include <sys/types.h>

#include <functional>

namespace undo {

// Runs undo with the rights of author: in this process when that is the
// caller, otherwise (the caller being root) in a child that has given up
// root for good for that account (its groups dropped, its primary group
// and user taken), while this process keeps root's rights for the run's
// marker. Sets result to what undo returned. Returns 0, or the error number
// when the rights could not be taken (kUntrustedJournal for an account
// unknown to the password database, or a caller that is not root) or a
// signal ended the child before it finished (EINTR).
[[nodiscard]] int WithRightsOf(uid_t author, const std::function<int()>& undo, int& result);

}  // namespace undo
