// Lines as journald reads them from a unit's standard output: a "<N>"
// prefix sets a line's priority, and a line longer than LineMax (48 KiB by
// default, never below 4 KiB here) is split, a priority read at the start
// of every piece. So every line goes out in pieces of at most kPieceBytes,
// each with its own prefix, and no name can choose a priority. The tool
// prints no control byte of a name, so no name starts a line either.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace checked {

inline constexpr std::size_t kPieceBytes = 4000;

// Every line of text at priority (0 to 7), in pieces cut at a character's start; a
// last line without its end gets one.
[[nodiscard]] std::string AtPriority(int priority, std::string_view text);

// Writes text to standard output; a journal that went away loses it.
void Say(std::string_view text);

}  // namespace checked
