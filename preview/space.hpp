// What the file systems the preview works on have free, as statfs gives
// it: the real store's and journal directory's, for the check that the
// night's renames and journal have room there (check.hpp), and the
// scratch's, for what the overlay copied.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace preview {

// What a file system has free, as statfs gives it, for the check that the
// night's renames and journal have room there (check.hpp).
struct FreeSpace {
  bool known = false;  // false: it could not be asked, or counts no blocks
  dev_t device = 0;    // of the directory asked about
  std::uint64_t blockSize = 0;
  std::uint64_t freeBlocks = 0;   // f_bfree: with the reserved blocks (CAP_SYS_RESOURCE),
                                  // less what ext4 keeps for its metadata
  std::uint64_t availBlocks = 0;  // f_bavail: without them
  std::uint64_t inodes = 0;       // f_files; 0 where the file system counts none
  std::uint64_t freeInodes = 0;   // f_ffree
};

// The file system of the directory at fd.
[[nodiscard]] FreeSpace FreeSpaceOf(int fd);
// The host's journal directory's, before the scratch covers it.
[[nodiscard]] FreeSpace JournalDirSpace();

// Bytes of file data held by the scratch file system: what the overlay
// copied (tmpfs counts no blocks for directories, links or whiteouts);
// nothing when it cannot be measured.
[[nodiscard]] std::optional<std::size_t> DataBytes(int scratch);

}  // namespace preview
