#include "preview_fixture.hpp"

#include <sys/stat.h>

#include <stdexcept>

#include "lib/text/text.hpp"

namespace harness {

using backup_rename::Shown;

void PrintTo(const Entry& e, std::ostream* os) {
  PrintTo(e.node, os);
  *os << " ino " << e.ino << " size " << e.size << " mtime " << e.mtimeNs;
}

FullTree FullSnapshot() {
  FullTree tree;
  for (const auto& [path, node] : Snapshot()) {
    struct stat st {};
    if (::lstat(Abs(path).c_str(), &st) != 0) throw std::runtime_error("lstat " + path);
    tree[path] = Entry{node, st.st_ino, st.st_size,
                       st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
  }
  return tree;
}

// The renames a real run made, found by inode: "old -> new" as printed.
std::set<std::string> RenamesBetween(const FullTree& before, const FullTree& after) {
  std::map<ino_t, std::string> was;
  for (const auto& [path, e] : before) was[e.ino] = path;
  std::set<std::string> renames;
  for (const auto& [path, e] : after) {
    const auto it = was.find(e.ino);
    if (it != was.end() && it->second != path) {
      renames.insert(Shown(Abs(it->second)) + " -> " + Shown(Abs(path)));
    }
  }
  return renames;
}

// The preview's sections, by title.
std::map<std::string, std::string> Sections(const std::string& out) {
  std::map<std::string, std::string> sections;
  std::string* current = nullptr;
  for (const std::string& line : Lines(out)) {
    if (line.starts_with("== ")) {
      current = &sections[line.substr(3)];
    } else if (current != nullptr) {
      *current += line + "\n";
    }
  }
  return sections;
}

std::set<std::string> LineSet(const std::string& text) {
  const std::vector<std::string> lines = Lines(text);
  return {lines.begin(), lines.end()};
}

// Every shape the rule meets, collisions and refusals included.
void MakeMixedStore() {
  MakeFile("dst/full-1699162200.gz", "01:30 EDT");  // the hour that comes twice: refused
  MakeFile("dst/full-1699165800.gz", "01:30 EST");
  MakeFile("ext/a-1700000000.tar.gz", "tar");  // extensions that end alike: refused
  MakeFile("ext/a-1700000000.zip.gz", "zip");
  MakeFile("dir/a-1700000000.gz", "beside a directory");  // its new name is a directory
  MakeDir("dir/a-2023-11-14 17:13:20.gz");
  MakeFile("b/x-1700000000", "x");  // files on both sides of a subdirectory
  MakeFile("b/y/z-1700000000", "z");
  MakeFile("b/yy-1700000000", "yy");
  MakeFile("ctl/f\n\x1b[2J\x07-1700000000", "control bytes");
  MakeFile("1700000000/dump-full.gz", "a stamp in the directory");
  MakeFile("done/x-1700000000-2023-11-14 17:13:20", "renamed on an earlier night");
  MakeFile("notes.txt", "left alone");
  MakeFile("real/r-1700000000", "r");
  MakeSymlink("real", "link-1700000000");
  MakeFifo("pipe-1700000000");
}
}  // namespace harness
