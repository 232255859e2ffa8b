// The offsets the tool computes from a zone file's bytes, against the C
// library's for the same file: the C library is the reference for every
// zone it reads right, over every instant a stamp can name.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>

#include "harness.hpp"
#include "lib/time/offsets.hpp"
#include "lib/time/tzif.hpp"

namespace harness {
namespace {

using backup_rename::ZoneOffsets;

constexpr std::int64_t kLastStamp = 9999999999;  // ten digits; the first is 0
constexpr std::int64_t kStep = std::int64_t{30} * 86400;

// TZ as it was, back once the object goes.
class SavedTz {
 public:
  SavedTz() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  SavedTz(const SavedTz&) = delete;
  SavedTz& operator=(const SavedTz&) = delete;
  ~SavedTz() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

long LibraryOffset(std::int64_t t) {
  const std::time_t at = t;
  std::tm tm{};
  Check(::localtime_r(&at, &tm) != nullptr, "localtime_r");
  return tm.tm_gmtoff;
}

// The first instant from 0 to the last stamp where the tool's offset for the
// zone file at path is not the C library's: tried at each transition and
// the second before it, every 30 days, and at both seconds of each change
// the C library makes between two of those. Nothing where they agree; -1
// where the tool takes the file for no zone.
std::optional<std::int64_t> FirstDifference(const std::string& path) {
  const std::string file = ReadFile(path);
  const std::optional<ZoneOffsets> ours = ZoneOffsets::FromFile(file);
  if (!ours) return -1;
  ::setenv("TZ", (":" + path).c_str(), 1);
  ::tzset();
  const auto differs = [&](std::int64_t t) { return ours->At(t).count() != LibraryOffset(t); };
  const std::optional<backup_rename::TzifData> data = backup_rename::ReadTzif(file);
  for (const std::int64_t t : data->transitions) {
    for (const std::int64_t at : {t - 1, t}) {
      if (at >= 0 && at <= kLastStamp && differs(at)) return at;
    }
  }
  std::int64_t before = 0;
  if (differs(before)) return before;
  while (before < kLastStamp) {
    const std::int64_t t = std::min(before + kStep, kLastStamp);
    if (differs(t)) return t;
    if (LibraryOffset(t) != LibraryOffset(before)) {
      std::int64_t low = before;  // the old offset
      std::int64_t high = t;      // a new one
      while (high - low > 1) {
        const std::int64_t mid = low + (high - low) / 2;
        (LibraryOffset(mid) == LibraryOffset(before) ? low : high) = mid;
      }
      if (differs(low)) return low;
      if (differs(high)) return high;
    }
    before = t;
  }
  return std::nullopt;
}

// Every zone file of the host's database, right/ ones (with leap seconds)
// among them; posix/ holds copies of the others.
TEST(ZoneOffsetsTest, EveryRealZoneGivesTheCLibrarysOffsetsOverTheStampsRange) {
  const SavedTz saved;
  namespace fs = std::filesystem;
  const fs::path base = "/usr/share/zoneinfo";
  int zones = 0;
  for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator();
       ++it) {
    if (fs::relative(it->path(), base) == "posix") it.disable_recursion_pending();
    if (!it->is_regular_file() || ReadFile(it->path()).substr(0, 4) != "TZif") continue;
    EXPECT_EQ(FirstDifference(it->path()), std::nullopt) << it->path();
    ++zones;
  }
  EXPECT_GT(zones, 300) << "this host's zone database seems incomplete";
}

// A version 2 file's footer in place of another: the same transitions, then
// the new rule.
std::string WithFooter(const std::string& zone, const std::string& rule) {
  const std::size_t end = zone.rfind('\n', zone.size() - 2);
  Check(end != std::string::npos, "a footer");
  return zone.substr(0, end + 1) + rule + "\n";
}

class CraftedZoneOffsetsTest : public Sandbox {};

// Files no database holds: real transitions with other rules after them
// (New York's end in 2037, Tokyo's in 1951, so its rule gives nearly every
// date), and files zic makes from sources written here, slim ones (few
// transitions, the rule from early on) among them.
TEST_F(CraftedZoneOffsetsTest, CraftedZonesGiveTheCLibrarysOffsets) {
  const SavedTz saved;
  const std::string zones = "/data/mongobackupdata/zones";
  MakeDir(zones);
  std::vector<std::string> paths;
  int n = 0;
  for (const char* zone : {"America/New_York", "Asia/Tokyo"}) {
    const std::string bytes = ReadFile("/usr/share/zoneinfo/" + std::string(zone));
    for (const std::string rule :
         {"JST-9", "<+0930>-9:30", "<-0330>3:30", "EST5EDT,M3.2.0,M11.1.0",
          "AEST-10AEDT,M10.1.0,M4.1.0/3", "<-02>+2<-01>,M3.5.0/-1,M10.5.0/0", "EST5EDT,0/0,J365/25",
          "IST-2IDT,M3.4.4/26,M10.5.0", "NZST-12NZDT-13:45,M9.5.0/2:45,M4.1.0/3:45:30",
          "ABC+12:30:15DEF,J59/1,J60", "XYZ-14XYW,59,60/0", ""}) {
      paths.push_back(zones + "/footer-" + std::to_string(n++));
      MakeFile(paths.back(), WithFooter(bytes, rule));
    }
  }
  const std::string source = zones + "/crafted.zi";
  std::ofstream(source) << "Rule T 2000 max - Apr Sun>=1 0:00 1:00 S\n"
                           "Rule T 2000 max - Oct Sun>=1 0:00 0 -\n"
                           "Rule U 1980 max - Sep lastSun 2:00s 0 -\n"
                           "Rule U 1981 max - Mar lastSun 2:00s 0:30 H\n"
                           "Zone Test/Slim 3:00 T +03/+04\n"
                           "Zone Test/Eras -3:00 - ABC 1975 Jun\n"
                           "  5:45 - DEF 1990\n"
                           "  -9:30 U GHI/GHJ\n"
                           "Zone Test/South 10:00 - XST 1972\n"
                           "  10:00 U XST/XDT\n";
  for (const char* bloat : {"slim", "fat"}) {
    const std::string dir = zones + "/" + bloat;
    RunCommand({"zic", "-b", bloat, "-d", dir, source});
    for (const char* zone : {"Test/Slim", "Test/Eras", "Test/South"}) {
      paths.push_back(dir + "/" + zone);
    }
  }
  for (const std::string& path : paths) {
    EXPECT_EQ(FirstDifference(path), std::nullopt) << path;
  }
}

}  // namespace
}  // namespace harness
