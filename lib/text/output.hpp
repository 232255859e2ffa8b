// How every program here writes its lines: each whole text in one write(2)
// where the kernel allows, EINTR retried.
#pragma once

#include <string_view>

namespace backup_rename {

// Returns 0 or the error number.
[[nodiscard]] int WriteAll(int fd, std::string_view text);

// Standard output: the outcome is not examined. A closed stream loses the
// text, and a broken pipe ends the process by SIGPIPE.
void Print(std::string_view text);

// Standard error: a line that cannot be written is lost, and the program
// goes on. A reader that went away must not end it, so SIGPIPE is held
// back for this write and a pending one is taken off again.
void PrintError(std::string_view text);

// A broken pipe on standard output must end the program at once, whatever
// was inherited.
void RestoreSigpipe();

}  // namespace backup_rename
