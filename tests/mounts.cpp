// The harness's mounts: a tmpfs or bind mount for a scope, and file systems
// made in images under /tmp.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "harness.hpp"

namespace harness {

ScopedMount::ScopedMount(const std::string& source, const std::string& target,
                         const std::string& type, unsigned long flags, const std::string& data)
    : target_(target) {
  Check(::mount(source.c_str(), target.c_str(), type.empty() ? nullptr : type.c_str(), flags,
                data.empty() ? nullptr : data.c_str()) == 0,
        "mount " + source + " on " + target);
}

ScopedMount::~ScopedMount() { ::umount2(target_.c_str(), MNT_DETACH); }

namespace {

std::vector<std::string> WithImage(std::vector<std::string> command, const std::string& image) {
  for (std::string& arg : command) {
    if (arg == "@image") arg = image;
  }
  return command;
}

}  // namespace

MountedImage::MountedImage(std::vector<std::string> mkfs, std::vector<std::string> mount,
                           bool loopDevice, long megabytes) {
  const bool loop = loopDevice || std::find(mount.begin(), mount.end(), "loop") != mount.end();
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
    if (fd < 0 || ::ftruncate(fd, megabytes << 20) != 0) throw std::runtime_error("image file");
    ::close(fd);
    image_ = name;
    RunCommand(WithImage(std::move(mkfs), image_));
  }
  std::string target = image_;
  if (loopDevice) {
    RunCommand({"sh", "-c", "losetup -f --show " + image_ + " >" + image_ + ".dev"});
    device_ = ReadFile(image_ + ".dev");
    ::unlink((image_ + ".dev").c_str());
    while (!device_.empty() && device_.back() == '\n') device_.pop_back();
    target = device_;
  }
  RunCommand(WithImage(std::move(mount), target));
  mounted_ = true;
}

MountedImage::~MountedImage() {
  if (mounted_ && ::umount2(kMountPoint, 0) != 0) ::umount2(kMountPoint, MNT_DETACH);
  try {
    if (!device_.empty()) RunCommand({"losetup", "-d", device_});
    if (isDirectory_) RunCommand({"rm", "-rf", image_});
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  if (!isDirectory_) ::unlink(image_.c_str());
}

namespace {

std::vector<std::string> Ext4Mkfs(bool entryTypes) {
  std::vector<std::string> mkfs{"mkfs.ext4", "-q", "-F"};
  if (!entryTypes) mkfs.insert(mkfs.end(), {"-O", "^filetype"});
  mkfs.emplace_back("@image");
  return mkfs;
}

}  // namespace

LoopExt4::LoopExt4(bool entryTypes, long megabytes)
    : MountedImage(Ext4Mkfs(entryTypes), {"mount", "-o", "loop", "@image", kMountPoint}, false,
                   megabytes) {}

}  // namespace harness
