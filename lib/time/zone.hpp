// The host's local zone, as TZ names it: settled once, before the walk opens
// anything, and held for the rest of the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace backup_rename {

// Whether the bytes are a zone file in the sense of RFC 8536, section 3. The
// C library trusts what it reads, and a malformed file can crash it.
[[nodiscard]] bool IsValidZoneFile(std::string_view file);

// The rule at the end of a zone file that changes the offset (RFC 8536,
// section 3.3): "std offset dst [offset],start[/time],end[/time]". Such a
// rule is read here, never by the C library, which would first try the
// text as a file name under the zone directory.
struct ZoneRule {
  // The day and local time of day at which daylight saving starts or ends.
  struct Change {
    enum class Form { kJulian, kDayOfYear, kMonthWeekDay };  // Jn, n, Mm.w.d
    Form form = Form::kMonthWeekDay;
    int day = 0;  // n of Jn (no February 29) or n, or d of Mm.w.d (0 is Sunday)
    int week = 0;
    int month = 0;
    std::int32_t time = 2 * 3600;  // -167 to 167 hours
  };
  std::int32_t standard = 0;  // seconds east of UTC
  std::int32_t daylight = 0;
  Change start;
  Change end;
};

// The rule that text writes out in full, both changes given; nothing for
// any other text, such as a rule without its changes, which the C library
// would complete from yet another file.
[[nodiscard]] std::optional<ZoneRule> ParseZoneRule(std::string_view text);

// The offset in force at an instant. Each change is taken in the year of
// the instant in UTC, as the C library takes it, so that these dates stay
// the ones it gave.
[[nodiscard]] std::chrono::seconds OffsetUnder(const ZoneRule& rule, std::int64_t unixTime);

// The zone that TZ chose. Only its UTC offset at an instant is taken from
// the C library (or from the file's rule, where it lists no transitions):
// its broken-down time would count the leap seconds of a
// "right/" zone, and these dates have none.
class LocalZone {
 public:
  [[nodiscard]] std::chrono::seconds OffsetAt(std::int64_t unixTime) const;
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
  // Set for a file that lists no transitions and so takes every instant
  // from its rule.
  std::optional<ZoneRule> rule_;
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
// Wherever no accepted file is chosen (UTC, by intent or not, and the
// failure), TZ is then set to ":", for which the C library reads no file
// at all, so that no time function of the C library can later read a file
// the check did not accept (a FIFO it would wait on, a file that is no
// zone). TZDIR is removed: the C library would look up names there, and
// the check never does.
[[nodiscard]] int SettleLocalZone(LocalZone& zone, std::string& failedPath);

}  // namespace backup_rename
