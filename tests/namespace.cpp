// The tests' mount namespace, made once per test process, and what the
// preview is told of backup-rename.service there.
//
// Its root is an overlay: the host's root file system is its lower layer, a
// tmpfs attached nowhere its upper one. Every other mount of the host is
// bound in at its place (/proc, /sys, /dev, /tmp where it is one, ...),
// except that a mount holding a path the tests must make there (MadePaths) is an
// overlay of its own in the same way (a separate /var, /data or /usr), and
// that any host mount on or below the store's mount point or the journals'
// directory (the real store, the real journals) is left out: no test can
// reach them. The process then pivots into that root and lets go of the
// host's. So the mount points of the tests' tmpfs and the stub systemctl
// are made in memory, whether or not the host has those paths (and nothing
// is made where it would not be on an overlay of ours); the only host file
// systems a test can write are those bound in as they are, and of those the
// tests write /tmp alone (images and zone files, each removed) besides the
// kernel's own (/dev, /proc, /sys).
#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "harness.hpp"
#include "lib/system/fd.hpp"

namespace harness {
namespace {

using backup_rename::UniqueFd;

// Where the tests keep what is theirs in the namespace: on the root
// overlay, so in memory.
constexpr const char* kOwnDir = "/.backup-rename-tests";
const std::string kCallsLog = std::string(kOwnDir) + "/systemctl-calls";

// Where the preview looks for systemctl (preview/unit.cpp). The stub stands
// at both, so that no order of looking reaches the host's.
const std::vector<std::string> kSystemctls = {"/usr/bin/systemctl", "/bin/systemctl"};

// The host's path for a path, its symbolic links followed as far as it
// exists (/data may be a link to another file system).
std::string Canonical(const std::string& path) {
  std::string head = path;
  std::string tail;
  for (;;) {
    char resolved[PATH_MAX];
    if (::realpath(head.c_str(), resolved) != nullptr) {
      const std::string found = resolved;
      return found == "/" && !tail.empty() ? tail : found + tail;
    }
    Check(errno == ENOENT && head != "/", "resolve " + head);
    const std::size_t slash = head.rfind('/');
    tail = head.substr(slash) + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

// The paths the tests make in their namespace, as the host resolves them:
// the directories, then the stub's places.
struct Made {
  std::vector<std::string> dirs;
  std::vector<std::string> files;
};

const Made& MadePaths() {
  static const Made made = [] {
    Made m;
    for (const char* dir : {kMountPoint, kJournalDir, kOwnDir}) m.dirs.push_back(Canonical(dir));
    for (const std::string& file : kSystemctls) m.files.push_back(Canonical(file));
    return m;
  }();
  return made;
}

bool Within(const std::string& path, const std::string& dir) {
  return dir == "/" || path == dir || path.starts_with(dir + "/");
}

// A host mount on or below the store's mount point or the journals'
// directory (the real store, the real journals), or on a stub's place, is
// not brought in.
bool LeftOut(const std::string& point) {
  const Made& made = MadePaths();
  return Within(point, made.dirs[0]) || Within(point, made.dirs[1]) ||
         std::ranges::find(made.files, point) != made.files.end();
}

// A mount that holds a path the tests make is an overlay in the namespace.
bool HoldsAMadePath(const std::string& point) {
  const auto within = [&](const std::string& path) { return Within(path, point); };
  return std::ranges::any_of(MadePaths().dirs, within) ||
         std::ranges::any_of(MadePaths().files, within);
}

// The overlays made here: the only file systems the namespace's own paths
// are made on.
std::set<std::uint64_t>& OurMounts() {
  static std::set<std::uint64_t> ids;
  return ids;
}

std::uint64_t MountId(int dirFd, const char* path) {
  struct statx st {};
  Check(::statx(dirFd, path, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH, STATX_MNT_ID, &st) == 0 &&
            (st.stx_mask & STATX_MNT_ID) != 0,
        std::string("find the mount of ") + path);
  return st.stx_mnt_id;
}

// Refuses to write on a file system of the host: dir must be on one of the
// overlays made here.
void RequireOurs(const std::string& dir) {
  if (!OurMounts().contains(MountId(AT_FDCWD, dir.c_str()))) {
    throw std::runtime_error(dir + " is on a file system of the host, not the tests' overlay");
  }
}

// Builds the root described above and pivots into it.
class RootBuilder {
 public:
  RootBuilder() : mounts_(HostMounts()) {
    const UniqueFd context(::fsopen("tmpfs", FSOPEN_CLOEXEC));
    Check(context.valid(), "fsopen tmpfs");
    Check(::fsconfig(context.get(), FSCONFIG_SET_STRING, "mode", "0700", 0) == 0 &&
              ::fsconfig(context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0,
          "make the tmpfs for the upper layers");
    layers_ = UniqueFd(::fsmount(context.get(), FSMOUNT_CLOEXEC, 0));
    Check(layers_.valid(), "fsmount the tmpfs for the upper layers");
  }

  void Build() {
    const std::uint64_t rootId = MountId(AT_FDCWD, "/");
    const UniqueFd oldRoot(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    Check(oldRoot.valid(), "open /");
    root_ = Overlay("/");
    Check(::move_mount(root_.get(), "", AT_FDCWD, "/", MOVE_MOUNT_F_EMPTY_PATH) == 0,
          "mount the overlay on /");
    for (const HostMount& mount : mounts_) {
      if (mount.id == rootId) PlaceChildren(mount);
    }
    Check(::fchdir(root_.get()) == 0, "enter the overlay root");
    Check(::syscall(SYS_pivot_root, ".", ".") == 0, "pivot_root into the overlay root");
    Check(::fchdir(oldRoot.get()) == 0, "enter the host's root");
    Check(::umount2(".", MNT_DETACH) == 0, "let go of the host's root");
    Check(::chdir("/") == 0, "chdir /");
    Check(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
  }

 private:
  // An overlay of the directory at lower (a host path), its upper layer and
  // work directory a new pair in the tmpfs, its root with lower's owner
  // and mode; attached nowhere yet.
  UniqueFd Overlay(const std::string& lower) {
    const std::string layer = std::to_string(count_++);
    const std::string at = "/proc/self/fd/" + std::to_string(layers_.get()) + "/" + layer;
    struct stat st {};
    Check(::stat(lower.c_str(), &st) == 0, "stat " + lower);
    for (const std::string& dir : {at, at + "/upper", at + "/work"}) {
      Check(::mkdir(dir.c_str(), 0700) == 0, "mkdir " + dir);
    }
    Check(::chown((at + "/upper").c_str(), st.st_uid, st.st_gid) == 0 &&
              ::chmod((at + "/upper").c_str(), st.st_mode & 07777) == 0,
          "give the upper layer of " + lower + " its owner and mode");
    const UniqueFd context(::fsopen("overlay", FSOPEN_CLOEXEC));
    Check(context.valid(), "fsopen overlay");
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"lowerdir", lower},
                                     {"upperdir", at + "/upper"},
                                     {"workdir", at + "/work"}}) {
      Check(::fsconfig(context.get(), FSCONFIG_SET_STRING, key.c_str(), value.c_str(), 0) == 0,
            "overlay of " + lower + ": " + key);
    }
    Check(::fsconfig(context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0,
          "make an overlay of " + lower);
    UniqueFd overlay(::fsmount(context.get(), FSMOUNT_CLOEXEC, 0));
    Check(overlay.valid(), "fsmount the overlay of " + lower);
    OurMounts().insert(MountId(overlay.get(), ""));
    return overlay;
  }

  // What is seen at a mount's place: the last mount stacked on it.
  const HostMount& Top(const HostMount& mount) const {
    for (const HostMount& over : mounts_) {
      if (over.parent == mount.id && over.id != mount.id && over.point == mount.point) {
        return Top(over);
      }
    }
    return mount;
  }

  // Brings into the new root, at their places, the mounts on this one (the
  // host's mount whose copy or overlay is in place already).
  void PlaceChildren(const HostMount& parent) {
    for (const HostMount& mount : mounts_) {
      if (mount.parent != parent.id || mount.id == parent.id || mount.point == parent.point ||
          LeftOut(mount.point)) {
        continue;
      }
      const std::string place = mount.point.substr(1);
      if (HoldsAMadePath(mount.point)) {
        const UniqueFd overlay = Overlay(mount.point);
        Check(::move_mount(overlay.get(), "", root_.get(), place.c_str(),
                           MOVE_MOUNT_F_EMPTY_PATH) == 0,
              "mount an overlay of " + mount.point);
        PlaceChildren(Top(mount));
      } else {
        // A mount point the host removed meanwhile (which unmounted it
        // here too) is no longer there to be bound.
        const UniqueFd tree(::open_tree(AT_FDCWD, mount.point.c_str(),
                                        OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE |
                                            AT_NO_AUTOMOUNT | AT_SYMLINK_NOFOLLOW));
        if (!tree.valid() && errno == ENOENT) continue;
        Check(tree.valid(), "copy the mounts at " + mount.point);
        if (::move_mount(tree.get(), "", root_.get(), place.c_str(), MOVE_MOUNT_F_EMPTY_PATH) !=
            0) {
          Check(errno == ENOENT, "bind " + mount.point + " into the overlay root");
        }
      }
    }
  }

  std::vector<HostMount> mounts_;
  UniqueFd layers_;
  UniqueFd root_;
  int count_ = 0;
};

// Makes the directory and its missing parents, each on an overlay of ours.
void MakeDirs(const std::string& path) {
  for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string dir = path.substr(0, at);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      RequireOurs(dir.substr(0, std::max<std::size_t>(dir.rfind('/'), 1)));
      Check(::mkdir(dir.c_str(), 0755) == 0, "mkdir " + dir);
    }
    if (at == std::string::npos) return;
  }
}

void WriteExecutable(const std::string& path, const std::string& content) {
  RequireOurs(path.substr(0, path.rfind('/')));
  if (::unlink(path.c_str()) != 0) Check(errno == ENOENT, "unlink " + path);
  MakeFile(path, content);
  Check(::chmod(path.c_str(), 0755) == 0, "chmod " + path);
}

}  // namespace

int HostMountNamespace() {
  static const int fd = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  return fd;
}

int HostRoot() {
  static const int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

std::optional<std::string> EnterPrivateNamespace() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (::geteuid() != 0) return "needs root to make a private mount namespace";
    static_cast<void>(HostMountNamespace());  // before leaving it
    static_cast<void>(HostRoot());
    char cwd[PATH_MAX];
    const bool hadCwd = ::getcwd(cwd, sizeof cwd) != nullptr;
    if (::unshare(CLONE_NEWNS) != 0) {
      return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    }
    try {
      Check(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
      static_cast<void>(MadePaths());  // as the host resolves them
      RootBuilder().Build();
      for (const std::string& dir : MadePaths().dirs) MakeDirs(dir);
      SetSystemctl(kNoUnitShown);
    } catch (const std::exception& e) {
      return std::string("cannot make the tests' root without writing the host: ") + e.what();
    }
    // Where the test was started, where that is in the new root too.
    if (hadCwd && ::chdir(cwd) != 0 && ::chdir("/") != 0) return "chdir /";
    return std::nullopt;
  }();
  return reason;
}

void SetSystemctl(const std::string& shown, int status) {
  for (const std::string& systemctl : kSystemctls) {
    char dir[PATH_MAX];
    // Where /bin is a link to usr/bin, both names are one file.
    if (::realpath(systemctl.substr(0, systemctl.rfind('/')).c_str(), dir) == nullptr) continue;
    WriteExecutable(std::string(dir) + "/systemctl",
                    "#!/bin/sh\n"
                    "# The tests' systemctl, in their mount namespace only (tests/namespace.cpp).\n"
                    "printf '%s\\n' \"$*\" >>" +
                        kCallsLog + "\ncat <<'END_OF_SHOWN'\n" + shown + "END_OF_SHOWN\nexit " +
                        std::to_string(status) + "\n");
  }
  if (::unlink(kCallsLog.c_str()) != 0) Check(errno == ENOENT, "unlink " + kCallsLog);
}

std::vector<std::string> SystemctlCalls() {
  if (::access(kCallsLog.c_str(), F_OK) != 0) return {};
  return Lines(ReadFile(kCallsLog));
}

}  // namespace harness
