#include "lib/time/rule.hpp"

namespace backup_rename {
namespace {

// Reads a rule front to back: each part is taken whole, or not at all.
class RuleReader {
 public:
  explicit RuleReader(std::string_view text) : rest_(text) {}

  [[nodiscard]] bool done() const { return rest_.empty(); }
  [[nodiscard]] bool Next(char c) const { return !rest_.empty() && rest_.front() == c; }
  [[nodiscard]] bool Take(char c) {
    if (!Next(c)) return false;
    rest_.remove_prefix(1);
    return true;
  }

  // A designation: letters, or letters, digits, "+" and "-" between "<" and
  // ">". POSIX asks for three or more, but zic writes shorter ones too
  // ("X-2"); their text is not needed here.
  [[nodiscard]] bool Name() {
    const bool quoted = Take('<');
    std::size_t n = 0;
    while (n < rest_.size() &&
           (IsLetter(rest_[n]) ||
            (quoted && (IsDigit(rest_[n]) || rest_[n] == '+' || rest_[n] == '-')))) {
      ++n;
    }
    rest_.remove_prefix(n);
    return n >= 1 && (!quoted || Take('>'));
  }

  // [+-]hh[:mm[:ss]], hours at most maxHours: the seconds, signed as written.
  [[nodiscard]] std::optional<std::int32_t> Clock(int maxHours) {
    const bool negative = Take('-');
    if (!negative) static_cast<void>(Take('+'));
    const std::optional<int> hours = Number(maxHours);
    if (!hours) return std::nullopt;
    std::int32_t seconds = *hours * 3600;
    for (const int unit : {60, 1}) {
      if (!Take(':')) break;
      const std::optional<int> part = Number(59);
      if (!part) return std::nullopt;
      seconds += *part * unit;
    }
    return negative ? -seconds : seconds;
  }

  // Jn, n or Mm.w.d, and the time of day after "/" (02:00 without it).
  [[nodiscard]] std::optional<ZoneRule::Change> Change() {
    using Form = ZoneRule::Change::Form;
    ZoneRule::Change c;
    if (Take('J')) {
      const std::optional<int> day = Number(365);
      if (!day || *day == 0) return std::nullopt;
      c.form = Form::kJulian;
      c.day = *day;
    } else if (Take('M')) {
      const std::optional<int> month = Number(12);
      const std::optional<int> week = month && Take('.') ? Number(5) : std::nullopt;
      const std::optional<int> day = week && Take('.') ? Number(6) : std::nullopt;
      if (!day || *month == 0 || *week == 0) return std::nullopt;
      c.month = *month;
      c.week = *week;
      c.day = *day;
    } else {
      const std::optional<int> day = Number(365);
      if (!day) return std::nullopt;
      c.form = Form::kDayOfYear;
      c.day = *day;
    }
    if (Take('/')) {
      const std::optional<std::int32_t> time = Clock(167);
      if (!time) return std::nullopt;
      c.time = *time;
    }
    return c;
  }

 private:
  [[nodiscard]] static bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  [[nodiscard]] static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Decimal digits, at most max; a few leading zeros are allowed.
  [[nodiscard]] std::optional<int> Number(int max) {
    constexpr std::size_t kMaxDigits = 4;
    std::size_t n = 0;
    int value = 0;
    while (n < rest_.size() && n < kMaxDigits && IsDigit(rest_[n])) {
      value = value * 10 + (rest_[n] - '0');
      ++n;
    }
    if (n == 0 || value > max || (n < rest_.size() && IsDigit(rest_[n]))) return std::nullopt;
    rest_.remove_prefix(n);
    return value;
  }

  std::string_view rest_;
};

// The instant of a change in a year, in UTC, given the offset in force
// until it.
[[nodiscard]] std::int64_t ChangeInstant(const ZoneRule::Change& c, int inYear,
                                         std::int32_t before) {
  using namespace std::chrono;
  const year y{inYear};
  sys_days day = sys_days{y / January / 1};
  switch (c.form) {
    case ZoneRule::Change::Form::kJulian:  // February 29 is never counted
      day += days{c.day - 1 + (c.day >= 60 && y.is_leap() ? 1 : 0)};
      break;
    case ZoneRule::Change::Form::kDayOfYear: day += days{c.day}; break;
    case ZoneRule::Change::Form::kMonthWeekDay: {
      const year_month ym = y / month{static_cast<unsigned>(c.month)};
      const sys_days first = sys_days{ym / 1};
      const int length = static_cast<int>(static_cast<unsigned>((ym / last).day()));
      int offset = (c.day - static_cast<int>(weekday{first}.c_encoding()) + 7) % 7;
      // Week 5 is the last such weekday of the month, whether four or five.
      for (int week = 1; week < c.week && offset + 7 < length; ++week) offset += 7;
      day = first + days{offset};
      break;
    }
  }
  return day.time_since_epoch().count() * std::int64_t{86400} + c.time - before;
}

}  // namespace

std::optional<ZoneRule> ParseZoneRule(std::string_view text) {
  RuleReader r(text);
  ZoneRule rule;
  // Offsets are written west of UTC, and are kept east of it.
  const std::optional<std::int32_t> standard = r.Name() ? r.Clock(24) : std::nullopt;
  if (!standard) return std::nullopt;
  rule.standard = rule.daylight = -*standard;
  if (r.done()) return rule;
  if (!r.Name()) return std::nullopt;
  rule.daylight = rule.standard + 3600;
  if (!r.Next(',')) {
    const std::optional<std::int32_t> daylight = r.Clock(24);
    if (!daylight) return std::nullopt;
    rule.daylight = -*daylight;
  }
  const std::optional<ZoneRule::Change> start = r.Take(',') ? r.Change() : std::nullopt;
  const std::optional<ZoneRule::Change> end = start && r.Take(',') ? r.Change() : std::nullopt;
  if (!end || !r.done()) return std::nullopt;
  rule.changes = ZoneRule::Changes{*start, *end};
  return rule;
}

std::chrono::seconds OffsetUnder(const ZoneRule& rule, std::int64_t unixTime) {
  using namespace std::chrono;
  if (!rule.changes) return seconds{rule.standard};
  const sys_days day = floor<days>(sys_seconds{seconds{unixTime}});
  const int inYear = static_cast<int>(year_month_day{day}.year());
  const std::int64_t start = ChangeInstant(rule.changes->start, inYear, rule.standard);
  const std::int64_t end = ChangeInstant(rule.changes->end, inYear, rule.daylight);
  // Where daylight saving ends before it starts (the southern hemisphere),
  // it holds at both ends of the year.
  const bool daylight =
      start > end ? unixTime < end || unixTime >= start : unixTime >= start && unixTime < end;
  return seconds{daylight ? rule.daylight : rule.standard};
}

}  // namespace backup_rename
