/*
 * Turns error numbers into lower-case text and paths into printable text. SystemMessage tries its
 * own fixed table first, then the C library's description, and last the bare number. AppendShown
 * works apart from it and adds to the end of the caller's string.
 */
#include "text.hpp"

#include <cerrno>
#include <cstring>

namespace backup_rename {

// The listing's own errors read exactly as below; any other number takes the
// C library's description with its first letter lowered.
std::string SystemMessage(int errnum) {
  switch (errnum) {
    case kDirectoryReplaced: return "directory replaced during the walk";
    case EPERM: return "operation not permitted";
    case ENOENT: return "no such file or directory";
    case EIO: return "input/output error";
    case ENXIO: return "no such device or address";
    case EBADF: return "bad file descriptor";
    case ENOMEM: return "cannot allocate memory";
    case EACCES: return "permission denied";
    case EFAULT: return "bad address";
    case ENODEV: return "no such device";
    case ENOTDIR: return "not a directory";
    case EINVAL: return "invalid argument";
    case ENFILE: return "too many open files in system";
    case EMFILE: return "too many open files";
    case ENAMETOOLONG: return "file name too long";
    case ELOOP: return "too many levels of symbolic links";
    case EOVERFLOW: return "value too large for defined data type";
    case ESTALE: return "stale NFS file handle";
    case EUCLEAN: return "structure needs cleaning";
    default: break;
  }
  // This call gives untranslated text, so the locale does not change what is printed.
  const char* description = strerrordesc_np(errnum);  // null when unknown
  if (description == nullptr || *description == '\0') {
    return "errno " + std::to_string(errnum);
  }
  // The check above leaves the text non-empty, which back() and text[0] need.
  std::string text(description);
  if (text.back() == '.') text.pop_back();
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

void AppendShown(std::string& out, std::string_view path) {
  constexpr std::string_view kHex = "0123456789abcdef";
  for (const char c : path) {
    // Where char is signed, a byte such as 0xe4 would compare as negative, fall below 0x20 and be
    // escaped.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      // For 0x1b the high half picks "1" and the low half "b", giving \x1b.
      out.append("\\x").push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace backup_rename
