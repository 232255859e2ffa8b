// The host's local zone, as TZ names it: settled once, before the walk opens
// anything, and held for the rest of the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace backup_rename {

// Whether the bytes are a zone file in the sense of RFC 8536, section 3. The
// C library trusts what it reads, and a malformed file can crash it.
[[nodiscard]] bool IsValidZoneFile(std::string_view file);

// The zone that TZ chose. Only its UTC offset at an instant is taken from
// the C library: its broken-down time would count the leap seconds of a
// "right/" zone, and these dates have none.
class LocalZone {
 public:
  [[nodiscard]] std::chrono::seconds OffsetAt(std::int64_t unixTime) const;
  // The zone file in force; empty for UTC.
  [[nodiscard]] const std::string& file() const { return file_; }

 private:
  friend int SettleLocalZone(LocalZone& zone, std::string& failedPath);
  std::string file_;
};

// Settles the zone from TZ. A value is never read as a POSIX rule string:
// whatever names no valid zone file means UTC. Fails only when an existing
// zone file could not be read for want of resources (a date in the wrong
// zone would replace the stamp for good): returns 0 or that error number,
// with the file in failedPath.
[[nodiscard]] int SettleLocalZone(LocalZone& zone, std::string& failedPath);

}  // namespace backup_rename
