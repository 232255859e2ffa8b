// The walk's directory listing: one directory read completely and sorted
// by unsigned bytes, a prefix first, each entry with its kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace backup_rename {

// A failure of the walk: what was done, to which path, and the error. Its
// text is made only where it is printed (WalkErrorText).
struct WalkError {
  std::string_view operation;  // "open", "readdirent" or "lstat"; empty: no error
  std::string path;
  int err = 0;

  [[nodiscard]] explicit operator bool() const { return !operation.empty(); }
};

struct DirEntry {
  // The name's first 16 bytes as two big-endian numbers, zero-padded: most
  // comparisons in the sort end with them, without touching the names.
  std::uint64_t keyHigh;
  std::uint64_t keyLow;
  std::uint64_t ino;     // as the listing reported it, for the journal
  std::uint32_t offset;  // of the name in Listing::names
  std::uint16_t length;  // a name has at most 255 bytes
  bool isDir;
};

struct Listing {
  std::string names;  // every name, back to back, each ended by a NUL
  std::vector<DirEntry> entries;

  [[nodiscard]] std::string_view Name(const DirEntry& e) const {
    return {names.data() + e.offset, e.length};
  }
};

// Reads the open directory at pathname completely and sorts it. An entry
// whose type the file system did not report is examined without following
// a link; one that vanished first is skipped without a word. This
// program's own private directory (lib/tree/move.hpp) is left out, and what a
// cut-short move left in it is put back first.
[[nodiscard]] WalkError ListDirectory(int dirfd, const std::string& pathname, Listing& listing);

// Whether path a (below the root) comes before path b in the walk: depth
// first, each directory's names in unsigned byte order, so a "/" ranks
// below every byte of a name.
[[nodiscard]] bool WalksBefore(std::string_view a, std::string_view b);

}  // namespace backup_rename
