// What the tests expect: the tool's messages, clean runs, and the small
// fixtures that many tests share.
#include <sys/mount.h>

#include <algorithm>

#include "harness.hpp"

namespace harness {

// The first line names the directory that failed. Each parent then adds an entry with no newline
// of its own, so the entries and the closing error run together on one line. With one parent and
// error E, the second line ends in "err=EE".
std::string ListingFailureOutput(const std::string& failed, const std::vector<std::string>& parents,
                                 const std::string& error) {
  std::string out = "读取文件目录失败，pathname=" + failed + ", err=" + error + " \n";
  for (const auto& fullname : parents)
    out += "读取文件目录失败,fullname=" + fullname + ", err=" + error;
  return out + error + "\n";
}

std::string RenameFailureLine(const std::string& from, const std::string& to,
                              const std::string& err) {
  return "重命名文件失败，fullname=" + Abs(from) + ", renamefile=" + Abs(to) + ", err=" + err +
         "\n";
}

void ExpectClean(const RunResult& r) {
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, kDone);
  EXPECT_EQ(r.err, "");
}

// The tree is recorded once, before the first case, so each case must leave it exactly as it was
// at the start. Output is matched by its beginning and errors by a part, so an empty outStart or
// errPart accepts whatever was printed.
void ExpectArgumentCases(const std::string& binary, const std::vector<ArgumentCase>& cases) {
  const Tree before = Snapshot();
  for (const ArgumentCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult r =
        RunTool({.tz = "UTC", .args = c.args, .unprivileged = c.unprivileged, .binary = binary});
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_TRUE(r.out.starts_with(c.outStart)) << r.out;
    EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(), before);
  }
}

void MakeOneStampedFile() { MakeFile("db/full-1700000000.tar.gz", "x"); }

Tree OneRenamedFile() {
  return Tree{{"db", {'d', ""}}, {"db/full-2023-11-14 22:13:20.gz", {'f', "x"}}};
}

std::pair<RunResult, std::string> RenameOne(const RunOptions& options, std::int64_t stamp) {
  RunCommand({"rm", "-rf", kRoot});
  std::string digits = std::to_string(stamp);
  // Pads the stamp to ten digits: 86400 has five, so five zeros go in front and the file is
  // f-0000086400. The min keeps the unsigned subtraction from wrapping when there are more than
  // ten digits.
  digits.insert(0, 10 - std::min<std::size_t>(10, digits.size()), '0');
  MakeFile("f-" + digits, "f");
  RunResult r = RunTool(options);
  const Tree tree = Snapshot();
  // If the run left anything but one entry, the description of the whole tree takes the place of
  // the name, so a caller's comparison fails with the tree in its message.
  return {std::move(r), tree.size() == 1 ? tree.begin()->first : Describe(tree)};
}

namespace {
const char* CopyOfEtc() {
  // Static, because the returned pointer must stay valid after this function ends.
  static const std::string copy = std::string(kMountPoint) + "/etc";
  MakeDir(copy);
  // The "/." copies what is in /etc, dot files included, into the directory just made, not a
  // second etc inside it.
  RunCommand({"cp", "-a", "/etc/.", copy + "/"});
  return copy.c_str();
}
}  // namespace

// The copy is made while the arguments are evaluated, thus from the /etc visible before the bind
// mount covers it.
PrivateEtc::PrivateEtc() : bind_(CopyOfEtc(), "/etc", "", MS_BIND) {}

std::string NoJournalLine(const std::string& path, const std::string& err) {
  return "backup-rename: no rename journal: " + path + ": " + err + "; nothing was renamed\n";
}

// A final newline does not produce an empty last line, but empty lines in between are kept:
// "a\n\nb\n" gives "a", "" and "b". Text after the last newline counts as a line too.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> FailedRenames(const std::string& err) {
  static const std::string head = "重命名文件失败，fullname=";
  static const std::string tail = ", renamefile=";
  std::vector<std::string> paths;
  for (const auto& line : Lines(err)) {
    if (!line.starts_with(head)) {
      // A line of another form fails the test but does not stop the parsing, so the paths after it
      // are still returned.
      ADD_FAILURE() << "unexpected standard error line: " << line;
      continue;
    }
    const std::size_t end = line.find(tail, head.size());
    paths.push_back(line.substr(head.size(), end - head.size()));
  }
  return paths;
}

}  // namespace harness
