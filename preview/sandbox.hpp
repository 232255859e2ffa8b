// The preview's sandbox: a private mount namespace in which every mount is
// read-only, a scratch tmpfs attached nowhere, an overlay of the store with
// the real store as its lower layer and the scratch as its upper layer
// (metacopy=on, so that a rename copies no file data), and a tmpfs on the
// journal's directory, where the tool's journal of this run goes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "lib/fd.hpp"

namespace preview {

// A descriptor held for the whole run, the path that reaches what it refers
// to through /proc for calls that take paths, and the name to give it in
// messages.
struct Held {
  backup_rename::UniqueFd fd;
  std::string label;

  [[nodiscard]] std::string Path(const std::string& below = "") const;
  [[nodiscard]] std::string Named(const std::string& below = "") const;
};

// The store's overlay: where it is mounted, and how its real lower layer is
// reached.
struct Overlay {
  std::string view;          // the store's real path, where the overlay is mounted
  Held lower;                // the real store, opened before the overlay hid it
  std::string linkFallback;  // its file system, where the run moves by link and unlink

  // False when there is no store to overlay (the tool reports it).
  [[nodiscard]] bool mounted() const { return lower.fd.valid(); }
};

// The steps, in the order Preview runs them.
void RequireRoot();
// Creates the journal's directory on the host when it is missing, as the
// tool's first run would: empty, 0700. The namespace can create nothing.
void PrepareJournalDir();
void EnterReadOnlyNamespace();
[[nodiscard]] Held MountScratch();
void RequireMetacopy(const Held& scratch);
[[nodiscard]] Overlay MountStoreOverlay(const Held& scratch);
void MountJournalScratch(uid_t uid, gid_t gid);

// Refuses (kRefused) a store whose file system may refuse a name that tmpfs
// takes: vfat, msdos, exfat, ntfs, ntfs3, cifs, smb3, and FUSE file systems
// not known to keep POSIX names. Returns the file system's name where it
// lacks RENAME_NOREPLACE (nfs, those FUSE ones), else "".
[[nodiscard]] std::string CheckFileSystem(int store, const std::string& path);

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

// After the tool ended: the journal's scratch and the overlay become
// read-only, so that nothing the tool's account still holds there (a
// descriptor, a directory reached through /proc) can change what is then
// read. Fails (kNotExact) where something still has a file there open for
// writing.
void SealAfterRun(const Overlay& overlay);

// Bytes of file data held by the scratch file system: what the overlay
// copied (tmpfs counts no blocks for directories, links or whiteouts);
// nothing when it cannot be measured.
[[nodiscard]] std::optional<std::size_t> DataBytes(const Held& scratch);

}  // namespace preview
