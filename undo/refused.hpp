// backup-rename-undo --refused RUN: every rename a run refused, each
// marked where the run before refused the same one, in memory bounded
// whatever their number.
#pragma once

#include <string>
#include <string_view>

namespace undo {

// Prints the refusals of the run arg names ("latest": the newest, whole) of the
// journals in dirfd, then a summary line; with facts, only the lines the
// unit's wrapper reads instead (one "key value" each, values without a
// control byte). Returns 0, ENOENT when there is no such run, or the error
// number, with failed the run that could not be read. With faultsOnly, the
// collisions are counted but not listed.
[[nodiscard]] int ListRefused(int dirfd, std::string_view arg, bool facts, std::string& failed,
                              bool faultsOnly = false);

}  // namespace undo
