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

#include "lib/system/fd.hpp"
#include "space.hpp"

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
// Returns why tonight's run could make no journal there (and so would
// rename nothing: a read-only directory, no room), or "". (With the unit's
// User=, systemd gives the directory to that account at the start.)
[[nodiscard]] std::string PrepareJournalDir();
void EnterReadOnlyNamespace();
// The real store, held, and checked as CheckFileSystem checks it; not
// mounted() where there is none. Refuses (kRefused) a store with a mount
// point inside it.
[[nodiscard]] Overlay OpenStore();

// What the overlay's upper layer may take in the scratch tmpfs for the
// store's renames, in the units its nr_inodes counts: one for each inode or
// hard link (a renamed file leaves its metadata copy under the new name and
// a whiteout, a link, under the old one), and one for each KiB of extended
// attributes (the copy's metacopy and redirect). Directories are copied up.
struct ScratchNeed {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;  // of kernel memory, about
};
[[nodiscard]] ScratchNeed ScratchNeedFor(std::uint64_t files, std::uint64_t directories);
// Refuses (kRefused) where the host has less memory available than need.
void RequireMemoryFor(const ScratchNeed& need);
[[nodiscard]] Held MountScratch(const ScratchNeed& need);
void RequireMetacopy(const Held& scratch);
void MountStoreOverlay(const Overlay& overlay, const Held& scratch);
void MountJournalScratch(uid_t uid, gid_t gid);

// Refuses (kRefused) a store whose file system may refuse a name that tmpfs
// takes: vfat, msdos, exfat, ntfs, ntfs3, cifs, smb3, and FUSE file systems
// not known to keep POSIX names. Returns the file system's name where it
// lacks RENAME_NOREPLACE (nfs, those FUSE ones), else "".
[[nodiscard]] std::string CheckFileSystem(int store, const std::string& path);

// After the tool ended: the journal's scratch and the overlay become
// read-only, so that nothing the tool's account still holds there (a
// descriptor, a directory reached through /proc) can change what is then
// read. Fails (kNotExact) where something still has a file there open for
// writing.
void SealAfterRun(const Overlay& overlay);

// Fails (kNotExact) where the overlay's upper layer took all the scratch
// had: the store grew past what was counted before the run, and the
// overlay may have refused renames tonight's run will make.
void RequireScratchLeft(const Held& scratch, const ScratchNeed& need);

}  // namespace preview
