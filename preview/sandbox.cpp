#include "sandbox.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "failure.hpp"
#include "lib/record/runs.hpp"
#include "lib/system/errors.hpp"
#include "lib/system/fd.hpp"
#include "lib/text/text.hpp"
#include "lib/tree/store.hpp"

namespace preview {
namespace {

using backup_rename::UniqueFd;

void Mount(const std::string& source, const std::string& target, const std::string& named,
           const char* type, unsigned long flags, const std::string& data) {
  if (::mount(source.c_str(), target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) !=
      0) {
    DieErrno(kRefused, "mount " + std::string(type == nullptr ? "" : type) + " on " + named);
  }
}

void MakeDir(const Held& in, const std::string& below) {
  if (::mkdir(in.Path(below).c_str(), 0700) != 0 && errno != EEXIST) {
    DieErrno(kRefused, "mkdir " + in.Named(below));
  }
}

// A mount point as /proc/self/mountinfo writes it, with blanks, tabs, line
// ends and backslashes as three octal digits after a backslash.
std::string Unescaped(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// One line of /proc/self/mountinfo: the mount's id, its mount point and its
// file system type.
struct MountLine {
  std::uint64_t id = 0;
  std::string point;
  std::string type;
};

// The mounts of this namespace, as mountinfo lists them.
std::vector<MountLine> Mounts() {
  std::ifstream in("/proc/self/mountinfo");
  std::vector<MountLine> mounts;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    MountLine mount;
    std::string parent;
    std::string device;
    std::string root;
    fields >> mount.id >> parent >> device >> root >> mount.point;
    mount.point = Unescaped(mount.point);
    // The type is the first field after the optional fields' " - ".
    if (const std::size_t dash = line.find(" - "); dash != std::string::npos) {
      std::istringstream(line.substr(dash + 3)) >> mount.type;
    }
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

// The mounts of this namespace whose mount point lies strictly below path.
std::vector<std::string> MountsBelow(const std::string& path) {
  std::vector<std::string> below;
  for (MountLine& mount : Mounts()) {
    if (mount.point.starts_with(path + "/")) below.push_back(std::move(mount.point));
  }
  return below;
}

// A file system of the given type, created with these options and attached
// nowhere: only its descriptor reaches it, so it hides no path the tool
// needs (a zone file under /tmp, the tool itself).
Held MountDetached(const char* type, const std::string& label,
                   const std::vector<std::pair<std::string, std::string>>& options) {
  const UniqueFd context(::fsopen(type, FSOPEN_CLOEXEC));
  if (!context.valid()) DieErrno(kRefused, std::string("fsopen ") + type);
  for (const auto& [key, value] : options) {
    if (::fsconfig(context.get(), FSCONFIG_SET_STRING, key.c_str(), value.c_str(), 0) != 0) {
      DieErrno(kRefused, std::string(label).append(": option ").append(key));
    }
  }
  if (::fsconfig(context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) {
    DieErrno(kRefused, "create " + label);
  }
  Held mount{
      UniqueFd(::fsmount(context.get(), FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV)),
      label};
  if (!mount.fd.valid()) DieErrno(kRefused, "fsmount " + label);
  return mount;
}

std::vector<std::pair<std::string, std::string>> OverlayOptions(const std::string& lower,
                                                                const std::string& upper,
                                                                const std::string& work) {
  return {{"lowerdir", lower},
          {"upperdir", upper},
          {"workdir", work},
          {"redirect_dir", "on"},
          {"metacopy", "on"},
          // No origin file handle is needed: renames are matched by name.
          {"uuid", "off"}};
}

// The file system type of the mount that holds fd, as mountinfo names it
// ("fuse.bindfs", "nfs4"); empty when it cannot be learnt.
std::string MountType(int fd) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &st) != 0 || (st.stx_mask & STATX_MNT_ID) == 0) {
    return {};
  }
  for (MountLine& mount : Mounts()) {
    if (mount.id == st.stx_mnt_id) return std::move(mount.type);
  }
  return {};
}

// FUSE file systems known to keep POSIX names (any byte but "/" and NUL).
constexpr std::string_view kPosixFuse[] = {"fuse.bindfs", "fuse.sshfs", "fuse.mergerfs"};

}  // namespace

std::string CheckFileSystem(int store, const std::string& path) {
  struct statfs fs {};
  if (::fstatfs(store, &fs) != 0) DieErrno(kRefused, "examine the file system of " + path);
  std::string type = MountType(store);
  const auto refuse = [&](const std::string& name) {
    Die(kRefused, "the store is on " + name +
                      ", which may refuse names that the overlay's tmpfs takes (every new name "
                      "holds a \":\"): its list would not be the run's, so the preview does not "
                      "run");
  };
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x4d44: refuse("vfat or msdos"); break;  // MSDOS_SUPER_MAGIC
    case 0x2011bab0: refuse("exfat"); break;      // EXFAT_SUPER_MAGIC
    case 0x5346544e: refuse("ntfs"); break;       // NTFS_SB_MAGIC
    case 0x7366746e: refuse("ntfs3"); break;      // NTFS3_SUPER_MAGIC
    case 0xff534d42: refuse("cifs"); break;       // CIFS_SUPER_MAGIC
    case 0xfe534d42: refuse("smb3"); break;       // SMB2_SUPER_MAGIC
    case 0x517b: refuse("smb"); break;            // SMB_SUPER_MAGIC
    case 0x65735546:                              // FUSE_SUPER_MAGIC
      for (const std::string_view posix : kPosixFuse) {
        if (type == posix) return type;
      }
      refuse(type.empty() ? "a FUSE file system" : type + " (not known to keep POSIX names)");
      break;
    case 0x6969: return type.empty() ? "nfs" : type;  // NFS_SUPER_MAGIC
    default: break;
  }
  return {};
}

std::string Held::Path(const std::string& below) const {
  const std::string root = "/proc/self/fd/" + std::to_string(fd.get());
  return below.empty() ? root : root + "/" + below;
}

std::string Held::Named(const std::string& below) const {
  return below.empty() ? label : label + "/" + below;
}

void RequireRoot() {
  if (::geteuid() != 0) {
    Die(kRefused,
        "needs root: it mounts a private, read-only overlay of the store, and the nightly job "
        "runs as root too");
  }
}

std::string PrepareJournalDir() {
  // Made as the tool makes it: the scratch is mounted on it.
  backup_rename::JournalPlace place;
  int err = backup_rename::OpenJournalPlace(true, place);
  if (err == 0) {
    // A journal is a new file there: one never linked shows whether it can be.
    const backup_rename::UniqueFd probe(backup_rename::RetryOnEintr(
        [&] { return ::openat(place.dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); }));
    // A file system without O_TMPFILE cannot tell: it is not a doubt.
    if (!probe.valid() && errno != EOPNOTSUPP && errno != EISDIR) err = errno;
  }
  if (err == 0) return {};
  struct stat st {};
  if (::lstat(std::string(backup_rename::kJournalDir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    DieWith(kRefused, "make " + place.path, err);  // no place for the scratch either
  }
  return "no journal, no renames: tonight's run cannot make its journal in " +
         backup_rename::Shown(place.path) + ": " + backup_rename::ErrorMessage(err) +
         ", so it would rename nothing";
}

// Every mount read-only, so that nothing run from here can write any file
// system the host sees.
void EnterReadOnlyNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) DieErrno(kRefused, "unshare(CLONE_NEWNS)");
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    DieErrno(kRefused, "make / private");
  }
  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_RDONLY;
  if (::mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &attr, sizeof attr) != 0) {
    DieErrno(kRefused, "make every mount read-only (mount_setattr)");
  }
}

namespace {

// What one entry of the store may take in the upper layer: a file renamed
// takes two links and its attributes (names are at most 255 bytes), a
// directory its copy and its attributes. Their memory was measured at
// 2,700 bytes a renamed file with names of 35 bytes, 3,300 with names of 190.
constexpr std::uint64_t kEntriesPerFile = 3;
constexpr std::uint64_t kEntriesPerDirectory = 2;
constexpr std::uint64_t kBytesPerEntry = 3072;
// The upper and work directories, the overlay's own work files, and the
// metacopy probe.
constexpr std::uint64_t kEntriesSpare = 64;

// MemAvailable, in bytes; nothing where /proc/meminfo does not say. A test
// build stands in a small host's.
[[nodiscard]] std::optional<std::uint64_t> AvailableMemory() {
#ifdef BACKUP_RENAME_PREVIEW_AVAILABLE_KIB
  return std::uint64_t{BACKUP_RENAME_PREVIEW_AVAILABLE_KIB} << 10;
#else
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  while (in >> key >> kib >> unit) {
    if (key == "MemAvailable:") return kib << 10;
  }
  return std::nullopt;
#endif
}

// An amount of memory in KiB, or in MiB from 16 MiB on; rounded up for
// what is needed and down for what is there, so that the two differ.
[[nodiscard]] std::string Amount(std::uint64_t bytes, bool up) {
  const unsigned shift = bytes < (std::uint64_t{16} << 20) ? 10 : 20;
  const std::uint64_t round = up ? (std::uint64_t{1} << shift) - 1 : 0;
  return std::to_string((bytes + round) >> shift) + (shift == 10 ? " KiB" : " MiB");
}

}  // namespace

ScratchNeed ScratchNeedFor(std::uint64_t files, std::uint64_t directories) {
  const std::uint64_t entries =
      files * kEntriesPerFile + directories * kEntriesPerDirectory + kEntriesSpare;
  return {entries, (files + directories) * kBytesPerEntry};
}

void RequireMemoryFor(const ScratchNeed& need) {
  const std::optional<std::uint64_t> available = AvailableMemory();
  if (!available || *available >= need.bytes) return;
  Die(kRefused, "the overlay's upper layer may need " + Amount(need.bytes, true) +
                    " of the kernel's memory for the store's renames, more than the host has "
                    "available (" +
                    Amount(*available, false) +
                    "): the preview would run out part-way, so it does not run");
}

// Scratch space for the overlay's upper layer and the probe: the only
// writable file system but the journal's, attached nowhere. Its inodes are
// bounded by what the store counted before the run may need, not by the
// host's memory, so that the preview of a large store does not run out,
// and one that grows during the run cannot take the host's memory.
Held MountScratch(const ScratchNeed& need) {
  return MountDetached("tmpfs", "the scratch tmpfs",
                       {{"mode", "0700"}, {"nr_inodes", std::to_string(need.entries)}});
}

void RequireScratchLeft(const Held& scratch, const ScratchNeed& need) {
  struct statfs fs {};
  if (::fstatfs(scratch.fd.get(), &fs) != 0) DieErrno(kNotExact, "examine " + scratch.label);
  if (fs.f_ffree >= kEntriesPerFile && fs.f_bavail > 0) return;
  const std::string what =
      fs.f_bavail == 0 ? "every block of " + scratch.label
                       : "all but " + std::to_string(fs.f_ffree) + " of the " +
                             std::to_string(need.entries) + " entries of " + scratch.label +
                             ", sized for the store as counted before the run, which grew since";
  Die(kNotExact, "the scratch space ran out during the run: the overlay's upper layer took " +
                     what +
                     "; the overlay may have refused renames that tonight's run will make, so "
                     "the list is not a promise");
}

// Whether a rename in a metacopy overlay on this kernel copies the file's
// metadata only: a 64 KiB file is renamed in a small overlay of its own, and
// its copy in the upper layer must hold no data block.
void RequireMetacopy(const Held& scratch) {
  for (const char* dir : {"probe", "probe/lower", "probe/upper", "probe/work"}) {
    MakeDir(scratch, dir);
  }
  {
    std::ofstream file(scratch.Path("probe/lower/file"), std::ios::binary);
    file << std::string(std::size_t{64} << 10, 'x');
    if (!file) Die(kRefused, "cannot write the metacopy probe in " + scratch.label);
  }
  {
    const Held probe =
        MountDetached("overlay", "the metacopy probe's overlay",
                      OverlayOptions(scratch.Path("probe/lower"), scratch.Path("probe/upper"),
                                     scratch.Path("probe/work")));
    if (::renameat(probe.fd.get(), "file", probe.fd.get(), "renamed") != 0) {
      DieErrno(kRefused, "rename in " + probe.label);
    }
  }
  struct stat st {};
  if (::lstat(scratch.Path("probe/upper/renamed").c_str(), &st) != 0) {
    DieErrno(kRefused, "examine " + scratch.Named("probe/upper/renamed"));
  }
  static_cast<void>(::unlink(scratch.Path("probe/upper/renamed").c_str()));
  static_cast<void>(::unlink(scratch.Path("probe/lower/file").c_str()));
  if (st.st_blocks != 0) {
    Die(kRefused,
        "this kernel copies file data when a file is renamed in an overlay (metacopy is not "
        "honoured): a preview would copy every renamed backup, so it does not run");
  }
}

Overlay OpenStore() {
  Overlay overlay;
  const std::string root(backup_rename::kBackupRoot);
  char resolved[PATH_MAX];
  if (::realpath(root.c_str(), resolved) == nullptr) {
    if (errno == ENOENT) return overlay;  // the tool reports it; all is read-only anyway
    DieErrno(kRefused, "resolve " + root);
  }
  UniqueFd lower(::open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lower.valid()) return overlay;  // not a directory: the tool reports it
  overlay.view = resolved;
  if (const std::vector<std::string> below = MountsBelow(overlay.view); !below.empty()) {
    Die(kRefused, "the store has a mount point inside it (" + backup_rename::Shown(below.front()) +
                      "): an overlay would show what lies under it, not the tree the tool "
                      "walks, so the preview does not run");
  }
  overlay.linkFallback = CheckFileSystem(lower.get(), overlay.view);
  overlay.lower = Held{std::move(lower), backup_rename::Shown(overlay.view)};
  return overlay;
}

void MountStoreOverlay(const Overlay& overlay, const Held& scratch) {
  if (!overlay.mounted()) return;
  MakeDir(scratch, "upper");
  MakeDir(scratch, "work");
  // The overlay's root takes its owner and mode from the upper layer's
  // root: they must be the store's, for the unit's user as for root.
  struct stat top {};
  if (::fstat(overlay.lower.fd.get(), &top) != 0 ||
      ::chown(scratch.Path("upper").c_str(), top.st_uid, top.st_gid) != 0 ||
      ::chmod(scratch.Path("upper").c_str(), top.st_mode & 07777) != 0) {
    DieErrno(kRefused, "give " + scratch.Named("upper") + " the store's owner and mode");
  }
  std::string options;
  for (const auto& [key, value] :
       OverlayOptions(overlay.lower.Path(), scratch.Path("upper"), scratch.Path("work"))) {
    options.append(options.empty() ? "" : ",").append(key).append("=").append(value);
  }
  // A failure here ends the preview: mounted() is never asked of it.
  Mount("backup-rename-preview", overlay.lower.Path(), overlay.lower.label, "overlay",
        MS_NOSUID | MS_NODEV, options);
}

// The tool journals this run here, never into the host's journals. The
// directory itself is the one the tool would create on its first run.
void MountJournalScratch(uid_t uid, gid_t gid) {
  const std::string dir(backup_rename::kJournalDir);
  // Owned by the unit's user, as systemd makes its StateDirectory=.
  Mount("backup-rename-preview", dir, dir, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
        "mode=0700,uid=" + std::to_string(uid) + ",gid=" + std::to_string(gid));
}

void SealAfterRun(const Overlay& overlay) {
  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_RDONLY;
  const std::string journals(backup_rename::kJournalDir);
  for (const std::string& point : {journals, overlay.mounted() ? overlay.view : std::string()}) {
    if (point.empty()) continue;
    if (::mount_setattr(AT_FDCWD, point.c_str(), AT_SYMLINK_NOFOLLOW, &attr, sizeof attr) != 0) {
      DieErrno(kNotExact, "make " + backup_rename::Shown(point) +
                              " read-only in the preview's namespace after the run (a file there "
                              "is still open for writing after the tool ended?)");
    }
  }
}

}  // namespace preview
