// The harness's mounts: a tmpfs or bind mount for a scope, and file systems
// made in images under /tmp.
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "harness.hpp"
#include "lib/system/fd.hpp"

namespace harness {

// An empty type or data goes to mount(2) as a null pointer, for mounts such as binds that need
// neither.
ScopedMount::ScopedMount(const std::string& source, const std::string& target,
                         const std::string& type, unsigned long flags, const std::string& data)
    : target_(target) {
  Check(::mount(source.c_str(), target.c_str(), type.empty() ? nullptr : type.c_str(), flags,
                data.empty() ? nullptr : data.c_str()) == 0,
        "mount " + source + " on " + target);
}

// MNT_DETACH takes the mount out of the tree even while something still holds a file open on it,
// so a busy mount does not outlive the scope in the namespace.
ScopedMount::~ScopedMount() { ::umount2(target_.c_str(), MNT_DETACH); }

namespace {

// Only an argument that is exactly "@image" is replaced; one that merely contains it is passed on
// as it stands.
std::vector<std::string> WithImage(std::vector<std::string> command, const std::string& image) {
  for (std::string& arg : command) {
    if (arg == "@image") arg = image;
  }
  return command;
}

}  // namespace

MountedImage::MountedImage(std::vector<std::string> mkfs, std::vector<std::string> mount,
                           bool loopDevice, long megabytes) {
  // A loop device is needed either for the losetup call below or because mount sets one up itself,
  // which is recognised by "loop" standing as an argument of its own.
  const bool loop = loopDevice || std::find(mount.begin(), mount.end(), "loop") != mount.end();
  // This comes before anything is created, so the exception leaves no image behind.
  if (const auto reason = LoopDevicesUnavailable(); loop && reason) {
    throw std::runtime_error(*reason +
                             " (a test that needs one starts with "
                             "SKIP_WITHOUT_LOOP_DEVICES(), and is skipped)");
  }
  char name[] = "/tmp/backup-rename-test-XXXXXX";
  if (mkfs.empty()) {
    // No file system to make: the "image" is a directory (for bindfs).
    if (::mkdtemp(name) == nullptr) throw std::runtime_error("image directory");
    image_ = name;
    isDirectory_ = true;
  } else {
    const int fd = ::mkstemp(name);
    // The shift turns megabytes into bytes: 64 becomes 67108864. The file is sparse, so its blocks
    // take up space only once written.
    if (fd < 0 || ::ftruncate(fd, megabytes << 20) != 0) throw std::runtime_error("image file");
    ::close(fd);
    image_ = name;
    RunCommand(WithImage(std::move(mkfs), image_));
  }
  std::string target = image_;
  // losetup prints the device it picked, and the name is read back from a file beside the image.
  // The trailing newline has to go, because the name is later passed as a whole argument to mount
  // and to losetup -d.
  if (loopDevice) {
    RunCommand({"sh", "-c", "losetup -f --show " + image_ + " >" + image_ + ".dev"});
    device_ = ReadFile(image_ + ".dev");
    ::unlink((image_ + ".dev").c_str());
    while (!device_.empty() && device_.back() == '\n') device_.pop_back();
    target = device_;
  }
  // With a loop device, "@image" in the mount command stands for the device, while in the mkfs
  // command it was the image file.
  RunCommand(WithImage(std::move(mount), target));
  mounted_ = true;
}

// Tears down in reverse order: the mount goes before the loop device under it, and the device
// before its image. A plain unmount is tried first, and the lazy one only if that fails, for
// instance because the mount is busy.
MountedImage::~MountedImage() {
  if (mounted_ && ::umount2(kMountPoint, 0) != 0) ::umount2(kMountPoint, MNT_DETACH);
  // An exception leaving a destructor would end the process, so a failed command is recorded as a
  // test failure instead.
  try {
    if (!device_.empty()) RunCommand({"losetup", "-d", device_});
    if (isDirectory_) RunCommand({"rm", "-rf", image_});
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  if (!isDirectory_) ::unlink(image_.c_str());
}

namespace {

// Without the filetype feature, ext4 directory entries carry no type, so readdir reports
// DT_UNKNOWN and a program has to stat the entry to learn it.
std::vector<std::string> Ext4Mkfs(bool entryTypes) {
  std::vector<std::string> mkfs{"mkfs.ext4", "-q", "-F"};
  if (!entryTypes) mkfs.insert(mkfs.end(), {"-O", "^filetype"});
  mkfs.emplace_back("@image");
  return mkfs;
}

}  // namespace

// loopDevice is false because mount -o loop attaches the device itself; device_ stays empty and
// the destructor has no losetup -d to run.
LoopExt4::LoopExt4(bool entryTypes, long megabytes)
    : MountedImage(Ext4Mkfs(entryTypes), {"mount", "-o", "loop", "@image", kMountPoint}, false,
                   megabytes) {}

// A mount point as mountinfo writes it: blanks, tabs, line ends and
// backslashes as a backslash and three octal digits.
namespace {

// For a\040b, the backslash at index 1 is followed by 040, octal for 32, so a blank is written and
// i moves on to b. A backslash without three octal digits after it is copied unchanged.
std::string Unescaped(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        field.substr(i + 1, 3).find_first_not_of("01234567") == std::string::npos) {
      out.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

}  // namespace

// Lists the mounts of the caller's current namespace, so the host's are seen only before the
// process leaves its root.
std::vector<HostMount> HostMounts() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) throw std::runtime_error("cannot read /proc/self/mountinfo");
  std::vector<HostMount> mounts;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    HostMount mount;
    std::string device;
    std::string root;
    fields >> mount.id >> mount.parent >> device >> root >> mount.point;
    // Unescaping has to follow the split at blanks, or a mount point containing a blank would be
    // cut in two.
    mount.point = Unescaped(mount.point);
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

// The probe runs once per process and its answer is kept; an empty result means that loop devices
// work.
std::optional<std::string> LoopDevicesUnavailable() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    const auto failed = [](const std::string& what) -> std::optional<std::string> {
      return "no loop device can be made here: " + what + ": " + std::strerror(errno);
    };
    const backup_rename::UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control.valid()) return failed("open /dev/loop-control");
    // A loop device attached to a small memory file, then let go: what
    // losetup and mount -o loop do.
    const backup_rename::UniqueFd file(::memfd_create("backup-rename-loop-probe", MFD_CLOEXEC));
    if (!file.valid() || ::ftruncate(file.get(), 1 << 20) != 0) return failed("memfd_create");
    // LOOP_CTL_GET_FREE names a free device without reserving it, so attaching can fail with
    // EBUSY. Attempts 0 to 10 make eleven tries before that counts as a failure.
    for (int attempt = 0;; ++attempt) {
      const int free = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
      if (free < 0) return failed("LOOP_CTL_GET_FREE");
      const std::string device = "/dev/loop" + std::to_string(free);
      const backup_rename::UniqueFd loop(::open(device.c_str(), O_RDWR | O_CLOEXEC));
      if (!loop.valid()) return failed("open " + device);
      if (::ioctl(loop.get(), LOOP_SET_FD, file.get()) == 0) {
        static_cast<void>(::ioctl(loop.get(), LOOP_CLR_FD, 0));
        return std::nullopt;
      }
      // Another process took it first.
      if (errno != EBUSY || attempt == 10) return failed("attach " + device);
    }
  }();
  return reason;
}

}  // namespace harness
