// How TZ picks the zone of the date text. Expected dates come from the zone
// data (checked against an independent reader of the same tzdata) or from
// zone sources written here and compiled with zic.
#include "lib/time/zone.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string_view>

#include "harness.hpp"
#include "lib/record/journal_format.hpp"

namespace harness {
namespace {

const std::string kZones = "/data/mongobackupdata/zones";

struct ZoneCase {
  std::optional<std::string> tz;
  std::int64_t stamp;
  std::string date;  // the expected date text
};

std::string Show(const std::optional<std::string>& tz) {
  return tz ? "TZ=\"" + *tz + "\"" : "TZ unset";
}

class ZoneTest : public Sandbox {
 protected:
  // The date one stamp gives under tz, from a clean run.
  static std::string DateUnder(const std::optional<std::string>& tz, std::int64_t stamp) {
    const auto [r, name] = RenameOne({.tz = tz}, stamp);
    SCOPED_TRACE(Show(tz));
    ExpectClean(r);
    return name.starts_with("f-") ? name.substr(2) : name;
  }

  // The date one stamp gives under tz, from a run that says on standard
  // error, in its one line, that the zone it was asked for is none.
  static std::string DateWarnedUnder(const std::optional<std::string>& tz, std::int64_t stamp,
                                     const std::string& warning) {
    const auto [r, name] = RenameOne({.tz = tz, .timeoutSeconds = 10}, stamp);
    SCOPED_TRACE(Show(tz));
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, kDone);  // standard output as ever
    EXPECT_EQ(r.err, warning);
    return name.starts_with("f-") ? name.substr(2) : name;
  }

  static void ExpectDates(const std::vector<ZoneCase>& cases) {
    for (const ZoneCase& c : cases) {
      EXPECT_EQ(DateUnder(c.tz, c.stamp), c.date) << Show(c.tz) << ", stamp " << c.stamp;
    }
  }

  // Compiles a zone source with zic into dir; returns dir.
  static std::string Zic(const std::string& dir, const std::string& source,
                         const std::vector<std::string>& flags = {}) {
    MakeDir(dir);
    const std::string file = dir + ".zi";
    std::ofstream(file) << source;
    std::vector<std::string> argv{"zic", "-d", dir};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(file);
    RunCommand(argv);
    return dir;
  }
};

TEST_F(ZoneTest, NamedZonesPathsAndDaylightSaving) {
  ExpectDates({
      {"Asia/Shanghai", 1700000000, "2023-11-15 06:13:20"},  // UTC+8
      {":Asia/Shanghai", 1700000000, "2023-11-15 06:13:20"},
      {"/usr/share/zoneinfo/Asia/Kolkata", 1700000000, "2023-11-15 03:43:20"},
      {":/usr/share/zoneinfo/Asia/Kolkata", 1700000000, "2023-11-15 03:43:20"},
      {"Europe/Berlin", 1690000000, "2023-07-22 06:26:40"},     // summer, +2
      {"Europe/Berlin", 1700000000, "2023-11-14 23:13:20"},     // winter, +1
      {"America/New_York", 1700000000, "2023-11-14 17:13:20"},  // -5
      {"America/New_York", 2200000000, "2039-09-18 19:06:40"},  // after 2037: footer, -4
      {"America/New_York", 9999999999, "2286-11-20 12:46:39"},
      {"America/St_Johns", 0, "1969-12-31 20:30:00"},  // year 1969, half-hour offset
  });
}

// The line a run prints when TZ names no zone the check takes.
std::string NoZone(const std::string& shownTz, const std::string& why = "") {
  return "backup-rename: TZ=" + shownTz + " names no time zone" +
         (why.empty() ? "" : " (" + why + ")") + "; the dates are UTC\n";
}

// UTC by intent: silent.
TEST_F(ZoneTest, ValuesThatMeanUtcAreSilent) {
  const std::string utc = "2023-11-14 22:13:20";
  ExpectDates({
      {"", 1700000000, utc},
      {"UTC", 1700000000, utc},
      {":UTC", 1700000000, utc},
      {":", 1700000000, utc},
  });
}

// A value that names no zone file gives UTC too, as it always did, but
// never silently: one line on standard error says which value and why,
// its control bytes shown as the tool shows names; standard output is
// unchanged.
TEST_F(ZoneTest, ValuesThatNameNoZoneFileMeanUtcWithAWarning) {
  const std::string utc = "2023-11-14 22:13:20";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Asia/Shangai", NoZone("Asia/Shangai")},  // misspelt
      {"Mars/Olympus_Mons", NoZone("Mars/Olympus_Mons")},
      {"/nonexistent/zone", NoZone("/nonexistent/zone")},
      {"/etc/passwd", NoZone("/etc/passwd", "/etc/passwd: not a valid zone file")},
      {"America", NoZone("America", "/usr/share/zoneinfo/America: not a regular file")},
      {"CST-8", NoZone("CST-8")},  // POSIX rules are never read
      {"EST5EDT,M3.2.0,M11.1.0", NoZone("EST5EDT,M3.2.0,M11.1.0")},
      {"<+08>-8", NoZone("<+08>-8")},
      {"Asia/Shangai\n备份文件命名成功", NoZone("Asia/Shangai\\x0a备份文件命名成功")},
  };
  for (const auto& [tz, warning] : cases) {
    EXPECT_EQ(DateWarnedUnder(tz, 1700000000, warning), utc) << tz;
  }
}

// A zone file that only root may read, named by TZ for a run as another
// account: rejected, said so, UTC.
TEST_F(ZoneTest, UnreadableZoneFileIsSaid) {
  const std::string zone = kZones + "/Tokyo";
  MakeFile(zone, ReadFile("/usr/share/zoneinfo/Asia/Tokyo"));
  ASSERT_EQ(::chmod(zone.c_str(), 0600), 0);
  MakeFile("f-1700000000", "f");
  ChownTree(kRoot, 65534, 65534);
  const RunResult r = RunTool({.tz = zone, .unprivileged = true});
  EXPECT_EQ(r.out, kDone);
  EXPECT_EQ(r.err, NoZone(zone, zone + ": permission denied"));
  EXPECT_EQ(Snapshot().count("f-2023-11-14 22:13:20"), 1U) << Describe(Snapshot());
}

// A version 2 TZif file with no transitions, one local time type and a
// footer rule (RFC 8536, section 3): what zic never writes.
std::string TzifWithoutTransitions(std::int32_t offset, const std::string& abbreviation,
                                   const std::string& rule) {
  const auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16 & 0xff),
                       static_cast<char>(v >> 8 & 0xff), static_cast<char>(v & 0xff)};
  };
  const std::string chars = abbreviation + '\0';
  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  const std::string header = std::string("TZif2") + std::string(15, '\0') + be32(0) + be32(0) +
                             be32(0) + be32(0) + be32(1) +
                             be32(static_cast<std::uint32_t>(chars.size()));
  const std::string data = be32(static_cast<std::uint32_t>(offset)) + '\0' + '\0' + chars;
  return header + data + header + data + "\n" + rule + "\n";
}

TEST_F(ZoneTest, ZoneFilesMadeWithZic) {
  // Slim: the file lists no daylight-saving transitions; summer comes from
  // the rule string at its end.
  const std::string slim = Zic(kZones + "/slim",
                               "Rule T 2000 max - Apr Sun>=1 0:00 1:00 S\n"
                               "Rule T 2000 max - Oct Sun>=1 0:00 0 -\n"
                               "Zone Test/Slim 3:00 T +03/+04\n",
                               {"-b", "slim"});
  // Leap seconds in the file: the date text counts none of them.
  const std::string leapFile = kZones + "/leapseconds";
  MakeFile(leapFile,
           "Leap 1972 Jun 30 23:59:60 + S\n"
           "Leap 2016 Dec 31 23:59:60 + S\n");
  const std::string leapy = Zic(kZones + "/leapy", "Zone Test/Leapy 2:00 - X\n", {"-L", leapFile});
  // No transitions at all: every instant comes from the footer's rule, and
  // the one local time type (+06:30) is not used for all time.
  const std::string footerOnly = kZones + "/footer-only";
  MakeFile(footerOnly, TzifWithoutTransitions(6 * 3600 + 1800, "+0630",
                                              "<+0530>-5:30<+0630>,M4.1.0,M10.5.0/3"));
  ExpectDates({
      {footerOnly, 1700000000, "2023-11-15 03:43:20"},           // November: +05:30
      {footerOnly, 1689000000, "2023-07-10 21:10:00"},           // July: +06:30
      {slim + "/Test/Slim", 2200000000, "2039-09-19 03:06:40"},  // summer, +4
      {slim + "/Test/Slim", 9999999999, "2286-11-20 20:46:39"},  // winter, +3
      {leapy + "/Test/Leapy", 1700000000, "2023-11-15 00:13:20"},
      {":" + leapy + "/Test/Leapy", 0, "1970-01-01 02:00:00"},
  });
}

// A rule in a file without transitions is read by the tool, never handed
// to the C library as TZ, which tries any value as a file under the zone
// directory first: here the text of a valid rule and that of an invalid
// one, which climbs out with "..", both lead to a FIFO. Bounded: before,
// the run waited on the FIFO for ever.
TEST_F(ZoneTest, ARuleIsNeverOpenedAsAFile) {
  const ScopedMount share("zones", "/usr/share", "tmpfs", 0);
  MakeDir("/usr/share/zoneinfo/Asia");
  struct Case {
    std::string rule;
    std::string fifo;  // where the C library would look for the rule
    std::int64_t stamp;
    std::string date;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"EST5EDT,M3.2.0/2,M11.1.0", "/usr/share/zoneinfo/EST5EDT,M3.2.0/2,M11.1.0", 1689000000,
       "2023-07-10 10:40:00", true},
      {"Asia/../../../.." + kZones + "/EST5EDT,M3.2.0,M11.1.0", kZones + "/EST5EDT,M3.2.0,M11.1.0",
       1689000000, "2023-07-10 14:40:00", false},
  };
  const std::string zone = kZones + "/footer-only";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    MakeFifo(c.fifo);
    MakeFile(zone, TzifWithoutTransitions(-5 * 3600, "EST", c.rule));
    const auto [r, name] = RenameOne({.tz = zone, .timeoutSeconds = 10}, c.stamp);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, kDone);
    EXPECT_EQ(r.err, c.valid ? "" : NoZone(zone, zone + ": not a valid zone file"));
    EXPECT_EQ(name, "f-" + c.date);
    ASSERT_EQ(::unlink(zone.c_str()), 0);
    ASSERT_EQ(::unlink(c.fifo.c_str()), 0);
  }
}

// The offset the C library gives under TZ=rule: what the tool's dates
// came from before it read such rules itself.
long LibraryOffset(std::time_t t) {
  std::tm tm{};
  Check(::localtime_r(&t, &tm) != nullptr, "localtime_r");
  return tm.tm_gmtoff;
}

// The offsets of rules read here, against the C library's for the same
// rules: at every hour of years at both ends of the stamps' range and
// between, and at the exact second of each change the C library makes.
TEST(ZoneRuleTest, RulesGiveTheCLibrarysOffsets) {
  const std::vector<std::string> rules = {
      "EST5EDT,M3.2.0,M11.1.0",
      "CET-1CEST,M3.5.0,M10.5.0/3",
      "<+0530>-5:30<+0630>,M4.1.0,M10.5.0/3",
      "AEST-10AEDT,M10.1.0,M4.1.0/3",  // daylight saving across the new year
      "<-02>+2<-01>,M3.5.0/-1,M10.5.0/0",
      "EST5EDT,0/0,J365/25",  // daylight saving all year
      "IST-2IDT,M3.4.4/26,M10.5.0",
      "NZST-12NZDT-13:45,M9.5.0/2:45,M4.1.0/3:45:30",
      "ABC+12:30:15DEF,J59/1,J60",  // around February 29, never counted
      "XYZ-14XYW,59,60/0",          // counted
      "<+14>-14<+13>-13,M1.1.0/0,M12.5.6/23:59:59",
      "UTC0XYZ-0:30,J8/-167,J358/167",
      "JST-9",  // no daylight saving
      "<-0330>3:30",
  };
  const char* saved = std::getenv("TZ");
  const std::optional<std::string> before =
      saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
  for (const std::string& text : rules) {
    SCOPED_TRACE(text);
    const std::optional<backup_rename::ZoneRule> rule = backup_rename::ParseZoneRule(text);
    ASSERT_TRUE(rule.has_value());
    ASSERT_EQ(::setenv("TZ", text.c_str(), 1), 0);
    ::tzset();
    const auto ours = [&](std::int64_t t) { return backup_rename::OffsetUnder(*rule, t).count(); };
    int changes = 0;
    for (const int year : {1970, 1971, 1972, 2000, 2023, 2024, 2037, 2038, 2100, 2285, 2286}) {
      const std::int64_t from = (std::int64_t{year} - 1970) * 365 * 86400;  // near enough
      for (std::int64_t t = from; t < from + std::int64_t{366} * 86400; t += 3600) {
        ASSERT_EQ(ours(t), LibraryOffset(t)) << "at " << t;
        if (LibraryOffset(t + 3600) == LibraryOffset(t)) continue;
        std::int64_t low = t;  // the last second of the old offset
        std::int64_t high = t + 3600;
        while (high - low > 1) {
          const std::int64_t mid = low + (high - low) / 2;
          (LibraryOffset(mid) == LibraryOffset(t) ? low : high) = mid;
        }
        ASSERT_EQ(ours(low), LibraryOffset(low)) << "at " << low;
        ASSERT_EQ(ours(high), LibraryOffset(high)) << "at " << high;
        ++changes;
      }
    }
    EXPECT_EQ(changes > 0, rule->changes.has_value());  // where it has daylight saving
  }
  if (before) {
    ::setenv("TZ", before->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// Texts that are no rule with both changes: refused, so that no date is
// guessed from them.
TEST(ZoneRuleTest, IncompleteOrOutOfRangeRulesAreRefused) {
  for (const std::string text : {"",
                                 "EST5EDT",
                                 "EST5EDT,",
                                 "EST5EDT,M3.2.0",
                                 "EST5EDT,M3.2.0,",
                                 "EST5,M3.2.0,M11.1.0",
                                 "5EDT,M3.2.0,M11.1.0",
                                 "<>5EDT,M3.2.0,M11.1.0",
                                 "<EST5EDT,M3.2.0,M11.1.0",
                                 "EST25EDT,M3.2.0,M11.1.0",
                                 "EST5:60EDT,M3.2.0,M11.1.0",
                                 "EST5EDT25,M3.2.0,M11.1.0",
                                 "EST5EDT,M13.2.0,M11.1.0",
                                 "EST5EDT,M0.2.0,M11.1.0",
                                 "EST5EDT,M3.6.0,M11.1.0",
                                 "EST5EDT,M3.0.0,M11.1.0",
                                 "EST5EDT,M3.2.7,M11.1.0",
                                 "EST5EDT,M3.2,M11.1.0",
                                 "EST5EDT,J0,J365",
                                 "EST5EDT,J366,J1",
                                 "EST5EDT,366,1",
                                 "EST5EDT,M3.2.0/168,M11.1.0",
                                 "EST5EDT,M3.2.0/-168,M11.1.0",
                                 "EST5EDT,M3.2.0/2:60,M11.1.0",
                                 "EST5EDT,M3.2.0/,M11.1.0",
                                 "EST5EDT,M3.2.0,M11.1.0,",
                                 "EST5EDT,M3.2.0,M11.1.0 ",
                                 ":EST5EDT,M3.2.0,M11.1.0",
                                 "EST5EDT,M3.2.0,M11.1.0/../../zones/fifo",
                                 "EST00005EDT,M3.2.0,M11.1.0"}) {
    EXPECT_FALSE(backup_rename::ParseZoneRule(text).has_value()) << '"' << text << '"';
  }
}

TEST_F(ZoneTest, RightZonesGiveTheirOffsetWithoutLeapSeconds) {
  if (::access("/usr/share/zoneinfo/right/UTC", R_OK) != 0) {
    GTEST_SKIP() << "this host's tzdata has no right/ zones";
  }
  ExpectDates({
      {"right/UTC", 1700000000, "2023-11-14 22:13:20"},  // not 22:12:53
      {"right/Asia/Tokyo", 1700000000, "2023-11-15 07:13:20"},
  });
}

// With TZ unset, /etc/localtime decides. A private copy of /etc stands in for
// the host's, so that its localtime can be changed freely.
TEST_F(ZoneTest, UnsetReadsEtcLocaltime) {
  const PrivateEtc etc;
  const std::string localtime = "/etc/localtime";

  ::unlink(localtime.c_str());
  MakeFile(localtime, ReadFile("/usr/share/zoneinfo/Asia/Tokyo"));
  EXPECT_EQ(DateUnder(std::nullopt, 1700000000), "2023-11-15 07:13:20");

  ASSERT_EQ(::unlink(localtime.c_str()), 0);  // the usual form: a link into the zone database
  MakeSymlink("/usr/share/zoneinfo/Asia/Kolkata", localtime);
  EXPECT_EQ(DateUnder(std::nullopt, 1700000000), "2023-11-15 03:43:20");
  // An empty value is UTC, not /etc/localtime.
  EXPECT_EQ(DateUnder("", 1700000000), "2023-11-14 22:13:20");

  // No /etc/localtime at all: UTC by intent, silently.
  ASSERT_EQ(::unlink(localtime.c_str()), 0);
  EXPECT_EQ(DateUnder(std::nullopt, 1700000000), "2023-11-14 22:13:20");

  // A FIFO there, or named by TZ, is rejected without waiting, said so, and
  // no function of the C library opens it afterwards (the journal's name is
  // a UTC time, made without them).
  MakeFifo(localtime);
  const std::string notRegular = "/etc/localtime: not a regular file";
  EXPECT_EQ(DateWarnedUnder(std::nullopt, 1700000000,
                            "backup-rename: TZ is unset and /etc/localtime is no time zone (" +
                                notRegular + "); the dates are UTC\n"),
            "2023-11-14 22:13:20");
  EXPECT_EQ(DateWarnedUnder(localtime, 1700000000, NoZone(localtime, notRegular)),
            "2023-11-14 22:13:20");

  // Whatever the C library's time functions are asked after the zone is
  // settled, they read no file the check has not taken: TZ is then ":",
  // for which they read none. Asked here in a process of its own, with a
  // bound: before, TZ kept naming the FIFO, and localtime_r waited on it
  // for ever. The same for a file that is no zone, and for an unset TZ
  // with such a file as /etc/localtime.
  MakeFile(kZones + "/not-a-zone", "not a zone file");
  for (const std::optional<std::string>& tz :
       {std::optional<std::string>(localtime), std::optional<std::string>(std::nullopt),
        std::optional<std::string>(kZones + "/not-a-zone"),
        std::optional<std::string>("Asia/Shangai")}) {
    SCOPED_TRACE(Show(tz));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(5);
      if (tz ? ::setenv("TZ", tz->c_str(), 1) != 0 : ::unsetenv("TZ") != 0) ::_exit(3);
      backup_rename::LocalZone zone;
      std::string failed;
      if (backup_rename::SettleLocalZone(zone, failed) != 0 || !zone.missing()) ::_exit(4);
      const char* now = std::getenv("TZ");
      if (now == nullptr || std::string_view(now) != ":") ::_exit(5);
      const std::time_t t = 1700000000;
      std::tm tm{};
      if (::localtime_r(&t, &tm) == nullptr || tm.tm_gmtoff != 0 || tm.tm_hour != 22) ::_exit(6);
      ::tzset();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status))
        << "ended by signal " << WTERMSIG(status) << " (SIGALRM: it waited)";
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
}

// The dates come from one zone file, opened once by the tool alone: no
// other file under the zone directories (no posixrules), and no
// /etc/localtime where TZ names a zone. Every open of the run is seen as it
// is made; after 2037 New York's dates come from its footer's rule.
TEST_F(ZoneTest, TheZoneFileIsTheOnlyOneOpenedAndOnce) {
  const PrivateEtc etc;
  ::unlink("/etc/localtime");
  MakeSymlink("/usr/share/zoneinfo/Asia/Tokyo", "/etc/localtime");
  struct Case {
    std::optional<std::string> tz;
    std::int64_t stamp;
    std::string file;  // the one opened
    std::string date;
  };
  const std::vector<Case> cases = {
      {"Asia/Shanghai", 1700000000, "/usr/share/zoneinfo/Asia/Shanghai", "2023-11-15 06:13:20"},
      {"America/New_York", 2200000000, "/usr/share/zoneinfo/America/New_York",
       "2039-09-18 19:06:40"},
      {std::nullopt, 1700000000, "/etc/localtime", "2023-11-15 07:13:20"},
      {"Asia/Shangai", 1700000000, "/usr/lib/locale/TZ/Asia/Shangai", "2023-11-14 22:13:20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Show(c.tz));
    std::vector<std::string> zoneFiles;
    const auto [r, name] = RenameOne({.tz = c.tz,
                                      .trapCalls = kOpenCalls,
                                      .onTrap =
                                          [&zoneFiles](int, const std::string& path) {
                                            if (path.find("zoneinfo") != std::string::npos ||
                                                path.find("localtime") != std::string::npos ||
                                                path.find("/TZ/") != std::string::npos) {
                                              zoneFiles.push_back(path);
                                            }
                                            return 0;
                                          }},
                                     c.stamp);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(name, "f-" + c.date);
    // A misspelt name is looked for in each directory, and is then UTC.
    const std::vector<std::string> expected =
        c.tz == "Asia/Shangai"
            ? std::vector<std::string>{"/usr/share/zoneinfo/Asia/Shangai",
                                       "/usr/share/lib/zoneinfo/Asia/Shangai", c.file}
            : std::vector<std::string>{c.file};
    EXPECT_EQ(zoneFiles, expected);
  }
}

// A TZ of any length that names no zone gives UTC and its one line; the
// journal's header holds a long one in a bounded form (its first bytes,
// its length and a checksum), which tells two such values apart.
TEST_F(ZoneTest, ATzOfAnyLengthThatNamesNoZoneGivesUtc) {
  const std::string utc = "2023-11-14 22:13:20";
  for (const std::size_t size : {std::size_t{4095}, std::size_t{4096}, std::size_t{100000}}) {
    SCOPED_TRACE(size);
    const std::string tz(size, 'A');
    const std::string recorded = backup_rename::RecordedTz(tz);
    EXPECT_LE(recorded.size(), backup_rename::kMaxHeaderTextSize);
    EXPECT_EQ(recorded == tz, size <= backup_rename::kMaxHeaderTextSize);
    EXPECT_EQ(DateWarnedUnder(tz, 1700000000, NoZone(recorded)), utc);
  }
  const std::string longer(5000, 'B');
  std::string other = longer;
  other[4000] = 'C';
  EXPECT_NE(backup_rename::RecordedTz(longer), backup_rename::RecordedTz(other));
  EXPECT_EQ(backup_rename::RecordedTz(longer).substr(0, 64), longer.substr(0, 64));
}

// A name is looked up in three zone directories, in order; the first that
// holds a zone file of that name wins.
TEST_F(ZoneTest, NamesAreLookedUpInThreeDirectoriesInOrder) {
  const std::string plus1 = Zic(kZones + "/p1", "Zone Test/Order 1:00 - P1\n");
  const std::string plus2 = Zic(kZones + "/p2", "Zone Test/Order 2:00 - P2\n");
  const std::string plus3 = Zic(kZones + "/p3", "Zone Test/Order 3:00 - P3\n");
  const ScopedMount share("zones", "/usr/share", "tmpfs", 0);
  const ScopedMount locale("zones", "/usr/lib/locale", "tmpfs", 0);
  const std::string first = "/usr/share/zoneinfo/Test/Order";
  const std::string second = "/usr/share/lib/zoneinfo/Test/Order";
  const std::string third = "/usr/lib/locale/TZ/Test/Order";

  MakeFile(third, ReadFile(plus3 + "/Test/Order"));
  EXPECT_EQ(DateUnder("Test/Order", 1700000000), "2023-11-15 01:13:20");
  MakeFile(second, ReadFile(plus2 + "/Test/Order"));
  EXPECT_EQ(DateUnder("Test/Order", 1700000000), "2023-11-15 00:13:20");
  MakeFile(first, "not a zone file");  // passed over
  EXPECT_EQ(DateUnder("Test/Order", 1700000000), "2023-11-15 00:13:20");
  ASSERT_EQ(::unlink(first.c_str()), 0);
  MakeFile(first, ReadFile(plus1 + "/Test/Order"));
  EXPECT_EQ(DateUnder("Test/Order", 1700000000), "2023-11-14 23:13:20");
}

}  // namespace
}  // namespace harness
