#include "lib/time/zone.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <vector>

#include "lib/system/errors.hpp"
#include "lib/system/fd.hpp"

namespace backup_rename {
namespace {

[[nodiscard]] std::uint32_t BigEndian32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The header of a TZif data block (RFC 8536, section 3.1).
struct TzifHeader {
  char version = 0;
  std::uint64_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;
};

constexpr std::size_t kTzifHeaderSize = 44;

[[nodiscard]] std::optional<TzifHeader> ReadTzifHeader(std::string_view file, std::size_t at) {
  if (file.size() < at || file.size() - at < kTzifHeaderSize) return std::nullopt;
  if (file.substr(at, 4) != "TZif") return std::nullopt;
  TzifHeader h;
  h.version = file[at + 4];
  if (h.version != '\0' && h.version != '2' && h.version != '3' && h.version != '4') {
    return std::nullopt;
  }
  const std::size_t counts = at + 20;
  h.isutcnt = BigEndian32(file, counts);
  h.isstdcnt = BigEndian32(file, counts + 4);
  h.leapcnt = BigEndian32(file, counts + 8);
  h.timecnt = BigEndian32(file, counts + 12);
  h.typecnt = BigEndian32(file, counts + 16);
  h.charcnt = BigEndian32(file, counts + 20);
  if (h.typecnt == 0 || h.charcnt == 0) return std::nullopt;
  if (h.isstdcnt != 0 && h.isstdcnt != h.typecnt) return std::nullopt;
  if (h.isutcnt != 0 && h.isutcnt != h.typecnt) return std::nullopt;
  return h;
}

// Checks the data block after a header, with times of timeSize bytes, and
// returns where it ends; nothing when it does not fit the file or an index in
// it is out of range.
[[nodiscard]] std::optional<std::size_t> CheckTzifData(std::string_view file, std::size_t at,
                                                       const TzifHeader& h, std::size_t timeSize) {
  const std::uint64_t size = h.timecnt * timeSize + h.timecnt + h.typecnt * 6 + h.charcnt +
                             h.leapcnt * (timeSize + 4) + h.isstdcnt + h.isutcnt;
  if (size > file.size() - at) return std::nullopt;
  const std::size_t types = at + h.timecnt * timeSize;
  for (std::size_t i = 0; i < h.timecnt; ++i) {
    if (static_cast<unsigned char>(file[types + i]) >= h.typecnt) return std::nullopt;
  }
  const std::size_t records = types + h.timecnt;
  for (std::size_t i = 0; i < h.typecnt; ++i) {
    if (static_cast<unsigned char>(file[records + i * 6 + 5]) >= h.charcnt) return std::nullopt;
  }
  return at + size;
}

// Both headers and data blocks consistent with each other and with the
// length, and for version 2 and later the footer.
}  // namespace

bool IsValidZoneFile(std::string_view file) {
  const std::optional<TzifHeader> v1 = ReadTzifHeader(file, 0);
  if (!v1) return false;
  const std::optional<std::size_t> v1End = CheckTzifData(file, kTzifHeaderSize, *v1, 4);
  if (!v1End) return false;
  if (v1->version == '\0') return true;

  const std::optional<TzifHeader> v2 = ReadTzifHeader(file, *v1End);
  if (!v2) return false;
  const std::optional<std::size_t> v2End = CheckTzifData(file, *v1End + kTzifHeaderSize, *v2, 8);
  if (!v2End) return false;
  // The footer: a line end, a rule string that holds none, a line end.
  const std::string_view footer = file.substr(*v2End);
  return footer.size() >= 2 && footer.front() == '\n' && footer.back() == '\n' &&
         footer.substr(1, footer.size() - 2).find('\n') == std::string_view::npos;
}

namespace {

// The footer's rule text of a version 2 or later zone file that
// IsValidZoneFile took, and whether its data lists transitions.
struct Footer {
  std::string_view rule;
  bool transitions = false;
};

[[nodiscard]] std::optional<Footer> FooterOf(std::string_view file) {
  const std::optional<TzifHeader> v1 = ReadTzifHeader(file, 0);
  if (!v1 || v1->version == '\0') return std::nullopt;
  const std::optional<std::size_t> v1End = CheckTzifData(file, kTzifHeaderSize, *v1, 4);
  if (!v1End) return std::nullopt;
  const std::optional<TzifHeader> v2 = ReadTzifHeader(file, *v1End);
  if (!v2) return std::nullopt;
  const std::optional<std::size_t> v2End = CheckTzifData(file, *v1End + kTzifHeaderSize, *v2, 8);
  if (!v2End || file.size() - *v2End < 2) return std::nullopt;
  return Footer{file.substr(*v2End + 1, file.size() - *v2End - 2), v2->timecnt != 0};
}

// The rule text of a zone file that lists no transitions in its version 2
// data, where it changes the offset ("," starts its changes): the file
// then takes every instant from it (RFC 8536, section 3.2), which the C
// library does not do. Nothing for any other file. zic writes a transition
// wherever the offset changes, so only a hand-made file gets here.
[[nodiscard]] std::optional<std::string_view> RuleWithoutTransitions(std::string_view file) {
  const std::optional<Footer> footer = FooterOf(file);
  if (!footer || footer->transitions || footer->rule.find(',') == std::string_view::npos) {
    return std::nullopt;
  }
  return footer->rule;
}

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

  // A designation: three or more letters, or three or more letters, digits,
  // "+" and "-" between "<" and ">". Only its length matters here.
  [[nodiscard]] bool Name() {
    const bool quoted = Take('<');
    std::size_t n = 0;
    while (n < rest_.size() &&
           (IsLetter(rest_[n]) ||
            (quoted && (IsDigit(rest_[n]) || rest_[n] == '+' || rest_[n] == '-')))) {
      ++n;
    }
    rest_.remove_prefix(n);
    return n >= 3 && (!quoted || Take('>'));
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

// Whether a footer's rule names a daylight zone and no dates for it. For
// the instants after the file's transitions, the C library would read
// default dates from the zone directory's "posixrules", a file the zone
// check did not take. zic never writes such a rule.
[[nodiscard]] bool DaylightWithoutDates(std::string_view rule) {
  RuleReader r(rule);
  if (!r.Name() || !r.Clock(24) || !r.Name()) return false;
  if (!r.done() && !r.Next(',')) static_cast<void>(r.Clock(24));
  return r.done() || (r.Take(',') && r.done());
}

}  // namespace

std::optional<ZoneRule> ParseZoneRule(std::string_view text) {
  RuleReader r(text);
  ZoneRule rule;
  // Offsets are written west of UTC, and are kept east of it.
  const std::optional<std::int32_t> standard = r.Name() ? r.Clock(24) : std::nullopt;
  if (!standard || !r.Name()) return std::nullopt;
  rule.standard = -*standard;
  rule.daylight = rule.standard + 3600;
  if (!r.Next(',')) {
    const std::optional<std::int32_t> daylight = r.Clock(24);
    if (!daylight) return std::nullopt;
    rule.daylight = -*daylight;
  }
  const std::optional<ZoneRule::Change> start = r.Take(',') ? r.Change() : std::nullopt;
  const std::optional<ZoneRule::Change> end = start && r.Take(',') ? r.Change() : std::nullopt;
  if (!end || !r.done()) return std::nullopt;
  rule.start = *start;
  rule.end = *end;
  return rule;
}

std::chrono::seconds OffsetUnder(const ZoneRule& rule, std::int64_t unixTime) {
  using namespace std::chrono;
  const sys_days day = floor<days>(sys_seconds{seconds{unixTime}});
  const int inYear = static_cast<int>(year_month_day{day}.year());
  const std::int64_t start = ChangeInstant(rule.start, inYear, rule.standard);
  const std::int64_t end = ChangeInstant(rule.end, inYear, rule.daylight);
  // Where daylight saving ends before it starts (the southern hemisphere),
  // it holds at both ends of the year.
  const bool daylight =
      start > end ? unixTime < end || unixTime >= start : unixTime >= start && unixTime < end;
  return seconds{daylight ? rule.daylight : rule.standard};
}

namespace {

// Far above any real zone file (a few KiB); a larger file is no zone.
constexpr std::size_t kMaxZoneFileSize = std::size_t{1} << 20;

[[nodiscard]] bool IsResourceError(int errnum) {
  return errnum == EMFILE || errnum == ENFILE || errnum == ENOMEM;
}

// What became of a candidate that is no zone: nothing was there (absent),
// or it was there and rejected, and why.
struct Rejection {
  bool absent = true;
  std::string why;
};

// Whether a zone file is at path, and its rule when it lists no
// transitions. Returns 0, or the error number when an existing file could
// not be read for want of resources (EMFILE, ENFILE, ENOMEM); any other
// failure means no zone file, and says why in rejection.
[[nodiscard]] int ExamineZoneFile(const std::string& path, bool& isZone,
                                  std::optional<ZoneRule>& rule, Rejection& rejection) {
  isZone = false;
  rule.reset();
  rejection = Rejection{};
  const auto failed = [&rejection](int errnum) {
    if (IsResourceError(errnum)) return errnum;
    if (errnum != ENOENT && errnum != ENOTDIR) rejection = Rejection{false, ErrorMessage(errnum)};
    return 0;
  };
  const auto reject = [&rejection](std::string why) {
    rejection = Rejection{false, std::move(why)};
    return 0;
  };
  const UniqueFd fd(RetryOnEintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }));
  if (!fd.valid()) return failed(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) return reject("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxZoneFileSize) {
    return reject("larger than 1 MiB");
  }
  std::string file(static_cast<std::size_t>(st.st_size) + 1, '\0');  // + 1: sees growth
  std::size_t length = 0;
  while (length < file.size()) {
    const ssize_t n = RetryOnEintr([&] {
      return ::pread(fd.get(), file.data() + length, file.size() - length,
                     static_cast<off_t>(length));
    });
    if (n < 0) return failed(errno);
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  if (length == file.size()) return reject("it grew while it was read");
  file.resize(length);
  if (!IsValidZoneFile(file)) return reject("not a valid zone file");
  if (const std::optional<Footer> footer = FooterOf(file);
      footer && DaylightWithoutDates(footer->rule)) {
    return reject("not a valid zone file");  // its dates would come from another file
  }
  if (const std::optional<std::string_view> text = RuleWithoutTransitions(file)) {
    rule = ParseZoneRule(*text);
    if (!rule) return reject("not a valid zone file");  // its dates would be guesses
  }
  isZone = true;
  return 0;
}

// The zone TZ asks for, as ChooseZoneFile finds it.
struct Choice {
  std::string path;              // the zone file chosen; empty for UTC
  std::optional<ZoneRule> rule;  // set when that file lists no transitions
  bool asked = false;            // TZ (or an existing /etc/localtime) asked for a zone
  std::string rejectedFile;      // the first candidate there and rejected
  std::string rejectedWhy;
};

// The zone file that TZ names. Returns 0 or the error that kept an
// existing file from being read, with its path in choice.path.
[[nodiscard]] int ChooseZoneFile(const char* tz, Choice& choice) {
  choice = Choice{};
  std::string_view value = tz == nullptr ? ":/etc/localtime" : tz;
  if (value.starts_with(':')) value.remove_prefix(1);
  if (value.empty() || value == "UTC") return 0;
  std::vector<std::string> candidates;
  if (value.starts_with('/')) {
    candidates.emplace_back(value);
  } else {
    for (const std::string_view dir :
         {"/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/", "/usr/lib/locale/TZ/"}) {
      candidates.emplace_back(dir).append(value);
    }
  }
  // TZ unset with no /etc/localtime is UTC by intent; any value of TZ
  // that gets here asks for a zone.
  choice.asked = tz != nullptr;
  for (std::string& candidate : candidates) {
    bool isZone = false;
    Rejection rejection;
    if (const int err = ExamineZoneFile(candidate, isZone, choice.rule, rejection); err != 0) {
      choice.path = std::move(candidate);
      return err;
    }
    if (isZone) {
      choice.path = std::move(candidate);
      return 0;
    }
    if (!rejection.absent) {
      choice.asked = true;
      if (choice.rejectedFile.empty()) {
        choice.rejectedFile = candidate;
        choice.rejectedWhy = std::move(rejection.why);
      }
    }
  }
  return 0;
}

// TZ for the C library to read no file: it takes ":" for UTC without
// looking for one (an empty TZ would make it read "Universal").
constexpr const char* kNoFileTz = ":";

}  // namespace

int SettleLocalZone(LocalZone& zone, std::string& failedPath) {
  Choice choice;
  int err = ChooseZoneFile(std::getenv("TZ"), choice);
  zone.file_.clear();
  zone.rule_.reset();
  zone.missing_ = false;
  zone.rejectedFile_.clear();
  zone.rejectedWhy_.clear();
  static_cast<void>(::unsetenv("TZDIR"));
  if (err == 0 && !choice.path.empty()) {
    // A file with a rule of its own names itself too: the C library reads
    // no other, while the dates come from the rule.
    if (::setenv("TZ", (":" + choice.path).c_str(), 1) == 0) {
      zone.file_ = std::move(choice.path);
      zone.rule_ = choice.rule;
      ::tzset();
      return 0;
    }
    err = ENOMEM;  // the zone cannot be put in force: no UTC dates in its place
  }
  // No accepted file: UTC, and a TZ that reads none.
  static_cast<void>(::setenv("TZ", kNoFileTz, 1));
  ::tzset();
  if (err != 0) {
    failedPath = std::move(choice.path);
    return err;
  }
  zone.missing_ = choice.asked && choice.path.empty();
  zone.rejectedFile_ = std::move(choice.rejectedFile);
  zone.rejectedWhy_ = std::move(choice.rejectedWhy);
  return 0;
}

std::chrono::seconds LocalZone::OffsetAt(std::int64_t unixTime) const {
  if (file_.empty()) return std::chrono::seconds{0};
  if (rule_) return OffsetUnder(*rule_, unixTime);
  const std::time_t t = unixTime;
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return std::chrono::seconds{0};
  return std::chrono::seconds{tm.tm_gmtoff};
}

}  // namespace backup_rename
