// The rule at the end of a zone file that gives the offsets after its last
// transition (RFC 8536, section 3.3): "std offset" for a zone that keeps one
// offset, "std offset dst [offset],start[/time],end[/time]" for one with
// daylight saving.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace backup_rename {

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
  struct Changes {
    Change start;
    Change end;
  };
  std::int32_t standard = 0;       // seconds east of UTC
  std::int32_t daylight = 0;       // the standard offset where there is no daylight saving
  std::optional<Changes> changes;  // nothing: no daylight saving
};

// The rule that text writes out in full: without daylight saving, or with it
// and both its changes. Nothing for any other text, such as daylight saving
// without its dates, which the C library would take from yet another file,
// or an offset out of range, which it would clamp.
[[nodiscard]] std::optional<ZoneRule> ParseZoneRule(std::string_view text);

// The offset in force at an instant from 1970 on (every stamp is). Each
// change is taken in the year of the instant in UTC, as the C library takes
// it, so that these dates stay the ones it gave.
[[nodiscard]] std::chrono::seconds OffsetUnder(const ZoneRule& rule, std::int64_t unixTime);

}  // namespace backup_rename
