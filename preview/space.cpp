/*
 * Asks the kernel through fstatfs how much room a file system has and turns the answer into block
 * and inode counts. JournalDirSpace opens its directory and hands the descriptor to FreeSpaceOf,
 * which on an ext file system also takes off a reserve looked up in sysfs. A failed query gives a
 * FreeSpace with known still false, or an empty optional from DataBytes, so callers must test for
 * that before using the numbers.
 */
#include "space.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <string>

#include "lib/record/runs.hpp"
#include "lib/system/fd.hpp"

namespace preview {
namespace {

// The clusters ext4 keeps back for its own metadata (reserved_clusters in
// sysfs): f_bfree counts them, but nobody may use them for a directory
// block, root included. Where sysfs does not say, ext4's own default: 2 %
// of the blocks, at most 4,096.
[[nodiscard]] std::uint64_t Ext4MetadataReserve(dev_t device, std::uint64_t blocks) {
  // 100,000 blocks give 2,000; from 204,800 blocks up the cap of 4,096 holds.
  const std::string guess = std::to_string(std::min<std::uint64_t>(blocks / 50, 4096));
  char link[PATH_MAX];
  const std::string dev =
      "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  const ssize_t n = ::readlink(dev.c_str(), link, sizeof link - 1);
  std::string text = guess;
  if (n > 0) {
    const std::string target(link, static_cast<std::size_t>(n));
    // The link's last component names the device: a target ending in /sda/sda1 leads to
    // /sys/fs/ext4/sda1/reserved_clusters.
    std::ifstream in("/sys/fs/ext4/" + target.substr(target.rfind('/') + 1) + "/reserved_clusters");
    std::string value;
    if (in >> value && !value.empty() &&
        value.find_first_not_of("0123456789") == std::string::npos) {
      text = value;
    }
  }
  return std::stoull(text);
}

}  // namespace

FreeSpace FreeSpaceOf(int fd) {
  FreeSpace space;
  struct statfs fs {};
  struct stat st {};
  if (::fstatfs(fd, &fs) != 0 || ::fstat(fd, &st) != 0 || fs.f_blocks == 0 || fs.f_bsize <= 0) {
    return space;
  }
  space.known = true;
  space.device = st.st_dev;
  space.blockSize = static_cast<std::uint64_t>(fs.f_bsize);
  space.freeBlocks = fs.f_bfree;
  if (static_cast<unsigned long>(fs.f_type) == 0xef53) {  // EXT4_SUPER_MAGIC (ext2, ext3 too)
    const std::uint64_t reserve = Ext4MetadataReserve(st.st_dev, fs.f_blocks);
    // The counts are unsigned, so a reserve above f_bfree would wrap to a huge number; it gives 0
    // instead.
    space.freeBlocks = fs.f_bfree > reserve ? fs.f_bfree - reserve : 0;
  }
  space.availBlocks = fs.f_bavail;
  space.inodes = fs.f_files;
  space.freeInodes = fs.f_ffree;
  return space;
}

FreeSpace JournalDirSpace() {
  const std::string dir(backup_rename::kJournalDir);
  const backup_rename::UniqueFd fd(backup_rename::RetryOnEintr(
      [&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd.valid()) return FreeSpace{};
  return FreeSpaceOf(fd.get());
}

std::optional<std::size_t> DataBytes(int scratch) {
  struct statfs fs {};
  if (::fstatfs(scratch, &fs) != 0) return std::nullopt;
  // Used blocks times block size: 10 used blocks of 4,096 bytes give 40,960.
  return static_cast<std::size_t>(fs.f_blocks - fs.f_bfree) * static_cast<std::size_t>(fs.f_bsize);
}

}  // namespace preview
