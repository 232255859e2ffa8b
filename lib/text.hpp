// How the programs print what they found: error numbers as lower-case
// texts, and paths with their control bytes escaped, so that no name can end
// a line, forge one or drive a terminal.
#pragma once

#include <string>
#include <string_view>

namespace backup_rename {

// Not a system error number: a directory was found again by its path, but it
// is no longer the directory that was listed.
inline constexpr int kDirectoryReplaced = -1;

// The lower-case text of an error number, without a final period.
[[nodiscard]] std::string SystemMessage(int errnum);

// Appends a path as it is printed: each control byte (0x01 to 0x1f, 0x7f,
// and the C1 controls: 0x80 to 0x9f outside a valid UTF-8 sequence, and
// U+0080 to U+009F in UTF-8) as \x and two hexadecimal digits, byte by
// byte; every other byte unchanged.
void AppendShown(std::string& out, std::string_view path);

[[nodiscard]] inline std::string Shown(std::string_view path) {
  std::string out;
  AppendShown(out, path);
  return out;
}

}  // namespace backup_rename
