#include "lib/text/text.hpp"

#include <cerrno>
#include <cstring>

namespace backup_rename {

namespace {

[[nodiscard]] bool IsContinuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// The length of the valid UTF-8 sequence (RFC 3629) that starts text, or 0:
// no overlong forms, no surrogates, nothing past U+10FFFF.
[[nodiscard]] std::size_t Utf8SequenceLength(std::string_view text) {
  const auto at = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  std::size_t length = 0;
  unsigned char low = 0x80;  // the bounds of the second byte
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() < length || at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!IsContinuation(at(i))) return 0;
  }
  return length;
}

void AppendEscaped(std::string& out, unsigned char byte) {
  constexpr std::string_view kHex = "0123456789abcdef";
  out.append("\\x").push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xf]);
}

}  // namespace

// C0 controls and DEL; C1 controls both as raw bytes (0x80 to 0x9f where
// they are no part of a valid UTF-8 sequence) and as UTF-8 (U+0080 to
// U+009F), since terminals act on either. Everything else, invalid UTF-8
// included, passes unchanged.
void AppendShown(std::string& out, std::string_view path) {
  for (std::size_t i = 0; i < path.size();) {
    const auto byte = static_cast<unsigned char>(path[i]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7f) {
        AppendEscaped(out, byte);
      } else {
        out.push_back(path[i]);
      }
      ++i;
      continue;
    }
    const std::size_t length = Utf8SequenceLength(path.substr(i));
    if (length == 0) {
      if (byte <= 0x9f) {
        AppendEscaped(out, byte);
      } else {
        out.push_back(path[i]);
      }
      ++i;
    } else if (byte == 0xc2 && static_cast<unsigned char>(path[i + 1]) <= 0x9f) {
      AppendEscaped(out, byte);
      AppendEscaped(out, static_cast<unsigned char>(path[i + 1]));
      i += 2;
    } else {
      out.append(path.substr(i, length));
      i += length;
    }
  }
}

}  // namespace backup_rename
