// Undoing a run with the rights of the account that could have written its
// journal, and no more.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>

namespace undo {

// How long root waits for the undo of a run of that many renames made with
// another account's rights: far more than it takes, so that only a child
// held up by that account reaches it.
[[nodiscard]] std::chrono::seconds TimeBound(std::uint64_t renames);

// Runs undo with the rights of author: in this process when that is the
// caller, otherwise (the caller being root) in a child that has given up
// root for good for that account (its groups dropped, its primary group
// and user taken, all read back), while this process keeps root's rights
// for the run's marker and waits for at most bound. Sets result to what
// undo returned. Returns 0, or the error number when the rights could not
// be taken (kUntrustedJournal for an account unknown to the password
// database, or a caller that is not root; kRightsNotTaken when the ids
// read back differ), a signal ended the child before it finished (EINTR),
// or it was stopped or ran past bound and was killed (kUndoStopped,
// kUndoTimedOut).
[[nodiscard]] int WithRightsOf(uid_t author, std::chrono::seconds bound,
                               const std::function<int()>& undo, int& result);

}  // namespace undo
