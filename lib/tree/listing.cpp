#include "lib/tree/listing.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include "lib/tree/entries.hpp"
#include "lib/tree/private_dir.hpp"

namespace backup_rename {

int ExamineFresh(int dirfd, const char* name, struct stat& st) {
  struct statx sx {};
  constexpr unsigned kMask = STATX_TYPE | STATX_MODE | STATX_INO | STATX_NLINK | STATX_UID;
  if (RetryOnEintr([&] {
        return ::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, kMask, &sx);
      }) != 0) {
    return errno;
  }
  st = {};
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
  st.st_mode = sx.stx_mode;
  st.st_nlink = sx.stx_nlink;
  st.st_uid = sx.stx_uid;
  return 0;
}

namespace {

[[nodiscard]] std::uint64_t BigEndianKey(std::string_view bytes) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    key = key << 8 | (i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0U);
  }
  return key;
}

void Add(Listing& listing, std::string_view name, std::uint64_t ino, bool isDir) {
  if (listing.names.size() + name.size() > UINT32_MAX) throw std::bad_alloc();
  listing.entries.push_back(
      DirEntry{BigEndianKey(name), BigEndianKey(name.substr(std::min<std::size_t>(8, name.size()))),
               ino, static_cast<std::uint32_t>(listing.names.size()),
               static_cast<std::uint16_t>(name.size()), isDir});
  listing.names.append(name).push_back('\0');
}

// Reads the directory once; sets sawPrivate when it holds this program's
// private directory, which it leaves out.
[[nodiscard]] WalkError ReadListing(int dirfd, const std::string& pathname, Listing& listing,
                                    bool& sawPrivate) {
  WalkError err;
  const int readErr = ForEachEntry(dirfd, [&](const struct dirent64& d) {
    const std::string_view name(d.d_name);
    bool isDir = d.d_type == DT_DIR;
    if (d.d_type == DT_UNKNOWN) {
      struct stat st {};
      const int examined = ExamineEntry(dirfd, d.d_name, st);
      if (examined == ENOENT) return true;
      if (examined != 0) {
        err = WalkError{"lstat", pathname + "/" + std::string(name), examined};
        return false;
      }
      isDir = S_ISDIR(st.st_mode);
    }
    if (isDir && IsPrivateDir(dirfd, name)) {
      sawPrivate = true;
      return true;
    }
    Add(listing, name, d.d_ino, isDir);
    return true;
  });
  if (readErr != 0) return WalkError{"readdirent", pathname, readErr};
  return err;
}

}  // namespace

WalkError ListDirectory(int dirfd, const std::string& pathname, Listing& listing) {
  bool sawPrivate = false;
  if (WalkError err = ReadListing(dirfd, pathname, listing, sawPrivate)) return err;
  if (sawPrivate) {
    // A move was cut short here: what it left goes back to the directory,
    // which is then read again from its start. What cannot go back stays
    // in the private directory, out of the listing.
    static_cast<void>(TidyPrivateDir(dirfd));
    listing = Listing{};
    if (::lseek(dirfd, 0, SEEK_SET) != 0) return WalkError{"readdirent", pathname, errno};
    if (WalkError err = ReadListing(dirfd, pathname, listing, sawPrivate)) return err;
  }
  // Unsigned bytes, a prefix first. Names hold no NUL byte, so the padded
  // keys order as the names do, and equal keys mean equal first 16 bytes.
  std::sort(listing.entries.begin(), listing.entries.end(),
            [&listing](const DirEntry& a, const DirEntry& b) {
              if (a.keyHigh != b.keyHigh) return a.keyHigh < b.keyHigh;
              if (a.keyLow != b.keyLow) return a.keyLow < b.keyLow;
              return listing.Name(a) < listing.Name(b);  // memcmp
            });
  return {};
}

bool WalksBefore(std::string_view a, std::string_view b) {
  // Names hold no NUL: "/" as 0 ranks below all their bytes.
  const auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&rank](char x, char y) { return rank(x) < rank(y); });
}

}  // namespace backup_rename
