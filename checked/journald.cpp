/*
 * Gives each line of a text its journald priority prefix, cutting a long line into pieces that
 * each carry it, and writes text to standard output.
 */
#include "checked/journald.hpp"

#include <unistd.h>

#include <array>
#include <string>
#include <string_view>

#include "lib/text/output.hpp"

namespace checked {
namespace {

[[nodiscard]] bool Continues(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

void AppendLine(int priority, std::string_view line, std::string& to) {
  const std::array<char, 3> prefixBytes{'<', static_cast<char>('0' + priority), '>'};
  const std::string_view prefix(prefixBytes.data(), prefixBytes.size());
  while (line.size() > kPieceBytes) {
    // line[cut] is the first byte left out; a three-byte character at 3998 to 4000 moves cut to
    // 3998. Stopping at 1 keeps the outer loop advancing on bytes that are all continuations.
    std::size_t cut = kPieceBytes;  // back to the start of a UTF-8 character
    while (cut > 1 && Continues(line[cut])) --cut;
    to.append(prefix).append(line.substr(0, cut)).push_back('\n');
    line.remove_prefix(cut);
  }
  to.append(prefix).append(line).push_back('\n');
}

}  // namespace

std::string AtPriority(int priority, std::string_view text) {
  std::string lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    AppendLine(priority, text.substr(0, end), lines);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

void Say(std::string_view text) { static_cast<void>(backup_rename::WriteAll(STDOUT_FILENO, text)); }

}  // namespace checked
