// The release is named in CMakeLists.txt alone; what Debian and man read
// cannot be generated from it, so they must name the same one.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#ifndef BACKUP_RENAME_VERSION
#error "BACKUP_RENAME_VERSION must be the project's version"
#endif
#ifndef BACKUP_RENAME_SOURCE_DIR
#error "BACKUP_RENAME_SOURCE_DIR must name the source tree"
#endif

namespace {

// The text between start and the next stop after it in line; "" when line
// holds no start, or no stop after it.
std::string Between(const std::string& line, const std::string& start, char stop) {
  const std::size_t at = line.find(start);
  if (at == std::string::npos) return "";
  const std::size_t from = at + start.size();
  const std::size_t end = line.find(stop, from);
  return end == std::string::npos ? "" : line.substr(from, end - from);
}

// The first line of a file of the source tree that starts with prefix, or "".
std::string FirstLineStarting(const std::string& file, const std::string& prefix) {
  std::ifstream in(std::string(BACKUP_RENAME_SOURCE_DIR) + "/" + file);
  EXPECT_TRUE(in.is_open()) << file;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) return line;
  }
  return "";
}

TEST(VersionTest, ChangelogsTopEntryIsTheProjectsVersion) {
  std::ifstream in(std::string(BACKUP_RENAME_SOURCE_DIR) + "/debian/changelog");
  std::string top;
  ASSERT_TRUE(std::getline(in, top));
  // backup-rename (VERSION) DISTRIBUTION; urgency=URGENCY
  ASSERT_TRUE(top.starts_with("backup-rename (")) << top;
  EXPECT_EQ(Between(top, "backup-rename (", ')'), BACKUP_RENAME_VERSION) << top;
}

TEST(VersionTest, EachManPageNamesTheProjectsVersion) {
  // .TH TITLE SECTION DATE "SOURCE VERSION" ["MANUAL"]
  for (const char* page : {"backup-rename.1", "backup-rename-preview.1", "backup-rename-undo.1"}) {
    SCOPED_TRACE(page);
    const std::string line = FirstLineStarting(page, ".TH ");
    EXPECT_EQ(Between(line, "\"backup-rename ", '"'), BACKUP_RENAME_VERSION) << line;
  }
}

}  // namespace
