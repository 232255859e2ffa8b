// The host's local zone, as TZ names it: chosen once, before the walk opens
// anything, from the one zone file read for it, and held for the rest of the
// run. Every local time is computed here from that file's bytes; no time
// function of the C library is called, which would open the file again (or
// another one, such as posixrules).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "lib/time/offsets.hpp"

namespace backup_rename {

class LocalZone {
 public:
  [[nodiscard]] std::chrono::seconds OffsetAt(std::int64_t unixTime) const {
    return offsets_ ? offsets_->At(unixTime) : std::chrono::seconds{0};
  }
  // The zone file in force; empty for UTC.
  [[nodiscard]] const std::string& file() const { return file_; }
  // Whether the dates are UTC although TZ (or, with TZ unset, an existing
  // /etc/localtime) asked for a zone: TZ named no file, or only files the
  // check rejected. False for UTC by intent: TZ empty, "UTC", ":", ":UTC",
  // or TZ unset with no /etc/localtime.
  [[nodiscard]] bool missing() const { return missing_; }
  // Where missing: the first file that was there and rejected, and why
  // ("not a regular file", "not a valid zone file", an error's text);
  // both empty when no such file was there at all.
  [[nodiscard]] const std::string& rejectedFile() const { return rejectedFile_; }
  [[nodiscard]] const std::string& rejectedWhy() const { return rejectedWhy_; }

 private:
  friend int SettleLocalZone(LocalZone& zone, std::string& failedPath);
  std::string file_;
  std::optional<ZoneOffsets> offsets_;  // nothing: UTC
  bool missing_ = false;
  std::string rejectedFile_;
  std::string rejectedWhy_;
};

// Settles the zone from TZ. A value is never read as a POSIX rule string:
// whatever names no valid zone file means UTC. Fails only when an existing
// zone file could not be read for want of resources (a date in the wrong
// zone would replace the stamp for good): returns 0 or that error number,
// with the file in failedPath.
//
// TZ is then set to ":" and TZDIR removed, whatever the zone: the tool
// calls no time function of the C library, and for that value none that a
// library might call reads a file at all.
[[nodiscard]] int SettleLocalZone(LocalZone& zone, std::string& failedPath);

}  // namespace backup_rename
