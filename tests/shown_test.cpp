// How every program prints a path: control bytes escaped, C0 and C1 alike,
// everything else as it is, so that no name can end a line or drive a
// terminal, and names in any script still read as themselves.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lib/text/text.hpp"

namespace {

TEST(ShownTest, EscapesEveryControlByteAndNothingElse) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain-1700000000.tar.gz", "plain-1700000000.tar.gz"},
      {"a\nb\rc\td\x1b[2J\x7f", "a\\x0ab\\x0dc\\x09d\\x1b[2J\\x7f"},
      {"\x01", "\\x01"},
      // C1 as raw bytes, outside any valid UTF-8 sequence.
      {"a\x9b"
       "31m",
       "a\\x9b31m"},
      {"\x80\x9f", "\\x80\\x9f"},
      // C1 in UTF-8: U+0080 and U+009B (CSI).
      {"\xc2\x80x\xc2\x9b"
       "31m",
       "\\xc2\\x80x\\xc2\\x9b31m"},
      // The first character after C1 and other scripts: unchanged, though
      // their continuation bytes lie in 0x80 to 0x9f.
      {"\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf"},
      {"备份文件命名成功，", "备份文件命名成功，"},
      {"\xe4\xb8\x80\xf0\x9f\x98\x80", "\xe4\xb8\x80\xf0\x9f\x98\x80"},
      // Invalid UTF-8 above 0x9f passes as it is; a broken sequence does
      // not hide a C1 byte after it.
      {"\xff\xfe\xe9z", "\xff\xfe\xe9z"},
      {"\xe4\xb8", "\xe4\xb8"},
      {"\xe4\x9b", "\xe4\\x9b"},
      {"\xc2", "\xc2"},
      // Overlong forms and surrogates are no valid sequence.
      {"\xc0\x8a", "\xc0\\x8a"},
      {"\xed\xa0\x80", "\xed\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\xf4\\x90\\x80\\x80"},
  };
  for (const auto& [name, shown] : cases) {
    EXPECT_EQ(backup_rename::Shown(name), shown) << ::testing::PrintToString(name);
  }
}

}  // namespace
