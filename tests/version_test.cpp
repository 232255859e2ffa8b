// The release is named in CMakeLists.txt alone; what Debian and man read
// cannot be generated from it, so they must name the same one.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#ifndef BACKUP_RENAME_VERSION
#error "BACKUP_RENAME_VERSION must be the project's version"
#endif
#ifndef BACKUP_RENAME_SOURCE_DIR
#error "BACKUP_RENAME_SOURCE_DIR must name the source tree"
#endif

namespace {

// The first line of a file of the source tree that matches pattern, or "".
std::string FirstMatch(const std::string& file, const std::regex& pattern) {
  std::ifstream in(std::string(BACKUP_RENAME_SOURCE_DIR) + "/" + file);
  EXPECT_TRUE(in.is_open()) << file;
  std::string line;
  while (std::getline(in, line)) {
    if (std::regex_search(line, pattern)) return line;
  }
  return "";
}

// The version a line names, as its first group: "" when it does not match.
std::string VersionIn(const std::string& line, const std::regex& pattern) {
  std::smatch match;
  return std::regex_match(line, match, pattern) ? match.str(1) : "";
}

TEST(VersionTest, ChangelogsTopEntryIsTheProjectsVersion) {
  std::ifstream in(std::string(BACKUP_RENAME_SOURCE_DIR) + "/debian/changelog");
  std::string top;
  ASSERT_TRUE(std::getline(in, top));
  EXPECT_EQ(VersionIn(top, std::regex(R"(backup-rename \(([^)]*)\) \S+; urgency=\S+)")),
            BACKUP_RENAME_VERSION)
      << top;
}

TEST(VersionTest, EachManPageNamesTheProjectsVersion) {
  // .TH TITLE SECTION DATE "SOURCE VERSION" ["MANUAL"]
  const std::regex th(R"re(\.TH \S+ 1 \S+ "backup-rename ([^"]*)"( .*)?)re");
  for (const char* page : {"backup-rename.1", "backup-rename-preview.1", "backup-rename-undo.1"}) {
    SCOPED_TRACE(page);
    const std::string line = FirstMatch(page, std::regex(R"(^\.TH )"));
    EXPECT_EQ(VersionIn(line, th), BACKUP_RENAME_VERSION) << line;
  }
}

}  // namespace
