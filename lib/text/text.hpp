// How the programs print names: with their control bytes escaped, so that
// no name can end a line, forge one or drive a terminal.
#pragma once

#include <string>
#include <string_view>

namespace backup_rename {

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
