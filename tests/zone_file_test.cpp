// Zone files that are not what they claim, and zone files that cannot be
// read: never a crash, never a wrong date. A malformed file is no zone (UTC,
// silently); a file that exists but cannot be read for want of resources
// fails the run before anything is renamed.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <random>

#include "harness.hpp"

namespace harness {
namespace {

const std::string kZones = "/data/mongobackupdata/zones";
const std::string kUtcName = "f-2023-11-14 22:13:20";  // f-1700000000 in UTC

// Where the parts of a TZif file start (RFC 8536, section 3), so that tests
// can damage one part at a time.
struct TzifLayout {
  std::size_t v2Header = 0;  // the 64-bit header; 0 for a version 1 file
  std::size_t v2Data = 0;
  std::size_t footer = 0;  // its leading line end
};

std::uint32_t Count(const std::string& file, std::size_t header, int index) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    value =
        value << 8 | static_cast<unsigned char>(file.at(header + 20 + std::size_t{4} * index + i));
  }
  return value;
}

void SetCount(std::string& file, std::size_t header, int index, std::uint32_t value) {
  for (int i = 3; i >= 0; --i, value >>= 8) {
    file.at(header + 20 + std::size_t{4} * index + i) = static_cast<char>(value & 0xff);
  }
}

enum CountIndex { kIsUt, kIsStd, kLeap, kTime, kType, kChar };

std::size_t DataSize(const std::string& file, std::size_t header, std::size_t timeSize) {
  const auto c = [&](CountIndex i) { return std::size_t{Count(file, header, i)}; };
  return c(kTime) * timeSize + c(kTime) + c(kType) * 6 + c(kChar) + c(kLeap) * (timeSize + 4) +
         c(kIsStd) + c(kIsUt);
}

TzifLayout Layout(const std::string& file) {
  TzifLayout layout;
  layout.v2Header = 44 + DataSize(file, 0, 4);
  layout.v2Data = layout.v2Header + 44;
  layout.footer = layout.v2Data + DataSize(file, layout.v2Header, 8);
  return layout;
}

class ZoneFileTest : public Sandbox {};

// The zone files that crashed the C library, and other damage of the same
// kind, each named by TZ and again as /etc/localtime with TZ unset: UTC,
// and one line on standard error that says so.
TEST_F(ZoneFileTest, MalformedZoneFilesMeanUtcWithAWarning) {
  MakeRoot();
  const std::string tokyo = ReadFile("/usr/share/zoneinfo/Asia/Tokyo");
  const TzifLayout at = Layout(tokyo);
  ASSERT_EQ(tokyo[at.footer], '\n');
  struct Case {
    const char* name;
    std::string file;
  };
  std::vector<Case> cases;
  cases.push_back({"no local time types", "TZif" + std::string(40, '\0')});
  {
    std::string f = tokyo.substr(0, at.v2Data);
    for (int i = kIsUt; i <= kChar; ++i) SetCount(f, at.v2Header, i, 0);
    cases.push_back({"version 2 with zero counts in the 64-bit header", f + "\n<+09>-9\n"});
  }
  {
    std::string f = tokyo;
    f.at(at.v2Data + std::size_t{8} * Count(tokyo, at.v2Header, kTime)) =
        static_cast<char>(Count(tokyo, at.v2Header, kType));
    cases.push_back({"a transition to a type that does not exist", f});
  }
  {
    std::string f = tokyo;
    const std::size_t record = at.v2Data + std::size_t{9} * Count(tokyo, at.v2Header, kTime);
    f.at(record + 5) = static_cast<char>(Count(tokyo, at.v2Header, kChar));
    cases.push_back({"a designation past the designations", f});
  }
  {
    std::string f = tokyo;
    SetCount(f, at.v2Header, kType, Count(tokyo, at.v2Header, kType) + 1000);
    cases.push_back({"more types than the file holds", f});
  }
  {
    std::string f = tokyo;
    SetCount(f, at.v2Header, kIsStd, Count(tokyo, at.v2Header, kType) + 1);
    cases.push_back({"standard/wall indicators neither none nor one per type", f});
  }
  cases.push_back({"no footer", tokyo.substr(0, at.footer)});
  // Footers that are no rule read whole: the C library would clamp them,
  // and read the dates they lack from posixrules, a FIFO below.
  for (const char* footer : {"JST-9JDT", "JST-9JDT-10,", "EST99EDT", "EST5EDT99", "EST5:60EDT",
                             "EST00005EDT", "EST5EDT,M3.2.0", "JST-9 ", "JST"}) {
    cases.push_back({footer, tokyo.substr(0, at.footer) + "\n" + footer + "\n"});
  }
  {
    std::string f = tokyo;
    const std::size_t record = at.v2Data + std::size_t{9} * Count(tokyo, at.v2Header, kTime);
    f.at(record + 4) = 2;
    cases.push_back({"a daylight flag neither 0 nor 1", f});
  }
  {
    std::string f = tokyo;
    const std::size_t times = at.v2Data;
    std::copy_n(tokyo.begin() + static_cast<long>(times), 8,
                f.begin() + static_cast<long>(times) + 8);
    cases.push_back({"two transitions at the same instant", f});
  }
  {
    std::string f = tokyo;
    f[4] = f[at.v2Header + 4] = '9';
    cases.push_back({"an unknown version", f});
  }

  const std::string path = kZones + "/bad";
  const PrivateEtc etc;
  const ScopedMount zoneinfo("zones", "/usr/share/zoneinfo", "tmpfs", 0);
  MakeFifo("/usr/share/zoneinfo/posixrules");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    MakeFile(path, c.file);
    ::unlink("/etc/localtime");
    MakeFile("/etc/localtime", c.file);
    for (const std::optional<std::string>& tz :
         {std::optional<std::string>(path), std::optional<std::string>(std::nullopt)}) {
      SCOPED_TRACE(tz ? "TZ=" + *tz : "TZ unset");
      const auto [r, name] = RenameOne({.tz = tz, .timeoutSeconds = 10});
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(r.out, kDone);
      EXPECT_EQ(r.err, tz ? "backup-rename: TZ=" + *tz + " names no time zone (" + *tz +
                                ": not a valid zone file); the dates are UTC\n"
                          : std::string("backup-rename: TZ is unset and /etc/localtime is no time "
                                        "zone (/etc/localtime: not a valid zone file); the "
                                        "dates are UTC\n"));
      EXPECT_EQ(name, kUtcName);
    }
  }
  // The undamaged file still gives its zone.
  ::unlink(path.c_str());
  MakeFile(path, tokyo);
  EXPECT_EQ(RenameOne({.tz = path}).second, "f-2023-11-15 07:13:20");
}

// Every zone file of the host's zone database is still taken as a zone: its
// date is the one the C library gives for it, formatted by strftime here.
TEST_F(ZoneFileTest, EveryRealZoneFileIsStillAZone) {
  MakeRoot();
  namespace fs = std::filesystem;
  const fs::path base = "/usr/share/zoneinfo";
  for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = fs::relative(it->path(), base).string();
    // right/ zones count leap seconds in the C library's own dates.
    if (name == "right" || name == "posix") it.disable_recursion_pending();
    if (!it->is_regular_file() || ReadFile(it->path()).substr(0, 4) != "TZif") continue;
    const std::string tz = std::string(":").append(it->path().string());
    ::setenv("TZ", tz.c_str(), 1);
    ::tzset();
    const std::time_t stamp = 1700000000;
    std::tm tm{};
    ASSERT_NE(::localtime_r(&stamp, &tm), nullptr);
    char date[32];
    ASSERT_EQ(std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm), 19U);
    EXPECT_EQ(RenameOne({.tz = name}).second, "f-" + std::string(date)) << name;
  }
}

// Whether text is a date and time that exist, as YYYY-MM-DD hh:mm:ss: read
// by strptime and written again by strftime through timegm, which moves a
// day or a time that does not exist, it comes back the same.
bool IsRealDateTime(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (end == nullptr || *end != '\0') return false;
  const std::time_t t = ::timegm(&tm);
  std::tm again{};
  if (::gmtime_r(&t, &again) == nullptr) return false;
  char written[32];
  return std::strftime(written, sizeof written, "%Y-%m-%d %H:%M:%S", &again) > 0 && text == written;
}

// Seeded damage to real zone files: truncated at and around each boundary,
// each count raised and lowered, random bytes in the data and the footer.
std::vector<std::string> Mutations(const std::string& zone, std::mt19937& random) {
  std::vector<std::string> out;
  const TzifLayout at = Layout(zone);
  for (const std::size_t boundary :
       {std::size_t{0}, std::size_t{4}, std::size_t{5}, std::size_t{20}, std::size_t{44},
        at.v2Header, at.v2Header + 5, at.v2Header + 20, at.v2Data, at.footer, zone.size() - 1}) {
    for (int d = -2; d <= 2; ++d) {
      const long size = static_cast<long>(boundary) + d;
      if (size >= 0 && static_cast<std::size_t>(size) < zone.size()) {
        out.push_back(zone.substr(0, static_cast<std::size_t>(size)));
      }
    }
  }
  for (const std::size_t header : {std::size_t{0}, at.v2Header}) {
    for (int i = kIsUt; i <= kChar; ++i) {
      const std::uint32_t count = Count(zone, header, i);
      for (const std::uint32_t value : {count + 1, count - 1, 0U, 0xffffffffU,
                                        count + static_cast<std::uint32_t>(random() % 64)}) {
        std::string f = zone;
        SetCount(f, header, i, value);
        out.push_back(f);
      }
    }
  }
  for (const std::size_t header : {std::size_t{0}, at.v2Header}) {
    std::string none = zone;  // no types, no transitions: what crashed the C library
    for (int i = kIsUt; i <= kChar; ++i) SetCount(none, header, i, 0);
    out.push_back(none);
    if (header == at.v2Header) out.push_back(none.substr(0, at.v2Data) + zone.substr(at.footer));
    std::string noTypes = zone;
    SetCount(noTypes, header, kType, 0);
    SetCount(noTypes, header, kTime, 0);
    out.push_back(noTypes);
  }
  for (int k = 0; k < 70; ++k) {
    std::string f = zone;
    const int bytes = 1 + static_cast<int>(random() % 8);
    for (int b = 0; b < bytes; ++b) {
      f[44 + random() % (at.footer - 44)] = static_cast<char>(random());
    }
    out.push_back(f);
  }
  for (int k = 0; k < 25; ++k) {
    std::string f = zone.substr(0, at.footer + 1);
    const int length = static_cast<int>(random() % 24);
    for (int b = 0; b < length; ++b)
      f.push_back(static_cast<char>(random() % 3 == 0 ? '\n' : random()));
    if (random() % 2 == 0) f.push_back('\n');
    out.push_back(f);
  }
  return out;
}

// Over a thousand damaged zones, each as TZ=/path by the real tool: never
// killed, never hung, always the closing line, status 0 and a date.
TEST_F(ZoneFileTest, SeededMutationsOfRealZonesNeverCrashTheTool) {
  MakeRoot();
  std::mt19937 random(8536);
  const std::string path = kZones + "/fuzzed";
  int variants = 0;
  for (const char* zone :
       {"Asia/Tokyo", "America/New_York", "Europe/London", "Australia/Lord_Howe", "right/UTC"}) {
    const std::string source = "/usr/share/zoneinfo/" + std::string(zone);
    if (::access(source.c_str(), R_OK) != 0) continue;
    for (const std::string& file : Mutations(ReadFile(source), random)) {
      SCOPED_TRACE(std::string(zone) + ", variant " + std::to_string(variants));
      ::unlink(path.c_str());
      MakeFile(path, file);
      const auto [r, name] = RenameOne({.tz = path, .timeoutSeconds = 10});
      ASSERT_FALSE(r.timedOut);
      ASSERT_EQ(r.signal, 0);
      ASSERT_EQ(r.exitCode, 0);
      ASSERT_EQ(r.out, kDone);
      // A variant that is no zone says so, in its one line.
      if (!r.err.empty()) {
        ASSERT_EQ(r.err, "backup-rename: TZ=" + path + " names no time zone (" + path +
                             ": not a valid zone file); the dates are UTC\n");
      }
      ASSERT_TRUE(name.starts_with("f-") && IsRealDateTime(name.substr(2))) << name;
      ++variants;
    }
  }
}

// Descriptors 0 to 2 open and a limit of 6, just enough for the root, the
// journal and a listing: the zone is read before the walk holds the root
// open, so the dates are the zone's, not UTC's. With a limit of 4 the
// journal finds no descriptor left, says so, and nothing is renamed.
TEST_F(ZoneFileTest, FewFreeDescriptorsStillGiveTheZonesDates) {
  for (const char* stamp : {"a-1700000000", "b-1700003600", "c-1700007200"}) MakeFile(stamp, stamp);
  const Tree before = Snapshot();
  const RunResult none = RunTool({.tz = "Asia/Tokyo", .openFilesLimit = 4});
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, NoJournalLine(kJournalDir, "too many open files"));
  EXPECT_EQ(Snapshot(), before);
  const RunResult r = RunTool({.tz = "Asia/Tokyo", .openFilesLimit = 6});
  ExpectClean(r);
  const Tree expected{{"a-2023-11-15 07:13:20", {'f', "a-1700000000"}},
                      {"b-2023-11-15 08:13:20", {'f', "b-1700003600"}},
                      {"c-2023-11-15 09:13:20", {'f', "c-1700007200"}}};
  EXPECT_EQ(Snapshot(), expected) << Describe(Snapshot());
}

// An existing zone file that cannot be opened for want of descriptors or
// memory (the open made to fail at that exact call) fails the run: status 2,
// one line on standard error, nothing renamed.
TEST_F(ZoneFileTest, ZoneFileUnreadableForWantOfResourcesFailsTheRun) {
  MakeFile("a-1700000000", "a");
  const Tree before = Snapshot();
  const std::string tokyo = "/usr/share/zoneinfo/Asia/Tokyo";
  for (const auto& [errnum, message] :
       std::vector<std::pair<int, std::string>>{{EMFILE, "too many open files"},
                                                {ENFILE, "too many open files in system"},
                                                {ENOMEM, "cannot allocate memory"}}) {
    for (const std::string& tz : {std::string("Asia/Tokyo"), tokyo}) {
      SCOPED_TRACE("TZ=" + tz + ", " + message);
      const RunResult r = RunTool({.tz = tz,
                                   .trapCalls = kOpenCalls,
                                   .onTrap = [&, errnum = errnum](int, const std::string& path) {
                                     return path == tokyo ? errnum : 0;
                                   }});
      EXPECT_EQ(r.exitCode, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "backup-rename: cannot read zone file " + tokyo + ": " + message + "\n");
      EXPECT_EQ(Snapshot(), before);
    }
  }
}

}  // namespace
}  // namespace harness
